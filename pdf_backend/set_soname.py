"""Copies a shared library under a new soname (ELF64 little-endian).

The engine library ships with the soname libpdfium.so. Another package in the
same process (pypdfium2) loads a library of that soname too, and the dynamic
loader then hands our modules that package's copy: both share one engine
state, and the other package's tear-down at exit frees what our documents
still use. Our copy gets a name of its own so that the two never meet.

The new name is written over the old one inside .dynstr, so it may not be
longer; nothing else in the file moves.

usage: set_soname.py SOURCE DESTINATION NEW_SONAME
"""

from __future__ import annotations

import os
import struct
import sys

DT_NULL, DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH = 0, 1, 14, 15, 29
SHT_DYNAMIC, SHT_DYNSYM = 6, 11


def fail(message: str) -> None:
    sys.exit(f"set_soname.py: {message}")


def rename(data: bytearray, new: bytes) -> None:
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)

    def section(i: int) -> tuple[int, int, int, int, int]:
        # type, offset, size, link, entry size
        _name, kind, _flags, _addr, off, size, link, _info, _align, entsize = struct.unpack_from(
            "<IIQQQQIIQQ", data, shoff + i * shentsize)
        return kind, off, size, link, entsize

    sections = [section(i) for i in range(shnum)]
    dynamic = next((s for s in sections if s[0] == SHT_DYNAMIC), None)
    if dynamic is None:
        fail("no dynamic section")
    _, dyn_off, dyn_size, dynstr_index, _ = dynamic
    _, str_off, str_size, _, _ = sections[dynstr_index]

    soname_at = None
    string_refs = []
    for pos in range(dyn_off, dyn_off + dyn_size, 16):
        tag, value = struct.unpack_from("<qQ", data, pos)
        if tag == DT_NULL:
            break
        if tag == DT_SONAME:
            soname_at = value
        elif tag in (DT_NEEDED, DT_RPATH, DT_RUNPATH):
            string_refs.append(value)
    if soname_at is None:
        fail("the library has no soname")
    start = str_off + soname_at
    end = data.index(b"\0", start)
    old_len = end - start
    if len(new) > old_len:
        fail(f"new soname longer than {data[start:end].decode()!r}")
    # The old name may not be shared with another string (a suffix of it
    # named by a symbol or a needed library).
    for kind, off, size, _, entsize in sections:
        if kind == SHT_DYNSYM and entsize:
            for pos in range(off, off + size, entsize):
                name, = struct.unpack_from("<I", data, pos)
                string_refs.append(name)
    if any(soname_at < ref <= soname_at + old_len for ref in string_refs):
        fail("the soname's bytes are shared with another string")
    if end >= str_off + str_size:
        fail("soname outside .dynstr")
    data[start:end] = new.ljust(old_len, b"\0")


def main() -> None:
    if len(sys.argv) != 4:
        fail("usage: set_soname.py SOURCE DESTINATION NEW_SONAME")
    source, destination, soname = sys.argv[1:]
    with open(source, "rb") as f:
        data = bytearray(f.read())
    rename(data, soname.encode())
    temporary = destination + ".part"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, 0o755)
    os.replace(temporary, destination)


if __name__ == "__main__":
    main()
