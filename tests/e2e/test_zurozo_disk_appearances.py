"""While a backup or a restore attaches its volumes to the Krevanto VM, what the guest shows of its
disks changes under it: another task's volume, attached before, shows its disk first and udev
processes that disk late; another task's disk leaves and the volume's own comes under its name and
device path; another task's detachment is under way, which the compute service still lists after
the disk has gone; the guest lists none of the attached disks, and at the reported path stands a
hot-plugged disk of another size first. Each program reads or writes only its own volume's disk."""
import os
import time

from zurozo_restore_case import VOLUME_SIZE, RestoreCase

from zurozo_cloud import STRAY_BYTES  # noqa: E402  (on the path that the backup fixture sets)

OTHER_BYTES = b"\xaa" * VOLUME_SIZE  # what the other task's volumes hold

# The scenes last long enough for the lookup to scan them several times: udev processes the
# other task's disk seconds after it shows, and the volume's own disk comes later still; the
# compute service lists a detachment whose disk has gone for several reads of its volume (more
# than a state before takes, fewer than a wait for the detachment allows); the hot-plugged disk stands
# at the reported path for seconds, and the volume's own comes there after it has left.
LATE_DISK = {"before": "late_disk", "udev": 3, "lead": 5, "hold": 10}
LEAVES = {"before": "leaves"}
DETACHING = {"before": "detaching", "lag": 20}
HOT_PLUGGED = {"kind": "local", "hold": 4, "lead": 6}


class DiskAppearances(RestoreCase):
    # 300 scans of 50 ms outlast every scene by far.
    second_ms = 50

    def scene(self, serial, bus, other_task=None, stray_disk=None):
        self.addCleanup(self.cloud.configure, device_serial="virtio", device_bus="virtio",
                        other_task=None, stray_disk=None)
        self.cloud.configure(device_serial=serial, device_bus=bus)
        self.cloud.configure(other_task=other_task, stray_disk=stray_disk)

    def scene_ends(self):
        """No more comes; the other task gives its volumes up, and the stray disks leave."""
        self.cloud.configure(other_task=None, stray_disk=None)
        deadline = time.monotonic() + 30
        while any(s["present"] for s in self.cloud.stray_disks()):
            self.assertLess(time.monotonic(), deadline, "the stray disks never left")
            time.sleep(0.1)

    def backups(self, rows):
        """Backs up a server of two volumes on each (device_serial, device_bus, other_task,
        stray_disk) scene and checks that every archived disk holds its own volume's bytes."""
        for serial, bus, other_task, stray_disk in rows:
            with self.subTest(serial=serial, bus=bus):
                name = "%s-%s-%d" % (serial, bus, len(self.cloud.list_objects("servers")))
                server = self.bed.add_machine("web-" + name, [os.urandom(VOLUME_SIZE)
                                                              for _ in range(2)])
                self.scene(serial, bus, other_task, stray_disk)
                result = self.bed.backup(server["id"], name)
                self.scene_ends()
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.check_archive(name, server, result, running_with_admin=self.admin)
                self.assert_clean()

    def restore_beside(self, serial, bus, other_task=None, stray_disk=None):
        """Restores a server of two volumes as a new one on the scene and checks that dd wrote
        onto no disk of the other task nor onto a stray disk."""
        name = "web-%s-%s-%d" % (serial, bus, len(self.cloud.list_objects("servers")))
        original = self.backed_up(name, 2, name)
        self.drop_server(original["id"])
        before = self.servers()
        self.scene(serial, bus, other_task, stray_disk)
        strays = len(self.cloud.stray_disks())
        result = self.restore(name)
        written = [v["name"] for v in self.cloud.list_objects("volumes")
                   if (v["name"] or "").startswith("other-task-")
                   and self.cloud.volume_data(v["id"])[:VOLUME_SIZE] != OTHER_BYTES]
        for stray in self.cloud.stray_disks()[strays:]:
            with open(stray["backing_file"], "rb") as f:
                if f.read() != STRAY_BYTES:
                    written.append(stray["name"])
        self.scene_ends()
        self.assert_restored(result)
        self.assertEqual(written, [], "disks that dd wrote onto")
        new, = self.new_servers(before)
        self.assert_server_like(new, original)
        self.assert_no_stray()

    def test_another_tasks_disk_attached_before_and_unprocessed_at_first(self):
        """Its volume was in-use when the state before was read; its disk shows first, without
        a serial until udev has processed it."""
        self.backups([("virtio", "virtio", LATE_DISK, None), ("virtio", "scsi", LATE_DISK, None)])
        self.restore_beside("virtio", "virtio", LATE_DISK)

    def test_a_disk_under_the_name_and_path_of_one_that_left(self):
        """Slot reuse on serial-less virtio, Xen's xvd, and the same target and LUN on SCSI with
        drive names: the same name, device path and serial, another appearance."""
        self.backups([("none", "virtio", LEAVES, None), ("none", "xen", LEAVES, None),
                      ("drive", "scsi", LEAVES, None)])
        self.restore_beside("none", "virtio", LEAVES)

    def test_a_detachment_under_way(self):
        """The other task's disk has gone while the compute service still lists its attachment
        and block storage reads it detaching."""
        self.backups([("none", "virtio", DETACHING, None), ("drive", "scsi", DETACHING, None)])
        self.restore_beside("none", "virtio", DETACHING)

    def test_the_disk_at_the_reported_path(self):
        """The guest lists none of the attached disks: the one at the reported path is taken, but
        not a hot-plugged disk of another size that stands there first."""
        self.backups([("none", "reported", None, None), ("none", "reported", None, HOT_PLUGGED)])
        self.restore_beside("none", "reported", None, HOT_PLUGGED)
