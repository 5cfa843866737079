"""The launcher's settings file (\\EFI\\diags\\launcher.cfg) read by the launcher's own parser, so that the
runner knows what a stick's file makes the launcher do before it boots it: the build's settings_keys
program (settings/settings_keys.cpp) is that parser and its table of keys, run on the host."""

import collections
import os
import subprocess

# One key of the launcher's table: its name, what its value may be ("text", "folder", "words", "number"
# or "url"), the most characters or the largest number, the words that clear and set its flag, its
# default (None: nothing preset), who uses it ("module": preset as the module's variable, or
# "launcher"), whether a stick for people offers it, and why a value it does not take is refused.
Key = collections.namedtuple("Key", "name kind most off on default user for_people refusal")


class SettingsError(Exception):
    """The settings file could not be read by the launcher's parser."""


class Settings:
    """What the launcher takes from one settings file: `values` maps each key to its value as text (a
    text or folder key only when given), the defaults where the file is refused; `refused` is None, or
    (line, reason) as the launcher's SETTINGS|refused line gives them (line 0: the file as a whole)."""

    def __init__(self, values, refused=None):
        self.values = values
        self.refused = refused


def program(build_dir):
    """Returns the path of the parser's program in the build directory `build_dir`."""
    return os.path.join(build_dir, "settings", "settings_keys")


def _run(reader, args, data=b""):
    """Runs the parser's program `reader` with `args` and `data` on its standard input; returns its
    output as text, or raises SettingsError."""
    try:
        done = subprocess.run([reader] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SettingsError("the launcher's settings parser %s could not run: %s" % (reader, error)) from None
    if done.returncode != 0:
        raise SettingsError("the launcher's settings parser %s failed: %s" % (
            reader, done.stderr.decode("ascii", "replace").strip() or "exit status %d" % done.returncode))
    return done.stdout.decode("ascii")


def table(reader):
    """Returns the launcher's table of keys as Key rows, in its order."""
    rows = []
    for row in _run(reader, []).splitlines():
        name, kind, most, off, on, default, user, people, refusal = [None if field == "-" else field
                                                                     for field in row.split("\t")]
        rows.append(Key(name, kind, int(most), off, on, default, user, people == "yes", refusal))
    return rows


def defaults(reader):
    """Returns the values of a file without any key."""
    return parse(b"", reader).values


def parse(data, reader):
    """Returns the Settings that the launcher takes from the settings file's bytes `data`, as the
    parser's program `reader` gives them."""
    first, *rows = _run(reader, ["--parse", "-"], data).split("\n")[:-1]
    if first.startswith("refused\t"):
        _, line, reason = first.split("\t")
        return Settings(defaults(reader), (int(line), reason))
    return Settings(dict(row.split("\t", 1) for row in rows))
