#!/bin/sh
# The shared library exports Kestrovin and nothing else.
set -eu
symbols=$(nm -D --defined-only "$1" | awk '{print $3}' | sort -u | tr '\n' ' ')
if [ "$symbols" != "Kestrovin " ]; then
  echo "exported: $symbols" >&2
  exit 1
fi
echo "exports: $symbols"
