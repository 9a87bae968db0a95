"""Replicas with the built program: a replica of a server is created (-A) and applied (-R) through
the archiver stand-in; the application replaces the server of the captured name, on its own volumes
when their number and sizes match the replica, else on new ones, and the server it leaves has the
replica's disks byte for byte, its name, data-volume order, networks and server group. A replica
whose unpacked input is broken leaves the live server as it was, and the Krevanto VM is never the
server replaced."""
import json
import os
import signal
import subprocess
import tarfile

from zurozo_restore_case import CHECK_INPUTS, DEPLOYMENT, VOLUME_SIZE, RestoreCase, protocol

from backup_bed import KRFD, KRFD_TUNING


class ReplicaCase(RestoreCase):
    # -- running the module ------------------------------------------------------------------

    def create_replica(self, server_id, name, params=None, task="1", **env):
        self.bed.task(task)
        args = ["-A", server_id, "-d", self.bed.work, "-n", name, "-m", "media", "-T", task]
        if params:
            args += ["-e", ",".join("%s:%s" % kv for kv in params.items())]
        return self.bed.run(*args, **env)

    def created(self, server_id, name, params=None):
        result = self.create_replica(server_id, name, params)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result

    def destination(self, name):
        """The client's destination directory of a replica application, a path that needs quoting
        on every command line."""
        path = self.bed.path("/it's a replica of " + name)
        os.makedirs(path, exist_ok=True)
        return path

    def apply_replica(self, archive, destination, params=None, record=None, task="1", **env):
        self.bed.task(task)
        args = ["-R", record or archive, "-d", destination, "-m", "media", "-T", task,
                "-M", self.meta(archive)]
        if params:
            args += ["-e", ",".join("%s:%s" % kv for kv in params.items())]
        return self.bed.run(*args, **env)

    def remove_server_with_volumes(self, server):
        volumes = self.attached(server)
        self.cloud.remove_object("servers", server["id"])
        for vid in volumes:
            self.cloud.remove_object("volumes", vid)

    def clear_log(self):
        if os.path.exists(self.bed.log_file):
            os.truncate(self.bed.log_file, 0)

    def krfd_runs(self):
        path = self.bed.path("/krfd.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line)["argv"] for line in f if line.strip()]

    # -- a replica whose members the test changed ---------------------------------------------

    def repacked(self, archive, name, spoil):
        """A replica `name` in the store that holds the members of `archive` as `spoil(directory)`
        left them, archived again by the archiver stand-in, with its packed snapshot beside the
        others in the work directory."""
        members = self.bed.restore(archive, target=self.bed.path("/members-" + name))
        spoil(os.path.dirname(members["vm.config"]))
        members = {n: p for n, p in members.items() if os.path.exists(p)}
        listing = self.bed.path("/%s.krfd.list" % name)
        with open(listing, "w") as f:
            f.write("KRFD file list:\n")
            for member, path in sorted(members.items()):
                f.write("   %s : %s\n" % (path, member))
        meta_dir = self.bed.path("/packing-" + name)
        os.makedirs(meta_dir)
        subprocess.run([KRFD, *KRFD_TUNING, "-c", listing, "-x", "/opt/krevanto/keys/master-key",
                        "-M", "media", "-N", name, "-T", "1", "-s", self.bed.task("1"),
                        "-m", os.path.join(meta_dir, name + ".meta")],
                       env=self.bed.env(KRFD_DOUBLE_LOG=""), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True)
        with tarfile.open(os.path.join(self.bed.work, name + ".snap"), "w:gz") as packed:
            packed.add(meta_dir, arcname=".")

    # -- checks ------------------------------------------------------------------------------

    def assert_replica_created(self, result, name):
        """The result lines of a server-mode replica, no content listing, and nothing but the
        packed snapshot left in the work directory."""
        lines = protocol(result.stdout)
        snap = os.path.join(self.bed.work, name + ".snap")
        self.assertEqual(lines[-3:], ["MAIN ARCHIVE FILENAME:" + snap,
                                      "MAIN SNAPSHOT FILENAME:" + snap,
                                      "MAIN ARCHIVE SIGN FILENAME:%s/%s.signature"
                                      % (self.bed.work, name)])
        self.assertNotIn("FILE LISTING START:", lines)
        left = os.listdir(self.bed.work)
        self.assertIn(name + ".snap", left)
        self.assertEqual([n for n in left if not n.endswith(".snap")], [])
        argv = self.krfd_runs()[-1]
        self.assertEqual(argv[argv.index("-N") + 1], name)

    def assert_applied(self, result, archive, destination, record=None, status=0):
        """Exit `status`; the archiver ran as a replica application into the destination
        directory, which holds the members and no unpacked snapshot; no restore directory was
        made."""
        self.assertEqual(result.returncode, status, result.stderr.decode(errors="replace"))
        argv = self.krfd_runs()[-1]
        self.assertIn("-E", argv)
        self.assertEqual(argv[argv.index("-R") + 1], record or archive)
        self.assertEqual(argv[argv.index("-d") + 1], destination)
        left = os.listdir(destination)
        self.assertNotIn(archive + ".snap_dir", left)
        self.assertIn("vm.config", left)
        self.assertFalse([n for n in os.listdir(self.bed.work) if not n.endswith(".snap")])
        self.assertNotIn("The archive '", self.bed.log())  # a restore's line, not a replica's


class Replica(ReplicaCase):
    def test_the_server_of_the_captured_name_is_replaced(self):
        """Created, the server's disks changed, applied: the server of that name is replaced, on
        its own volumes when their sizes match, else on new ones."""

        def same_sizes(original):
            for vid in original["volume_ids"]:  # the disks went bad after the replica
                self.cloud.write_volume_data(vid, b"\xff" * VOLUME_SIZE)
            return original

        def other_sizes(original):
            self.drop_server(original["id"])
            return self.bed.add_machine(original["name"], [b"other boot", b"other data"],
                                        size_gb=2)

        def one_volume_more(original):
            self.drop_server(original["id"])
            return self.bed.add_machine(original["name"], [b"a", b"b", b"c"])

        def lost(original):
            self.drop_server(original["id"])
            return None

        defect = {"KRFD_DOUBLE_EXIT": "100"}
        cases = [
            # name, change after the replica, volumes reused, archiver controls, exit status
            ("same sizes", same_sizes, True, {}, 0),
            ("other sizes", other_sizes, False, {}, 0),
            ("other number of volumes", one_volume_more, False, {}, 0),
            ("no server of that name", lost, False, {}, 0),
            ("defect reported by the archiver", same_sizes, True, defect, 100),
        ]
        for number, (case, change, reused, controls, status) in enumerate(cases):
            with self.subTest(case=case):
                self.clear_log()
                name = "web%d" % number
                archive = "replica%d" % number
                original = self.machine(name, 2)
                created = self.created(original["id"], archive, {"file_list": "true"})
                self.assert_replica_created(created, archive)
                live = change(original)
                before = self.servers()
                destination = self.destination(archive)
                result = self.apply_replica(archive, destination, **controls)
                self.assert_applied(result, archive, destination, status=status)
                new, = self.new_servers(before)
                volumes = self.assert_server_like(new, original)
                log = self.bed.log()
                self.assertIn("Info: VM with original name: '%s' has id: '%s'"
                              % (name, live["id"] if live else ""), log)
                if live is not None:
                    self.assertIsNone(self.cloud.get_server(live["id"]))
                if reused:
                    self.assertEqual(volumes, live["volume_ids"])
                    self.assertNotIn("Creating a copy of backed up volume", log)
                else:
                    self.assertFalse(set(volumes) & set(original["volume_ids"]))
                    # Not reused, and no longer needed once the new server runs.
                    for vid in (live or {}).get("volume_ids", []):
                        self.assertIsNone(self.cloud.get_volume(vid), vid)
                self.assertEqual(status == 100, "Warning: The work of the module is completed "
                                 "without a guarantee of completeness and consistency of the "
                                 "data" in log)
                self.assert_no_stray()
                self.remove_server_with_volumes(new)
                os.remove(os.path.join(self.bed.work, archive + ".snap"))

    def test_replication_into_the_same_destination(self):
        """A replica applied, the server it made changed and replicated again, and the newer
        replica applied into the same destination: it replaces the server that the first one
        made."""
        original = self.machine("web", 2)
        destination = self.destination("web")
        self.created(original["id"], "first")
        self.assert_applied(self.apply_replica("first", destination), "first", destination)
        first, = [s for s in self.servers().values() if s["name"] == "web"]
        self.assertEqual(self.attached(first), original["volume_ids"])
        now = [os.urandom(VOLUME_SIZE) for _ in original["volume_ids"]]
        for vid, data in zip(original["volume_ids"], now):
            self.cloud.write_volume_data(vid, data)
        self.assert_replica_created(self.created(first["id"], "second"), "second")
        for vid in original["volume_ids"]:
            self.cloud.write_volume_data(vid, b"\0" * VOLUME_SIZE)
        before = self.servers()
        self.assert_applied(self.apply_replica("second", destination), "second", destination)
        self.assertIsNone(self.cloud.get_server(first["id"]))
        new, = self.new_servers(before)
        self.assertEqual(self.assert_server_like(new, original, data=now), original["volume_ids"])
        self.assert_no_stray()

    def test_data_volumes_keep_their_order(self):
        original, ids = self.ordered_machine("ordered")
        self.assert_replica_created(self.created(original["id"], "ordered"), "ordered")
        for vid in ids[1:]:
            self.cloud.write_volume_data(vid, os.urandom(1000), 4096)
        before = self.servers()
        destination = self.destination("ordered")
        self.assert_applied(self.apply_replica("ordered", destination), "ordered", destination)
        new, = self.new_servers(before)
        self.assertEqual(self.assert_server_like(new, original), ids)
        self.assert_no_stray()

    def test_a_record_id_names_the_replica(self):
        original = self.machine("db", 2)
        self.created(original["id"], "replica-of-db")
        self.point_record("42", "replica-of-db")
        for vid in original["volume_ids"]:
            self.cloud.write_volume_data(vid, os.urandom(512), 1024)
        before = self.servers()
        destination = self.destination("42")
        result = self.apply_replica("replica-of-db", destination, record="42")
        self.assert_applied(result, "replica-of-db", destination, record="42")
        new, = self.new_servers(before)
        self.assertEqual(self.assert_server_like(new, original), original["volume_ids"])
        self.assert_no_stray()


class BrokenReplica(ReplicaCase):
    def test_broken_input_leaves_the_live_server(self):
        """Whatever is wrong with the unpacked replica, the live server of its name is there with
        its disks as they were, and the cloud holds nothing new."""
        original = self.machine("web", 2)
        self.created(original["id"], "replica")
        ids = original["volume_ids"]

        def drop_image(directory):
            os.remove(os.path.join(directory, "vdc"))

        def drop_record(directory):
            os.remove(os.path.join(directory, ids[1] + ".conf"))

        self.repacked("replica", "no-image", drop_image)
        self.repacked("replica", "no-record", drop_record)
        cases = [
            # name, archive, archiver controls, exit status, text of the log
            ("missing image", "no-image", {}, 7,
             "Error: %s: restored device file '%s/vdc' doesn't exist"
             % (CHECK_INPUTS, self.destination("no-image"))),
            ("missing volume record", "no-record", {}, 7,
             "Error: %s: unable to get volume info from %s.conf file" % (CHECK_INPUTS, ids[1])),
            ("sparse image", "replica", {"KRFD_DOUBLE_SPARSE": "lost"}, 7,
             "Warning: %s: sparse file detected: '%s/vdb'"
             % (CHECK_INPUTS, self.destination("replica"))),
            ("archiver failure", "replica", {"KRFD_DOUBLE_EXIT": "1"}, 7,
             "krfd out: "),
        ]
        for case, archive, controls, status, text in cases:
            with self.subTest(case=case):
                destination = self.destination(archive)
                before = self.servers()
                self.cloud.clear_requests()
                result = self.apply_replica(archive, destination, **controls)
                self.assertEqual(result.returncode, status,
                                 result.stderr.decode(errors="replace"))
                log = self.bed.log()
                self.assertIn(text, log)
                self.assertEqual(self.cloud.requests(method="DELETE"), [])
                self.assertEqual(self.cloud.requests(method="POST", path="/volumes"), [])
                self.assertEqual(self.new_servers(before), [])
                self.assert_intact(original)
                self.assert_no_stray()
                self.assertNotIn(archive + ".snap_dir", os.listdir(destination))
                self.clear_log()


class KrevantoVm(ReplicaCase):
    def test_the_krevanto_vm_is_never_the_server_replaced(self):
        kvm = self.bed.kvm
        warning = ("Warning: %s: the Krevanto VM '%s' has the name '%s'; it is not replaced"
                   % (DEPLOYMENT, kvm["id"], kvm["name"]))

        # A server of the Krevanto VM's name: it is replaced, the Krevanto VM stays, and the new
        # server takes the first free name beside it.
        twin = self.machine(kvm["name"], 2)
        self.created(twin["id"], "twin")
        before = self.servers()
        destination = self.destination("twin")
        self.assert_applied(self.apply_replica("twin", destination), "twin", destination)
        new, = self.new_servers(before)
        self.assertIsNone(self.cloud.get_server(twin["id"]))
        self.assertEqual(self.assert_server_like(new, twin, name=kvm["name"] + "_2"),
                         twin["volume_ids"])
        self.assertIn("Info: VM with original name: '%s' has id: '%s'" % (kvm["name"], twin["id"]),
                      self.bed.log())
        self.assertIn(warning, self.bed.log())
        self.assert_kvm_untouched()
        self.assert_no_stray()

        # The Krevanto VM alone has the name: nothing is replaced, the new server gets a free one.
        self.remove_server_with_volumes(new)
        self.clear_log()
        before = self.servers()
        destination = self.destination("twin-again")
        self.assert_applied(self.apply_replica("twin", destination), "twin", destination)
        new, = self.new_servers(before)
        self.assert_server_like(new, twin, name=kvm["name"] + "_2")
        log = self.bed.log()
        self.assertIn(warning, log)
        self.assertIn("Info: VM with original name: '%s' has id: ''" % kvm["name"], log)
        self.assert_kvm_untouched()
        self.assert_no_stray()

    def test_new_name_of_the_krevanto_vm(self):
        original = self.machine("web", 1)
        self.created(original["id"], "web")
        self.drop_server(original["id"])
        kvm = self.bed.kvm
        before = self.servers()
        destination = self.destination("web")
        result = self.apply_replica("web", destination, {"new_name": kvm["name"]})
        self.assert_applied(result, "web", destination)
        new, = self.new_servers(before)
        self.assert_server_like(new, original, name=kvm["name"] + "_2")
        self.assert_kvm_untouched()
        self.assert_no_stray()

    def assert_kvm_untouched(self):
        kvm = self.cloud.get_server(self.bed.kvm["id"])
        self.assertIsNotNone(kvm, "the Krevanto VM is gone")
        self.assertEqual(kvm["status"], "ACTIVE")
        self.assertEqual(self.attached(kvm), [])
        self.assertEqual(self.cloud.requests(method="DELETE", path="/servers/%s$" % kvm["id"]), [])


class TerminatedReplica(ReplicaCase):
    def test_signal_while_a_disk_is_written(self):
        """SIGTERM while dd writes the second of two volumes, both attached to the Krevanto VM:
        the program detaches and deletes them, removes the unpacked snapshot, keeps the client's
        destination directory and ends with 17."""
        original = self.machine("web", 2)
        self.created(original["id"], "replica")
        self.drop_server(original["id"])
        before = self.servers()
        destination = self.destination("replica")
        proc = self.run_until_the_second_copy("-R", "replica", "-d", destination, "-m", "media",
                                              "-T", "1", "-M", self.meta("replica"))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 17)
        self.assertIn("Info: Module was terminated. PID: %d" % proc.pid, self.bed.log())
        self.assertEqual(self.new_servers(before), [])
        self.assertTrue(os.path.isdir(destination))
        self.assertNotIn("replica.snap_dir", os.listdir(destination))
        self.assert_no_stray()
