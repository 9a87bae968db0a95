"""Round trips with the built program: servers backed up and restored as new servers, on new or
reused volumes, under their own or a new name, in one call or several; the new server's disks are
byte-identical to the backed-up ones, in their order, and nothing is left over."""
import os

from zurozo_restore_case import DEPLOYMENT, VOLUME_SIZE, RestoreCase


class RoundTrip(RestoreCase):
    def test_new_volumes_for_a_lost_server(self):
        for volumes in (1, 3):
            with self.subTest(volumes=volumes):
                name = "web%d" % volumes
                original = self.backed_up(name, volumes, name)
                self.drop_server(original["id"])
                before = self.servers()
                # A work directory whose path needs quoting on every command line.
                work = self.bed.path("/it's a work dir %d" % volumes)
                os.makedirs(work)
                result = self.restore(name, work=work)
                self.assert_restored(result)
                new, = self.new_servers(before)
                restored = self.assert_server_like(new, original)
                self.assertFalse(set(restored) & set(original["volume_ids"]))
                self.assertEqual(os.listdir(work), [])  # the restore directory is gone
                self.assert_no_stray()
                log = self.bed.log()
                self.assertIn("Info: Got a task to restore an archive " + name, log)
                self.assertIn("Info: Server '%s is now ACTIVE" % name, log)

    def test_reused_volumes_of_the_server_kept_under_its_name(self):
        original = self.backed_up("web", 2, "arch1")
        for vid in original["volume_ids"]:  # the disks went bad after the backup
            self.cloud.write_volume_data(vid, b"\xff" * VOLUME_SIZE)
        before = self.servers()
        result = self.restore("arch1", {"keep_original_vm_name": "y"})
        self.assert_restored(result)
        self.assertIsNone(self.cloud.get_server(original["id"]))
        new, = self.new_servers(before)
        # The same volumes, written again and attached in their order.
        self.assertEqual(self.assert_server_like(new, original), original["volume_ids"])
        self.assert_no_stray()
        log = self.bed.log()
        self.assertIn("Info: Keeping VM with original name: 'web'", log)
        self.assertIn("Info: VM with original name: 'web' has id: '%s'" % original["id"], log)
        self.assertNotIn("Creating a copy of backed up volume", log)

    def test_server_of_the_same_name_with_other_disk_sizes_is_replaced(self):
        """The server goes; its volumes, the user's own data, stay until the restored server runs
        with every restored volume, and then go too. A volume that the cloud refuses to delete
        stays, named in a Warning."""
        original = self.backed_up("web", 2, "arch1")
        self.drop_server(original["id"])
        for case in ("deleted", "deletion refused"):
            with self.subTest(case):
                for server in self.new_servers({self.bed.kvm["id"]}):
                    self.remove_server_with_volumes(server)  # the last case's
                other = self.bed.add_machine("web", [b"other boot", b"other data"], size_gb=2)
                refused = other["volume_ids"][1]
                if case == "deletion refused":
                    self.cloud.add_fault(method="DELETE", path="^/v3/volumes/%s$" % refused,
                                         status=400)
                before = self.servers()
                log_before = len(self.bed.log())
                result = self.restore("arch1", {"keep_original_vm_name": "true"})
                self.assert_restored(result)
                log = self.bed.log()[log_before:]
                self.assertIsNone(self.cloud.get_server(other["id"]))
                new, = self.new_servers(before)
                self.assertFalse(set(self.assert_server_like(new, original)) &
                                 set(other["volume_ids"]))
                self.assertIn("Info: %s: Module is trying to delete the existing VM :'web'"
                              % DEPLOYMENT, log)
                self.assertNotIn("attached to no server", log)
                for vid in other["volume_ids"]:
                    stays = case == "deletion refused" and vid == refused
                    self.assertEqual(self.cloud.get_volume(vid) is not None, stays, vid)
                    self.assertEqual("Warning: %s: unable to delete volume '%s' of the replaced "
                                     "server '%s'; it stays in the cloud"
                                     % (DEPLOYMENT, vid, other["id"]) in log, stays)
                self.cloud.clear_faults()
                self.assert_no_stray()

    def test_new_name_and_free_names_beside_the_original(self):
        original = self.backed_up("web", 2, "arch1")
        # Four members of the server's anti-affinity group need four hosts.
        self.cloud.add_hypervisor(hypervisor_hostname="compute-4", host_ip="192.168.0.14")
        network = self.cloud.list_objects("networks")[0]["id"]
        names = []
        for params in ({"new_name": "copy"}, {}, {}):
            before = self.servers()
            # The original keeps its address: the copies go to the network as new ports.
            result = self.restore("arch1", dict(params, network_uuid=network))
            self.assert_restored(result)
            new, = self.new_servers(before)
            names.append(new["name"])
            self.assertEqual([self.cloud.volume_data(v) for v in self.attached(new)],
                             original["data"])
            self.assertEqual(list(new["addresses"]), ["private"])
            self.assertNotEqual(new["addresses"]["private"][0]["addr"],
                                original["addresses"]["private"][0]["addr"])
        self.assertEqual(names, ["copy", "web_2", "web_3"])
        # The original is untouched.
        self.assertEqual(self.attached(self.cloud.get_server(original["id"])),
                         original["volume_ids"])
        self.assertEqual([self.cloud.volume_data(v) for v in original["volume_ids"]],
                         original["data"])
        self.assert_no_stray()

    def test_without_deployment_the_disk_images_stay_in_the_restore_directory(self):
        original = self.backed_up("web", 2, "arch1")
        before = self.servers()
        volumes_before = len(self.cloud.list_objects("volumes"))
        result = self.restore("arch1", {"without_deployment_restore": "yes"})
        self.assert_restored(result)
        self.assertEqual(self.new_servers(before), [])
        self.assertEqual(len(self.cloud.list_objects("volumes")), volumes_before)
        rest = os.path.join(self.bed.work, "arch1.rest")
        files = sorted(os.listdir(rest))
        self.assertEqual(files, sorted(["vm.config", "vdb", "vdc"] +
                                       [v + ".conf" for v in original["volume_ids"]]))
        for name, data in zip(("vdb", "vdc"), original["data"]):
            with open(os.path.join(rest, name), "rb") as f:
                self.assertEqual(f.read(), data)
        self.assert_no_stray()

    def test_restore_in_two_calls_the_last_one_deploys(self):
        original = self.machine("db", 2)
        self.assertEqual(self.bed.backup(original["id"], "full1").returncode, 0)
        with open(os.path.join(self.bed.work, "full1.snap"), "rb") as f:
            full_snap = f.read()
        changed = os.urandom(5000)
        self.cloud.write_volume_data(original["volume_ids"][1], changed, 8192)
        result = self.bed.backup(original["id"], "incr1", kind="-2", reference="full1", task="2")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        with open(os.path.join(self.bed.work, "full1.snap"), "wb") as f:
            f.write(full_snap)  # the client keeps its own copy
        today = [self.cloud.volume_data(v) for v in original["volume_ids"]]
        self.assertNotEqual(today, original["data"])
        self.drop_server(original["id"])
        rest = os.path.join(self.bed.work, "7.rest")

        before = self.servers()
        self.point_record("7", "full1")
        first = self.restore("full1", record="7", last=False)
        self.assert_restored(first)
        self.assertEqual(self.new_servers(before), [])
        self.assertTrue(os.path.isdir(rest))
        self.point_record("7", "incr1")
        last = self.restore("incr1", record="7", task="2")
        self.assert_restored(last)
        new, = self.new_servers(before)
        self.assert_server_like(new, original, data=today)
        self.assertFalse(os.path.exists(rest))
        self.assert_no_stray()

    def test_data_volumes_keep_their_order_on_the_new_server(self):
        original, ids = self.ordered_machine("ordered")
        self.assertEqual(self.bed.backup(original["id"], "ordered").returncode, 0)
        before = self.servers()
        result = self.restore("ordered", {"keep_original_vm_name": "t"})
        self.assert_restored(result)
        new, = self.new_servers(before)
        self.assertEqual(self.assert_server_like(new, original), ids)
        self.assert_no_stray()

    def test_image_uuid_and_dd_block_size(self):
        image = self.cloud.add_image(name="other-image")
        original = self.backed_up("web", 2, "arch1")
        self.drop_server(original["id"])
        # dd notes its arguments: the copy uses the block size, and flushes the device before
        # dd ends, so that no byte of it is still on its way when the volume is detached.
        runs = self.bed.path("/dd-runs")
        dd = self.bed.path("/bin/dd")
        os.remove(dd)
        with open(dd, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\nexec /bin/dd \"$@\"\n" % runs)
        os.chmod(dd, 0o755)
        for number, (size, used) in enumerate((("1", "1"), ("0", "5"), ("101", "5"))):
            with self.subTest(dd_block_size=size):
                if os.path.exists(runs):
                    os.remove(runs)
                before = self.servers()
                result = self.restore("arch1", {"image_uuid": image["id"], "dd_block_size": size,
                                                "new_name": "web-%d" % number})
                self.assert_restored(result)
                new, = self.new_servers(before)
                boot, data = self.attached(new)
                self.assertEqual(self.cloud.get_volume(boot)["volume_image_metadata"]["image_id"],
                                 image["id"])
                self.assertNotIn("volume_image_metadata", self.cloud.get_volume(data) or {})
                self.assertEqual([self.cloud.volume_data(v) for v in (boot, data)],
                                 original["data"])
                with open(runs) as f:
                    args = [line.split() for line in f.read().splitlines()]
                self.assertEqual([a[2:] for a in args], [["bs=%sM" % used, "conv=fsync"]] * 2)
                log = self.bed.log()
                if size != used:
                    self.assertIn("Info: Selected value '%s' for parameter 'dd_block_size' is out "
                                  "of range [1, 100]\nThe default value will be used: 5 (MB)"
                                  % size, log)
                self.remove_server_with_volumes(new)
        self.assert_no_stray()

    def test_the_right_local_disk_is_written(self):
        original = self.backed_up("web", 1, "arch1")
        self.drop_server(original["id"])
        # The Krevanto VM has a disk of its own under the name the attachment reports.
        decoy = self.bed.add_decoy_disk("vdb")
        with open(decoy, "rb") as f:
            decoy_data = f.read()
        self.cloud.configure(local_device_names={"vdb": "vdc"})
        before = self.servers()
        self.assert_restored(self.restore("arch1"))
        new, = self.new_servers(before)
        self.assert_server_like(new, original)
        with open(decoy, "rb") as f:
            self.assertEqual(f.read(), decoy_data)
        self.assert_no_stray()

    # -- helpers ---------------------------------------------------------------------------

    def remove_server_with_volumes(self, server):
        volumes = self.attached(server)
        self.cloud.remove_object("servers", server["id"])
        for vid in volumes:
            self.cloud.remove_object("volumes", vid)
