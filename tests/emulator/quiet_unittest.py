"""Runs a module's unittest cases the way the project's Python tests report:
silent on success, the whole report on failure."""

import io
import sys
import unittest


def run(module_name):
    """Runs every test case of the named module; exits with 1 after printing the report if any failed."""
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=1).run(
        unittest.defaultTestLoader.loadTestsFromModule(sys.modules[module_name]))
    if not result.wasSuccessful():
        sys.stdout.write(stream.getvalue())
        sys.exit(1)
