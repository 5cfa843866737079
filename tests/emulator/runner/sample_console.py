"""A serial log as the runner's tests read it: firmware output, terminal escapes and a spoofed line
before the launcher's, and one cycle of machine lines."""


CONSOLE = (
    "\x1b[2J\x1b[01;01HBdsDxe: starting Boot0002\r\n"
    "RESULT|1|spoofed before the launcher|0x0|PASS|\r\n"
    "LAUNCHER|start\r\n"
    "DISK|0201\r\n"
    "SETTINGS|read|preload-service=no|cycles=1\r\n"
    "PRESET|bios-version|0x00000000\r\n"
    "CYCLE|1\r\n"
    "LOAD|BootRom.efi|0x00000000\r\n"
    "ENTRY|BootRom.efi|0x00000000\r\n"
    "\x1b[0m\x1b[37m\x1b[40mRESULT|1|Boot ROM Checksum Test|0x40000001|FAIL|Primary Checksum Signature Not Found\r\n"
    "RESULT|2|Boot ROM FW GUID MAC Addr Checksum Test|0x00000000|PASS|\r\n"
    "ATTR|class|BootROM\r\n"
    "VAR|boot-path|/EFI/diags/\r\n"
    "LEFTOVER|component-name|module-handle\r\n"
    "DONE|return\r\n")
