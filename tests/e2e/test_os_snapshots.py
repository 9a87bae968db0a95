"""File-system snapshots of the module host in a whole backup: the test module (kr_module_test)
snapshots the device under its resource in its preparation and removes the snapshots in its
release, with the stand-ins of tests/doubles/snapshots for lsblk, LVM, dattobd and mount."""
import importlib.util
import os
import signal
import subprocess
import time

from kr_e2e import DOUBLES
from test_backup_life_cycle import LifeCycleTestCase

_spec = importlib.util.spec_from_file_location(
    "kr_snapshot_double", os.path.join(DOUBLES, "snapshots", "snapshot_double.py"))
snapshot_double = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(snapshot_double)

GUARANTEE_WARNING = (b"The work of the module is completed without a guarantee of completeness "
                     b"and consistency of the data")


class OsSnapshotBackup(LifeCycleTestCase):
    def setUp(self):
        super().setUp()
        snapshot_double.install(self.root)
        # The source lies on /data, the logical volume vg-data (node /dev/dm-1).
        snapshot_double.add_mount(self.root, "/dev/mapper/vg-data", self.path("/data"))
        self.scripts = self.path("/opt/krevanto/scripts")
        os.makedirs(self.scripts)
        self.hooks_log = self.path("/hooks.log")
        self.hook("hook.sh", 0)

    def scene(self, **extra):
        state = {"links": {"/dev/mapper/vg-data": "/dev/dm-1"},
                 "devices": {"/dev/dm-1": {"name": "vg-data", "size": 1 << 30, "type": "lvm",
                                           "fstype": "ext4"}},
                 "volumes": [self.path("/dev/mapper/vg-data")],
                 "dattobd": {"loaded": True, "devices": []}}
        state.update(extra)
        snapshot_double.write_state(self.root, state)

    def hook(self, name, status):
        with open(os.path.join(self.scripts, name), "w") as f:
            f.write("#!/bin/sh\necho \"%s $1\" >> '%s'\nexit %d\n" % (name, self.hooks_log, status))
        os.chmod(os.path.join(self.scripts, name), 0o755)

    def hooks(self):
        if not os.path.exists(self.hooks_log):
            return []
        with open(self.hooks_log) as f:
            return f.read().splitlines()

    def run_backup(self, params, mode="single"):
        return self.backup("-1", "-b", self.source, "-d", self.work, "-n", "arch1", "-m", "media",
                           "-T", "42", "-e", params, KR_TEST_OS_SNAPSHOT=mode)

    def programs(self):
        return [call["prog"] for call in snapshot_double.read_log(self.root)]

    def left_on_host(self):
        """Snapshots and snapshot mounts that exist now."""
        state = snapshot_double.read_state(self.root)
        mounts = [m for m in snapshot_double.read_mounts(self.root) if m[0] != "/dev/mapper/vg-data"]
        return (list(state.get("lvm_snapshots", {})), state["dattobd"]["devices"], mounts)

    def test_lvm_snapshot_is_taken_before_the_archiver_and_removed_after_it(self):
        self.scene()
        hook = os.path.join(self.scripts, "hook.sh")
        result = self.run_backup("use_snapshot:true,snapshot_type:lvm,snapshot_size:20,"
                                 "script_before_snapshot:%s,script_after_snapshot:%s"
                                 % (hook, hook))
        self.assertEqual(result.status, 0, result.log.decode())
        self.assertEqual(self.calls(), ["load_module_config", "resource_exists", "prepare",
                                        "os_snapshot:made", "os_snapshot:removed", "release"])
        self.assertEqual(self.hooks(), ["hook.sh before", "hook.sh after"])
        self.assertEqual(self.programs(), ["stat", "realpath", "lsblk", "lsblk", "lvcreate",
                                           "mount", "realpath", "umount", "lvremove"])
        lvcreate = snapshot_double.read_log(self.root)[4]
        self.assertEqual(lvcreate["argv"][0], "--size=%dB" % ((1 << 30) // 5 // 512 * 512))
        self.assertEqual(len(self.krfd_runs()), 1)
        self.assertEqual(self.left_on_host(), ([], [], []))
        # The mount directory inside the work directory is gone with the snapshot.
        self.assertEqual(self.work_files(), ["arch1.snap"])
        self.assertNotIn(GUARANTEE_WARNING, result.log)

    def test_backup_without_a_snapshot_ends_without_guarantee(self):
        self.scene(fail={"lvcreate": {"status": 5, "output": "  Insufficient free space\n"}})
        self.hook("error.sh", 0)
        result = self.run_backup("use_snapshot:true,snapshot_type:lvm,script_error_snapshot:"
                                 + os.path.join(self.scripts, "error.sh"))
        self.assertEqual(result.status, 100, result.log.decode())
        self.assertIn(GUARANTEE_WARNING, result.log)
        self.assertEqual(self.hooks(), ["error.sh error"])
        self.assertEqual(self.calls(), ["load_module_config", "resource_exists", "prepare",
                                        "os_snapshot:failed", "os_snapshot:removed", "release"])
        self.assertEqual(len(self.krfd_runs()), 1)  # the live file system is backed up
        self.assertEqual(self.left_on_host(), ([], [], []))

    def test_snapshot_that_cannot_be_mounted_is_not_left_behind(self):
        # The client wants a snapshot or no backup; the preparation fails, so the release that
        # would remove the snapshot is never called.
        self.scene(fail={"mount": {"status": 32, "output": "mount: wrong fs type\n"}})
        result = self.run_backup("use_snapshot:true,snapshot_type:lvm,ignore_errors_snapshot:false")
        self.assertEqual(result.status, 6, result.log.decode())
        self.assertEqual(self.calls(), ["load_module_config", "resource_exists", "prepare",
                                        "os_snapshot:failed"])
        self.assertEqual(self.krfd_runs(), [])
        self.assertEqual(self.left_on_host(), ([], [], []))
        self.assertIn(b"The snapshot of /dev/dm-1 could not be used and was removed", result.log)

    def test_dattobd_snapshot_of_one_of_several_resources(self):
        self.scene()
        result = self.run_backup("use_snapshot:true,snapshot_type:dattobd", mode="multiple")
        self.assertEqual(result.status, 0, result.log.decode())
        setup = [c for c in snapshot_double.read_log(self.root) if c["prog"] == "dbdctl"][0]
        self.assertEqual(setup["argv"], ["setup-snapshot", "-f", "102", "/dev/dm-1",
                                         self.path("/data") + "/.krevanto_dattobd_42", "0"])
        destroys = [c["argv"] for c in snapshot_double.read_log(self.root)
                    if c["prog"] == "dbdctl" and c["argv"][0] == "destroy"]
        self.assertEqual(destroys, [["destroy", "0"]])
        self.assertEqual(self.left_on_host(), ([], [], []))
        self.assertEqual(self.work_files(), ["arch1.snap"])

    def test_terminated_backup_removes_its_snapshot(self):
        self.scene()
        ready = self.path("/krfd.ready")
        env = self.env(KR_TEST_SOURCE=self.source, KR_TEST_CALLS=self.calls_file,
                       KRFD_DOUBLE_LOG=self.krfd_log, KRFD_DOUBLE_READY_FILE=ready,
                       KRFD_DOUBLE_SLOW_MS="250", KR_TEST_OS_SNAPSHOT="single")
        proc = subprocess.Popen([self.module, "-1", "-b", self.source, "-d", self.work, "-n",
                                 "arch1", "-m", "media", "-T", "42", "-e",
                                 "use_snapshot:true,snapshot_type:lvm"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):  # the archiver runs on the snapshot's backup
            self.assertLess(time.monotonic(), deadline, "the archiver did not start")
            self.assertIsNone(proc.poll(), "the backup ended before its archiver started")
            time.sleep(0.01)
        self.assertEqual(self.left_on_host()[0], [self.path("/dev/mapper/vg-data--kr--snap--42")])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 17)
        self.assertEqual(self.calls()[-2:], ["os_snapshot:removed", "release"])
        self.assertEqual(self.left_on_host(), ([], [], []))
        self.assertFalse(os.path.exists(self.w("42")))

    def test_without_use_snapshot_no_snapshot_program_runs(self):
        self.scene()
        result = self.run_backup("snapshot_type:lvm")
        self.assertEqual(result.status, 0, result.log.decode())
        self.assertEqual(self.programs(), [])
        self.assertIn(b"Snapshots are not used", result.log)
