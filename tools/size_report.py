#!/usr/bin/env python3
"""Size report of the PE images (PE32 and PE32+), taken from the images and the linker's maps.

Usage: tools/size_report.py [--map MAP [--objects DIR]] IMAGE.efi ...

For every image: its file size and each section's virtual and file size.
With --map (the lld-link /map of the first image), also what reaches that image,
per object and per routine: each symbol of the map is as long as the distance to
the next one (so padding after it counts as its own), and belongs to the object
that defines it. After link-time optimisation the map names one merged object;
with --objects, the objects under DIR (COFF or LLVM bitcode, read with llvm-nm)
tell which source each symbol came from, and which of their routines the image no
longer holds as routines of their own (inlined into their callers, or unused).
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

SECTION_RE = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8}) ([0-9a-fA-F]{8})H (\S+)\s+(\S+)\s*$")
SYMBOL_RE = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{8,16})\s+(\S+)\s*$")
BASE_RE = re.compile(r"Preferred load address is ([0-9a-fA-F]+)")
KINDS = ("code", "rodata", "data", "bss")
SHARED = "(several objects)"
UNOWNED = "(made by the compiler)"


class Image:
    """A PE32 or PE32+ image: its bytes, header size and sections [(name, rva, virtual size, raw offset, raw size)]."""

    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError(f"{path}: no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        self.headers = struct.unpack_from("<I", data, pe + 24 + 60)[0]  # SizeOfHeaders
        # The certificate table (a signature), which signing appends at the end of the file.
        # PE32 counts its data directories at optional-header offset 92 and lists them from 96; PE32+ at 108 and 112.
        count_at = 108 if struct.unpack_from("<H", data, pe + 24)[0] == 0x20B else 92
        directories = struct.unpack_from("<I", data, pe + 24 + count_at)[0]
        self.signature = struct.unpack_from("<I", data, pe + 24 + count_at + 4 + 8 * 4 + 4)[0] if directories > 4 else 0
        table = pe + 24 + optional_size
        self.sections = []
        for i in range(count):
            raw = data[table + 40 * i:table + 40 * (i + 1)]
            name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", raw, 8)
            self.sections.append((name, rva, virtual_size, raw_offset, raw_size))

    def read(self, rva, size):
        """Returns up to size bytes of the image at rva (fewer where the file holds no more)."""
        for _, start, virtual_size, raw_offset, raw_size in self.sections:
            if start <= rva < start + virtual_size:
                offset = rva - start
                return self.data[raw_offset + offset:raw_offset + min(offset + size, raw_size)]
        return b""


def parse_map(text):
    """Returns (image base, [(section, start, length, name)], [(section, offset, symbol, rva+base, object)])."""
    base = 0
    found = BASE_RE.search(text)
    if found:
        base = int(found.group(1), 16)
    contributions, symbols = [], []
    for line in text.splitlines():
        m = SECTION_RE.match(line)
        if m:
            contributions.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), m.group(4)))
            continue
        m = SYMBOL_RE.match(line)
        if m:
            symbols.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3), int(m.group(4), 16), m.group(5)))
    return base, contributions, symbols


def kind_of(contributions, section, offset):
    """Returns the kind (code, rodata, data, bss) of the contribution holding section:offset."""
    name = ".text"
    for number, start, _, contribution in contributions:
        if number == section and start <= offset:
            name = contribution
    if name.startswith(".text"):
        return "code"
    if name.startswith(".rdata"):
        return "rodata"
    if name.startswith(".bss"):
        return "bss"
    return "data"


def sized_symbols(image, base, contributions, symbols):
    """Returns [(section, offset, size, kind, symbol, object, folded into)] for the map's symbols.

    A symbol runs to the next one in its section, or to the section's end; symbols
    that the linker folded onto one address share the first one's bytes. Bytes in
    front of a section's first symbol are listed as "(unnamed)".
    """
    out = []
    seen = {}
    for number in sorted({s[0] for s in symbols}):
        if number < 1 or number > len(image.sections):
            continue
        name, _, virtual_size, _, _ = image.sections[number - 1]
        if name == ".reloc":
            continue
        # One entry per address; a name listed twice (public and static) counts once.
        entries = []
        for s in sorted((s for s in symbols if s[0] == number), key=lambda s: s[1]):
            if (number, s[2]) not in seen:
                seen[(number, s[2])] = True
                entries.append(s)
        if entries and entries[0][1] > 0:
            entries.insert(0, (number, 0, "(unnamed)", base, ""))
        for i, (_, offset, symbol, _, obj) in enumerate(entries):
            folded = None
            if i > 0 and entries[i - 1][1] == offset:
                j = i - 1
                while j > 0 and entries[j - 1][1] == offset:
                    j -= 1
                folded = entries[j][2]
                size = 0
            else:
                following = [e[1] for e in entries[i + 1:] if e[1] > offset]
                size = (following[0] if following else max(virtual_size, offset)) - offset
            out.append((number, offset, size, kind_of(contributions, number, offset), symbol, obj, folded))
    return out


def find_llvm_tool(tool):
    """Returns the path of an LLVM tool such as llvm-nm (any version), or None."""
    for name in [tool] + [f"{tool}-{v}" for v in range(20, 10, -1)]:
        path = shutil.which(name)
        if path:
            return path
    return None


def object_name(path, root):
    """Returns an object's short name: its source path below root without the extensions."""
    rel = os.path.relpath(path, root)
    return re.sub(r"\.(cpp|c)\.(o|obj)$", "", rel)


def read_objects(directory):
    """Returns ({symbol: [objects defining it]}, {object: [routines it defines]}) from llvm-nm."""
    nm = find_llvm_tool("llvm-nm")
    if nm is None:
        raise RuntimeError("llvm-nm is not installed (Debian package llvm)")
    files = []
    for root, _, names in os.walk(directory):
        files += [os.path.join(root, n) for n in names if n.endswith((".o", ".obj"))]
    owners, routines = {}, {}
    if not files:
        return owners, routines
    out = subprocess.run([nm, "--defined-only", *sorted(files)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, check=True).stdout
    current = None
    for line in out.splitlines():
        if line.endswith(":") and line[:-1] in files:
            current = object_name(line[:-1], directory)
            continue
        parts = line.split()
        if current is None or len(parts) < 2:
            continue
        kind, symbol = parts[-2], parts[-1]
        owners.setdefault(symbol, [])
        if current not in owners[symbol]:
            owners[symbol].append(current)
        if kind in "Tt":
            routines.setdefault(current, []).append(symbol)
    return owners, routines


def string_text(raw):
    """Returns a string literal's text as source would spell it: u"..." when it is UCS-2, else "..."."""
    wide = len(raw) >= 2 and raw[0] != 0 and raw[1] == 0
    if wide:
        chars = [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw) - 1, 2)]
    else:
        chars = list(raw)
    if 0 in chars:
        chars = chars[:chars.index(0)]
    text = "".join(chr(c) if 32 <= c < 127 else f"\\x{c:02x}" for c in chars)
    if len(text) > 48:
        text = text[:45] + "..."
    return ('u"' if wide else '"') + text + '"'


def display_name(symbol, image, rva):
    """Returns a readable name: a routine or variable name with its scopes, or a string literal's text."""
    if symbol.startswith("??_C@_"):
        return string_text(image.read(rva, 512))
    if symbol.startswith("?") and "@@" in symbol:
        parts = symbol[1:symbol.index("@@")].split("@")
        parts = ["(anonymous)" if p.startswith("?A0x") else p for p in parts]
        return "::".join(reversed(parts))
    if symbol.startswith("_") and not symbol.startswith("__"):
        return symbol[1:]
    return symbol


def report_image(image):
    """Prints one image's file size and section table."""
    size = len(image.data)
    print(f"{os.path.basename(image.path)}: {size} bytes ({size / 1024:.1f} KiB)")
    print(f"  {'section':<10}{'virtual':>10}{'in file':>10}  flags")
    print(f"  {'headers':<10}{'':>10}{image.headers:>10}")
    data = image.data
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    for i, (name, _, virtual_size, _, raw_size) in enumerate(image.sections):
        flags = struct.unpack_from("<I", data, table + 40 * i + 36)[0]
        rights = ("r" if flags & 0x40000000 else "-") + ("w" if flags & 0x80000000 else "-") + \
                 ("x" if flags & 0x20000000 else "-")
        print(f"  {name:<10}{virtual_size:>10}{raw_size:>10}  {rights}")
    print()


def report_contents(image, map_path, objects):
    """Prints what reaches the image per object, then per routine, from its map."""
    base, contributions, symbols = parse_map(open(map_path, encoding="utf-8", errors="replace").read())
    owners, routines = read_objects(objects) if objects else ({}, {})
    rows = []
    for number, offset, size, kind, symbol, obj, folded in sized_symbols(image, base, contributions, symbols):
        lookup = re.sub(r"\.\d+$", "", symbol)
        if lookup in owners:
            owner = owners[lookup][0] if len(owners[lookup]) == 1 else SHARED
        elif obj and not obj.endswith(".lto.obj") and not objects:
            owner = re.sub(r"\.(cpp|c)\.(o|obj)$", "", obj)
        else:
            owner = UNOWNED
        rva = image.sections[number - 1][1] + offset
        rows.append((owner, kind, size, display_name(symbol, image, rva), lookup, folded))

    totals = {}
    for owner, kind, size, _, _, _ in rows:
        totals.setdefault(owner, dict.fromkeys(KINDS, 0))[kind] += size
    name = os.path.basename(image.path)
    print(f"{name} per object (from {os.path.basename(map_path)}):")
    print(f"  {'object':<34}" + "".join(f"{k:>8}" for k in KINDS) + f"{'total':>8}")
    for owner, t in sorted(totals.items(), key=lambda item: -sum(item[1].values())):
        print(f"  {owner:<34}" + "".join(f"{t[k]:>8}" for k in KINDS) + f"{sum(t.values()):>8}")
    grand = {k: sum(t[k] for t in totals.values()) for k in KINDS}
    print(f"  {'total':<34}" + "".join(f"{grand[k]:>8}" for k in KINDS) + f"{sum(grand.values()):>8}")
    relocations = sum(s[2] for s in image.sections if s[0] == ".reloc")
    contents = grand["code"] + grand["rodata"] + grand["data"]
    padding = len(image.data) - image.headers - contents - relocations - image.signature
    signature = f" + signature {image.signature}" if image.signature else ""
    print(f"  in the file: headers {image.headers} + code and data {contents} + base relocations {relocations}"
          f" + alignment padding {padding}{signature} = {len(image.data)} bytes")
    print()

    print(f"{name} per routine and item, by object (bytes; folded items share another's bytes):")
    present = {lookup for _, _, _, _, lookup, _ in rows}
    for owner, _ in sorted(totals.items(), key=lambda item: -sum(item[1].values())):
        print(f"  {owner}")
        for _, kind, size, shown, _, folded in sorted((r for r in rows if r[0] == owner), key=lambda r: -r[2]):
            note = f"  (folded into {display_name(folded, image, 0)})" if folded else ""
            print(f"    {size:>6}  {kind:<7}{shown}{note}")
        gone = sorted(display_name(s, image, 0) for s in routines.get(owner, []) if s not in present)
        if len(gone) > 12:
            gone = gone[:10] + [f"and {len(gone) - 10} more"]
        if gone:
            print(f"    not in the image as routines of their own (inlined or unused): {', '.join(gone)}")
    print()


def main(argv):
    """Prints the report; returns the exit status."""
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--map", help="the linker's /map of the first image")
    parser.add_argument("--objects", help="the folder of the first image's object files")
    parser.add_argument("--budget", type=int, help="the most bytes the first image may have without its signature")
    parser.add_argument("images", nargs="+")
    args = parser.parse_args(argv)
    try:
        images = [Image(path) for path in args.images]
        for image in images:
            report_image(image)
        if args.map:
            report_contents(images[0], args.map, args.objects)
        if args.budget is not None:
            unsigned = len(images[0].data) - images[0].signature
            verdict = "within it" if unsigned <= args.budget else "OVER it"
            print(f"{os.path.basename(images[0].path)}: {unsigned} bytes without a signature, budget {args.budget}: "
                  f"{verdict}")
            if unsigned > args.budget:
                return 1
    except (OSError, ValueError, RuntimeError, subprocess.CalledProcessError) as error:
        print(f"size_report: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:
        # The reader went away (as `| head` does); the rest of the report is not wanted.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)
