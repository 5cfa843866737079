"""OVMF for IA32 and for x86-64."""

import re

from .base import Firmware, qemu_path


class Ovmf(Firmware):
    """OVMF for IA32, with its variable store in a second flash and Secure Boot."""

    name, title, package = "ovmf", "OVMF (IA32)", "ovmf-ia32"
    described = "OVMF for IA32"
    vendor = "EDK II"
    # A USB stick by its port (messaging USB), the AHCI disk by a SATA node.
    disk_nodes = {"usb": (0x03, 0x05), "sata": (0x03, 0x12)}
    CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
    VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
    # What it writes when it has tried every boot option and now waits at its menu.
    GAVE_UP = "No bootable option or device was found"
    # What its built-in shell, the boot option it keeps for when no disk boots, writes once it runs:
    # its banner, or its prompt. Its boot manager's "starting ..." line is not enough: with Secure
    # Boot on the shell may be refused, and the disk booted next.
    SHELL = re.compile(r"(^|\n)(UEFI Interactive Shell v|Shell> )")

    def files(self):
        return [self.CODE, self.VARS]

    def code_file(self):
        return self.CODE

    def variable_store(self):
        return self.VARS

    def machine_options(self, vars_copy):
        # TCG throughout: the secure variable store needs SMM, which KVM here may not offer.
        return ["-machine", "q35,smm=on", "-accel", "tcg", "-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + qemu_path(self.CODE),
                "-drive", "if=pflash,format=raw,unit=1,file=" + qemu_path(vars_copy)]

    def disk_options(self, disk, attach):
        if attach == "plain":
            return ["-drive", "format=raw,file=" + qemu_path(disk)]
        return super().disk_options(disk, attach)

    def usb_options(self):
        return ["-device", "qemu-xhci,id=xhci", "-device", "usb-storage,bus=xhci.0,drive=stick"]

    def network_options(self, kind, boot_file, mac, tftp_root=None):
        netdev = "user,id=net0,ipv6=off" + (",bootfile=" + qemu_path(boot_file) if boot_file is not None else "")
        if tftp_root is not None:
            netdev += ",tftp=" + qemu_path(tftp_root)
        # OVMF's boot options for the card are PXE over IPv4 and IPv6, then HTTP over both; with PXE off
        # (OVMF reads these switches from QEMU's firmware configuration) HTTP boot comes first, and
        # no PXE attempt is waited out. HTTP is left on for PXE runs: it is tried only after PXE.
        pxe = "y" if kind == "pxe" else "n"
        return ["-netdev", netdev, "-device", "virtio-net-pci,netdev=net0,romfile=,mac=" + mac,
                "-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=" + pxe,
                "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=n"]

    def gave_up(self, text):
        return "found nothing to boot and waits at its boot menu" if self.GAVE_UP in text else None

    def started_shell(self, text):
        return self.SHELL.search(text) is not None


class OvmfX64(Ovmf):
    """OVMF for x86-64 (Debian's ovmf): the plain 4 MiB code, without SMM, for ordinary runs; the
    Secure Boot code, which needs SMM, for --secure-boot (for_run). TCG throughout: KVM on these
    machines does not run OVMF."""

    name, title, package = "ovmf-x64", "OVMF (X64)", "ovmf"
    described = "OVMF for x86-64"
    architecture, image_folder, qemu, boot_file = "X64", "image-x64", "qemu-system-x86_64", "EFI/BOOT/BOOTX64.EFI"
    CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
    SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
    VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

    def files(self):
        return [self.CODE, self.SECURE_CODE, self.VARS]

    def for_run(self, secure_boot):
        return OvmfX64SecureBoot() if secure_boot else self

    def machine_options(self, vars_copy):
        return ["-machine", "q35", "-accel", "tcg",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + qemu_path(self.CODE),
                "-drive", "if=pflash,format=raw,unit=1,file=" + qemu_path(vars_copy)]


class OvmfX64SecureBoot(OvmfX64):
    """OVMF for x86-64 as a --secure-boot run boots it: the Secure Boot code, its variable store in the
    flash that only SMM writes."""

    def code_file(self):
        return self.SECURE_CODE

    def for_run(self, secure_boot):
        return self

    def machine_options(self, vars_copy):
        return ["-machine", "q35,smm=on", "-accel", "tcg", "-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + qemu_path(self.SECURE_CODE),
                "-drive", "if=pflash,format=raw,unit=1,file=" + qemu_path(vars_copy)]
