#!/usr/bin/env python3
"""The command that boots BootRom.efi in the emulator (./run.sh calls it): the runner package
beside it does the work; --help tells what it does and takes."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runner  # noqa: E402

if __name__ == "__main__":
    try:
        sys.exit(runner.main(sys.argv[1:], os.environ.get("BOOTROM_CALLED_AS")))
    except KeyboardInterrupt:
        print("\nemulator: interrupted", file=sys.stderr)
        sys.exit(runner.EXIT_INCOMPLETE)
