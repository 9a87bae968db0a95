"""scripts/failed_tests.py against a ctest run of a small project: the CI log ends with each test
that failed (one that exits with an error, one that ctest stops at its time-out) and the end of
its output, and with nothing when every test passed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = os.path.join(HERE, "..", "..", "scripts", "failed_tests.py")
CMAKE = os.environ.get("KR_CMAKE") or shutil.which("cmake")
CTEST = os.path.join(os.path.dirname(CMAKE), "ctest") if CMAKE else None

PROJECT = """cmake_minimum_required(VERSION 3.16)
project(report NONE)
enable_testing()
add_test(NAME fine COMMAND sh -c "echo fine")
add_test(NAME suite.broken COMMAND sh -c "for i in $(seq 1 100); do echo line $i; done; exit 3")
add_test(NAME suite.stuck COMMAND sh -c "echo started; sleep 30")
set_tests_properties(suite.stuck PROPERTIES TIMEOUT 1)
"""


@unittest.skipUnless(CTEST and os.access(CTEST, os.X_OK), "no ctest beside cmake")
class FailedTestsReport(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kr-ci-report-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        with open(os.path.join(self.dir, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        self.build = os.path.join(self.dir, "build")
        subprocess.run([CMAKE, "-S", self.dir, "-B", self.build], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def ctest(self, *args):
        return subprocess.run([CTEST, *args], cwd=self.build, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=120).returncode

    def report(self, lines="5"):
        return subprocess.run([sys.executable, REPORT, self.build, "plain build", lines],
                              stdout=subprocess.PIPE, text=True, check=True, timeout=60).stdout

    def test_each_failed_test_with_the_end_of_its_output(self):
        self.assertNotEqual(self.ctest("-j2"), 0)
        out = self.report()
        self.assertIn("== failed in the plain build: suite.broken, suite.stuck ==", out)
        broken = out.split("-- suite.broken:")[1].split("-- suite.stuck:")[0]
        self.assertIn("the last 5 of 100 lines of its output", broken)
        self.assertEqual(broken.strip().split("\n")[1:], ["line %d" % i for i in range(96, 101)])
        self.assertIn("started", out.split("-- suite.stuck:")[1])
        self.assertNotIn("fine", out)

    def test_nothing_when_every_test_passed(self):
        self.assertEqual(self.ctest("-R", "^fine$"), 0)
        self.assertEqual(self.report(), "")


if __name__ == "__main__":
    unittest.main()
