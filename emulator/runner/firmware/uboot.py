"""U-Boot's EFI loader for 32-bit x86 and for x86-64."""

import re

from .base import Firmware, qemu_path


class UBoot(Firmware):
    """U-Boot's EFI loader for 32-bit x86: a ROM given with -bios, no variable store of QEMU's,
    no xHCI driver and no EFI serial port; it boots only a disk with a partition table, copies its
    console to its serial port and keeps the machine on when asked to power it off."""

    name, title, package = "u-boot", "U-Boot's EFI loader (qemu-x86)", "u-boot-qemu"
    described = "U-Boot's EFI loader for 32-bit x86, which takes neither --secure-boot, --flash nor --smbios"
    ROM = "/usr/lib/u-boot/qemu-x86/u-boot.rom"
    partitioned_disk = True
    serial_port = False
    keeps_machine_on = True
    vendor = "Das U-Boot"
    # A USB stick by its USB class, the SATA disk by a SCSI node (its AHCI driver works through SCSI).
    disk_nodes = {"usb": (0x03, 0x0F), "sata": (0x03, 0x02)}
    own_smbios = ("3.0", "U-Boot")
    # Its power-off spins for ever; a moment is left for a firmware that returns from the call instead.
    power_off_wait = 1
    pages_per_load = 3
    refuses = {"--secure-boot": "the test keys are enrolled in OVMF's variable store, which U-Boot's EFI loader "
                                "does not use",
               "--flash": "the ROM image is laid into OVMF's flash, and U-Boot runs from a ROM that QEMU maps "
                          "from its file",
               "--smbios": "U-Boot publishes an SMBIOS table of its own and does not take QEMU's values",
               "--network": "U-Boot's EFI loader does not boot a disk image over HTTP as a RAM disk, and its PXE "
                            "base code reads no file by TFTP for an EFI program",
               "--shell": "U-Boot's EFI loader carries no EFI shell: with nothing to boot it falls to U-Boot's own "
                          "command line, which runs no startup.nsh and has no load, dh or unload of EFI images"}
    # Its prompt at the start of a line: it has tried every boot device.
    PROMPT = re.compile(r"(^|\n)=> ")
    # What it writes when a boot file would not start, or returned: it goes on to its other devices.
    LOAD_FAILED = re.compile(r"(^|\n)EFI LOAD FAILED")
    # What it writes when its boot manager has nothing to start on a partition; the next line tells
    # whether it found the removable media's boot file there or goes on to the next partition.
    NOTHING_LOADED = "EFI boot manager: Cannot load any image"
    STILL_ON_THE_DISK = ("Found EFI removable media binary", "Scanning ")

    def files(self):
        return [self.ROM]

    def code_file(self):
        return self.ROM

    def machine_options(self, vars_copy):
        # Its clock runs by the instructions executed (-icount), not by the host's clock. By the host's,
        # a busy host has the timer interrupt it after fewer of its instructions, and now and then (about
        # 1 boot in 50 with the graphics card) its start-up, as it runs the card's option ROM in real mode,
        # runs astray through empty memory before it loads anything. Without the timer (pit=off) it does
        # not stall either, but counts its time wrongly.
        return ["-machine", "q35", "-accel", "tcg", "-icount", "shift=auto", "-bios", qemu_path(self.ROM)]

    def usb_options(self):
        # EHCI, which it drives; PCI 00:01.0 stays free, as its chipset node claims it.
        return ["-device", "usb-ehci,id=ehci,addr=5", "-device", "usb-storage,bus=ehci.0,drive=stick"]

    def display_options(self):
        return ["-device", "VGA,addr=2"]

    def gave_up(self, text):
        if self.PROMPT.search(text):
            return "found nothing to boot and waits at its boot menu or prompt"
        if self.LOAD_FAILED.search(text):
            return ("could not start the boot file \\%s, or it returned, and went on to its other devices"
                    % self.boot_file.replace("/", "\\"))
        # Its other devices are tried after the disk, and some of them only time out after a minute.
        lines = text.replace("\r", "").split("\n")[:-1]
        for line, after in zip(lines, lines[1:]):
            if line == self.NOTHING_LOADED and not after.startswith(self.STILL_ON_THE_DISK):
                return ("found no boot file \\%s on the disk and went on to its other devices"
                        % self.boot_file.replace("/", "\\"))
        return None


class UBootX64(UBoot):
    """U-Boot's EFI loader for x86-64 (u-boot-qemu's qemu-x86_64 build), with the habits of the 32-bit one."""

    name, title = "u-boot-x64", "U-Boot's EFI loader (qemu-x86_64)"
    described = "U-Boot's EFI loader for x86-64, which takes neither --secure-boot, --flash nor --smbios"
    architecture, image_folder, qemu, boot_file = "X64", "image-x64", "qemu-system-x86_64", "EFI/BOOT/BOOTX64.EFI"
    ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
