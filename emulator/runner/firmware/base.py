"""What the runner must know of a firmware it boots."""

import os


def qemu_path(path):
    """Returns a path as a QEMU option value, where a comma is written twice."""
    return path.replace(",", ",,")


class Firmware:
    """A firmware the emulator boots, and what the runner must know of it: the files and the package
    they come from, how QEMU is given it, the disk and a screen, what it writes once it has given up
    booting, and the habits that the run's figures must allow for."""

    # The name --firmware takes, the name in the run's messages, how --help describes it, and the
    # Debian package its files come from.
    name = title = described = package = None
    # The architecture of the machine: its name as the launcher and the reports give it, the build's
    # folder of that architecture's images, the emulator that runs it and the removable media's boot file.
    architecture = "IA32"
    image_folder = "image"
    qemu = "qemu-system-i386"
    boot_file = "EFI/BOOT/BOOTIA32.EFI"
    # The runner's own disk: one FAT file system over the whole disk, or one inside a partition table.
    partitioned_disk = False
    # Seconds the firmware is given to power the machine off once the launcher has asked for it (and the
    # launcher's last screen to be drawn, when it writes no machine lines).
    power_off_wait = 5
    # Pages of free memory its image loader keeps per load and unload of any image, as measured with
    # images that are never started; 0 for a firmware that keeps none.
    pages_per_load = 0
    # Options that cannot work with it: option -> why.
    refuses = {}
    # Whether it offers the launcher an EFI serial port for the machine lines.
    serial_port = True
    # Whether the machine stays on once the launcher has asked the firmware to power it off (its
    # ResetSystem(EfiResetShutdown) spins, or returns): the runner then stops the emulator itself.
    keeps_machine_on = False
    # The firmware vendor that its EFI system table names, as the report pair gives it.
    vendor = None
    # The device-path node (type, subtype) that shows the controller in the firmware's path of a disk
    # attached as a USB stick or as a SATA disk.
    disk_nodes = {}
    # The SMBIOS entry point's version and the firmware vendor of the table that it publishes of its own,
    # taking none of QEMU's values; None for a firmware that publishes QEMU's.
    own_smbios = None

    def files(self):
        """Returns the firmware files QEMU is given."""
        raise NotImplementedError

    def for_run(self, secure_boot):
        """Returns the Firmware that boots a run with or without Secure Boot: this one, or a build of the same
        firmware that enforces it."""
        return self

    def images(self, build_dir):
        """Returns the folder of the build directory `build_dir` that holds this architecture's images."""
        return os.path.join(build_dir, self.image_folder)

    def code_file(self):
        """Returns the file mapped as the flash that ends at 4 GiB, where the module's tests read."""
        raise NotImplementedError

    def variable_store(self):
        """Returns the variable store file each run starts from a copy of, or None."""
        return None

    def machine_options(self, vars_copy):
        """Returns the options for the machine and the firmware, its variable store at `vars_copy`."""
        raise NotImplementedError

    def disk_options(self, disk, attach):
        """Returns the options that attach `disk` as `attach` says."""
        drive = "if=none,id=stick,format=raw%s,file=%s" % (
            ",readonly=on" if attach == "usb-read-only" else "", qemu_path(disk))
        if attach in ("plain", "sata"):
            return ["-drive", drive, "-device", "ide-hd,bus=ide.0,drive=stick"]
        return ["-drive", drive] + self.usb_options()

    def usb_options(self):
        """Returns the options of the USB controller and the stick on it (drive "stick")."""
        raise NotImplementedError

    def network_options(self, kind, boot_file, mac, tftp_root=None):
        """Returns the options of a network card with the MAC address `mac` on QEMU's user network, whose
        DHCP server names `boot_file` (a URL for kind "http", a TFTP name for "pxe", served from the folder
        `tftp_root`; None for a card the machine does not boot from), and the firmware's settings that have
        it boot that way first (with kind "http" or None, no PXE)."""
        raise NotImplementedError

    def display_options(self):
        """Returns the options of the graphics card whose screen the monitor can save."""
        return ["-device", "VGA"]

    def gave_up(self, text):
        """Returns what the firmware did once it was done with booting the disk, as the serial log
        `text` (terminal escapes removed) shows it ("found nothing to boot and waits at ..."), or None
        while it may still boot it."""
        raise NotImplementedError

    def started_shell(self, text):
        """Returns whether the serial log `text` (terminal escapes removed) shows the firmware starting
        its own shell, to which it falls when nothing else boots; False for a firmware without one."""
        return False

    def refusal(self, secure_boot, flash, smbios=False, network=False, stick=False, shell=False):
        """Returns why a run with these options cannot be made in this firmware, or None."""
        for option, given in (("--secure-boot", secure_boot), ("--flash", flash), ("--smbios", smbios),
                              ("--network", network), ("--stick", stick), ("--shell", shell)):
            if given and option in self.refuses:
                return "%s cannot be used with --firmware %s: %s" % (option, self.name, self.refuses[option])
        return None

    def missing(self):
        """Returns why the firmware cannot be booted here, or None."""
        for path in self.files():
            if not os.path.isfile(path):
                return f"firmware file missing: {path} (scripts/setup.sh installs {self.package})"
        return None
