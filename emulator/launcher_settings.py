"""The launcher's settings file (\\EFI\\diags\\launcher.cfg) read by the launcher's own rules, so that the
runner knows what a stick's file makes the launcher do before it boots it: which keys it takes, and
whether it takes the file at all. KEYS is the launcher's table of keys, row for row
(tests/emulator/launcher_settings_test.py holds the two tables and the two readers to each other)."""

import collections
import re

FILE_MAX = 4096  # the largest file the launcher reads, in bytes

# One key: its name, what its value may be ("text", "folder", "words", "number" or "url"), the most characters
# or the largest number, the words that clear and set its flag, its default (None: nothing preset), who
# uses it ("module": preset as the module's variable, or "launcher"), whether a stick for people offers
# it, and why a value it does not take is refused.
Key = collections.namedtuple("Key", "name kind most off on default user for_people refusal")

KEYS = (
    Key("bios-version", "text", 127, None, None, None, "module", True,
        "bios-version longer than 127 characters (the module reads at most 127)"),
    Key("runtime-files", "folder", 127, None, None, None, "module", True, "runtime-files must have 1 to 127 characters"),
    Key("preload-service", "words", 0, "no", "yes", "no", "launcher", True, "preload-service must be yes or no"),
    Key("cycles", "number", 1000, None, None, "1", "launcher", True, "cycles must be a number from 1 to 1000"),
    Key("wait-for-flash", "words", 0, "no", "yes", "no", "launcher", False, "wait-for-flash must be yes or no"),
    Key("when-done", "words", 0, "wait-key", "power-off", "wait-key", "launcher", True,
        "when-done must be wait-key or power-off"),
    Key("machine-lines", "words", 0, "serial", "serial-or-console", "serial", "launcher", False,
        "machine-lines must be serial or serial-or-console"),
    Key("save-flash", "words", 0, "no", "yes", "no", "launcher", True, "save-flash must be yes or no"),
    Key("report-url", "url", 127, None, None, None, "launcher", True, "report-url must have 1 to 127 characters"),
)
BY_NAME = {key.name: key for key in KEYS}

_PATH_CHARACTERS = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./")
_DEVICES = ("CON", "PRN", "AUX", "NUL")


class Settings:
    """What the launcher takes from one settings file: `values` maps each key to its value as text (a
    text or folder key only when given), the defaults where the file is refused; `refused` is None, or
    (line, reason) as the launcher's SETTINGS|refused line gives them (line 0: the file as a whole)."""

    def __init__(self, values, refused=None):
        self.values = values
        self.refused = refused


def defaults():
    """Returns the values of a file without any key."""
    return {key.name: key.default for key in KEYS if key.default is not None}


def _is_device(name):
    """Returns whether a directory name is one that FAT takes for a device, in either case, with or
    without an extension."""
    base = name.split(b".", 1)[0].upper()
    return base in (device.encode() for device in _DEVICES) or (
        len(base) == 4 and base[:3] in (b"COM", b"LPT") and b"1"[0] <= base[3] <= b"9"[0])


def _folder_refusal(value):
    """Returns why a runtime-files value names no real directory, or None."""
    names = value.split(b"/")
    for index, name in enumerate(names):
        if name == b"..":
            return "runtime-files must not name a parent directory"
        if name == b".":
            return "runtime-files must not hold '.' as a directory name"
        if name == b"" and index not in (0, len(names) - 1):
            return "runtime-files must not hold an empty directory name ('//')"
        if _is_device(name):
            return "runtime-files must not name a device of FAT (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9)"
    return None


def _url_refusal(value):
    """Returns why a report-url value is not http://HOST[:PORT]/PATH/ (a host of letters, digits, '.' and
    '-'; a port from 1 to 65535; a path of letters, digits and . _ ~ - / that ends with '/' and names no
    empty, '.' or '..' folder), or None."""
    if not value.startswith(b"http://"):
        return "report-url must begin with http:// (the firmware's HTTP protocol sends no https)"
    rest = value[len(b"http://"):]
    host = re.match(rb"[A-Za-z0-9.-]*", rest).group(0)
    rest = rest[len(host):]
    if not host or rest[:1] not in (b"", b":", b"/"):
        return "report-url must name a host of letters, digits, '.' and '-'"
    if rest.startswith(b":"):
        port = re.match(rb"[0-9]{0,5}", rest[1:]).group(0)
        rest = rest[1 + len(port):]
        if not port or port.startswith(b"0") or int(port) > 65535 or rest[:1] not in (b"", b"/"):
            return "report-url's port must be a number from 1 to 65535"
    if not rest or not value.endswith(b"/"):
        return "report-url must end with '/': the folder the reports go in"
    for folder in rest[1:].split(b"/")[:-1]:
        if folder in (b"", b".", b".."):
            return "report-url's path must not name an empty, '.' or '..' folder"
        if not re.fullmatch(rb"[A-Za-z0-9._~-]+", folder):
            return "report-url's path may hold only letters, digits and . _ ~ - /"
    return None


def _value_refusal(key, value):
    """Returns why the launcher refuses `value` (bytes) for `key`, or None."""
    if key.kind == "words":
        return None if value in (key.off.encode(), key.on.encode()) else key.refusal
    if key.kind == "number":
        if not value or len(value) > 4 or value[:1] == b"0" or not value.isdigit() or int(value) > key.most:
            return key.refusal
        return None
    if key.kind == "text":
        return key.refusal if len(value) > key.most else None
    if key.kind == "url":
        return key.refusal if not value or len(value) > key.most else _url_refusal(value)
    if not value or len(value) > key.most:
        return key.refusal
    if any(byte not in _PATH_CHARACTERS for byte in value):
        return "runtime-files may hold only letters, digits and _ - . /"
    return _folder_refusal(value)


def _line_refusal(line, values):
    """Checks one key=value line (bytes) and stores its value in `values`; returns None or the reason."""
    if any(byte < 0x20 or byte > 0x7E for byte in line):
        return "character outside printable ASCII"
    name, equals, value = line.partition(b"=")
    if not equals:
        return "no '=' in line"
    key = BY_NAME.get(name.decode("ascii"))
    if key is None:
        return "unknown key"
    if key.name in values:
        return "key given twice"
    refusal = _value_refusal(key, value)
    if refusal is None:
        values[key.name] = value.decode("ascii")
    return refusal


def parse(data):
    """Returns the Settings that the launcher takes from the settings file's bytes `data`."""
    if len(data) > FILE_MAX:
        return Settings(defaults(), (0, "settings file larger than %d bytes" % FILE_MAX))
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return Settings(defaults(), (1, "the file is saved as UTF-16 text; save it as ASCII (or UTF-8)"))
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    given = {}
    for number, line in enumerate(data.split(b"\n"), 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line or line.startswith(b"#"):
            continue
        refusal = _line_refusal(line, given)
        if refusal is not None:
            return Settings(defaults(), (number, refusal))
    values = defaults()
    values.update(given)
    return Settings(values)
