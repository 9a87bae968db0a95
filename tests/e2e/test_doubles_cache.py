"""Where the stand-ins' launchers keep what Python compiles of them.

The suites run as root, and Python runs a compiled file whose header matches its source's time and
size, whoever wrote it: a cache directory that another user made, may write to or may swap must
never be used, while the runner's own private one is.
"""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLES = os.path.realpath(os.environ.get("KR_DOUBLES", os.path.join(HERE, "..", "doubles")))
SOURCES = [os.path.join(d, f) for d, _, files in os.walk(DOUBLES)
           for f in files if f.endswith(".py")]
# launcher: (arguments of a quick run, its exit status, a piece of its output)
LAUNCHERS = {
    "host/host_double": (["lsblk", "--json"], 0, "blockdevices"),
    "krfd/krfd": ([], 2, "usage error"),
    "cloud/zurozo_cloud": (["--help"], 0, "--data-dir"),
}
with open(os.path.join(DOUBLES, "host", "host_double")) as _f:
    PYTHON = _f.readline()[2:].split()[0]  # the launchers' interpreter: its bytecode is planted

# Writes, below a cache directory, a compiled form of each source with a header that matches the
# source, as another user could; its code leaves a mark.
PLANT = r"""
import importlib.util, marshal, os, sys
sys.pycache_prefix, mark = sys.argv[1], sys.argv[2]
for source in sys.argv[3:]:
    st = os.stat(source)
    code = compile("open(%r, 'a').write(%r + '\\n')\nprint('planted code ran')\n" % (mark, source),
                   source, "exec")
    pyc = importlib.util.cache_from_source(source)
    os.makedirs(os.path.dirname(pyc), exist_ok=True)
    with open(pyc, "wb") as f:
        f.write(importlib.util.MAGIC_NUMBER + bytes(4) + int(st.st_mtime).to_bytes(4, "little")
                + (st.st_size & 0xFFFFFFFF).to_bytes(4, "little") + marshal.dumps(code))
"""

try:
    NOBODY = pwd.getpwnam("nobody").pw_uid
except KeyError:
    NOBODY = 65534


def chown_tree(path, uid):
    os.lchown(path, uid, -1)
    for d, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(d, name), uid, -1)


def files_below(path):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(path) for f in files)


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kr-cache-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.count = 0

    def fresh(self, name):
        self.count += 1
        path = os.path.join(self.tmp, "%s-%d" % (name, self.count))
        os.mkdir(path)
        return path

    def run_launchers(self, tmpdir, prefix=None):
        """Runs each launcher once; checks that it did its work."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPYCACHEPREFIX", "PYTHONDONTWRITEBYTECODE")}
        env.update(TMPDIR=tmpdir, KREVANTO_ROOT=self.fresh("root"))
        if prefix:
            env["PYTHONPYCACHEPREFIX"] = prefix
        for launcher, (args, status, output) in LAUNCHERS.items():
            proc = subprocess.run([os.path.join(DOUBLES, launcher)] + args, env=env, timeout=120,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual((proc.returncode, "planted code ran" in proc.stdout), (status, False),
                             launcher + ": " + proc.stdout)
            self.assertIn(output, proc.stdout, launcher)

    def cache_below(self, tmpdir):
        """The one directory the launchers made in a temporary directory of their own."""
        made = os.listdir(tmpdir)
        self.assertEqual(len(made), 1, made)
        return os.path.join(tmpdir, made[0])

    def assert_holds_the_stand_ins(self, cache, closed_to):
        """closed_to: mode bits the cache must not have."""
        compiled = {os.path.basename(f).split(".")[0] for f in files_below(cache)}
        self.assertLessEqual({"host_double", "krfd", "zurozo_cloud"}, compiled)
        st = os.lstat(cache)
        self.assertEqual((st.st_uid, st.st_mode & closed_to), (os.geteuid(), 0), oct(st.st_mode))

    def test_a_private_cache_of_the_runners_own_is_used(self):
        tmpdir = self.fresh("tmp")
        self.run_launchers(tmpdir)
        self.assert_holds_the_stand_ins(self.cache_below(tmpdir), 0o7077)
        # The suites' own cache (Python's start makes it where missing); nothing goes to the
        # temporary directory then.
        tmpdir, prefix = self.fresh("tmp"), os.path.join(self.fresh("build"), "pycache")
        self.run_launchers(tmpdir, prefix)
        self.assert_holds_the_stand_ins(prefix, 0o022)
        self.assertEqual(os.listdir(tmpdir), [])

    def test_a_cache_that_another_user_could_change_is_never_used(self):
        # The name the launchers give their cache in a temporary directory, as another user can
        # learn it.
        probe = self.fresh("tmp")
        self.run_launchers(probe)
        name = os.path.basename(self.cache_below(probe))
        root = os.geteuid() == 0

        def another_users(cache):
            os.mkdir(cache)
            return lambda: chown_tree(cache, NOBODY)

        def writable_by_others(cache):
            os.mkdir(cache)
            os.chmod(cache, 0o777)

        def link_to_a_private_one(cache):
            target = self.fresh("private")
            os.chmod(target, 0o700)
            os.symlink(target, cache)

        def below_another_users_directory(cache):
            os.mkdir(cache, 0o700)
            os.chown(os.path.dirname(cache), NOBODY, -1)

        def with_a_directory_below_writable_by_others(cache):
            os.mkdir(cache)
            os.chmod(cache, 0o755)
            return lambda: os.chmod(os.path.join(cache, DOUBLES.strip("/").split("/")[0]), 0o777)

        rows = [  # (where the cache is: temporary directory or environment, made how, needs root)
            ("tmp", another_users, True),
            ("tmp", writable_by_others, False),
            ("tmp", link_to_a_private_one, False),
            ("env", another_users, True),
            ("env", below_another_users_directory, True),
            ("env", with_a_directory_below_writable_by_others, False),
        ]
        for where, make, needs_root in rows:
            with self.subTest(where=where, made=make.__name__):
                if needs_root and not root:
                    self.skipTest("needs root")
                tmpdir, mark = self.fresh("tmp"), os.path.join(self.fresh("mark"), "ran")
                if where == "tmp":
                    cache, prefix = os.path.join(tmpdir, name), None
                else:
                    cache = prefix = os.path.join(self.fresh("build"), "pycache")
                finish = make(cache)
                subprocess.run([PYTHON, "-S", "-c", PLANT, cache, mark] + SOURCES, check=True)
                if finish:
                    finish()
                # Python's own start compiles its first modules into $PYTHONPYCACHEPREFIX before
                # a launcher runs a line: only the stand-ins' part is theirs to keep unchanged.
                stand_ins = os.path.join(cache, DOUBLES.lstrip("/"))
                planted = files_below(stand_ins)
                self.run_launchers(tmpdir, prefix)
                self.assertFalse(os.path.exists(mark), "planted code ran")
                self.assertEqual(files_below(stand_ins), planted, "a launcher wrote there")
