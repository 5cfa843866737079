"""Reads the directory entries of a FAT12, FAT16 or FAT32 file system in a disk image, as the FAT
format lays them out, for the tests that look at what each entry records (its times, its place)."""

import datetime
import struct
from typing import NamedTuple

ENTRY_BYTES = 32
LONG_NAME = 0x0F
DIRECTORY = 0x10
FREE = 0xE5


class Entry(NamedTuple):
    """One short directory entry: where it lies in the image, its folder's path and the entry's bytes."""
    at: int
    folder: str
    raw: bytes

    @property
    def name(self):
        return self.raw[:11].decode("ascii", "replace")

    @property
    def times(self):
        """Returns (creation tenths, creation time, creation date, access date, write time, write date)."""
        return (self.raw[13],) + struct.unpack_from("<HHH", self.raw, 14) + struct.unpack_from("<HH", self.raw, 22)


def fat_time(seconds):
    """Returns (time, date) of a FAT directory entry for a time in seconds since 1970 UTC: the time
    in two-second steps (hours << 11 | minutes << 5 | seconds / 2), the date as (year - 1980) << 9 |
    month << 5 | day."""
    when = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return (when.hour << 11 | when.minute << 5 | when.second // 2,
            (when.year - 1980) << 9 | when.month << 5 | when.day)


def entries(image, offset=0):
    """Returns every short entry of the file system `offset` bytes into the bytes `image` (the volume
    label and the '.' and '..' entries included, long-name parts, free and deleted ones left out), folder
    by folder from the root, each folder's entries in the order they lie."""
    sector, per_cluster, reserved, fats, root_entries, small_total, _, fat16_size = struct.unpack_from(
        "<HBHBHHBH", image, offset + 11)
    total = small_total or struct.unpack_from("<I", image, offset + 32)[0]
    fat_size = fat16_size or struct.unpack_from("<I", image, offset + 36)[0]
    fat_at = offset + reserved * sector
    root_at = fat_at + fats * fat_size * sector
    root_bytes = (root_entries * ENTRY_BYTES + sector - 1) // sector * sector
    data_at = root_at + root_bytes
    clusters = (total - (data_at - offset) // sector) // per_cluster
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32

    def next_cluster(cluster):
        if bits == 12:
            pair = struct.unpack_from("<H", image, fat_at + cluster * 3 // 2)[0]
            return (pair >> 4 if cluster & 1 else pair & 0xFFF), 0xFF8
        if bits == 16:
            return struct.unpack_from("<H", image, fat_at + cluster * 2)[0], 0xFFF8
        return struct.unpack_from("<I", image, fat_at + cluster * 4)[0] & 0x0FFFFFFF, 0x0FFFFFF8

    def places(cluster):
        """Yields where each 32-byte slot of the folder that starts at `cluster` (0: the FAT12/16 root)
        lies, up to the slot that ends the folder."""
        if cluster == 0:
            runs = [(root_at, root_bytes)]
        else:
            runs = []
            while 2 <= cluster:
                runs.append((data_at + (cluster - 2) * per_cluster * sector, per_cluster * sector))
                cluster, end = next_cluster(cluster)
                if cluster >= end:
                    break
        for at, size in runs:
            for place in range(at, at + size, ENTRY_BYTES):
                if image[place] == 0:
                    return
                yield place

    found = []
    folders = [("", 0 if bits != 32 else struct.unpack_from("<I", image, offset + 44)[0])]
    while folders:
        folder, cluster = folders.pop(0)
        for place in places(cluster):
            raw = image[place:place + ENTRY_BYTES]
            if raw[0] == FREE or raw[11] & 0x3F == LONG_NAME:
                continue
            entry = Entry(place, folder, raw)
            found.append(entry)
            if raw[11] & DIRECTORY and raw[0] != ord("."):
                start = struct.unpack_from("<H", raw, 20)[0] << 16 | struct.unpack_from("<H", raw, 26)[0]
                folders.append((folder + "/" + entry.name.rstrip(), start))
    return found
