"""Checks byte 511 of every template in a folder with Debian's crcmod:
CRC-8, polynomial 0xD5, initial value 0, not reflected, no final XOR."""
import pathlib
import sys

import crcmod

crc8 = crcmod.mkCrcFun(0x1D5, initCrc=0, rev=False, xorOut=0)
assert crc8(b"123456789") == 0xBC

files = sorted(pathlib.Path(sys.argv[1]).glob("*.tmpl"))
bad = []
for path in files:
    data = path.read_bytes()
    if len(data) != 512 or crc8(data[:511]) != data[511]:
        bad.append(path.name)
print(f"checked {len(files)} templates, {len(bad)} with a wrong check byte")
for name in bad:
    print("  wrong:", name)
sys.exit(1 if bad or not files else 0)
