"""Which local disk of the Krevanto VM a backup archives: the attachment names a device path, but
the guest kernel names its disks itself."""
import os
import re

from zurozo_backup_case import BackupCase

import host_double  # noqa: E402  (on the path that the backup fixture sets)


class LocalDiskOfTheVolume(BackupCase):
    """The attachment names a device path, but the guest kernel names its disks itself: the disk
    archived is the one that carries the new volume's id as its serial number."""

    admin = False

    def backup_and_check(self, server):
        result = self.bed.backup(server["id"], "a1")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        records = self.check_archive("a1", server, result)
        self.assert_clean()
        return result, records

    def test_swapped_device_names(self):
        self.cloud.configure(local_device_names={"vdb": "vdc", "vdc": "vdb"})
        server = self.bed.add_machine("web", [os.urandom(4000), os.urandom(4000)])
        _, records = self.backup_and_check(server)
        first, second = server["volume_ids"]
        # The first copy is reported as vdb but is the machine's vdc, and the other way round.
        self.assertEqual((records[first]["device_name"], records[second]["device_name"]),
                         ("vdc", "vdb"))

    def test_own_disk_of_the_krevanto_vm_under_the_reported_name(self):
        self.bed.add_decoy_disk("vdb")
        self.cloud.configure(local_device_names={"vdb": "vdc"})
        server = self.bed.add_machine("web", [os.urandom(4000)])
        _, records = self.backup_and_check(server)
        self.assertEqual(records[server["volume_ids"][0]]["device_name"], "vdc")

    def test_disks_as_guests_show_them(self):
        """virtio-blk cuts the serial to 20 characters, virtio-scsi shows the whole id inside
        its SCSI properties, and some hypervisors give no serial at all or only QEMU's drive
        name: every disk is found as soon as it is there, one scan after the listing before its
        attachment (listed twice); one that names no volume because the cloud lists no other
        attachment, once a second listing after the cloud's answers shows the same disks."""
        self.addCleanup(self.cloud.configure, device_serial="virtio", device_bus="virtio")
        for serial, bus in (("full", "virtio"), ("virtio", "virtio"), ("virtio", "scsi"),
                            ("none", "virtio"), ("none", "scsi"), ("drive", "scsi")):
            with self.subTest(serial=serial, bus=bus):
                self.cloud.configure(device_serial=serial, device_bus=bus)
                name = "%s-%s" % (serial, bus)
                server = self.bed.add_machine("web-" + name, [os.urandom(3000), os.urandom(3000)])
                calls = len(host_double.read_log(self.root, "lsblk"))
                result = self.bed.backup(server["id"], name)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                records = self.check_archive(name, server, result)
                self.assert_clean()
                # before the attachment twice, then the scan (and, for a disk that names no
                # volume, once more after the cloud's answers)
                listings = 3 if serial in ("full", "virtio") else 4
                self.assertEqual(len(host_double.read_log(self.root, "lsblk")) - calls,
                                 2 * listings)
                if bus == "scsi":
                    self.assertEqual(sorted(r["device_name"] for r in records.values()),
                                     ["sdb", "sdc"])
                self.assertNotIn("Warning: No local disk", self.bed.log())

    def test_disk_never_listed_falls_back_to_the_reported_path(self):
        self.addCleanup(self.cloud.configure, device_serial="virtio")
        self.cloud.configure(device_serial="none")
        # 300 scans of a disk list that never shows the disk: fast stand-ins of lsblk and
        # udevadm keep the wait short (the python ones take a tenth of a second per run). udev
        # knows the disk at the reported path, as a virtio disk without a serial.
        self.bed.fast_disk_view([], unlisted={"vdb": 1 << 30})
        server = self.bed.add_machine("web", [os.urandom(3000)])
        result, _ = self.backup_and_check(server)
        self.assertRegex(self.bed.log(), re.compile(
            r"Warning: No local disk of VM '[^']+' shows itself as volume '[^']+'; using the "
            r"device path reported by its attachment: '%s/vdb'" % re.escape(self.bed.dev_dir)))

    def test_reported_path_of_a_disk_that_was_there_is_never_used(self):
        self.addCleanup(self.cloud.configure, device_serial="virtio")
        self.cloud.configure(device_serial="none")
        # The disk list never changes: the reported vdb was there before the attachment.
        self.bed.fast_disk_view(["vdb"])
        server = self.bed.add_machine("web", [os.urandom(3000)])
        result = self.bed.backup(server["id"], "a1")
        self.assertEqual(result.returncode, 6, result.stderr.decode(errors="replace"))
        self.assertIn("can't find the block device of volume", self.bed.log())
        self.assert_clean()
