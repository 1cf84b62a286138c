#!/usr/bin/env python3
"""Writes a zip file for the package import tests, including the hostile
kinds an ordinary packer never makes.

    make_zip.py OUT.zip SPEC.json

SPEC is a list of entries, in archive order:
    {"name": "dist/widget.js", "data": "text"}          a file
    {"name": "big.js", "zeros": 1048576}                 a file of zero bytes
    {"name": "dist/", "dir": true}                       a folder
    {"name": "x.js", "link": "../../app.json"}           a symbolic link
    {"name": "a.js", "data": "...", "claim": 10}         a file whose headers
                                                         claim another size
Prints nothing; exits 1 on a bad spec.
"""
import json
import struct
import sys
import zipfile


def main():
    out, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    claims = []
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in spec:
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if e.get("dir"):
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
            elif "link" in e:
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                z.writestr(info, e["link"].encode())
            else:
                info.external_attr = 0o100644 << 16
                data = b"\0" * e["zeros"] if "zeros" in e else e["data"].encode()
                z.writestr(info, data)
                if "claim" in e:
                    claims.append((e["name"].encode(), e["claim"]))
    if claims:
        patch_sizes(out, claims)


def patch_sizes(path, claims):
    """Rewrites the uncompressed size of the named entries in their local
    headers and in the central directory."""
    with open(path, "rb") as f:
        b = bytearray(f.read())
    for name, claim in claims:
        # Local header: signature, then the size at 22, name length at 26.
        i = 0
        while (i := b.find(b"PK\x03\x04", i)) >= 0:
            n = struct.unpack_from("<H", b, i + 26)[0]
            if b[i + 30:i + 30 + n] == name:
                struct.pack_into("<I", b, i + 22, claim)
            i += 4
        # Central directory: size at 24, name length at 28, name at 46.
        i = 0
        while (i := b.find(b"PK\x01\x02", i)) >= 0:
            n = struct.unpack_from("<H", b, i + 28)[0]
            if b[i + 46:i + 46 + n] == name:
                struct.pack_into("<I", b, i + 24, claim)
            i += 4
    with open(path, "wb") as f:
        f.write(b)


if __name__ == "__main__":
    try:
        main()
    except (KeyError, ValueError, IndexError) as err:
        print(err, file=sys.stderr)
        sys.exit(1)
