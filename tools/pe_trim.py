#!/usr/bin/env python3
"""Writes a linked PE32 or PE32+ image with its headers made as small as the format allows.

    pe_trim.py LINKED OUTPUT

The linker writes a DOS program behind the 64-byte DOS header and a table of 16
data directories, of which an EFI image uses the first six at most (the last two
being the certificate table and the base relocations). The trimmed copy keeps the
DOS header alone (the PE header follows it at offset 64) and declares six data
directories; the section table moves up with the header, and every section's data
moves up by the bytes the headers lost, so the headers' size shrinks by the same
amount. Nothing that is loaded changes: section addresses, sizes and contents,
relocations and the entry point stay as they are, only file offsets move.

An image that uses a data directory from the seventh on, has file data the
section table does not describe, or refers to a file offset that would move is
refused, and OUTPUT is left alone. OUTPUT is replaced only if it is a regular
file (or does not exist); the new copy is written beside it and moved into place.
"""
import os
import struct
import sys
import tempfile

DOS_HEADER_BYTES = 64
PE_SIGNATURE_BYTES = 4
COFF_HEADER_BYTES = 20
# The optional header up to its data directories, and where it counts them: PE32 (IA32) and PE32+ (x86-64).
OPTIONAL_FIXED_BYTES = {0x10B: 96, 0x20B: 112}
DIRECTORY_COUNT_AT = {0x10B: 92, 0x20B: 108}
DIRECTORY_BYTES = 8
SECTION_HEADER_BYTES = 40
KEPT_DIRECTORIES = 6       # export, import, resource, exception, certificate table, base relocations
CERTIFICATE_DIRECTORY = 4


class TrimError(Exception):
    pass


def _u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def _u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def _align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def trim(image):
    """Returns the trimmed copy of the PE32 or PE32+ image bytes; raises TrimError for an image it cannot trim."""
    if len(image) < DOS_HEADER_BYTES or image[:2] != b"MZ":
        raise TrimError("not an image: no DOS header")
    pe = _u32(image, 0x3C)
    if pe < DOS_HEADER_BYTES or pe + PE_SIGNATURE_BYTES + COFF_HEADER_BYTES > len(image) \
            or image[pe:pe + 4] != b"PE\0\0":
        raise TrimError("no PE header where the DOS header points")
    coff = pe + PE_SIGNATURE_BYTES
    sections = _u16(image, coff + 2)
    optional_bytes = _u16(image, coff + 16)
    optional = coff + COFF_HEADER_BYTES
    magic = _u16(image, optional) if optional + 2 <= len(image) else 0
    if magic not in OPTIONAL_FIXED_BYTES or optional + OPTIONAL_FIXED_BYTES[magic] > len(image):
        raise TrimError("not a PE32 or PE32+ image")
    fixed_bytes = OPTIONAL_FIXED_BYTES[magic]
    count_at = DIRECTORY_COUNT_AT[magic]
    file_alignment = _u32(image, optional + 36)
    headers_bytes = _u32(image, optional + 60)
    directories = _u32(image, optional + count_at)
    if optional_bytes != fixed_bytes + DIRECTORY_BYTES * directories:
        raise TrimError("the optional header's size does not match its data directories")
    if directories < KEPT_DIRECTORIES:
        raise TrimError(f"only {directories} data directories")
    table = optional + optional_bytes
    if table + SECTION_HEADER_BYTES * sections > headers_bytes or headers_bytes > len(image):
        raise TrimError("the section table does not lie inside the headers")
    if file_alignment == 0 or file_alignment & (file_alignment - 1):
        raise TrimError(f"file alignment {file_alignment} is no power of two")
    for index in range(KEPT_DIRECTORIES, directories):
        rva, size = struct.unpack_from("<II", image, optional + fixed_bytes + DIRECTORY_BYTES * index)
        if rva or size:
            raise TrimError(f"data directory {index} is in use")
    certificate = optional + fixed_bytes + DIRECTORY_BYTES * CERTIFICATE_DIRECTORY
    if _u32(image, certificate) or _u32(image, certificate + 4):
        raise TrimError("the image is signed: trim it before signing")
    if _u32(image, optional + 64):
        raise TrimError("the image carries a file checksum, which trimming would spoil")
    if _u32(image, coff + 8) or _u32(image, coff + 12):
        raise TrimError("the image carries a COFF symbol table")

    # The sections' data, as the table places it: behind the headers, in order, up to the end of the file.
    headers = []
    end = headers_bytes
    for index in range(sections):
        at = table + SECTION_HEADER_BYTES * index
        header = bytearray(image[at:at + SECTION_HEADER_BYTES])
        raw_size, raw_at = struct.unpack_from("<II", header, 16)
        if _u32(header, 24) or _u32(header, 28) or _u16(header, 32) or _u16(header, 34):
            raise TrimError(f"section {index} carries COFF relocations or line numbers")
        if raw_size:
            if raw_at != end:
                raise TrimError(f"section {index}'s data does not follow the data before it")
            end = raw_at + raw_size
        headers.append(header)
    if end != len(image):
        raise TrimError("the file holds data behind its last section")

    new_table = DOS_HEADER_BYTES + PE_SIGNATURE_BYTES + COFF_HEADER_BYTES + fixed_bytes \
        + DIRECTORY_BYTES * KEPT_DIRECTORIES
    new_headers_bytes = _align(new_table + SECTION_HEADER_BYTES * sections, file_alignment)
    shift = headers_bytes - new_headers_bytes
    if shift <= 0:
        return bytes(image)

    out = bytearray(image[:DOS_HEADER_BYTES])
    struct.pack_into("<I", out, 0x3C, DOS_HEADER_BYTES)
    coff_header = bytearray(image[pe:optional])
    struct.pack_into("<H", coff_header, PE_SIGNATURE_BYTES + 16, new_table - DOS_HEADER_BYTES - PE_SIGNATURE_BYTES
                     - COFF_HEADER_BYTES)
    out += coff_header
    optional_header = bytearray(image[optional:optional + fixed_bytes + DIRECTORY_BYTES * KEPT_DIRECTORIES])
    struct.pack_into("<I", optional_header, 60, new_headers_bytes)
    struct.pack_into("<I", optional_header, count_at, KEPT_DIRECTORIES)
    out += optional_header
    for header in headers:
        raw_size, raw_at = struct.unpack_from("<II", header, 16)
        if raw_size:
            struct.pack_into("<I", header, 20, raw_at - shift)
        out += header
    out += bytes(new_headers_bytes - len(out))
    out += image[headers_bytes:]
    return bytes(out)


def write_trimmed(source, target):
    """Writes the trimmed copy of image file source to target (a regular file or none); raises TrimError."""
    if os.path.islink(target) or (os.path.lexists(target) and not os.path.isfile(target)):
        raise TrimError(f"{target}: not a regular file")
    with open(source, "rb") as handle:
        trimmed = trim(handle.read())
    directory = os.path.dirname(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(prefix=".trim-", suffix=".efi", dir=directory)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(trimmed)
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def main(argv):
    if len(argv) != 3:
        print("usage: pe_trim.py LINKED OUTPUT", file=sys.stderr)
        return 2
    try:
        write_trimmed(argv[1], argv[2])
    except (TrimError, OSError) as error:
        print(f"pe_trim.py: {argv[1]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
