"""The firmwares the emulator boots, by the name --firmware takes. A firmware is a module of its own
here, a Firmware that says what the runner must know of it (base.py names each attribute), and one row
of FIRMWARE; the boot cases ask a firmware's attributes, never its name, and each case that runs in
every firmware, or in every firmware of some habit, runs in a new one as soon as its row is here."""

from .ovmf import Ovmf
from .uboot import UBoot


FIRMWARE = {firmware.name: firmware for firmware in (Ovmf(), UBoot())}
# The firmware booted when none is named.
OVMF = FIRMWARE["ovmf"]


def choices_text():
    """Returns the firmwares as the --firmware help names them ("ovmf (OVMF for IA32) or ...")."""
    texts = ["%s (%s)" % (firmware.name, firmware.described) for firmware in FIRMWARE.values()]
    return " or ".join([", ".join(texts[:-1])] + texts[-1:]) if len(texts) > 1 else texts[0]
