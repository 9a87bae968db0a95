"""The installed tree: `cmake --install` (under a DESTDIR, never the real /opt) lays out the program
and the directories it writes to, so that a fresh install logs from its first run."""
import os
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
