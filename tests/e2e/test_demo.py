"""The README's local demonstration (scripts/demo_round_trip.py) with the built program."""
import os
import re
import subprocess
import sys
import unittest

from kr_e2e import DOUBLES, PROGRAM

sys.path.insert(0, DOUBLES)
from backup_bed import require_block_devices  # noqa: E402

SCRIPT = os.path.join(DOUBLES, "..", "..", "scripts", "demo_round_trip.py")


class Demonstration(unittest.TestCase):
    def test_demonstration_backs_up_restores_and_stops_everything(self):
        if not PROGRAM or not os.path.exists(PROGRAM):
            self.skipTest("KR_PROGRAM does not name the built program")
        require_block_devices()
        done = subprocess.run([sys.executable, SCRIPT, "--program", PROGRAM, "--second-ms", "1"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out)
        for text in ("File list to backup: ", "MAIN ARCHIVE FILENAME:",
                     "/opt/krevanto/scripts/zurozo.sh after", "Unpacked: 100%",
                     "(demo-web-restored, ACTIVE)",
                     "no temporary snapshot, volume, attachment or device",
                     "its loop devices (0 left)"):
            self.assertIn(text, out)
        self.assertEqual(out.count("exit status 0"), 2)
        # Each disk: the original's checksum, then the restored copy's, the same.
        sums = re.findall(r"(original|restored) \S+  sha256 ([0-9a-f]{64})", out)
        self.assertEqual([kind for kind, _ in sums], ["original", "restored"] * 2)
        self.assertEqual(sums[0][1], sums[1][1])
        self.assertEqual(sums[2][1], sums[3][1])
        self.assertNotEqual(sums[0][1], sums[2][1])
        self.assertEqual(out.count("same bytes"), 2)
