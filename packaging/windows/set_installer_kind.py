#!/usr/bin/env python3
"""Copies a program file with its installer-kind marker set to the package that ships it.

  set_installer_kind.py <in> <out> <msi|nsis|deb>

The marker is a fixed text whose last three letters name the kind; the file must hold exactly
one, so that what the program reads back is what was written here.
"""
import os
import re
import sys

PREFIX = b"__TARVEX_INSTALLER_KIND:"
LETTERS = {"msi": b"MSI", "nsis": b"NSS", "deb": b"DEB"}


def main():
    src, dst, kind = sys.argv[1:4]
    if kind not in LETTERS:
        sys.exit("kind must be one of %s: %s" % (", ".join(LETTERS), kind))
    with open(src, "rb") as f:
        data = bytearray(f.read())
    found = [m.start() for m in re.finditer(re.escape(PREFIX) + b"(MSI|NSS|DEB)", data)]
    if len(found) != 1:
        sys.exit("%s: expected one installer-kind marker, found %d" % (src, len(found)))
    at = found[0] + len(PREFIX)
    data[at:at + 3] = LETTERS[kind]
    with open(dst, "wb") as f:
        f.write(data)
    os.chmod(dst, os.stat(src).st_mode & 0o777)


if __name__ == "__main__":
    main()
