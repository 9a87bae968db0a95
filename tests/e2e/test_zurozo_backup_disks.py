"""Which local disk of the Krevanto VM a backup archives: the attachment names a device path, but
the guest kernel names its disks itself."""
import os
import re

from zurozo_backup_case import BackupCase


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

    def test_serial_numbers_whole_and_cut_by_virtio(self):
        for mode in ("full", "virtio"):
            with self.subTest(serial=mode):
                self.cloud.configure(device_serial=mode)
                server = self.bed.add_machine("web-" + mode, [os.urandom(3000)])
                result = self.bed.backup(server["id"], "s-" + mode)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.check_archive("s-" + mode, server, result)
                self.assert_clean()

    def test_disks_without_serial_numbers_fall_back_to_the_reported_path(self):
        self.cloud.configure(device_serial="none")
        # 300 scans of a disk list that never shows a serial: fast stand-ins of lsblk and
        # udevadm keep the wait short (the python ones take a tenth of a second per run).
        self.bed.fast_disk_view(["vdb"])
        server = self.bed.add_machine("web", [os.urandom(3000)])
        result, _ = self.backup_and_check(server)
        self.assertRegex(self.bed.log(), re.compile(
            r"Warning: The local disks of VM '[^']+' carry no serial numbers; using the device "
            r"path reported by the attachment of volume '[^']+': '%s/vdb'" % re.escape(
                self.bed.dev_dir)))
