"""The configuration upgrade of an installation (-u old:new:update) with the built program."""
import os

from kr_e2e import ProgramTestCase

NEW = ("# Address of the identity service\n"
       "auth-url https://keystone.example:5000/v3\n"
       "# Seconds to wait for a request\n"
       "timeout 30\n"
       "project\n")


class ConfigUpgrade(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.new = self.write("/etc-new/kr_module.conf", NEW)

    def write(self, name, text):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def read(self, path):
        with open(path) as f:
            return f.read()

    def upgrade(self, value):
        result = self.run_module("-u", value)
        self.assertNotIn(b"MODULE PID:", result.stdout)
        return result

    def test_installed_and_forced_values_merge_into_the_new_file(self):
        old = self.write("/opt/krevanto/etc/kr_module.conf",
                         "auth-url https://old.example/v3\ntimeout 10\nproject  admin team\n"
                         "retired-key 1\n")
        update = self.write("/update.conf", "timeout 60\nunknown-key 2\n")
        result = self.upgrade(":".join([old, self.new, update]))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(b"Info: The module is installed", result.stdout)
        self.assertEqual(self.read(self.new),
                         "# Description variables\n"
                         "# Address of the identity service\n"
                         "#auth-url https://keystone.example:5000/v3\n"
                         "# Seconds to wait for a request\n"
                         "#timeout 30\n"
                         "#project \n"
                         "#\n"
                         "# Variables value\n"
                         "auth-url https://old.example/v3\n"
                         "timeout 60\n"
                         "project admin team\n")
        # The installed file is only read.
        self.assertIn("retired-key 1\n", self.read(old))

    def test_a_first_installation_has_only_the_new_file(self):
        result = self.upgrade(":%s:" % self.new)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(self.read(self.new).endswith(
            "# Variables value\nauth-url \ntimeout \nproject \n"))
        log = result.unstamped(result.log)
        self.assertIn("Warning: Old configuration file doesn't exists. Will use only new "
                      "configuration file.", log)
        self.assertIn("Warning: Update configuration file doesn't exists", log)
        self.assertIn("Warning: Variable 'timeout' is mandatory and has no value. Module cannot "
                      "be used", log)

    def test_failures_end_with_1_and_write_nothing(self):
        old = self.write("/old.conf", "timeout 10\n")
        directory = self.path("/a-directory")
        os.makedirs(directory)
        cases = [
            ("two parts", old + ":" + self.new, b"Incorrect configuration file format"),
            ("four parts", "a:b:c:d", b"Incorrect configuration file format"),
            ("no new file", old + ":" + self.path("/missing.conf") + ":",
             b"New configuration file " + self.path("/missing.conf").encode()
             + b" doesn't exists. Merge configuration files impossible."),
            ("unreadable installed file", directory + ":" + self.new + ":",
             b"Old configuration file " + directory.encode()
             + b" can't be read. Merge configuration files impossible."),
            ("unreadable update file", old + ":" + self.new + ":" + directory,
             b"Update configuration file " + directory.encode()
             + b" can't be read. Merge configuration files impossible."),
        ]
        for name, value, error in cases:
            with self.subTest(name):
                result = self.upgrade(value)
                self.assertEqual(result.status, 1)
                self.assertIn(error, result.stderr)
                self.assertNotIn(b"The module is installed", result.stdout)
                self.assertEqual(self.read(self.new), NEW)
        self.assertFalse(os.path.exists(self.path("/missing.conf")))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.new))), ["kr_module.conf"])
