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

# device_serial, device_bus, the other task's scene (other_task) or a stray disk (stray_disk)
LATE_DISK = {"before": "late_disk", "udev": 2, "lead": 1, "hold": 4}
LEAVES = {"before": "leaves"}
DETACHING = {"before": "detaching", "lag": 3}
HOT_PLUGGED = {"kind": "local", "hold": 1.5, "lead": 3}  # gone before the volume's disk comes


class DiskAppearances(RestoreCase):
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

    # (why, device_serial, device_bus, other_task, stray_disk)
    BACKUPS = [
        ("another task's disk, attached before, unprocessed at first", "virtio", "virtio",
         LATE_DISK, None),
        ("another task's disk, attached before, unprocessed at first", "virtio", "scsi",
         LATE_DISK, None),
        ("a disk under the name and path of one that left", "none", "virtio", LEAVES, None),
        ("a disk under the name and path of one that left", "none", "xen", LEAVES, None),
        ("a disk under the name and path of one that left", "drive", "scsi", LEAVES, None),
        ("a detachment under way", "none", "virtio", DETACHING, None),
        ("a detachment under way", "drive", "scsi", DETACHING, None),
        ("a guest that lists no attached disk", "none", "reported", None, None),
        ("a hot-plugged disk of another size at the reported path", "none", "reported", None,
         HOT_PLUGGED)]

    def test_backups_archive_their_volumes_disks(self):
        for why, serial, bus, other_task, stray_disk in self.BACKUPS:
            with self.subTest(why, serial=serial, bus=bus):
                name = "%s-%s-%d" % (serial, bus, len(self.cloud.list_objects("servers")))
                server = self.bed.add_machine("web-" + name, [os.urandom(VOLUME_SIZE)
                                                              for _ in range(2)])
                self.scene(serial, bus, other_task, stray_disk)
                result = self.bed.backup(server["id"], name)
                self.scene_ends()
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.check_archive(name, server, result, running_with_admin=self.admin)
                self.assert_clean()

    # (why, device_serial, device_bus, other_task, stray_disk)
    RESTORES = [
        ("another task's disk, attached before, unprocessed at first", "virtio", "virtio",
         LATE_DISK, None),
        ("a disk under the name and path of one that left", "none", "virtio", LEAVES, None),
        ("a detachment under way", "none", "virtio", DETACHING, None),
        ("a hot-plugged disk of another size at the reported path", "none", "reported", None,
         HOT_PLUGGED)]

    def test_restores_write_onto_their_volumes_disks(self):
        for why, serial, bus, other_task, stray_disk in self.RESTORES:
            with self.subTest(why, serial=serial, bus=bus):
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
                written += [s["name"] for s in self.cloud.stray_disks()[strays:]
                            if open(s["backing_file"], "rb").read() != STRAY_BYTES]
                self.scene_ends()
                self.assert_restored(result)
                self.assertEqual(written, [], "disks that dd wrote onto")
                new, = self.new_servers(before)
                self.assert_server_like(new, original)
                self.assert_no_stray()
