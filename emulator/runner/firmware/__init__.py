"""The firmwares the emulator boots, by the name --firmware takes."""

from .ovmf import Ovmf
from .uboot import UBoot


FIRMWARE = {firmware.name: firmware for firmware in (Ovmf(), UBoot())}
OVMF = FIRMWARE["ovmf"]
