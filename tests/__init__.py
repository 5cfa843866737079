"""The tests, imported from the checkout's root as the tools they test are: tests.emulator, tests.tools,
tests.scripts and tests.support hold what test files share."""
