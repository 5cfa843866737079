"""A small disk for the tests of what a full disk does: a tmpfs file system of a few pages mounted on a
folder in a mount namespace of its own, which needs no root where the kernel lets users make
namespaces, and is gone with the command it ran."""

import os
import shutil
import subprocess
import unittest

# Runs "$@" with a tmpfs of SIZE mounted on the folder $0, FILLER bytes of it taken first by a file
# "filler"; what the folder holds afterwards is listed in the file $0.left beside it.
_MOUNTED = ('mount -t tmpfs -o size="$SIZE" tmpfs "$0" || exit 125; head -c "$FILLER" /dev/zero > "$0/filler" '
            '2>/dev/null; "$@"; status=$?; ls -A "$0" > "$0.left"; exit $status')


def on_small_disk(folder, command, size, filler=0, **popen):
    """Runs `command` (a list) with a tmpfs of `size` (as mount takes it: "16k", "8m") on `folder`, an
    empty folder, `filler` bytes of it taken by a file "filler" first; `popen` goes to subprocess.run,
    whose CompletedProcess it returns, with `left` the names the folder held once the command ended.
    Raises unittest.SkipTest when no such file system can be made here, with why."""
    if shutil.which("unshare") is None:
        raise unittest.SkipTest("unshare is not installed")
    env = dict(popen.pop("env", os.environ), SIZE=size, FILLER=str(filler))
    probe = subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c", _MOUNTED, folder, "true"],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if probe.returncode != 0:
        raise unittest.SkipTest("no tmpfs in a mount namespace of its own: %s" % probe.stderr.strip())
    result = subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c", _MOUNTED, folder] + list(command),
                            env=env, stdin=subprocess.DEVNULL, **popen)
    with open(folder + ".left") as handle:
        result.left = sorted(handle.read().split())
    os.remove(folder + ".left")
    return result
