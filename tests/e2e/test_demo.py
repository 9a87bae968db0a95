"""The README's local demonstration (scripts/demo_backup.py) with the built program."""
import os
import subprocess
import sys
import unittest

from kr_e2e import DOUBLES, PROGRAM

sys.path.insert(0, DOUBLES)
from backup_bed import require_block_devices  # noqa: E402

SCRIPT = os.path.join(DOUBLES, "..", "..", "scripts", "demo_backup.py")


class Demonstration(unittest.TestCase):
    def test_demonstration_backs_up_restores_and_stops_everything(self):
        if not PROGRAM or not os.path.exists(PROGRAM):
            self.skipTest("KR_PROGRAM does not name the built program")
        require_block_devices()
        done = subprocess.run([sys.executable, SCRIPT, "--program", PROGRAM, "--second-ms", "1"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out)
        for text in ("File list to backup: ", "MAIN ARCHIVE FILENAME:", "exit status 0",
                     "/opt/krevanto/scripts/zurozo.sh after", "-> member vdb: same bytes",
                     "-> member vdc: same bytes",
                     "no temporary snapshot, volume, attachment or device",
                     "its loop devices (0 left)"):
            self.assertIn(text, out)
