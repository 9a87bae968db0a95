"""Fixture of the backup suites: the built program backs up servers of the stand-in cloud, whose
volumes appear on the Krevanto VM as real block devices (loop devices; root only), with the
archiver stand-in. One cloud process serves a whole test class; every test gets a fresh test root,
a reset cloud and its own Krevanto VM."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kr_e2e import DOUBLES, PROGRAM

sys.path.insert(0, DOUBLES)
sys.path.insert(0, os.path.join(DOUBLES, "cloud"))
from backup_bed import DEFAULT_SCRIPT, BackupBed, protocol, require_block_devices  # noqa: E402,F401
from cloud_helper import CloudProcess  # noqa: E402

RECORD_DUMP = os.environ.get("KR_RECORD_DUMP", "")
PREPARE = "virtual bool KrModuleZurozo::prepare_resource_before_backup(const bool&)"
IMAGE_ID = "5c3a1e7f-0000-4000-8000-00000000000a"


class BackupCase(unittest.TestCase):
    admin = True
    scripts = {}
    # The program's "second" in milliseconds. Its waits count polls of the stand-in cloud, whose
    # changes come after a number of reads, so one millisecond does; a suite whose scenes unfold in
    # wall-clock seconds gives it more, so that the program does not scan the disks thousands of
    # times while it waits for them (each scan runs the stand-ins as processes).
    second_ms = 1

    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.path.exists(PROGRAM):
            raise unittest.SkipTest("KR_PROGRAM does not name the built program")
        # The volumes must be real block devices on the Krevanto VM; CI runs as root.
        require_block_devices()
        cls.cloud_dir = tempfile.mkdtemp(prefix="kr-backup-cloud-")
        cls.cloud = CloudProcess(data_dir=cls.cloud_dir)
        cls.cloud.start()

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()
        shutil.rmtree(cls.cloud_dir, ignore_errors=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kr-backup-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.bed = BackupBed(self.root, PROGRAM, self.cloud, admin=self.admin,
                             scripts=self.scripts, second_ms=self.second_ms)
        self.addCleanup(self.release_devices)
        self.cloud.clear_requests()

    def release_devices(self):
        self.cloud.clear_faults()
        self.cloud.load_state(replace=True)  # the cloud releases the devices of its volumes
        self.bed.close()

    # -- checks ------------------------------------------------------------------------

    def assert_clean(self):
        self.assertEqual(self.bed.leftovers(), [])

    def assert_failed(self, result, text):
        self.assertEqual(result.returncode, 6, result.stderr.decode(errors="replace"))
        self.assertIn(text, self.bed.log())
        self.assert_clean()

    def record(self, kind, path):
        """The record saved in `path`, loaded as a restore loads it."""
        if not RECORD_DUMP:
            self.skipTest("KR_RECORD_DUMP does not name the record loader")
        out = subprocess.run([RECORD_DUMP, kind, path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=True)
        return json.loads(out.stdout)

    @staticmethod
    def file_list(stdout):
        """The entries printed after "File list to backup: "."""
        lines = protocol(stdout)
        start = lines.index("File list to backup: ") + 1
        entries = []
        for line in lines[start:]:
            if " : " not in line or not line.startswith("/"):
                break
            entries.append(line)
        return entries

    def data(self, volume_id):
        return self.cloud.volume_data(volume_id)

    def check_archive(self, archive, server, result, running_with_admin=False):
        """Restores the archive and checks it against the server: the members, each disk's bytes,
        the loadable records and the file list that was printed. Returns the volume records."""
        files = self.bed.restore(archive)
        volume_ids = server["volume_ids"]
        records = {vid: self.record("volume", files[vid + ".conf"]) for vid in volume_ids}
        devices = [records[vid]["device_name"] for vid in volume_ids]
        self.assertEqual(sorted(files),
                         sorted(["vm.config"] + [v + ".conf" for v in volume_ids] + devices))
        for index, vid in enumerate(volume_ids):
            rec = records[vid]
            self.assertEqual(rec["id"], vid)
            self.assertEqual(rec["size"], "1")
            self.assertIn(["purpose", "disk %d" % index], rec["metadata"])
            self.assertEqual(rec["bootable"], "true" if index == 0 else "false")
            self.assertEqual(rec["image_id"], IMAGE_ID if index == 0 else "")
            self.assertNotEqual(rec["snapshot_id"], "")  # the snapshot this backup made
            self.assertIsNone(self.cloud.get_snapshot(rec["snapshot_id"]))
            with open(files[rec["device_name"]], "rb") as f:
                self.assertEqual(f.read(), self.data(vid), "disk %s of %s" % (index, archive))

        vm = self.record("vm", files["vm.config"])
        self.assertEqual((vm["id"], vm["name"], vm["volumes_attached"]),
                         (server["id"], server["name"], volume_ids))
        self.assertEqual(vm["class_version"], 1)
        self.assertEqual(vm["addresses"][0]["addr"], server["addresses"]["private"][0]["addr"])
        hypervisor = ("QEMU", "192.168.0.11") if running_with_admin else ("", "")
        self.assertEqual((vm["hypervisor_type"], vm["hypervisor_ip"]), hypervisor)

        work = self.bed.work
        expected = [(work + "/" + archive + ".vm.config", "vm.config")]
        for vid, device in zip(volume_ids, devices):
            expected.append((work + "/%s_%s.config" % (archive, device), vid + ".conf"))
            expected.append((self.bed.dev_dir + "/" + device, device))
        self.assertEqual(self.file_list(result.stdout),
                         ["%s : %s" % entry for entry in sorted(expected)])
        return records
