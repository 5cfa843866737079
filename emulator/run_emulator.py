#!/usr/bin/env python3
"""The command that boots BootRom.efi in the emulator (./run.sh calls it): the runner package
beside it does the work; --help tells what it does and takes."""

if __name__ == "__main__" and __spec__ is None:
    # Run as a file: runs again as the package's module, with the checkout as the one place where its
    # packages are found, whatever the current folder holds (-P).
    import os
    import sys
    os.execve(sys.executable, [sys.executable, "-P", "-m", "emulator.run_emulator"] + sys.argv[1:],
              dict(os.environ, PYTHONPATH=os.path.realpath(__file__).rsplit(os.sep, 2)[0]))

import os
import sys

from . import runner

if __name__ == "__main__":
    try:
        sys.exit(runner.main(sys.argv[1:], os.environ.get("BOOTROM_CALLED_AS")))
    except KeyboardInterrupt:
        print("\nemulator: interrupted", file=sys.stderr)
        sys.exit(runner.EXIT_INCOMPLETE)
