#!/usr/bin/env python3
"""The image's own code for the two tests, from a disassembly of the linked BootRom.efi of each set
(IA32 in image/, x86-64 in image-x64/).

Usage: tools/bench/image_code.py [BUILD_DIR]   (default: build)

For CheckBootRomVolumes and CheckMacAddressRecord (or, where link-time optimisation
inlined one, the routine of the image that holds it), prints the routine's
instructions, every loop in it (a backward jump and the instructions it repeats)
with the flash-sized reads each pass makes, and the instructions per item read:
per 16-bit header word for the checksum loop, per byte for the MAC record.
Needs llvm-objdump (Debian package llvm).
"""

if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found, whatever the current folder holds (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "tools.bench.image_code"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 3)[0]))
import os
import re
import subprocess
import sys

from tools.size_report import Image, display_name, find_llvm_tool, parse_map, sized_symbols

# (routine, the image routine that holds it when it is inlined, the width read per item, the item's name)
ROUTINES = [
    ("CheckBootRomVolumes", "RunBootRomChecksumTest", "word", "header word"),
    ("CheckMacAddressRecord", "RunMacAddressChecksumTest", "byte", "record byte"),
]
INSTRUCTION_RE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*$")
JUMP_RE = re.compile(r"^(j\w+|loop\w*)$")


def disassemble(objdump, path, start, stop):
    """Returns ([(address, mnemonic, operands)], end) for the instructions from start up to stop
    (addresses), without the padding behind the routine; end is where that padding begins."""
    out = subprocess.run([objdump, "-d", "-M", "intel", "--no-show-raw-insn", f"--start-address={start:#x}",
                          f"--stop-address={stop:#x}", path], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, check=True).stdout
    instructions = []
    for line in out.splitlines():
        m = INSTRUCTION_RE.match(line)
        if m and not line.rstrip().endswith(">:"):
            instructions.append((int(m.group(1), 16), m.group(2), m.group(3)))
    # The linker fills the gap to the next item's alignment with int3; that is no code of the routine.
    end = stop
    while instructions and instructions[-1][1] == "int3":
        end = instructions.pop()[0]
    return instructions, end


def reads_of(operands, mnemonic, width):
    """Returns how many memory reads of the given width (byte, word, dword) one instruction makes."""
    found = len(re.findall(rf"\b{width} ptr \[", operands))
    # A store (mov [mem], reg) reads nothing; every other form with a memory operand reads it.
    if mnemonic in ("lea", "nop") or (mnemonic == "mov" and "[" in operands.split(",")[0]):
        return 0
    return found


def loops_of(instructions):
    """Returns [(first index, last index)] of every backward jump's range, innermost first."""
    index = {address: i for i, (address, _, _) in enumerate(instructions)}
    loops = []
    for i, (address, mnemonic, operands) in enumerate(instructions):
        if JUMP_RE.match(mnemonic):
            target = re.match(r"0x([0-9a-f]+)", operands)
            if target and int(target.group(1), 16) <= address and int(target.group(1), 16) in index:
                loops.append((index[int(target.group(1), 16)], i))
    return sorted(loops, key=lambda loop: loop[1] - loop[0])


# The image sets: folder below the build, the architecture's name.
IMAGE_SETS = [("image", "IA32"), ("image-x64", "x86-64")]


def report(build):
    """Prints the report of each image set; returns the exit status."""
    objdump = find_llvm_tool("llvm-objdump")
    if objdump is None:
        print("image_code: llvm-objdump is not installed (Debian package llvm)", file=sys.stderr)
        return 1
    status = 0
    for folder, architecture in IMAGE_SETS:
        print(f"== {architecture} ({folder}/BootRom.efi)")
        status |= report_set(objdump, os.path.join(build, folder))
    return status


def report_set(objdump, folder):
    """Prints the report of the BootRom.efi in folder; returns the exit status."""
    path = os.path.join(folder, "BootRom.efi")
    image = Image(path)
    base, contributions, symbols = parse_map(open(os.path.join(folder, "BootRom.map")).read())
    routines = {}
    for number, offset, size, kind, symbol, _, folded in sized_symbols(image, base, contributions, symbols):
        if kind == "code":
            routines[display_name(symbol, image, 0)] = (base + image.sections[number - 1][1] + offset, size)
    status = 0
    for name, holder, width, item in ROUTINES:
        shown = name if name in routines else holder
        if shown not in routines:
            print(f"{name}: neither it nor {holder} is in the image's map", file=sys.stderr)
            status = 1
            continue
        start, size = routines[shown]
        instructions, end = disassemble(objdump, path, start, start + size)
        title = name if shown == name else f"{name}, inlined into {holder} (its call to the service included)"
        print(f"{title}: {len(instructions)} instructions, {end - start} bytes at {start:#x}")
        for address, mnemonic, operands in instructions:
            print(f"  {address:8x}  {mnemonic:<7} {operands}")
        # The item loop: the innermost loop that reads items of the width.
        for first, last in loops_of(instructions):
            body = instructions[first:last + 1]
            reads = sum(reads_of(operands, mnemonic, width) for _, mnemonic, operands in body)
            if reads:
                print(f"  loop {body[0][0]:#x}-{body[-1][0]:#x}: {len(body)} instructions and {reads} {width} "
                      f"read(s) a pass: {len(body) / reads:.1f} instructions per {item}")
                break
        else:
            print(f"  no loop reads a {width}")
            status = 1
        print()
    return status


if __name__ == "__main__":
    try:
        sys.exit(report(sys.argv[1] if len(sys.argv) > 1 else "build"))
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        print(f"image_code: {error}", file=sys.stderr)
        sys.exit(1)
