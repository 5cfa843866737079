"""The emulator runner: boots BootRom.efi in real firmware in QEMU and reads back what the launcher
reported. One module per concern: the options (options), the console reader (console), the
firmwares (firmware/, one module each), QEMU and its monitor (qemu), the disks (disks), the
Secure Boot enrolment (secure_boot), the report pair (report), one boot and the run's folder (run),
what is printed (summary) and the command line (cli). The names below are what callers use."""

from .cli import main
from .console import Console, Enrolment, read_log, unescape_field
from .firmware import FIRMWARE, OVMF
from .options import (FLASH_COPY, MACHINE_LINES, Options, check_bios_version, check_cycles,
                      check_flash_file, check_log_dir, check_runtime_files, check_smbios, check_timeout,
                      default_timeout, service_directory, settings_text)
from .outcome import EXIT_FAIL, EXIT_INCOMPLETE, EXIT_PASS, RunError, Stopped
from .qemu import qemu_command
from .report import (REPORT_COPIES, explanation_disagreements, machine_disagreements,
                     report_disagreements, report_rows)
from .run import boot
from .summary import STATUS_NAMES, cycle_lines, format_results, memory_text, results_table, verdict
