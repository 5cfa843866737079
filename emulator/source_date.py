"""The time that the disk builder and the signing tools write into what they make, in place of the
clock's, so that one commit gives the same bytes whenever it is built: SOURCE_DATE_EPOCH when it is
set (seconds since 1970-01-01 00:00:00 UTC, as reproducible builds set it), else the time of the
checkout's last commit, else 1980-01-01 00:00:00 UTC (a checkout without git)."""

import functools
import os

from tools import build_identity

CHECKOUT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# 1980-01-01 00:00:00 UTC: the earliest time a FAT directory entry can hold.
NO_COMMIT_TIME = 315532800


class SourceDateError(Exception):
    """SOURCE_DATE_EPOCH is set to something that is no time."""


@functools.lru_cache(maxsize=None)
def commit_time(root):
    """Returns the commit time of the last commit of the git checkout at `root` (seconds since 1970), or
    NO_COMMIT_TIME when `root` is no git checkout of its own or git is missing (build_identity.own_git,
    which leaves git's own environment variables out, so that only the checkout decides)."""
    seconds = build_identity.own_git(root, "log", "-1", "--format=%ct", "HEAD")
    seconds = seconds.strip() if seconds else None
    return int(seconds) if seconds and seconds.isdigit() else NO_COMMIT_TIME


def source_date(root=CHECKOUT):
    """Returns the time to write, in seconds since 1970-01-01 00:00:00 UTC: SOURCE_DATE_EPOCH when it is
    set and not empty, else commit_time(root). Raises SourceDateError for a SOURCE_DATE_EPOCH that is not
    a whole number of seconds."""
    text = os.environ.get("SOURCE_DATE_EPOCH", "")
    if text:
        if not (text.isascii() and text.isdigit()):
            raise SourceDateError("SOURCE_DATE_EPOCH=%r is not a whole number of seconds since 1970" % text)
        return int(text)
    return commit_time(root)
