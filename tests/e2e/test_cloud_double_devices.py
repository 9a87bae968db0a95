"""Self-tests of the stand-in cloud's view of the Krevanto VM's disks: attached volumes as block
devices in the lsblk/udevadm stand-ins' device state, names the guest kernel chooses, disks that
are no volume appearing beside them, and sparse volume copies."""
import json
import os
import stat
import subprocess
import sys
import time

from test_cloud_double import DOUBLES, CloudCase
from zurozo_cloud import STRAY_BYTES

sys.path.insert(0, DOUBLES)
import blockdev  # noqa: E402
from backup_bed import require_block_devices  # noqa: E402

host_double = blockdev.host_double

HOST_DOUBLE = os.path.join(DOUBLES, "host", "host_double.py")


def attach_body(volume_id):
    return '{"volumeAttachment": {"volumeId": "%s", "device": null}}' % volume_id


class DeviceStateCase(CloudCase):
    def setUp(self):
        require_block_devices()
        super().setUp()
        self.root = self.tmp.name
        self.devroot = os.path.join(self.root, "dev")
        self.state = host_double.default_paths(self.root)["devices"]
        self.fresh_machine()

    def fresh_machine(self):
        """A reset cloud and a new Krevanto VM whose disks the device state shows."""
        self.cloud.load_state(replace=True)
        self.cloud.configure(device_root=self.devroot, device_mode="block",
                             report_device_paths=True, device_state=self.state)
        self.kvm = self.cloud.add_server(name="krevanto", local_devices=True)["id"]

    def attach(self, volume_id):
        r = self.c("/servers/%s/os-volume_attachments" % self.kvm, "POST", attach_body(volume_id))
        self.assertEqual(r.status, 200, r.body)
        return r.json["volumeAttachment"]["device"]

    def detach(self, volume_id):
        self.c("/servers/%s/os-volume_attachments/%s" % (self.kvm, volume_id), "DELETE")

    def devices(self):
        return {d["name"]: d["serial"] for d in host_double.list_devices(self.root)}

    def lsblk(self):
        out = subprocess.run([sys.executable, HOST_DOUBLE, "lsblk", "--json"],
                             env=dict(os.environ, KREVANTO_ROOT=self.root),
                             stdout=subprocess.PIPE, check=True)
        return [d["name"] for d in json.loads(out.stdout)["blockdevices"]]

    def wait_for(self, what, seconds=10):
        deadline = time.monotonic() + seconds
        while not what():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

    def attached_to_the_machine(self):
        return [a["id"] for a in
                self.cloud.get_server(self.kvm)["os-extended-volumes:volumes_attached"]]


class DeviceStateTest(DeviceStateCase):
    def test_attached_volumes_carry_their_serials_until_detached(self):
        first = self.cloud.add_volume(size=1, data=b"first")["id"]
        second = self.cloud.add_volume(size=1, data=b"second")["id"]
        node = self.attach(first)
        self.assertEqual(node, os.path.join(self.devroot, "vdb"))
        self.assertTrue(stat.S_ISBLK(os.lstat(node).st_mode))
        with open(node, "rb") as f:
            self.assertEqual(f.read(5), b"first")
        self.assertEqual(self.devices(), {"vdb": first[:20]})  # virtio cuts serials to 20

        self.cloud.configure(device_serial="full")
        self.attach(second)
        self.assertEqual(self.devices(), {"vdb": first[:20], "vdc": second})
        self.assertEqual(self.lsblk(), ["vdb", "vdc"])

        self.detach(first)
        self.assertEqual(self.devices(), {"vdc": second})
        self.assertFalse(os.path.lexists(node))
        self.cloud.load_state(replace=True)  # a reset releases what is still attached
        self.assertEqual(self.devices(), {})
        self.assertEqual(os.listdir(self.devroot), [])
        self.assertFalse(any((d.get("back-file") or "").startswith(self.root + "/")
                             for d in loop_list()))

    def sizes(self):
        """{name: bytes} of the disks as the lsblk line of sizes lists them."""
        out = subprocess.run([sys.executable, HOST_DOUBLE, "lsblk", *host_double.SIZES_LINE],
                             env=dict(os.environ, KREVANTO_ROOT=self.root),
                             stdout=subprocess.PIPE, check=True)
        return {d["name"]: d["size"] for d in json.loads(out.stdout)["blockdevices"]}

    def test_disks_show_the_size_of_their_volume_in_the_cloud(self):
        vid = self.cloud.add_volume(size=3, data=b"three")["id"]
        node = self.attach(vid)
        self.assertEqual(self.sizes(), {"vdb": 3 << 30})
        # The file behind the disk stays small and is what the disk reads.
        self.assertEqual(os.path.getsize(self.cloud.volume_path(vid)), 3 * 65536)
        with open(node, "rb") as f:
            self.assertEqual(f.read(5), b"three")

    def test_serials_can_be_absent(self):
        self.cloud.configure(device_serial="none")
        self.attach(self.cloud.add_volume(size=1)["id"])
        self.assertEqual(self.devices(), {"vdb": None})

    def test_the_guest_kernel_names_the_disk(self):
        self.cloud.configure(local_device_names={"vdb": "vdd", "vdc": None})
        first = self.cloud.add_volume(size=1, data=b"first")["id"]
        second = self.cloud.add_volume(size=1)["id"]
        # The attachment still reports nova's name, the disk appears under the kernel's.
        self.assertEqual(self.attach(first), os.path.join(self.devroot, "vdb"))
        self.assertEqual(self.attach(second), os.path.join(self.devroot, "vdc"))
        self.assertEqual(sorted(os.listdir(self.devroot)), ["vdd"])
        self.assertEqual(self.devices(), {"vdd": first[:20]})  # the second never shows up
        self.detach(first)
        self.detach(second)
        self.assertEqual((os.listdir(self.devroot), self.devices()), ([], {}))

    def test_a_disk_of_the_machine_keeps_its_name(self):
        # The machine's own disk vdb: nova still reports vdb, so the kernel must pick another.
        image = os.path.join(self.root, "own.img")
        with open(image, "wb") as f:
            f.truncate(65536)
        own = blockdev.BlockDevices(self.root, dev_dir=self.devroot, state_path=self.state)
        self.addCleanup(own.detach_all)
        own.attach(image, "own-disk", name_hint="vdb")
        r = self.c("/servers/%s/os-volume_attachments" % self.kvm, "POST",
                   attach_body(self.cloud.add_volume(size=1)["id"]))
        self.assertEqual(r.status, 500)  # the stand-in refuses to hide the machine's disk
        self.cloud.configure(local_device_names={"vdb": "vdc"})
        self.attach(self.cloud.add_volume(size=1)["id"])
        self.assertEqual(sorted(self.devices()), ["vdb", "vdc"])

    def udev_serial(self, name):
        out = subprocess.run([sys.executable, HOST_DOUBLE, "udevadm", "info", "--name=" + name],
                             env=dict(os.environ, KREVANTO_ROOT=self.root),
                             stdout=subprocess.PIPE, check=True, text=True)
        return next((line[len("E: ID_SERIAL="):] for line in out.stdout.splitlines()
                     if line.startswith("E: ID_SERIAL=")), None)

    def test_another_task_attaches_at_the_same_moment(self):
        """The disks of two attachments show up together, the second one later, and udev
        publishes each serial late; a detach cancels a disk that has not shown up yet."""
        self.cloud.configure(paired_attachments=2, device_serial_delay=4)
        first, second, third = (self.cloud.add_volume(size=1)["id"] for _ in range(3))
        self.attach(first)
        self.assertEqual(self.devices(), {})  # waits for the other task's attachment
        self.attach(second)
        self.assertEqual(self.devices(), {"vdb": first[:20]})
        self.assertIsNone(self.udev_serial("vdb"))
        self.wait_for(lambda: "vdc" in self.devices())
        self.wait_for(lambda: self.udev_serial("vdb") == first[:20])
        self.wait_for(lambda: self.udev_serial("vdc") == second[:20])
        self.attach(third)
        self.detach(third)
        self.detach(first)
        self.detach(second)
        self.assertEqual((os.listdir(self.devroot), self.devices()), ([], {}))

    def recorded(self):
        """{name: bytes} of the device state (what lsblk lists, read at once)."""
        return {d["name"]: d["size"] for d in host_double.list_devices(self.root)}

    def test_a_stray_disk_comes_with_each_attachment(self):
        """A disk that is no volume appears at once, unknown to the cloud, with the volume's size
        (or, plugged in locally, another); the volume's own disk "lead" seconds later, under the
        next name where the stray took its own; the stray leaves after "hold" seconds."""
        rows = [  # kind, device bus, stray's name, bus and size; the volume's disk's name
            ("nbd", "virtio", "nbd0", "nbd", 2 << 30, "vdb"),
            ("iscsi", "virtio", "sdb", "iscsi", 2 << 30, "vdb"),
            ("iscsi", "scsi", "sdb", "iscsi", 2 << 30, "sdc"),
            ("local", "virtio", "vdb", "virtio", 3 << 30, "vdc")]
        for kind, device_bus, name, bus, size, own in rows:
            with self.subTest(kind=kind, device_bus=device_bus):
                self.fresh_machine()
                self.cloud.configure(device_serial="none", device_bus=device_bus,
                                     stray_disk={"kind": kind, "lead": 0.5, "hold": 2})
                vid = self.cloud.add_volume(size=2, data=b"own")["id"]
                start = time.monotonic()
                self.attach(vid)
                self.assertEqual(self.recorded(), {name: size})
                stray, = self.cloud.stray_disks()
                dev, = host_double.list_devices(self.root)
                self.assertEqual((stray["name"], stray["kind"], stray["present"], dev["bus"]),
                                 (name, kind, True, bus))
                if kind == "iscsi":
                    self.assertRegex(dev["serial"], "^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
                    self.assertEqual(dev["lun"], 0)
                else:
                    self.assertIsNone(dev["serial"])
                with open(stray["path"], "rb") as f:
                    self.assertEqual(f.read(), STRAY_BYTES)
                self.assertEqual(self.attached_to_the_machine(), [vid])

                # lsblk lists a disk a moment before its node stands, as on a guest
                self.wait_for(lambda: own in self.recorded()
                              and os.path.exists(os.path.join(self.devroot, own)))
                self.assertGreaterEqual(time.monotonic() - start, 0.5)
                self.assertEqual(self.recorded(), {name: size, own: 2 << 30})
                with open(os.path.join(self.devroot, own), "rb") as f:
                    self.assertEqual(f.read(3), b"own")

                self.wait_for(lambda: name not in self.recorded())
                self.assertGreaterEqual(time.monotonic() - start, 2)
                self.assertFalse(self.cloud.stray_disks()[0]["present"])
                self.assertEqual(self.attached_to_the_machine(), [vid])
                self.detach(vid)
                self.assertEqual((os.listdir(self.devroot), self.recorded()), ([], {}))

    def test_stray_disks_go_with_a_reset(self):
        self.cloud.configure(stray_disk={"kind": "iscsi", "hold": 60})
        other = self.cloud.add_server(name="web")["id"]
        r = self.c("/servers/%s/os-volume_attachments" % other, "POST",
                   attach_body(self.cloud.add_volume(size=1)["id"]))
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.cloud.stray_disks(), [])  # only the Krevanto VM gets them
        self.attach(self.cloud.add_volume(size=1)["id"])
        self.attach(self.cloud.add_volume(size=1)["id"])
        self.assertEqual([(d["name"], d["lun"]) for d in self.cloud.stray_disks()],
                         [("sdb", 0), ("sdc", 1)])
        self.cloud.load_state(replace=True)
        self.assertEqual((self.cloud.stray_disks(), self.devices(), os.listdir(self.devroot)),
                         ([], {}, []))
        self.assertFalse(os.path.exists(os.path.join(self.root, "strays")))
        self.assertFalse(any((d.get("back-file") or "").startswith(self.root + "/")
                             for d in loop_list()))

    def test_stray_disk_settings(self):
        for bad in ("nbd", {"lead": 1}, {"kind": "usb"}, {"kind": "nbd", "hold": -1},
                    {"kind": "nbd", "lead": True}, {"kind": "nbd", "size": 1}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                self.cloud.configure(stray_disk=bad)
        self.assertEqual(self.cloud.configure(stray_disk={"kind": "local"})["stray_disk"],
                         {"kind": "local"})


class AnotherTaskAheadTest(DeviceStateCase):
    """Scenes in which another task acts on the Krevanto VM as this machine's task makes a volume
    (before it reads what the machine shows and attaches that volume)."""

    def udev(self, name):
        out = subprocess.run([sys.executable, HOST_DOUBLE, "udevadm", "info", "--name=" + name],
                             env=dict(os.environ, KREVANTO_ROOT=self.root),
                             stdout=subprocess.PIPE, check=True, text=True)
        return dict(line[3:].split("=", 1) for line in out.stdout.splitlines()
                    if line.startswith("E: "))

    def others(self):
        """{id: status} of the other task's volumes."""
        return {v["id"]: v["status"] for v in self.cloud.list_objects("volumes")
                if (v["name"] or "").startswith("other-task-")}

    def scene_ends(self, *own):
        self.cloud.configure(other_task=None)
        self.assertEqual(self.others(), {})
        self.assertEqual(self.attached_to_the_machine(), list(own))
        for vid in own:
            self.detach(vid)
        self.assertEqual((os.listdir(self.devroot), self.devices()), ([], {}))

    def test_late_disk_of_a_volume_attached_ahead(self):
        """Attached before the volume is made; its disk shows first with the next attachment,
        udev processes it late, and the volume's own disk follows."""
        # udev's delay outlasts the checks below on a loaded machine.
        self.cloud.configure(other_task={"before": "late_disk", "udev": 4, "lead": 0.5,
                                         "hold": 10})
        own = self.new_volume()
        other, = self.others()
        self.assertEqual(self.attached_to_the_machine(), [other])
        self.assertEqual(self.others(), {other: "in-use"})
        self.assertEqual(self.devices(), {})  # no disk yet
        self.attach(own)
        self.assertEqual(self.devices(), {"vdb": other[:20]})
        seen = self.udev("vdb")
        self.assertEqual(sorted(seen), ["DEVNAME", "DEVPATH", "DEVTYPE", "DISKSEQ", "MAJOR",
                                        "MINOR", "SUBSYSTEM"])
        self.wait_for(lambda: "vdc" in self.devices())
        shown = {}
        self.wait_for(lambda: shown.update(self.udev("vdb")) or "ID_SERIAL" in shown)
        self.assertEqual((shown["ID_SERIAL"], shown["DISKSEQ"]), (other[:20], seen["DISKSEQ"]))
        self.assertIn("USEC_INITIALIZED", shown)
        self.wait_for(lambda: "vdb" not in self.devices(), seconds=20)
        self.assertEqual(self.attached_to_the_machine(), [own])
        self.scene_ends(own)

    def test_disk_that_comes_under_the_name_of_one_that_left(self):
        rows = [  # device_serial, device_bus, the disks' name
            ("none", "virtio", "vdb"), ("virtio", "xen", "xvdb"), ("drive", "scsi", "sdb")]
        for serial, bus, name in rows:
            with self.subTest(serial=serial, bus=bus):
                self.fresh_machine()
                self.cloud.configure(device_serial=serial, device_bus=bus,
                                     other_task={"before": "leaves"})
                own = self.new_volume()
                other, = self.others()
                self.assertEqual(self.attached_to_the_machine(), [other])
                self.assertEqual(list(self.devices()), [name])
                then = self.udev(name)
                self.assertEqual(self.attach(own), os.path.join(self.devroot, "vdc"))
                now = self.udev(name)
                self.assertEqual(list(self.devices()), [name])
                self.assertEqual(self.attached_to_the_machine(), [own])
                self.assertEqual(self.others(), {other: "available"})
                self.assertEqual((now["DEVPATH"], now.get("ID_SERIAL")),
                                 (then["DEVPATH"], then.get("ID_SERIAL")))
                self.assertNotEqual(now["DISKSEQ"], then["DISKSEQ"])
                if serial == "drive":
                    self.assertRegex(now["ID_SERIAL"], "drive-scsi0-0-0-[0-9]+$")
                with open(os.path.join(self.devroot, name), "rb") as f:
                    self.assertEqual(f.read(5), bytes(5))  # the own volume's zeros
                self.scene_ends(own)

    def test_detachment_under_way(self):
        """Block storage reads "detaching" at once and the disk goes; the compute service lists
        the attachment until both end it, after "lag" more reads of the volume."""
        self.cloud.configure(other_task={"before": "detaching", "lag": 2})
        first, = self.others()
        self.assertEqual(self.devices(), {"vdb": first[:20]})
        own = self.new_volume()
        second = (set(self.others()) - {first}).pop()
        self.assertEqual(self.others(), {first: "detaching", second: "in-use"})
        self.assertEqual(self.attached_to_the_machine(), [first, second])
        self.assertEqual(self.devices(), {"vdc": second[:20]})
        reads = [self.v("/volumes/" + first).json["volume"]["status"] for _ in range(3)]
        self.assertEqual(reads, ["detaching", "detaching", "available"])
        self.assertEqual(self.attached_to_the_machine(), [second])
        self.attach(own)
        self.assertEqual(self.devices(), {"vdc": second[:20], "vdb": own[:20]})
        self.scene_ends(own)

    def test_settings(self):
        for bad in ({"before": "soon"}, {"udev": -1}, {"before": 1}, {"lag": "1"}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                self.cloud.configure(other_task=bad)
        with self.assertRaises(ValueError):
            self.cloud.configure(device_bus="ide")


class ReportedPathTest(DeviceStateCase):
    """A guest that lists none of the attached disks: each stands at the path its attachment
    reports, and lsblk shows it when given that path."""

    def sizes_of(self, path):
        out = subprocess.run([sys.executable, HOST_DOUBLE, "lsblk", *host_double.SIZES_LINE, path],
                             env=dict(os.environ, KREVANTO_ROOT=self.root),
                             stdout=subprocess.PIPE, check=True)
        return [(d["name"], d["size"]) for d in json.loads(out.stdout)["blockdevices"]]

    def test_the_disk_stands_at_the_reported_path_unlisted(self):
        self.cloud.configure(device_bus="reported")
        vid = self.cloud.add_volume(size=1, data=b"own")["id"]
        node = self.attach(vid)
        self.assertEqual(node, os.path.join(self.devroot, "vdb"))
        self.assertEqual((self.lsblk(), self.sizes_of(node)), ([], [("vdb", 1 << 30)]))
        dev, = host_double.list_devices(self.root)
        self.assertEqual((dev["bus"], dev["serial"], dev["unlisted"]), ("virtio", None, True))
        with open(node, "rb") as f:
            self.assertEqual(f.read(3), b"own")

    def test_a_hot_plugged_disk_of_another_size_at_the_reported_path(self):
        """It stands there first; the volume's own disk comes there once it has left, or under
        the next name while it is there."""
        # The hot-plugged disk stands there long enough for the checks below on a loaded machine.
        for hold, lead, own_name in ((4, 7, "vdb"), (8, 0.5, "vdc")):
            with self.subTest(hold=hold, lead=lead):
                self.fresh_machine()
                self.cloud.configure(device_bus="reported",
                                     stray_disk={"kind": "local", "lead": lead, "hold": hold})
                vid = self.cloud.add_volume(size=1, data=b"own")["id"]
                node = self.attach(vid)
                stray, = self.cloud.stray_disks()
                self.assertEqual((stray["path"], self.sizes_of(node)), (node, [("vdb", 2 << 30)]))
                self.assertEqual(self.lsblk(), [])
                own = os.path.join(self.devroot, own_name)
                # the own disk's record first (the stray's record and node stay a moment after
                # the cloud counts it gone), then its node
                self.wait_for(lambda: not self.cloud.stray_disks()[0]["present"]
                              and (own, 1 << 30) in [(d["path"], d["size"]) for d in
                                                     host_double.list_devices(self.root)]
                              and os.path.exists(own), seconds=hold + lead + 10)
                self.assertEqual(self.sizes_of(os.path.join(self.devroot, own_name)),
                                 [(own_name, 1 << 30)])
                with open(os.path.join(self.devroot, own_name), "rb") as f:
                    self.assertEqual(f.read(3), b"own")
                self.cloud.configure(stray_disk=None)
                self.detach(vid)
                self.assertEqual((os.listdir(self.devroot), self.devices()), ([], {}))


class SparseCopiesTest(CloudCase):
    def test_snapshot_and_volume_copies_keep_holes(self):
        self.cloud.configure(bytes_per_gb=1 << 30)
        vid = self.cloud.add_volume(size=1, data=b"head")["id"]
        self.cloud.write_volume_data(vid, b"tail", offset=(1 << 29) + 4096)
        snap = self.v("/snapshots", "POST", '{"snapshot": {"volume_id": "%s"}}' % vid).json[
            "snapshot"]["id"]
        copy = self.new_volume(snapshot_id=snap, size=None)
        for path in (self.cloud.volume_path(copy),
                     os.path.join(self.tmp.name, "snapshots", snap + ".img")):
            st = os.stat(path)
            self.assertEqual(st.st_size, 1 << 30)
            self.assertLess(st.st_blocks * 512, 1 << 20, path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(4), b"head")
                f.seek((1 << 29) + 4096)
                self.assertEqual(f.read(4), b"tail")


def loop_list():
    out = subprocess.run(["losetup", "--list", "--json", "--output", "NAME,BACK-FILE"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return json.loads(out.stdout).get("loopdevices", []) if out.stdout.strip() else []
