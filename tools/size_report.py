#!/usr/bin/env python3
"""Size report of the PE32 images: file size and every section's raw and virtual size.

Usage: tools/size_report.py [--objects DIR] IMAGE.efi ...
       tools/size_report.py --check LIMIT IMAGE.efi

With --objects, also lists the code and data that each object file under DIR
contributes (before the linker drops unreferenced sections), largest first.
With --check, prints nothing and exits 1 when IMAGE is larger than LIMIT bytes.
"""
import os
import struct
import sys


def read_pe_sections(data):
    """Returns (header bytes, [(name, virtual size, raw size)]) of a PE32 image."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    _machine, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    headers = struct.unpack_from("<I", data, pe + 24 + 60)[0]  # SizeOfHeaders
    table = pe + 24 + optional_size
    sections = []
    for i in range(count):
        raw = data[table + 40 * i:table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, _, raw_size = struct.unpack_from("<III", raw, 8)
        sections.append((name, virtual_size, raw_size))
    return headers, sections


def read_coff_sections(data):
    """Returns [(name, size, characteristics)] of a COFF object file."""
    _machine, count, _, symbols, symbol_count, optional_size, _ = struct.unpack_from("<HHIIIHH", data, 0)
    strings = symbols + 18 * symbol_count
    out = []
    for i in range(count):
        raw = data[20 + optional_size + 40 * i:20 + optional_size + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
        if name.startswith("/"):
            offset = int(name[1:])
            end = data.index(b"\0", strings + offset)
            name = data[strings + offset:end].decode("ascii", "replace")
        size = struct.unpack_from("<I", raw, 16)[0]
        flags = struct.unpack_from("<I", raw, 36)[0]
        out.append((name, size, flags))
    return out


def report_image(path):
    """Prints one image's table."""
    data = open(path, "rb").read()
    headers, sections = read_pe_sections(data)
    print(f"{os.path.basename(path)}: {len(data)} bytes ({len(data) / 1024:.1f} KiB)")
    print(f"  {'section':<10}{'virtual':>10}{'in file':>10}")
    print(f"  {'headers':<10}{'':>10}{headers:>10}")
    for name, virtual_size, raw_size in sections:
        print(f"  {name:<10}{virtual_size:>10}{raw_size:>10}")
    print()


def report_objects(directory):
    """Prints what each object file under directory brings: code, read-only data, data."""
    rows = []
    for root, _, files in os.walk(directory):
        for f in files:
            if not f.endswith((".obj", ".o")):
                continue
            data = open(os.path.join(root, f), "rb").read()
            code = rdata = rwdata = 0
            for name, size, flags in read_coff_sections(data):
                if flags & 0x800:        # IMAGE_SCN_LNK_REMOVE (debug, directives)
                    continue
                if name.startswith(".text"):
                    code += size
                elif name.startswith(".rdata"):
                    rdata += size
                elif name.startswith((".data", ".bss")):
                    rwdata += size
            rows.append((code + rdata + rwdata, f.rsplit(".", 2)[0], code, rdata, rwdata))
    rows.sort(reverse=True)
    print(f"  {'object':<28}{'code':>8}{'rodata':>8}{'data':>8}")
    for _, name, code, rdata, rwdata in rows:
        print(f"  {name:<28}{code:>8}{rdata:>8}{rwdata:>8}")
    total = [sum(r[i] for r in rows) for i in (2, 3, 4)]
    print(f"  {'(before /opt:ref) total':<28}{total[0]:>8}{total[1]:>8}{total[2]:>8}")
    print()


def main(argv):
    """Runs the report or the check; returns the exit status."""
    if len(argv) == 3 and argv[0] == "--check":
        size = os.path.getsize(argv[2])
        return 0 if size <= int(argv[1]) else 1
    objects = None
    if len(argv) >= 2 and argv[0] == "--objects":
        objects, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for path in argv:
        report_image(path)
    if objects:
        print(f"object files in {objects}:")
        report_objects(objects)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:
        # The reader went away (as `| head` does); the rest of the report is not wanted.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)
