"""The emulator's tools as one package, imported from the checkout's root: the runner (runner/), the
disk and stick makers (make_disk, make_stick), the signing tools (signing) and the flash lay-in
(flash_layin, gdb_stub). The files that are commands (run_emulator.py, make_stick.py, make_disk.py,
signing.py) run from any folder, as files or as python3 -m emulator.NAME."""
