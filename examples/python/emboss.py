#!/usr/bin/env python3
"""Embosses a BMP file with the kestrovin module.

Usage: emboss.py [--library PATH] INPUT.bmp OUTPUT.bmp

The module (this repository's python/kestrovin, or an installed one) finds
the library itself; --library names it instead, as KESTROVIN_LIBRARY does.
The exit status is 0 when the file was embossed, 1 otherwise, with the
reason on standard error.
"""
import argparse
import os
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of the shared library")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    if args.library:
        os.environ["KESTROVIN_LIBRARY"] = args.library
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, os.pardir, os.pardir, "python"))
    try:
        import kestrovin
    except ImportError as error:
        print(error, file=sys.stderr)
        return 1
    try:
        kestrovin.emboss(args.input, args.output, verbose=True)  # its lines, as the library prints them
    except kestrovin.KestrovinError as error:
        print("emboss.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
