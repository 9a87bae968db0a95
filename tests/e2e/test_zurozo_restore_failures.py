"""Restores that fail: the program ends with 7 (or recovers and ends with 0), a server that was to
be replaced is still there when the failure came before its deletion, and the cloud holds no
volume of the restore that nothing owns, no attachment to the Krevanto VM and no local device."""
import os
import resource
import signal

from zurozo_restore_case import CHECK_INPUTS, DEPLOYMENT, RESTORE_VOLUMES, VOLUME_SIZE, RestoreCase

VOLUME = r"^/v3/volumes/[^/]+$"
ATTACHMENT = r"^/v2.1/servers/[^/]+/os-volume_attachments/[^/]+$"
FILL_VOLUME = "int fill_volume_config(const string&, const string&, volume&)"


class FailingRestore(RestoreCase):
    # -- helpers ---------------------------------------------------------------------------

    def restore_directory_files(self, archive):
        """Restores `archive` without deployment and returns its restore directory."""
        result = self.restore(archive, {"without_deployment_restore": "yes"})
        self.assert_restored(result)
        return os.path.join(self.bed.work, archive + ".rest")

    def deploy_from(self, archive, params=None):
        """The last call of a restore whose directory holds what an earlier call left there (and
        what the test changed): only vm.config is unpacked again."""
        return self.restore(archive, params, extra=["-i", archive, "-f", "vm.config"])

    # -- the restore's inputs ----------------------------------------------------------------

    def test_inputs_that_must_not_cost_the_server_to_be_replaced(self):
        """Whatever is wrong with the unpacked files, the server of the same name stays."""
        original = self.backed_up("web", 2, "arch1")
        ids = original["volume_ids"]
        rest = os.path.join(self.bed.work, "arch1.rest")

        def drop_image(_):
            os.remove(os.path.join(rest, "vdc"))

        def punch_hole(_):
            path = os.path.join(rest, "vdb")
            os.truncate(path, 0)
            os.truncate(path, VOLUME_SIZE)  # all of it a hole

        def break_record(_):
            with open(os.path.join(rest, ids[1] + ".conf"), "r+b") as f:
                f.truncate(60)

        def image_outside(_):
            record = os.path.join(rest, ids[1] + ".conf")
            with open(record, "rb") as f:
                text = f.read()
            self.assertTrue(text.endswith(b" 3 vdc"))
            with open(record, "wb") as f:
                f.write(text[:-len(b"3 vdc")] + b"6 ../vdc")

        def image_is_a_link(_):
            os.remove(os.path.join(rest, "vdc"))
            os.symlink(self.cloud.volume_path(ids[1]), os.path.join(rest, "vdc"))

        def record_of_a_huge_string(_):
            # 43 bytes that name an id of 1.5 GB
            with open(os.path.join(rest, ids[1] + ".conf"), "wb") as f:
                f.write(b"22 serialization::archive 19 0 0 1500000000")

        def record_of_a_huge_count(_):
            record = os.path.join(rest, ids[1] + ".conf")
            with open(record, "rb") as f:
                text = f.read()
            at = len(b"22 serialization::archive 19 0 0")
            for _ in range(9):  # the strings before the metadata: "<length> <bytes>"
                start = at + 1
                end = text.index(b" ", start)
                at = end + 1 + int(text[start:end])
            self.assertEqual(text[at:at + 5], b" 0 0 ")  # the class of the metadata list
            at += 4
            end = text.index(b" ", at + 1)  # the count of its pairs
            with open(record, "wb") as f:
                f.write(text[:at + 1] + b"900000000" + text[end:])

        def oversized_record(_):
            with open(os.path.join(rest, ids[1] + ".conf"), "ab") as f:
                f.write(b" " * (1 << 20))

        cases = [
            ("missing image", drop_image, 7,
             CHECK_INPUTS + ": restored device file '%s/vdc' doesn't exist" % rest),
            ("sparse image", punch_hole, 7,
             "Warning: %s: sparse file detected: '%s/vdb'" % (CHECK_INPUTS, rest)),
            ("unreadable volume record", break_record, 7,
             CHECK_INPUTS + ": unable to get volume info from %s.conf file" % ids[1]),
            ("image name that leaves the directory", image_outside, 7,
             CHECK_INPUTS + ": the disk image name '../vdc' of volume '%s' is not a plain file "
             "name of the restore directory" % ids[1]),
            ("image that is a link", image_is_a_link, 7,
             CHECK_INPUTS + ": restored device file '%s/vdc' is not a regular file" % rest),
            ("volume record naming a string longer than itself", record_of_a_huge_string, 7,
             FILL_VOLUME + ": exception:the record names a string of 1500000000 bytes where its "
             "text holds only 0 more"),
            ("volume record counting more elements than it holds", record_of_a_huge_count, 7,
             FILL_VOLUME + ": exception:the record names a collection of 900000000 elements"),
            ("oversized volume record", oversized_record, 7,
             FILL_VOLUME + ": %s/%s.conf holds more than 1048576 bytes: not a saved record"
             % (rest, ids[1])),
        ]
        for name, spoil, status, text in cases:
            with self.subTest(case=name):
                self.restore_directory_files("arch1")
                spoil(rest)
                before = self.servers()
                self.cloud.clear_requests()
                result = self.deploy_from("arch1", {"keep_original_vm_name": "y"})
                self.assertEqual(result.returncode, status, result.stderr.decode(errors="replace"))
                self.assertIn(text, self.bed.log())
                self.assertIn("Error: %s: failed to restore volumes" % DEPLOYMENT, self.bed.log())
                self.assertEqual(self.cloud.requests(method="DELETE"), [])
                self.assertEqual(self.cloud.requests(method="POST", path="/volumes"), [])
                self.assertEqual(self.new_servers(before), [])
                self.assert_intact(original)
                self.assert_no_stray()
        # No record made the program take memory by the sizes it names.
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 512 * 1024)

    def test_sparse_image_from_the_archiver(self):
        original = self.bed.add_machine("web", [b"boot" * 100, b"data" * 100])
        original["data"] = [self.cloud.volume_data(v) for v in original["volume_ids"]]
        self.assertEqual(self.bed.backup(original["id"], "arch1").returncode, 0)
        result = self.restore("arch1", {"keep_original_vm_name": "y"}, KRFD_DOUBLE_SPARSE="1")
        self.assertEqual(result.returncode, 7)
        self.assertIn("is a sparse file, i.e. it doesn't contain all the data required for restore",
                      self.bed.log())
        self.assert_intact(original)
        self.assert_no_stray()

    def test_failures_while_the_volumes_are_written(self):
        original = self.backed_up("web", 2, "arch1")
        self.drop_server(original["id"])
        rest = os.path.join(self.bed.work, "arch1.rest")

        def grow_image(_):
            with open(os.path.join(rest, "vdc"), "ab") as f:
                f.write(os.urandom(4096))

        def no_dd(_):
            os.remove(self.bed.path("/bin/dd"))

        cases = [
            ("image larger than its volume", grow_image, None,
             RESTORE_VOLUMES + ": unable to copy archive to block device: "),
            ("no dd", no_dd, None, RESTORE_VOLUMES + ": unable to copy archive to block device: "),
            # the third status read is the second new volume's, with the first one attached
            ("new volume in error", None,
             dict(method="GET", path=VOLUME, json={"volume": {"status": "error"}}, nth=3),
             "' has unexpected status: error"),
            ("second copy refused", None, dict(method="POST", path=r"^/v3/volumes$", nth=2,
                                               status=413),
             RESTORE_VOLUMES + ": unable to create volume to restore original one: '"),
            ("device never appears", "vanish", None,
             RESTORE_VOLUMES + ": unable to find just attached volume: '"),
            ("detachment refused", None, dict(method="DELETE", path="/os-volume_attachments/",
                                              status=500, times=1),
             "unable to detach volume '"),
            # The reply of the first attachment request is lost while the cloud attaches the
            # volume, or before the cloud lists the attachment (a detach then finds nothing).
            ("attachment reply lost while the volume attaches",
             lambda _: self.cloud.configure(delays={"volume_attach": 3}, attach_reply_lost=0),
             None, RESTORE_VOLUMES + ": unable to attach volume '"),
            ("attachment reply lost before the cloud lists it",
             lambda _: self.cloud.configure(attach_reply_lost=1), None,
             RESTORE_VOLUMES + ": unable to attach volume '"),
        ]
        for name, spoil, fault, text in cases:
            with self.subTest(case=name):
                self.restore_directory_files("arch1")
                if callable(spoil):
                    spoil(rest)
                if spoil == "vanish":
                    self.cloud.configure(local_device_names={"vdb": None})
                    self.bed.fast_disk_view([])
                if fault:
                    self.cloud.add_fault(**fault)
                before = self.servers()
                result = self.deploy_from("arch1")
                self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
                self.assertIn(text, self.bed.log())
                self.assertEqual(self.new_servers(before), [])
                self.assert_no_stray()
                self.cloud.clear_faults()
                self.cloud.configure(local_device_names={}, attach_reply_lost=None,
                                     delays={"volume_attach": 0})
                self.bed.real_disk_view()
                if not os.path.lexists(self.bed.path("/bin/dd")):
                    os.symlink("/bin/dd", self.bed.path("/bin/dd"))

    def test_replacement_whose_disk_never_shows_up(self):
        """The old server is gone, its reused volumes are attached to the Krevanto VM and the
        first one's disk never appears there: they are detached and kept as they were, each
        named as not written to."""
        original = self.backed_up("web", 2, "arch1")
        self.cloud.configure(local_device_names={"vdb": None})
        self.bed.fast_disk_view([])
        try:
            result = self.restore("arch1", {"keep_original_vm_name": "y"})
        finally:
            self.cloud.configure(local_device_names={})
            self.bed.real_disk_view()
        self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
        log = self.bed.log()
        self.assertIn(RESTORE_VOLUMES + ": unable to find just attached volume: '", log)
        self.assertIsNone(self.cloud.get_server(original["id"]))
        for vid, data in zip(original["volume_ids"], original["data"]):
            self.assertEqual(self.cloud.get_volume(vid)["status"], "available")
            self.assertEqual(self.cloud.volume_data(vid), data)
            self.assertIn("Error: void KrModuleZurozo::remove_restore_volumes(curlAPI&): volume "
                          "'%s' of the replaced server '%s' is kept in the cloud; the restore "
                          "wrote nothing to it" % (vid, original["id"]), log)
        self.assert_no_stray()

    def test_replacement_whose_attachment_reply_is_lost(self):
        """The old server is gone and the reply of its first reused volume's attachment to the
        Krevanto VM is lost, while the cloud attaches the volume or before it lists the
        attachment: the clean-up waits for the attachment, detaches every reused volume and keeps
        each as it was, named as not written to. Nothing the cloud still had under way attaches a
        volume once the program has ended."""
        cases = [
            # name, cloud settings
            ("while the volume attaches", {"delays": {"volume_attach": 3},
                                           "attach_reply_lost": 0}),
            ("before the cloud lists the attachment", {"attach_reply_lost": 1}),
            # The volume reads "available" and no attachment is listed for longer than a detach
            # takes to find nothing: only the lost reply tells that the attachment may come.
            ("while the compute service is still at work on the request",
             {"attach_reply_lost": 5}),
        ]
        for number, (name, settings) in enumerate(cases):
            with self.subTest(name):
                self.clear_scene()
                original = self.backed_up("web", 2, "arch%d" % number)
                self.cloud.configure(**settings)
                try:
                    result = self.restore("arch%d" % number, {"keep_original_vm_name": "y"})
                finally:
                    self.cloud.configure(delays={"volume_attach": 0}, attach_reply_lost=None)
                # The cloud goes on with whatever it still has under way.
                self.cloud.settle()
                self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
                log = self.bed.log()
                self.assertIn(RESTORE_VOLUMES + ": unable to attach volume '%s'"
                              % original["volume_ids"][0], log)
                self.assertIsNone(self.cloud.get_server(original["id"]))
                for vid, data in zip(original["volume_ids"], original["data"]):
                    self.assertEqual(self.cloud.get_volume(vid)["status"], "available", vid)
                    self.assertEqual(self.cloud.volume_data(vid), data)
                    self.assertIn("Error: void KrModuleZurozo::remove_restore_volumes(curlAPI&): "
                                  "volume '%s' of the replaced server '%s' is kept in the cloud; "
                                  "the restore wrote nothing to it" % (vid, original["id"]), log)
                self.assert_no_stray()

    def test_krevanto_vm_is_never_replaced(self):
        original = self.backed_up("web", 1, "arch1")
        self.drop_server(original["id"])
        kvm = self.bed.kvm
        before = self.servers()
        result = self.restore("arch1", {"keep_original_vm_name": "y", "new_name": kvm["name"]})
        self.assert_restored(result)
        self.assertIsNotNone(self.cloud.get_server(kvm["id"]))
        new, = self.new_servers(before)
        self.assertEqual(new["name"], kvm["name"] + "_2")
        self.assertIn("Warning: %s: the Krevanto VM '%s' has the name '%s'; it is not replaced"
                      % (DEPLOYMENT, kvm["id"], kvm["name"]), self.bed.log())
        self.assert_no_stray()

    def test_server_creation_answered_without_an_id(self):
        """The waits and attachments must not act on the backed-up server, whose id the saved
        configuration holds."""
        original = self.backed_up("web", 2, "arch1")
        network = self.cloud.list_objects("networks")[0]["id"]
        self.cloud.add_fault(method="POST", path=r"^/v2.1/servers$", status=202,
                             json={"server": {"links": []}})
        before = self.servers()
        result = self.restore("arch1", {"new_name": "copy", "network_uuid": network})
        self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
        self.assertIn("Error: int KrModuleZurozo::deploy_vm(const string&, const "
                      "zurozo_server_parameters&, server_conf&): unable to create server",
                      self.bed.log())
        self.assertEqual(self.new_servers(before), [])
        self.assert_intact(original)
        self.assert_no_stray()

    def test_old_volume_not_available_after_the_deletion(self):
        original = self.backed_up("web", 2, "arch1")
        # The replacement reads both old volumes, deletes the server and reads them again.
        self.cloud.add_fault(method="GET", path=VOLUME, nth=3,
                             json={"volume": {"status": "in-use"}})
        before = self.servers()
        result = self.restore("arch1", {"keep_original_vm_name": "y"})
        self.assert_restored(result)
        new, = self.new_servers(before)
        volumes = self.assert_server_like(new, original)
        self.assertFalse(set(volumes) & set(original["volume_ids"]))
        # The old volumes are the user's own: they stay until the restored server runs.
        self.assertEqual([self.cloud.get_volume(v) for v in original["volume_ids"]], [None] * 2)
        self.assertIn("' has status: 'in-use' but status must be: 'available'. The existing "
                      "volumes are kept until the restored server runs, and all volumes will be "
                      "created from scratch", self.bed.log())
        self.assert_no_stray()

    def test_boot_volume_that_the_cloud_deletes_with_the_replaced_server(self):
        """The old server's boot volume is one the compute service deletes with the server: it is
        told to stay first, so that a failure after the deletion still leaves the user's data;
        when that cannot be done, the server is not replaced."""
        original = self.backed_up("web", 2, "arch1", boot_deleted_with_server=True)
        boot = original["volume_ids"][0]
        self.cloud.add_fault(method="PUT", path=ATTACHMENT, status=500)
        before = self.servers()
        result = self.restore("arch1", {"keep_original_vm_name": "y"})
        self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
        self.assertIn("Error: %s: unable to keep the volumes of server '%s' when it is deleted; "
                      "the server is not replaced" % (DEPLOYMENT, original["id"]), self.bed.log())
        self.assertEqual(self.new_servers(before), [])
        self.assert_intact(original)
        self.assert_no_stray()

        self.cloud.clear_faults()
        self.cloud.add_fault(method="POST", path=r"^/v2.1/servers$", status=500)
        result = self.restore("arch1", {"keep_original_vm_name": "y"})
        self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
        self.assertIsNone(self.cloud.get_server(original["id"]))
        for vid, data in zip(original["volume_ids"], original["data"]):
            self.assertIsNotNone(self.cloud.get_volume(vid), "volume %s is gone" % vid)
            self.assertEqual(self.cloud.volume_data(vid), data)
        self.assertEqual(self.cloud.get_volume(boot)["status"], "available")
        self.assert_no_stray()


class TerminatedRestore(RestoreCase):
    def test_signal_while_the_cloud_creates_an_object(self):
        """SIGTERM after the cloud has made the restore's volume or its server but before the
        reply has come: the program takes the reply first. A volume is then deleted; a server
        keeps its restored volumes, with a Warning."""
        original = self.backed_up("web", 1, "arch1", status="SHUTOFF")
        self.drop_server(original["id"])
        for what, path in (("volume", r"^/v3/volumes$"), ("server", r"^/v2.1/servers$")):
            with self.subTest(what):
                before = self.servers()
                known = {v["id"] for v in self.cloud.list_objects("volumes")}
                made = (lambda: {v["id"] for v in self.cloud.list_objects("volumes")} - known) \
                    if what == "volume" else (lambda: self.new_servers(before))
                self.cloud.clear_faults()
                self.cloud.add_fault(method="POST", path=path, when="after", delay=2)
                proc = self.start_until(self.restore_args("arch1", "last:true"), made,
                                        "the %s was made" % what, "the %s was never made" % what)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=60), 17)
                if what == "server":
                    new, = self.new_servers(before)
                    self.assertEqual([self.cloud.volume_data(v) for v in self.attached(new)],
                                     original["data"])
                    self.assertIn("' with ID '%s' is being created: the server and its volumes "
                                  "stay" % new["id"], self.bed.log())
                else:
                    self.assertEqual(self.new_servers(before), [])
                self.assert_no_stray()

    def test_signal_between_an_attachment_request_and_its_reply(self):
        """SIGTERM while the cloud attaches a restored volume to the Krevanto VM and the reply
        is still to come: the clean-up of the signal waits for the attachment to end, then
        detaches and deletes the volume, in one pass."""
        original = self.backed_up("web", 1, "arch1", status="SHUTOFF")
        self.drop_server(original["id"])
        self.cloud.configure(delays={"volume_attach": 3})
        self.addCleanup(self.cloud.configure, delays={"volume_attach": 0})
        self.cloud.add_fault(method="POST", path=r"/os-volume_attachments$", when="after",
                             delay=10)
        self.cloud.clear_requests()
        before = self.servers()
        proc = self.start_until(
            self.restore_args("arch1", "last:true"),
            lambda: any(v["status"] == "attaching" for v in self.cloud.list_objects("volumes")),
            "the attachment", "the attachment never began")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 17)
        log = self.bed.log()
        self.assertIn("Info: Module was terminated. PID: %d" % proc.pid, log)
        self.assertEqual([r["status"] for r in self.cloud.requests(method="DELETE",
                                                                   path=ATTACHMENT)], [202])
        self.assertNotIn("removing again what the clean-up left", log)
        self.assertEqual(self.new_servers(before), [])
        self.assert_no_stray()

    def test_signal_while_a_disk_is_written(self):
        """SIGTERM while dd writes the second of two volumes, both attached to the Krevanto VM:
        the program detaches and deletes them, removes its restore directory and ends with 17."""
        original = self.backed_up("web", 2, "arch1")
        self.drop_server(original["id"])
        before = self.servers()
        proc = self.run_until_the_second_copy("-r", "arch1", "-d", self.bed.work, "-m", "media",
                                              "-T", "1", "-M", self.meta("arch1"), "-e",
                                              "last:true")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 17)
        log = self.bed.log()
        self.assertIn("Info: Module was terminated. PID: %d" % proc.pid, log)
        self.assertEqual(self.new_servers(before), [])
        self.assertFalse(os.path.exists(os.path.join(self.bed.work, "arch1.rest")))
        self.assert_no_stray()
