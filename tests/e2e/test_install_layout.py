"""The installed tree: `cmake --install` (under a DESTDIR, never the real /opt) lays out the program
and the directories it writes to, so that a fresh install logs from its first run, and makes each
directory of mode 0755 whatever the umask, so that the program takes its locks in them."""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from kr_e2e import PROGRAM

BUILD_DIR = os.environ.get("KR_BUILD_DIR", "")
CMAKE = os.environ.get("KR_CMAKE", "cmake")
HOME = "/opt/krevanto"


class InstallLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD_DIR or not os.path.isdir(BUILD_DIR) or not PROGRAM:
            raise unittest.SkipTest("KR_BUILD_DIR does not name the build directory")
        cls.destdir = tempfile.mkdtemp(prefix="kr-install-")
        env = dict(os.environ, DESTDIR=cls.destdir)
        done = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", HOME], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if done.returncode != 0:
            shutil.rmtree(cls.destdir, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + done.stdout.decode(errors="replace"))
        cls.home = cls.destdir + HOME

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def test_the_tree_holds_the_program_and_its_directories(self):
        self.assertTrue(os.access(self.home + "/bin/kr_module_zurozo", os.X_OK))
        for sub in ("etc", "log", "var", "var/tasks", "var/krevanto-modules"):
            with self.subTest(directory=sub):
                self.assertTrue(os.path.isdir(self.home + "/" + sub))
        # Task secrets are kept there.
        self.assertEqual(stat.S_IMODE(os.stat(self.home + "/var/tasks").st_mode), 0o700)

    def test_the_first_run_of_a_fresh_install_is_logged(self):
        log = self.home + "/log/kr_module_zurozo.log"
        if os.path.exists(log):
            os.remove(log)
        done = subprocess.run([self.home + "/bin/kr_module_zurozo", "-l"],
                              env=dict(os.environ, KREVANTO_ROOT=self.destdir),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(done.returncode, 2)  # no module configuration yet
        with open(log, encoding="utf-8", errors="replace") as f:
            self.assertIn("unable to open config file: " + self.home + "/etc/kr_module_zurozo.conf",
                          f.read())


class InstallUnderUmask(unittest.TestCase):
    """Each directory that `cmake --install` makes, the prefix and its missing parents included, is
    of mode 0755 whatever the umask (var/tasks 0700), so the program's lock, which refuses a
    directory on its way that its group or others may write to, is taken in the installed tree; a
    directory that was there keeps its mode. A second install changes nothing."""

    maxDiff = None

    # Every directory below the scratch directory once installed: /tree is the test root
    # (KREVANTO_ROOT), which DESTDIR names, or which the prefix has above /opt/krevanto.
    MADE = {"/tree": 0o755, "/tree/opt": 0o755, "/tree/opt/krevanto": 0o755,
            "/tree/opt/krevanto/bin": 0o755, "/tree/opt/krevanto/etc": 0o755,
            "/tree/opt/krevanto/log": 0o755, "/tree/opt/krevanto/var": 0o755,
            "/tree/opt/krevanto/var/krevanto-modules": 0o755, "/tree/opt/krevanto/var/tasks": 0o700}

    # name, umask of the install, whether DESTDIR names the test root (or the prefix alone),
    # the directories there before with their modes, and the directory the lock then refuses.
    # var/tasks, which holds the task secrets, is narrowed to 0700 even where it was there.
    CASES = [
        ("umask 0022", 0o022, True, {}, None),
        ("umask 0002", 0o002, True, {}, None),
        ("umask 0000", 0o000, True, {}, None),
        ("umask 0077", 0o077, True, {}, None),
        ("umask 0002, the prefix alone", 0o002, False, {}, None),
        ("directories there keep their modes", 0o000, True,
         {"/tree": 0o711, "/tree/opt": 0o755, "/tree/opt/krevanto": 0o750,
          "/tree/opt/krevanto/etc": 0o750, "/tree/opt/krevanto/var": 0o751,
          "/tree/opt/krevanto/var/tasks": 0o750}, None),
        ("a directory there that others may write to keeps its mode, and is refused", 0o022, True,
         {"/tree": 0o755, "/tree/opt": 0o777}, "/tree/opt"),
    ]

    def setUp(self):
        if not BUILD_DIR or not os.path.isdir(BUILD_DIR) or not PROGRAM:
            self.skipTest("KR_BUILD_DIR does not name the build directory")

    def install(self, scratch, mask, by_destdir):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if by_destdir:
            env["DESTDIR"] = scratch + "/tree"
            prefix = HOME
        else:
            prefix = scratch + "/tree" + HOME
        done = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], env=env,
                              umask=mask, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))

    @staticmethod
    def modes(scratch):
        """The mode of every directory below `scratch`, in octal."""
        found = {}
        for top, directories, _ in os.walk(scratch):
            for name in directories:
                path = os.path.join(top, name)
                found[path[len(scratch):]] = "%04o" % stat.S_IMODE(os.lstat(path).st_mode)
        return found

    def backup(self, scratch):
        """A backup in the installed tree: it takes the task's lock before it reads the module's
        settings, which are not there. Its status, log and Errors; Debug logging shows the lock
        taken."""
        home = scratch + "/tree" + HOME
        with open(home + "/etc/kr_logger.config", "w") as f:
            f.write("log_level Debug\nlog_file_max_size 1\nlog_file_max_rotate 10\n")
        done = subprocess.run([home + "/bin/kr_module_zurozo", "-1", "-b", "vm1", "-d",
                               scratch + "/work", "-n", "arch1"],
                              env=dict(os.environ, KREVANTO_ROOT=scratch + "/tree"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        with open(home + "/log/kr_module_zurozo.log", encoding="utf-8", errors="replace") as f:
            log = f.read()
        return done.returncode, log, re.findall(r"Error: (.*?) ?\x1b\[0m", log)

    def test_modes_and_the_task_lock(self):
        for name, mask, by_destdir, before, refused in self.CASES:
            with self.subTest(name):
                scratch = tempfile.mkdtemp(prefix="kr-install-umask-")
                self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
                for path, mode in sorted(before.items()):
                    os.mkdir(scratch + path)
                    os.chmod(scratch + path, mode)
                self.install(scratch, mask, by_destdir)
                first = self.modes(scratch)
                self.install(scratch, mask, by_destdir)
                second = self.modes(scratch)
                status, log, errors = self.backup(scratch)

                self.assertEqual(status, 2, errors)  # no module settings there
                if refused is None:
                    self.assertEqual(errors, [
                        "virtual bool KrModuleZurozo::load_module_config(): unable to open config "
                        "file: %s/tree%s/etc/kr_module_zurozo.conf" % (scratch, HOME),
                        "Unable to load configuration from config file."])
                    self.assertIn('resource"vm1" locked.', log)
                else:
                    self.assertIn('is under directory "%s%s" of mode %04o, which users other than '
                                  'its owner may write to' % (scratch, refused, before[refused]),
                                  "\n".join(errors))
                    self.assertIn('"vm1" resource locking failed', "\n".join(errors))
                    self.assertNotIn('resource"vm1" locked.', log)
                expected = {path: "%04o" % mode for path, mode in dict(self.MADE, **before).items()}
                expected["/tree/opt/krevanto/var/tasks"] = "0700"
                self.assertEqual(first, expected)
                self.assertEqual(second, expected)
