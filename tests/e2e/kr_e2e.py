"""Runs the built kr_module_zurozo under a private test root, the way the backup client runs it."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("KR_PROGRAM", "")
DOUBLES = os.environ.get("KR_DOUBLES", os.path.join(os.path.dirname(__file__), "..", "doubles"))

STAMP = re.compile(rb"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ")


class Result:
    def __init__(self, completed, log):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.log = log

    @staticmethod
    def unstamped(data):
        """The text with every time stamp replaced by [T]."""
        return STAMP.sub(b"[T] ", data).decode("utf-8", "replace")


class ProgramTestCase(unittest.TestCase):
    """Each test gets its own root: /opt/krevanto/{bin,etc,log,var} below a temporary directory."""

    def setUp(self):
        if not PROGRAM or not os.path.exists(PROGRAM):
            self.skipTest("KR_PROGRAM does not name the built program")
        self.root = tempfile.mkdtemp(prefix="kr-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        for sub in ("bin", "etc", "log", "var/tasks", "var/krevanto-modules"):
            os.makedirs(self.path("/opt/krevanto/" + sub))
        # As an installation makes them, whatever the runner's umask: the program refuses a lock
        # directory, or one above it, that its group or others may write to.
        for sub in ("", "/krevanto", "/krevanto/var", "/krevanto/var/krevanto-modules"):
            os.chmod(self.path("/opt" + sub), 0o755)
        self.program = self.path("/opt/krevanto/bin/kr_module_zurozo")
        os.symlink(os.path.abspath(PROGRAM), self.program)
        self.log_file = self.path("/opt/krevanto/log/kr_module_zurozo.log")
        self.write_logger_config("Info")

    def write_logger_config(self, level, max_size=1, rotations=10):
        with open(self.path("/opt/krevanto/etc/kr_logger.config"), "w") as f:
            f.write("#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
                    "log_level %s\n#Maximum size of log file in Mb\nlog_file_max_size %d\n"
                    "#Number of stored log file rotations, log file itself is not included\n"
                    "log_file_max_rotate %d\n" % (level, max_size, rotations))

    def path(self, absolute):
        return self.root + absolute

    def env(self, **extra):
        env = dict(os.environ)
        env["KREVANTO_ROOT"] = self.root
        env["KREVANTO_SECOND_MS"] = "10"
        env.update(extra)
        return env

    def run_module(self, *args, program=None, timeout=120, **env):
        completed = subprocess.run([program or self.program, *args], env=self.env(**env),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, timeout=timeout)
        log = b""
        if os.path.exists(self.log_file):
            with open(self.log_file, "rb") as f:
                log = f.read()
        return Result(completed, log)
