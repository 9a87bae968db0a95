"""Backups and restores on the real cloud while another task attaches volumes to the Krevanto VM at
the same moment: at each attachment a disk of another volume appears first (on the path the
attachment reports), its serial published seconds late or never, and the volume's own disk
follows. Every disk archived or written holds its own volume's bytes."""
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
    """The watcher runs with the intruder on the class's bus; the one that ran before the class
    runs again afterwards."""

    @classmethod
    def setUpClass(cls):
        cls.previous = watcher_setting()
        super().setUpClass()

    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("in-%s-web" % cls.bus, data_volumes=1)
        cls.guest.start(cls.bus, intruder=True)

    @classmethod
    def tear_down(cls):
        try:
            super().tear_down()
        finally:
            if cls.previous:
                cls.guest.start(*cls.previous)

    def test_backup_then_restore_as_a_new_server(self):
        archive = "in-" + self.bus
        result = self.bed.backup(self.web["id"], archive)
        self.assert_ok(result)
        self.assert_archive(archive, self.web)
        self.assert_nothing_left(self.web["volumes"])

        result = self.bed.restore(archive, network_uuid=self.private)
        self.assert_ok(result)
        new = self.cloud.server_named(self.web["name"] + "_2")
        self.assertIsNotNone(new, "no server %s_2" % self.web["name"])
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.assert_nothing_left(set(self.web["volumes"]) | set(volumes))


class VirtioBlk(WithAnotherTask):
    bus = "virtio"


class VirtioScsi(WithAnotherTask):
    bus = "scsi"


class WithoutSerials(WithAnotherTask):
    bus = "serialless"


del WithAnotherTask  # a base, not a suite of its own

if __name__ == "__main__":
    unittest.main()
