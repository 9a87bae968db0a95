"""Backups and a restore on the real cloud while, at each attachment, a disk that is no volume at
all appears on the Krevanto VM first: qemu-nbd's /dev/nbdN, of the attached volume's size, without
a serial, with no attachment in the cloud; the volume's own disk follows seconds later. Every disk
archived or written holds its own volume's bytes: a disk of the volume that names no volume is
taken only when the guest shows a device of the hypervisor, never the guest's own nbd disk. One
scene for every bus: the watcher starts again on each."""
import unittest

from acc_cloud import AcceptanceCase


class StrayDisks(AcceptanceCase):
    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("st-web", data_volumes=1)
        cls.restored = set()

    def backup_on(self, bus):
        self.guest.start(bus, stray=True)
        archive = "st-" + bus
        result = self.bed.backup(self.web["id"], archive)
        self.assert_ok(result)
        self.assert_archive(archive, self.web)
        self.assert_nothing_left(set(self.web["volumes"]) | self.restored)
        return archive

    def test_virtio_disk_that_names_itself_after_the_stray_one(self):
        self.backup_on("virtio")

    def test_drive_names(self):
        self.backup_on("generic")

    def test_disks_without_serials_backed_up_and_restored(self):
        archive = self.backup_on("serialless")
        result = self.bed.restore(archive, network_uuid=self.private)
        self.assert_ok(result)
        new = self.cloud.server_named(self.web["name"] + "_2")
        self.assertIsNotNone(new, "no server %s_2" % self.web["name"])
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.restored.update(volumes)
        self.assert_nothing_left(set(self.web["volumes"]) | self.restored)


if __name__ == "__main__":
    unittest.main()
