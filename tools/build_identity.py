#!/usr/bin/env python3
"""Says which build of the diagnostics a checkout makes: the release that the README's "Release:" line
states, the commit the checkout holds and whether its tree is clean, as one version text:

    1.0.0 (commit 0123456789ab, clean)
    1.0.0 (commit 0123456789ab, modified)   a tracked file changed, or a file git does not ignore was added
    1.0.0 (commit unknown)                  no git, or a folder that is not a git checkout of its own

    build_identity.py                 prints the version text
    build_identity.py --header FILE   writes it as a C header for the launcher and the tools, replacing
                                      FILE only when its text changes, so that nothing is built again
                                      for a build identity that stayed the same

Nothing of the place or the time of the build goes into it: two builds of one clean commit say the
same, wherever they lie."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from typing import NamedTuple, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# The README's line that states the release: "Release: MAJOR.MINOR.PATCH", alone on its line.
RELEASE_LINE = re.compile(r"^Release: (\d+\.\d+\.\d+)$", re.M)
COMMIT_DIGITS = 12
ARCHITECTURES = ("IA32", "X64")


class IdentityError(Exception):
    """The checkout's README states no release, or cannot be read."""


class Identity(NamedTuple):
    """One build's identity: the release, and the commit (12 hex digits) and tree ("clean" or
    "modified"), both None when unknown."""
    release: str
    commit: Optional[str]
    tree: Optional[str]

    @property
    def text(self):
        """Returns the version text: '1.0.0 (commit 0123456789ab, clean)', '1.0.0 (commit unknown)'."""
        if self.commit is None:
            return "%s (commit unknown)" % self.release
        return "%s (commit %s, %s)" % (self.release, self.commit, self.tree)


def release(root=ROOT):
    """Returns the release that the README of the checkout at `root` states; raises IdentityError."""
    readme = os.path.join(root, "README.md")
    try:
        with open(readme, encoding="utf-8") as handle:
            found = RELEASE_LINE.search(handle.read())
    except (OSError, UnicodeDecodeError) as error:
        raise IdentityError("cannot read %s: %s" % (readme, getattr(error, "strerror", None) or error)) from None
    if found is None:
        raise IdentityError("%s states no release: it needs a line 'Release: MAJOR.MINOR.PATCH'" % readme)
    return found.group(1)


def _git(root, *arguments):
    """Returns git's output for `arguments` in the checkout at `root`, or None when git fails or is
    missing. Git's own environment variables are left out, so that only the checkout decides."""
    environment = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
    try:
        done = subprocess.run(["git", "--no-optional-locks", "-C", root] + list(arguments), env=environment,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None


def own_git(root, *arguments):
    """Returns git's output for `arguments` in the checkout at `root`, or None when git fails or is
    missing or `root` is no git checkout of its own (a folder unpacked inside another checkout is not
    that checkout's)."""
    top = _git(root, "rev-parse", "--show-toplevel")
    try:
        own = top is not None and os.path.samefile(top.rstrip("\n"), root)
    except OSError:
        own = False
    return _git(root, *arguments) if own else None


def commit_and_tree(root=ROOT):
    """Returns (commit, tree) of the checkout at `root`: its commit's first 12 hex digits and "clean"
    or "modified"; (None, None) when it is no git checkout of its own (own_git)."""
    head = own_git(root, "rev-parse", "--verify", "--quiet", "HEAD^{commit}")
    status = _git(root, "status", "--porcelain", "--untracked-files=normal") if head else None
    if not head or status is None or not re.fullmatch(r"[0-9a-f]{40,64}", head.strip()):
        return None, None
    return head.strip()[:COMMIT_DIGITS], "modified" if status.strip() else "clean"


def identity(root=ROOT):
    """Returns the Identity of the checkout at `root`; raises IdentityError when its README states no
    release."""
    return Identity(release(root), *commit_and_tree(root))


class VersionAction(argparse.Action):
    """An argparse option that prints '<program> <version text>' of this checkout and ends the program,
    with status 2 and the reason when the README states no release."""

    def __init__(self, option_strings, dest, **kwargs):
        """Makes the option: it takes no value, and leaves nothing in the parsed namespace."""
        kwargs.setdefault("help", "print which build this is: its release, commit and tree, and exit")
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        """Prints the version text as the program's own and exits: never returns."""
        try:
            text = identity().text
        except IdentityError as error:
            parser.exit(2, "%s: %s\n" % (parser.prog, error))
        print("%s %s" % (parser.prog, text))
        parser.exit(0)


def _c_string(text):
    """Returns `text` (printable ASCII) as a C string literal."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def header_text(found):
    """Returns the C header that carries the Identity `found`; an unknown commit or tree is ""."""
    return ("// The build identity, written by tools/build_identity.py: the README's release, the commit and\n"
            "// whether the tree was clean. Only identity/identity.cpp reads it.\n"
            "#pragma once\n\n"
            "#define BUILD_RELEASE %s\n#define BUILD_COMMIT %s\n#define BUILD_TREE %s\n#define BUILD_VERSION_TEXT %s\n"
            % (_c_string(found.release), _c_string(found.commit or ""), _c_string(found.tree or ""),
               _c_string(found.text)))


def write_header(path, text):
    """Writes `text` to `path` through a file beside it, unless `path` holds that text already."""
    try:
        with open(path, encoding="utf-8") as handle:
            if handle.read() == text:
                return
    except (OSError, UnicodeDecodeError):
        pass
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temp = tempfile.mkstemp(dir=folder, prefix=".build-identity-")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
            handle.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main(argv):
    """Prints the version text, or writes the header that --header names; returns the exit status."""
    if argv and (len(argv) != 2 or argv[0] != "--header"):
        print("usage: build_identity.py [--header FILE]", file=sys.stderr)
        return 2
    try:
        found = identity()
        if argv:
            write_header(argv[1], header_text(found))
        else:
            print(found.text)
    except IdentityError as error:
        print("build_identity: %s" % error, file=sys.stderr)
        return 1
    except OSError as error:
        print("build_identity: %s: %s" % (error.filename or argv[1], error.strerror), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
