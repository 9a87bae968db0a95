"""While a backup or a restore waits for the disk of the volume it attached to the Krevanto VM, a
disk that is no volume appears there first: qemu-nbd connects one for another program, an iSCSI
LUN is logged in inside the guest, or a local disk is plugged in. The cloud lists only the
program's own attachment. Each program reads or writes only its volume's disk, never the stray
one."""
import os
import time

from zurozo_restore_case import VOLUME_SIZE, RestoreCase

from zurozo_cloud import STRAY_BYTES  # noqa: E402  (on the path that the backup fixture sets)

# The volume's own disk shows a second after the stray one, which is still there then.
LEAD, HOLD = 1, 3


class StrayDisks(RestoreCase):
    # 300 scans of 50 ms outlast the scene by far.
    second_ms = 50

    def strays_appear(self, kind):
        """From now on a stray disk of `kind` comes with every attachment to the Krevanto VM;
        returns how many came before."""
        self.cloud.configure(stray_disk={"kind": kind, "lead": LEAD, "hold": HOLD})
        return len(self.cloud.stray_disks())

    def strays_gone(self, since):
        """No more stray disks come; waits until those that came have left and returns the ones
        since `since`."""
        self.cloud.configure(stray_disk=None)
        deadline = time.monotonic() + HOLD + 30
        while any(s["present"] for s in self.cloud.stray_disks()):
            self.assertLess(time.monotonic(), deadline, "the stray disks never left")
            time.sleep(0.1)
        return self.cloud.stray_disks()[since:]

    def assert_archived_own_disks(self, archive, server):
        files = self.bed.restore(archive, target=self.bed.path("/archived/" + archive))
        from_strays = []
        for index, vid in enumerate(server["volume_ids"]):
            device = self.record("volume", files[vid + ".conf"])["device_name"]
            with open(files[device], "rb") as f:
                if f.read() == STRAY_BYTES:
                    from_strays.append("disk %d from %s" % (index, device))
        self.assertEqual(from_strays, [], "disks archived from stray disks")

    # stray kind, device_serial, device_bus: the guest's own disks with serials, without, and
    # with QEMU's drive names
    BACKUPS = [("nbd", "virtio", "virtio"),
               ("nbd", "none", "virtio"),
               ("nbd", "drive", "scsi"),
               ("iscsi", "none", "virtio"),
               ("iscsi", "drive", "scsi"),
               ("local", "none", "virtio")]

    def test_backups_archive_their_volumes_disks(self):
        for kind, serial, bus in self.BACKUPS:
            with self.subTest(stray=kind, serial=serial, bus=bus):
                self.cloud.configure(device_serial=serial, device_bus=bus)
                name = "%s-%s-%s" % (kind, serial, bus)
                server = self.bed.add_machine("web-" + name, [os.urandom(VOLUME_SIZE)
                                                              for _ in range(2)])
                since = self.strays_appear(kind)
                result = self.bed.backup(server["id"], name)
                strays = self.strays_gone(since)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assert_archived_own_disks(name, server)
                self.check_archive(name, server, result, running_with_admin=self.admin)
                self.assert_clean()
                self.assertEqual(len(strays), 2)  # one at each attachment

    # stray kinds beside a restore's serial-less disks: one of the volume's size, one of another
    RESTORES = ("nbd", "local")

    def test_restores_write_onto_their_volumes_disks(self):
        self.cloud.configure(device_serial="none")
        for kind in self.RESTORES:
            with self.subTest(stray=kind):
                name = "web-" + kind
                original = self.backed_up(name, 2, name)
                self.drop_server(original["id"])
                before = self.servers()
                since = self.strays_appear(kind)
                result = self.restore(name)
                strays = self.strays_gone(since)
                self.assert_restored(result)
                written = []
                for stray in strays:
                    with open(stray["backing_file"], "rb") as f:
                        if f.read() != STRAY_BYTES:
                            written.append(stray["name"])
                self.assertEqual(written, [], "stray disks that dd wrote onto")
                new, = self.new_servers(before)
                self.assert_server_like(new, original)
                self.assert_no_stray()
                self.assertEqual(len(strays), 2)  # one at each attachment

