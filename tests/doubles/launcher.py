"""Where the launchers of the stand-ins (host/host_double, krfd/krfd, cloud/zurozo_cloud) keep what
Python compiles of them.

The stand-ins run hundreds of times in a test, and compiling them at every run cost more than most
runs; so their compiled form is kept, never in the source tree. Python runs a compiled file whose
header matches the source's time and size, whoever wrote it, and the suites run as root: the cache
must be a directory that no other user could have made or can write to. In order:

  $PYTHONPYCACHEPREFIX  where the suites keep what they compile (tests/CMakeLists.txt);
  $TMPDIR/kr-doubles-pycache-<uid>  (/tmp without TMPDIR) otherwise, or when that one fails;
  none: every run compiles.

A cache is used only if it is a directory (not a link) of the runner's own that group and others
may not write to, below directories of root or the runner that others cannot change (a sticky /tmp
is fine); where others may enter it, the directories Python made below it on the way to the
compiled stand-ins and standard library must pass the same check. Where it is missing, the launcher
makes it of mode 0700 (Python's own start makes $PYTHONPYCACHEPREFIX before, with the umask).
The launchers run this file's code before they have a cache (exec, not import): it is compiled at
every run, so it stays small, and it imports nothing but os and sys, which the launchers have
loaded before.
"""

import os
import sys


def use_cache():
    """Points Python at the first usable cache of the list above and lets it write there; with
    none, turns the cache off. Returns the cache, or None."""
    tmp = os.path.join(os.environ.get("TMPDIR") or "/tmp", "kr-doubles-pycache-%d" % os.geteuid())
    for cache in (os.environ.get("PYTHONPYCACHEPREFIX"), tmp):
        cache = cache and _usable(os.path.abspath(cache))
        if cache:
            sys.pycache_prefix, sys.dont_write_bytecode = cache, False
            return cache
    # Without a prefix Python would read __pycache__ beside the sources; /dev/null holds none.
    sys.pycache_prefix, sys.dont_write_bytecode = "/dev/null", True
    return None


def _usable(cache):
    """The cache's real path where it is usable (made if missing), else None."""
    # The directories above are resolved once, and the real path is used from then on: a link that
    # another user owns could point elsewhere after the check.
    up = os.path.realpath(os.path.dirname(cache))
    cache = os.path.join(up, os.path.basename(cache))
    try:
        while True:  # above: root's or the runner's; others may write only where sticky (/tmp)
            st = os.lstat(up)
            if st.st_uid not in (0, os.geteuid()) or st.st_mode & 0o022 and not st.st_mode & 0o1000:
                return None
            if up == "/":
                break
            up = os.path.dirname(up)
        try:
            os.mkdir(cache, 0o700)
        except FileExistsError:
            pass
        # The cache and, while others may enter, the directories Python made below it with the
        # runner's umask on the way to the compiled stand-ins and standard library: real
        # directories (not links) of the runner's own that group and others may not write to.
        for source_dir in (sys.path[0], os.path.dirname(getattr(os, "__file__", ""))):
            below, parts = cache, source_dir.strip("/").split("/")
            while True:
                st = os.lstat(below)
                if st.st_mode & 0o170022 != 0o040000 or st.st_uid != os.geteuid():
                    return None
                if not st.st_mode & 0o011 or not parts:
                    break
                below = os.path.join(below, parts.pop(0))
                if not os.path.lexists(below):
                    break
    except OSError:
        return None
    return cache
