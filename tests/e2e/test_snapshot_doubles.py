"""The stand-ins of tests/doubles/snapshots: they refuse command lines the module is not meant to
build, keep their state in the test root, and fail when told to."""
import importlib.util
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from kr_e2e import DOUBLES

_spec = importlib.util.spec_from_file_location(
    "kr_snapshot_double", os.path.join(DOUBLES, "snapshots", "snapshot_double.py"))
snapshot_double = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(snapshot_double)


class SnapshotDoubles(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kr-snapdbl-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        snapshot_double.install(self.root)
        snapshot_double.write_state(self.root, {
            "devices": {"/dev/sda1": {"name": "sda1", "size": 4096, "type": "part",
                                      "fstype": "xfs"}},
            "volumes": [self.root + "/dev/mapper/vg-lv"],
            "dattobd": {"loaded": True, "devices": []}})

    def run_prog(self, path, *args):
        done = subprocess.run([self.root + path, *args], env=dict(os.environ,
                              KREVANTO_ROOT=self.root), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def test_command_lines_the_module_does_not_build_are_usage_errors(self):
        for path, args in (("/usr/bin/stat", ["-c", "%m", "/x"]),
                           ("/usr/bin/lsblk", ["--json"]),
                           ("/bin/mount", ["/dev/sda1", "/mnt"]),
                           ("/bin/mount", ["-o", "rw", "/dev/sda1", self.root]),
                           ("/bin/umount", ["/dev/sda1"]),
                           ("/sbin/lvcreate", ["--size=1G", "--snapshot", "--name", "s", "o"]),
                           ("/sbin/lvremove", ["/dev/x"]),
                           ("/usr/bin/dbdctl", ["setup-snapshot", "/dev/sda1", "/c", "0"])):
            with self.subTest(path=path, args=args):
                status, _, err = self.run_prog(path, *args)
                self.assertEqual(status, 2, err)
                self.assertIn(" double: ", err)

    def test_snapshots_and_mounts_live_in_the_test_root(self):
        snapshot = self.root + "/dev/mapper/vg-lv--kr--snap--1"
        self.assertEqual(self.run_prog("/sbin/lvcreate", "--size=512B", "--snapshot", "--name",
                                       snapshot, self.root + "/dev/mapper/vg-lv")[0], 0)
        self.assertTrue(os.path.exists(snapshot))
        self.assertEqual(self.run_prog("/sbin/lvcreate", "--size=512B", "--snapshot", "--name",
                                       snapshot, self.root + "/dev/mapper/vg-lv")[0], 5)
        status, out, _ = self.run_prog("/usr/bin/dbdctl", "setup-snapshot", "-f", "1",
                                       "/dev/sda1", "/.cow", "3")
        self.assertEqual(status, 0)
        with open(self.root + "/proc/datto-info") as f:
            self.assertEqual([(d["block_device"], d["minor"]) for d in json.load(f)["devices"]],
                             [("/dev/sda1", 3)])
        mount_dir = self.root + "/mnt/a b"
        os.makedirs(mount_dir)
        self.assertEqual(self.run_prog("/bin/mount", "-o", "ro,norecovery",
                                       self.root + "/dev/datto3", mount_dir)[0], 0)
        self.assertEqual(snapshot_double.read_mounts(self.root),
                         [(self.root + "/dev/datto3", mount_dir, "xfs", "ro,norecovery")])
        with open(self.root + "/proc/mounts") as f:
            self.assertIn("/mnt/a\\040b ", f.read())
        self.assertEqual(self.run_prog("/usr/bin/stat", "-c", "%m", "--", mount_dir)[1],
                         mount_dir + "\n")
        self.assertEqual(self.run_prog("/bin/umount", "-lf", self.root + "/dev/datto3")[0], 0)
        self.assertEqual(self.run_prog("/bin/umount", "-lf", self.root + "/dev/datto3")[0], 32)
        self.assertEqual(self.run_prog("/usr/bin/dbdctl", "destroy", "3")[0], 0)
        self.assertEqual(self.run_prog("/sbin/lvremove", "-y", snapshot)[0], 0)
        self.assertFalse(os.path.exists(snapshot))
        state = snapshot_double.read_state(self.root)
        self.assertEqual((state["lvm_snapshots"], state["dattobd"]["devices"]), ({}, []))

    def test_told_failures_change_nothing(self):
        state = snapshot_double.read_state(self.root)
        state["fail"] = {"dbdctl setup-snapshot": {"status": 1, "output": "busy\n"}}
        snapshot_double.write_state(self.root, state)
        status, _, err = self.run_prog("/usr/bin/dbdctl", "setup-snapshot", "-f", "1",
                                       "/dev/sda1", "/.cow", "0")
        self.assertEqual((status, err), (1, "busy\n"))
        self.assertEqual(snapshot_double.read_state(self.root)["dattobd"]["devices"], [])
        log = snapshot_double.read_log(self.root)
        self.assertEqual((log[-1]["prog"], log[-1]["status"]), ("dbdctl", 1))

    def test_driver_not_loaded(self):
        snapshot_double.write_state(self.root, {"dattobd": {"loaded": False}})
        self.assertFalse(os.path.exists(self.root + "/proc/datto-info"))
        self.assertNotIn("dattobd", self.run_prog("/sbin/lsmod")[1])
        self.assertEqual(self.run_prog("/usr/bin/dbdctl", "destroy", "0")[0], 1)


if __name__ == "__main__":
    unittest.main()
