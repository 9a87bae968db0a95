"""Backups and restores on the real cloud while another task attaches volumes to the Krevanto VM
through the cloud at the same moment: at each attachment the disk of another volume appears first,
its serial published seconds late, or never where the bus gives none, and the volume's own disk
follows after a lead. Every disk archived or written holds its own volume's bytes. Where disks
name no volume, each attachment waits until the other task's attachment leaves: the holds are
short. One scene serves every bus and timing: the watcher starts again for each test."""
import os
import unittest

from acc_cloud import DEVICES, AcceptanceCase


def watcher_setting():
    """(bus, intruder) of the watcher running now, or None."""
    try:
        with open(os.path.join(DEVICES, "pid")) as f:
            os.kill(int(f.read()), 0)
        with open(os.path.join(DEVICES, "bus")) as f:
            bus, _, intruder = f.read().strip().partition("+")
    except (OSError, ValueError):
        return None
    return bus, intruder == "intruder"


class WithAnotherTask(AcceptanceCase):
    """One scene: each test starts the watcher with the intruder on its bus and timing; the
    watcher that ran before the suite runs again afterwards."""

    @classmethod
    def setUpClass(cls):
        cls.previous = watcher_setting()
        super().setUpClass()

    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("in-web", data_volumes=1)
        cls.restored = set()

    @classmethod
    def tear_down(cls):
        try:
            super().tear_down()
        finally:
            if cls.previous:
                cls.guest.start(*cls.previous)

    def backup_and_restore(self, bus, lead=3, hold=6, restore=False):
        self.guest.start(bus, intruder=True, lead=lead, hold=hold)
        archive = "in-%s-%d" % (bus, lead)
        result = self.bed.backup(self.web["id"], archive)
        self.assert_ok(result)
        self.assert_archive(archive, self.web)
        self.assert_nothing_left(set(self.web["volumes"]) | self.restored)
        if not restore:
            return
        name = "%s-%s" % (self.web["name"], bus)
        result = self.bed.restore(archive, network_uuid=self.private, new_name=name)
        self.assert_ok(result)
        new = self.cloud.server_named(name)
        self.assertIsNotNone(new, "no server " + name)
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.restored.update(volumes)
        self.assert_nothing_left(set(self.web["volumes"]) | self.restored)

    # Disks that name their volume are taken at once, whatever the other task does.
    def test_virtio_blk(self):
        self.backup_and_restore("virtio", restore=True)

    def test_virtio_scsi(self):
        self.backup_and_restore("scsi")

    def test_sata(self):
        self.backup_and_restore("sata")

    # Disks that name no volume: the other task's disk alone before ours for no time, for a few
    # seconds, and for longer than ten scans.
    def test_without_serials_at_once(self):
        self.backup_and_restore("serialless", lead=0, hold=4)

    def test_without_serials(self):
        self.backup_and_restore("serialless", restore=True)

    def test_without_serials_long_alone(self):
        self.backup_and_restore("serialless", lead=12, hold=14)

    def test_drive_names_at_once(self):
        self.backup_and_restore("generic", lead=0, hold=4)

    def test_drive_names(self):
        self.backup_and_restore("generic", restore=True)

    def test_drive_names_long_alone(self):
        self.backup_and_restore("generic", lead=12, hold=14)


if __name__ == "__main__":
    unittest.main()
