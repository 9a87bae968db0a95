"""Full backups on the real cloud: the archived disks are byte-identical to their volumes whichever
bus the Krevanto VM's disks come on, and nothing of the backup stays in the cloud or on the
Krevanto VM; with archiving, the server and its volumes are gone afterwards."""
import unittest

from acc_cloud import AcceptanceCase


class FullBackup(AcceptanceCase):
    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("bk-web", data_volumes=1)

    def backed_up_on(self, bus, archive):
        # The guest gives its disks names and serials by the bus it has; the watcher takes the bus
        # when it starts.
        self.guest.start(bus)
        result = self.bed.backup(self.web["id"], archive)
        self.assert_ok(result)
        self.assert_archive(archive, self.web)
        self.assert_nothing_left(self.web["volumes"])
        self.assertEqual(self.cloud.server(self.web["id"])["status"], "ACTIVE")
        self.assertEqual(self.cloud.attached(self.web["id"]), self.web["volumes"])

    def test_virtio_blk_disks(self):
        self.backed_up_on("virtio", "bk-virtio")

    def test_virtio_scsi_disks(self):
        self.backed_up_on("scsi", "bk-scsi")

    def test_sata_disks(self):
        self.backed_up_on("sata", "bk-sata")

    def test_disks_named_after_their_drives(self):
        self.backed_up_on("generic", "bk-generic")

    def test_disks_without_serial_at_the_reported_path(self):
        self.backed_up_on("reported", "bk-reported")

    def test_listed_disks_without_serial(self):
        self.backed_up_on("serialless", "bk-serialless")

    def test_archiving_deletes_the_server_and_its_volumes(self):
        self.guest.start("virtio")
        doomed = self.machine("bk-old", data_volumes=1)
        result = self.bed.backup(doomed["id"], "bk-archived", "-a")
        self.assert_ok(result)
        self.assert_archive("bk-archived", doomed)
        self.cloud.wait_gone("server " + doomed["id"], lambda: self.cloud.server(doomed["id"]))
        for vid in doomed["volumes"]:
            self.cloud.wait_gone("volume " + vid, lambda: self.cloud.volume(vid), 120)
        self.assert_nothing_left(self.web["volumes"])
        self.assertEqual(self.cloud.server(self.web["id"])["status"], "ACTIVE")


if __name__ == "__main__":
    unittest.main()
