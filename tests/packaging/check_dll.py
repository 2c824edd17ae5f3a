"""The Windows DLL as `objdump -p` shows it: one export, Kestrovin, under its
plain name at ordinal 1; and a version resource, file and product version
VERSION (the project's version and the build number, 1.0.0.1), in US English
with Unicode strings.

Usage: check_dll.py OBJDUMP kestrovin.dll VERSION
"""
import re
import struct
import subprocess
import sys


def main():
    objdump, dll, expected = sys.argv[1], sys.argv[2], sys.argv[3]
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    failures = []

    exports = dump[dump.find("The Export Tables"):]
    names = re.findall(r"^\s*\[\s*(\d+)\] (\S+)$",
                       exports[exports.find("[Ordinal/Name Pointer] Table"):], re.M)
    base = re.search(r"^Ordinal Base\s+(\d+)", exports, re.M)
    count = re.search(r"Export Address Table\s+(\d+)$", exports, re.M)
    if not base or base.group(1) != "1" or not count or int(count.group(1), 16) != 1 \
            or names[:2] != [("0", "Kestrovin")]:
        failures.append("exports: %s" % exports[:600])
    else:
        print("export: Kestrovin at ordinal 1, the only one")

    # The resource tree: type 16 (RT_VERSION), language 0x409 (US English).
    resources = dump[dump.find("The .rsrc Resource Directory section"):]
    if not re.search(r"Entry: ID: 0x000010,", resources) or \
            not re.search(r"Entry: ID: 0x000409,", resources):
        failures.append("no US English version resource: %s" % resources[:600])

    data = open(dll, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))  # VS_FIXEDFILEINFO
    if at < 0:
        failures.append("no VS_FIXEDFILEINFO")
    else:
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, at + 8)
        version = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        file_version = version(file_ms, file_ls)
        product_version = version(product_ms, product_ls)
        if file_version != expected or product_version != expected:
            failures.append("versions %s and %s" % (file_version, product_version))
        # String table 040904B0 and Translation 0x0409, 1200 (UTF-16).
        elif "040904B0".encode("utf-16-le") not in data or \
                struct.pack("<HH", 0x0409, 1200) not in data:
            failures.append("no US English Unicode string table")
        else:
            print("version resource: file %s, product %s, US English, Unicode"
                  % (file_version, product_version))
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
