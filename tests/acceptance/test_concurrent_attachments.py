"""Backups and restores on the real cloud while another task attaches volumes to the Krevanto VM
through the cloud at the same moment: at each attachment the disk of another volume appears first,
its serial published seconds late, or never where the bus gives none, and the volume's own disk
follows after a lead. Every disk archived or written holds its own volume's bytes. Where disks
name no volume, each attachment waits until the other task's attachment leaves: the holds are
short."""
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
    """The watcher runs with the intruder on the class's bus and timing; the one that ran before
    the class runs again afterwards."""
    lead = 3
    hold = 6
    restore = False

    @classmethod
    def setUpClass(cls):
        cls.previous = watcher_setting()
        super().setUpClass()

    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("in-%s-%d-web" % (cls.bus, cls.lead), data_volumes=1)
        cls.guest.start(cls.bus, intruder=True, lead=cls.lead, hold=cls.hold)

    @classmethod
    def tear_down(cls):
        try:
            super().tear_down()
        finally:
            if cls.previous:
                cls.guest.start(*cls.previous)

    def test_backup_and_restore(self):
        archive = "in-%s-%d" % (self.bus, self.lead)
        result = self.bed.backup(self.web["id"], archive)
        self.assert_ok(result)
        self.assert_archive(archive, self.web)
        self.assert_nothing_left(self.web["volumes"])
        if not self.restore:
            return
        result = self.bed.restore(archive, network_uuid=self.private)
        self.assert_ok(result)
        new = self.cloud.server_named(self.web["name"] + "_2")
        self.assertIsNotNone(new, "no server %s_2" % self.web["name"])
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.assert_nothing_left(set(self.web["volumes"]) | set(volumes))


# Disks that name their volume are taken at once, whatever the other task does.
class VirtioBlk(WithAnotherTask):
    bus = "virtio"
    restore = True


class VirtioScsi(WithAnotherTask):
    bus = "scsi"


class Sata(WithAnotherTask):
    bus = "sata"


# Disks that name no volume: the other task's disk alone before ours for no time, for a few
# seconds, and for longer than ten scans.
class WithoutSerialsAtOnce(WithAnotherTask):
    bus, lead, hold = "serialless", 0, 4


class WithoutSerials(WithAnotherTask):
    bus, restore = "serialless", True


class WithoutSerialsLongAlone(WithAnotherTask):
    bus, lead, hold = "serialless", 12, 14


class DriveNamesAtOnce(WithAnotherTask):
    bus, lead, hold = "generic", 0, 4


class DriveNames(WithAnotherTask):
    bus, restore = "generic", True


class DriveNamesLongAlone(WithAnotherTask):
    bus, lead, hold = "generic", 12, 14


del WithAnotherTask  # a base, not a suite of its own

if __name__ == "__main__":
    unittest.main()
