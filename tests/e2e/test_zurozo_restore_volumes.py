"""Restored volumes as the cloud and the guests show them: the boot volume boots whatever the
backed-up one came from, and the Krevanto VM's disks are found on virtio-scsi and without serial
numbers."""
import os

from zurozo_restore_case import VOLUME_SIZE, RestoreCase


class RestoredVolumes(RestoreCase):
    def test_disks_on_virtio_scsi_and_without_serial_numbers(self):
        self.addCleanup(self.cloud.configure, device_serial="virtio", device_bus="virtio")
        for serial, bus in (("virtio", "scsi"), ("none", "virtio")):
            with self.subTest(serial=serial, bus=bus):
                self.cloud.configure(device_serial=serial, device_bus=bus)
                name = "web-%s-%s" % (serial, bus)
                original = self.backed_up(name, 2, name)
                self.drop_server(original["id"])
                before = self.servers()
                self.assert_restored(self.restore(name))
                new, = self.new_servers(before)
                self.assert_server_like(new, original)
                self.assertNotIn("Warning: No local disk", self.bed.log())
        self.assert_no_stray()

    def test_boot_volume_of_every_origin_boots(self):
        """The compute service boots only from a bootable volume, and takes the disk bus, SCSI
        model and guest agent of the server from the volume's image properties."""
        properties = {"hw_disk_bus": "scsi", "hw_scsi_model": "virtio-scsi",
                      "hw_qemu_guest_agent": "yes"}
        image = self.cloud.add_image(name="scsi-image", properties=properties)
        refused = "Warning: The block-storage service refuses the image '%s'" % image["id"]
        cases = (("made from an image that is kept", {"image": image["id"]}, False),
                 ("bootable without an image",
                  {"bootable": True, "volume_image_metadata": dict(properties)}, False),
                 ("made from an image deleted since the backup", {"image": image["id"]}, True))
        for number, (label, boot, delete_image) in enumerate(cases):
            with self.subTest(label):
                name = "boot%d" % number
                data = [os.urandom(VOLUME_SIZE), os.urandom(VOLUME_SIZE)]
                ids = [self.cloud.add_volume(size=1, data=data[0], **boot)["id"],
                       self.cloud.add_volume(size=1, data=data[1])["id"]]
                self.bed.original_volumes.update(ids)
                original = self.cloud.add_server(name=name, volumes=ids,
                                                 networks=[{"network": "private"}])
                self.assertEqual(self.bed.backup(original["id"], name).returncode, 0)
                self.drop_server(original["id"])
                if delete_image:
                    self.cloud.remove_object("images", image["id"])
                before = self.servers()
                self.assert_restored(self.restore(name))
                new, = self.new_servers(before)
                self.assertEqual(new["status"], "ACTIVE")
                restored = self.attached(new)
                self.assertEqual([self.cloud.volume_data(v) for v in restored], data)
                boot_copy = self.cloud.get_volume(restored[0])
                self.assertEqual(boot_copy["bootable"], "true")
                self.assertEqual({k: boot_copy["volume_image_metadata"].get(k) for k in properties},
                                 properties)
                self.assertEqual(refused in self.bed.log(), delete_image)
                self.cloud.remove_object("servers", new["id"])
                for vid in restored:
                    self.cloud.remove_object("volumes", vid)
        self.assert_no_stray()
