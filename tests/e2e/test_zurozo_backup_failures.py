"""Backups that fail: whatever fails, the program ends with 6 (2 when the server is not there)
and the stand-in cloud holds no snapshot, volume or attachment of the backup afterwards (nor does
the Krevanto VM a device)."""
import os
import re
import signal
import subprocess
import time
import uuid

from kr_e2e import Result
from zurozo_backup_case import DEFAULT_SCRIPT, PREPARE, BackupCase, protocol

SNAPSHOT_STATUS = r"^/v3/snapshots/[^/]+$"
VOLUME = r"^/v3/volumes/[^/]+$"
ATTACHMENTS = r"/os-volume_attachments$"
ATTACHMENT = r"^/v2.1/servers/[^/]+/os-volume_attachments/[^/]+$"
ERROR = "[T] \x1b[1;31mError: %s \x1b[0m\n"  # an Error line on standard error, unstamped


# Time-outs on an object that the cloud keeps in a passing state: the service refuses to delete a
# snapshot still being made or a volume still being attached, so the module can only name it.
STUCK = {"snapshot never available": "snapshots", "attachment never completes": "volumes"}
# A creation reply that names the new object but carries an error member after it.
NAMED_BUT_REFUSED = {"badRequest": {"code": 400, "message": "Invalid input received."}}


class NamedFailures(BackupCase):
    def assert_stuck_object_named(self, kind, log):
        if kind == "snapshots":
            stuck = [s["id"] for s in self.cloud.list_objects("snapshots")]
        else:
            stuck = [v["id"] for v in self.cloud.list_objects("volumes")
                     if v["id"] not in self.bed.original_volumes]
        self.assertEqual(len(stuck), 1)
        self.assertIn("temporary %s '%s' is left in the cloud" % (kind[:-1], stuck[0]), log)
        self.cloud.remove_object(kind, stuck[0])

    def test_failures_of_the_preparation_and_the_archiver(self):
        # name, volumes, cloud settings, fault, guest programs, module parameters, environment,
        # expected log text; every case ends with 6 and leaves nothing in the cloud (but STUCK)
        cases = [
            ("snapshot in error state", 1, {},
             dict(method="GET", path=SNAPSHOT_STATUS, json={"snapshot": {"status": "error"}},
                  times=1), {}, {}, {}, "' has unexpected status: error"),
            ("snapshot never available", 1, {"delays": {"snapshot_create": 1000}}, None, {}, {}, {},
             "Break by timeout 300"),
            # the first GET of a volume reads the server's volume; the second polls the copy
            ("new volume in error state", 1, {},
             dict(method="GET", path=VOLUME, nth=2, json={"volume": {"status": "error"}}), {}, {},
             {}, "' has unexpected status: error"),
            ("snapshot reply names it but is an error", 1, {},
             dict(method="POST", path=r"^/v3/snapshots$", when="after", status=202,
                  extra=NAMED_BUT_REFUSED), {}, {}, {},
             PREPARE + ": unable to create snapshot for volume: '"),
            ("copy reply names it but is an error", 1, {},
             dict(method="POST", path=r"^/v3/volumes$", when="after", status=202,
                  extra=NAMED_BUT_REFUSED), {}, {}, {},
             PREPARE + ": unable to create volume from snapshot : '"),
            ("second copy refused after the first was attached", 2, {},
             dict(method="POST", path=r"^/v3/volumes$", nth=2, status=413), {}, {}, {},
             PREPARE + ": unable to create volume from snapshot : '"),
            ("attachment refused", 1, {}, dict(method="POST", path=ATTACHMENTS, status=500), {},
             {}, {}, PREPARE + ": unable to attach volume '"),
            ("attachment never completes", 1, {"delays": {"volume_attach": 1000}}, None, {}, {},
             {}, "' to server: '%s'. Break by timeout 300" % self.bed.kvm["id"]),
            # The reply of the attachment request is lost while the cloud attaches the volume:
            # the clean-up waits for the attachment to end, then detaches and deletes the volume.
            ("attachment reply lost while the volume attaches", 1,
             {"delays": {"volume_attach": 3}, "attach_reply_lost": 0}, None, {}, {}, {},
             PREPARE + ": unable to attach volume '"),
            ("device never appears", 1, {"local_device_names": {"vdb": None}}, None, {}, {}, {},
             PREPARE + ": unable to find just attached volume: '"),
            ("before script exits 3", 1, {}, None, {DEFAULT_SCRIPT: {"exitcode": 3}}, {}, {},
             "internal VM script returned: 3"),
            ("after script exits 3", 1, {}, None,
             {DEFAULT_SCRIPT: {"cases": [{"args": ["after"], "exitcode": 3}]}}, {}, {},
             "internal VM script returned: 3"),
            ("script outlives its time-out", 1, {}, None,
             {DEFAULT_SCRIPT: {"polls_before_exit": "never"}}, {"execution_script_timeout": "2"},
             {}, "internal VM script execution timed out"),
            ("archiver fails", 2, {}, None, {}, {}, {"KRFD_DOUBLE_EXIT": "1"},
             "krfd finished with an error flag"),
            ("server without volumes", 0, {}, None, {}, {}, {},
             PREPARE + ": unable to get VM configuration: '"),
        ]
        for number, (name, volumes, settings, fault, scripts, params, env, text) in \
                enumerate(cases):
            with self.subTest(case=name):
                self.cloud.clear_faults()
                self.cloud.configure(delays={"snapshot_create": 0, "volume_attach": 0},
                                     local_device_names={}, attach_reply_lost=None)
                self.bed.real_disk_view()
                self.cloud.configure(**settings)
                self.bed.write_scenario(scripts)
                if name == "device never appears":
                    # 300 scans of a disk list without the new disk: fast lsblk and udevadm.
                    self.bed.fast_disk_view([])
                server = self.bed.add_machine("vm%d" % number, [os.urandom(1000)] * volumes)
                if fault:
                    self.cloud.add_fault(**fault)
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], "a%d" % number, params=params, **env)
                self.assertEqual(result.returncode, 6, result.stderr.decode(errors="replace"))
                log = self.bed.log()[log_before:]
                self.assertIn(text, log)
                if name in STUCK:
                    self.assert_stuck_object_named(STUCK[name], log)
                self.assert_clean()

    def test_volume_id_that_is_not_a_plain_file_name(self):
        # The id names the archive member "<id>.conf", which a restore writes as a file.
        vol = self.cloud.add_volume(id="disk~1", size=1, data=b"x" * 512)
        self.bed.original_volumes.add(vol["id"])
        server = self.cloud.add_server(name="odd", volumes=[vol["id"]],
                                       networks=[{"network": "private"}])
        result = self.bed.backup(server["id"], "odd")
        self.assertEqual(result.returncode, 6)
        self.assertIn(PREPARE + ": volume id 'disk~1' can't name an archive member: it is not a "
                      "plain file name", self.bed.log())
        self.assertEqual(self.cloud.requests(method="POST", path="/snapshots"), [])
        self.assert_clean()

    def test_records_that_a_restore_would_refuse(self):
        """Cinder caps each metadata key and value at 255 characters but not their number (nor
        does nova's metadata quota, which can be lifted): a record may be larger than a restore
        reads. Such a backup ends with 6 before its first snapshot, with an Error that names the
        volume or the server; a record just within the bound is backed up and loads back."""
        def metadata(items):  # 510 bytes of key and value an item
            return {("k%05d" % i).ljust(255, "k"): "v" * 255 for i in range(items)}

        big = metadata(2500)  # 1.3 MB
        # name, server metadata, metadata of the second volume, refused: what the Error names
        cases = [
            ("volume of 2,500 items", {}, big, "volume"),
            ("server of 2,500 items", big, {}, "server"),
            ("volume of 2,000 items", {}, metadata(2000), None),
        ]
        for number, (name, server_meta, volume_meta, refused) in enumerate(cases):
            with self.subTest(case=name):
                vols = [self.cloud.add_volume(size=1, name="m%d-disk%d" % (number, i),
                                              data=os.urandom(1000),
                                              metadata=volume_meta if i == 1 else {})
                        for i in range(2)]
                ids = [v["id"] for v in vols]
                self.bed.original_volumes.update(ids)
                server = self.cloud.add_server(name="m%d" % number, volumes=ids,
                                               metadata=server_meta,
                                               networks=[{"network": "private"}])
                self.cloud.clear_requests()
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], "m%d" % number)
                log = self.bed.log()[log_before:]
                if refused is None:
                    self.assertEqual(result.returncode, 0, log)
                    files = self.bed.restore("m%d" % number)
                    record = self.record("volume", files[ids[1] + ".conf"])
                    self.assertEqual(len(record["metadata"]), 2000)
                    continue
                self.assertEqual(result.returncode, 6, log)
                what = "volume '%s'" % ids[1] if refused == "volume" else \
                    "server '%s'" % server["id"]
                self.assertRegex(log, r"Error: %s: %s can't be backed up: its record takes "
                                      r"\d+ bytes \(metadata of 2500 items\), more than the "
                                      r"1048576 bytes that a restore reads \x1b\[0m\n"
                                 % (re.escape(PREPARE), re.escape(what)))
                self.assertEqual(self.cloud.requests(method="POST", path="/snapshots"), [])
                self.assertNotIn(b"MAIN ARCHIVE FILENAME:", result.stdout)
                self.assert_clean()

    def test_a_volume_record_of_the_bound_and_one_byte_more(self):
        """The bound holds for the record as saved, with the id of the backup's snapshot and the
        device name: a record of 1048576 bytes is written and loads back; one a byte longer ends
        the backup when it is written, after the snapshots, which go again."""
        def backed_up(number, value_length):
            vol = self.cloud.add_volume(size=1, name="padded", data=os.urandom(1000),
                                        metadata={"pad": "x" * value_length})
            self.bed.original_volumes.add(vol["id"])
            server = self.cloud.add_server(name="p%d" % number, volumes=[vol["id"]],
                                           networks=[{"network": "private"}])
            self.cloud.clear_requests()
            result = self.bed.backup(server["id"], "p%d" % number)
            return vol["id"], result

        vid, result = backed_up(0, 1)
        self.assertEqual(result.returncode, 0)
        base = os.path.getsize(self.bed.restore("p0")[vid + ".conf"])
        for number, size in enumerate((1048576, 1048577), 1):
            with self.subTest(size=size):
                length = size - base + 1  # the value's length token grows by a digit or so
                length -= len(str(length)) - 1
                vid, result = backed_up(number, length)
                if size == 1048576:
                    self.assertEqual(result.returncode, 0)
                    saved = self.bed.restore("p%d" % number)[vid + ".conf"]
                    self.assertEqual(os.path.getsize(saved), size)
                    self.assertEqual(len(self.record("volume", saved)["metadata"][0][1]), length)
                    continue
                self.assertEqual(result.returncode, 6)
                self.assertIn("Error: %s: volume '%s' can't be backed up: its record takes "
                              "1048577 bytes (metadata of 1 items), more than the 1048576 bytes "
                              "that a restore reads" % (PREPARE, vid), self.bed.log())
                self.assertEqual(len(self.cloud.requests(method="POST", path="/snapshots")), 1)
                self.assertNotIn(b"MAIN ARCHIVE FILENAME:", result.stdout)
                self.assert_clean()

    def test_deletion_refused_for_good_is_reported(self):
        server = self.bed.add_machine("web", [os.urandom(1000)])
        self.cloud.add_fault(method="DELETE", path=r"^/v3/snapshots/", status=500)
        result = self.bed.backup(server["id"], "a1")
        # The archive is complete; the snapshot the cloud keeps refusing to delete is named.
        self.assertEqual(result.returncode, 0)
        snapshots = self.cloud.list_objects("snapshots")
        self.assertEqual(len(snapshots), 1)
        self.assertIn("Error: void KrModuleZurozo::clean_up_cloud(curlAPI&): temporary snapshot "
                      "'%s' is left in the cloud" % snapshots[0]["id"], self.bed.log())
        self.assertEqual(len(self.cloud.requests(method="DELETE", path=r"^/v3/snapshots/")), 2)


class Refusals(BackupCase):
    def test_servers_that_are_not_backed_up_make_nothing(self):
        """The Krevanto VM itself, and a server the cloud does not list: the run ends before its
        first snapshot, with the Errors below on standard error and no result line, having asked
        the cloud for nothing but logins and reads; nothing is made in the cloud or on the
        Krevanto VM, no file of the archive is written. The Krevanto VM boots from a volume, as
        it usually does, so that nothing but the refusal keeps it from being copied onto
        itself."""
        boot = self.cloud.add_volume(size=1, name="krevanto-vm-disk0", data=os.urandom(1000))
        self.bed.original_volumes.add(boot["id"])
        kvm = self.cloud.add_server(name="krevanto-vm-on-a-volume", volumes=[boot["id"]],
                                    local_devices=True, networks=[{"network": "private"}])["id"]
        self.bed.write_config(krevanto_vm_id=kvm)
        unknown = str(uuid.uuid4())
        # name, server id, exit status, the Errors on standard error
        cases = [
            ("the Krevanto VM itself", kvm, 6,
             ["int KrModuleZurozo::check_resource(const string&): the VM '%s' can't backup "
              "itself" % kvm, "%s: unable to get status of VM %s" % (PREPARE, kvm)]),
            ("a server the cloud does not list", unknown, 2,
             ['Backup module: Unable to backup this resource "%s". Resource doesn\'t exist.'
              % unknown]),
        ]
        for number, (name, server_id, status, errors) in enumerate(cases):
            with self.subTest(case=name):
                before = self.left_behind()  # the Krevanto VM's boot volume, attached and local
                self.cloud.clear_requests()
                result = self.bed.backup(server_id, "r%d" % number)
                stderr = Result.unstamped(result.stderr)
                self.assertEqual(result.returncode, status, stderr)
                self.assertEqual(stderr, "".join(ERROR % e for e in errors))
                self.assertRegex("\n".join(protocol(result.stdout)), r"^MODULE PID:\d+$")
                changes = {(r["service"], r["method"], r["path"]) for r in self.cloud.requests()
                           if r["method"] != "GET" and r["service"] != "identity"}
                self.assertEqual(changes, set())
                self.assertEqual(self.left_behind(), before)
                attached = self.cloud.get_server(kvm)["os-extended-volumes:volumes_attached"]
                self.assertEqual([a["id"] for a in attached], [boot["id"]])

    def left_behind(self):
        """What a backup leaves: in the cloud and on the Krevanto VM, the files in the work
        directory and the archiver's runs."""
        files = sorted(os.path.join(d, f) for d, _, names in os.walk(self.bed.work)
                       for f in names)
        runs = ""
        if os.path.exists(self.bed.path("/krfd.log")):
            with open(self.bed.path("/krfd.log")) as f:
                runs = f.read()
        return {"cloud": self.bed.leftovers(), "work files": files, "archiver runs": runs}


class FailureAtEveryRequest(BackupCase):
    def test_each_request_of_a_backup_fails_in_turn(self):
        """A request that fails once: before the preparation the framework's resource check ends
        with 2; in the preparation (and the release's login) with 6; during the clean-up a second
        pass removes what the first left and the backup stands. Never is anything left over."""
        server = self.bed.add_machine("web", [os.urandom(2000)])
        self.cloud.clear_requests()
        baseline = self.bed.backup(server["id"], "base")
        self.assertEqual(baseline.returncode, 0, baseline.stderr.decode(errors="replace"))
        requests = [(r["service"], r["method"], r["path"]) for r in self.cloud.requests()]
        logins = [i for i, r in enumerate(requests) if r[2].endswith("/auth/tokens")]
        release = logins[-1]  # the release logs in once, then cleans up
        self.assertEqual(requests[release + 1][1], "DELETE")
        for index, request in enumerate(requests):
            with self.subTest(request=index + 1, what=request):
                self.cloud.clear_requests()
                self.cloud.add_fault(nth=index + 1, status=500)
                result = self.bed.backup(server["id"], "f%d" % index)
                expected = 2 if index < 2 else 6 if index <= release else 0
                self.assertEqual(result.returncode, expected,
                                 result.stderr.decode(errors="replace"))
                self.assert_clean()
                self.cloud.clear_faults()


class TerminatedBackup(BackupCase):
    """A backup ended by SIGTERM ends with 17; its release runs once and leaves nothing of the
    backup in the cloud or on the Krevanto VM, and no guest quiesced by the script before the
    snapshots."""

    def start(self, server, archive, **env):
        proc = subprocess.Popen([self.bed.program, *self.bed.backup_args(server["id"], archive)],
                                env=self.bed.env(**env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_for(self, proc, predicate, what):
        deadline = time.monotonic() + 60
        while not predicate():
            self.assertIsNone(proc.poll(), "the backup ended before " + what)
            self.assertLess(time.monotonic(), deadline, what + " never came")
            time.sleep(0.01)

    def terminate(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 17)
        log = self.bed.log()
        self.assertIn("Info: Module was terminated. PID: %d" % proc.pid, log)
        # one release: it names the backup once as done with, and removes every copy once
        self.assertEqual(log.count("backup of VM '%s' completed successfully" % self.server_id), 1)
        return log

    def test_while_the_archiver_reads_the_disks(self):
        self.bed.write_scenario({DEFAULT_SCRIPT: {}})
        server = self.bed.add_machine("web", [os.urandom(2000), os.urandom(2000)])
        self.server_id = server["id"]
        ready = self.bed.path("/krfd-ready")
        proc = self.start(server, "t1", KRFD_DOUBLE_SLOW_MS="1000", KRFD_DOUBLE_READY_FILE=ready)
        self.wait_for(proc, lambda: os.path.exists(ready) and open(ready).read().strip(),
                      "the archiver run")
        archiver = int(open(ready).read())
        log = self.terminate(proc)
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % archiver) and time.monotonic() < deadline:
            with open("/proc/%d/stat" % archiver) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.01)
        else:
            self.assertFalse(os.path.exists("/proc/%d" % archiver), "the archiver outlived it")
        self.assertEqual(log.count("Removing snapshot"), 2)
        self.assert_clean()

    def test_while_the_cloud_creates_a_temporary_object(self):
        """SIGTERM after the cloud has made the backup's snapshot or volume but before its reply
        has come: the program takes the reply first, so that it knows the new object and removes
        it."""
        for what, path in (("snapshots", r"^/v3/snapshots$"), ("volumes", r"^/v3/volumes$")):
            with self.subTest(what):
                server = self.bed.add_machine("c" + what, [os.urandom(2000)], status="SHUTOFF")
                self.server_id = server["id"]
                self.cloud.clear_faults()
                self.cloud.add_fault(method="POST", path=path, when="after", delay=2)
                proc = self.start(server, "c" + what)
                made = (lambda: self.cloud.list_objects("snapshots")) if what == "snapshots" else \
                    (lambda: [v for v in self.cloud.list_objects("volumes")
                              if v["id"] not in self.bed.original_volumes])
                self.wait_for(proc, made, "the new object")
                self.terminate(proc)
                self.assert_clean()

    def test_between_the_attachment_request_and_its_reply(self):
        """SIGTERM while the cloud attaches the backup's volume to the Krevanto VM and the reply of
        the request is still to come: the request is given up, and the clean-up waits for the
        attachment to end before it detaches and deletes the volume, in one pass."""
        server = self.bed.add_machine("att", [os.urandom(2000)], status="SHUTOFF")
        self.server_id = server["id"]
        self.cloud.configure(delays={"volume_attach": 3})
        self.addCleanup(self.cloud.configure, delays={"volume_attach": 0})
        self.cloud.add_fault(method="POST", path=ATTACHMENTS, when="after", delay=10)
        proc = self.start(server, "att")
        self.wait_for(proc, lambda: any(v["status"] == "attaching"
                                        for v in self.cloud.list_objects("volumes")),
                      "the attachment")
        log = self.terminate(proc)
        self.assertEqual([r["status"] for r in self.cloud.requests(method="DELETE",
                                                                   path=ATTACHMENT)], [202])
        self.assertNotIn("removing again what the clean-up left", log)
        self.assert_clean()

    def test_during_the_wait_for_an_attachment_under_way(self):
        """The reply of the attachment request is lost and the clean-up waits for the attachment
        to end; SIGTERM then ends the task through the clean-up of a terminating signal, which
        waits as well, detaches and deletes the volume once the attachment has ended, and ends
        with 17."""
        server = self.bed.add_machine("wait", [os.urandom(2000)], status="SHUTOFF")
        self.server_id = server["id"]
        self.cloud.configure(delays={"volume_attach": 100000}, attach_reply_lost=0)
        self.addCleanup(self.cloud.configure, delays={"volume_attach": 0}, attach_reply_lost=None)
        # Seconds of 100 ms: each wait of the clean-up lasts 30 s at most.
        proc = self.start(server, "wait", KREVANTO_SECOND_MS="100")
        waits = lambda: self.bed.log().count("Info: Wait while the attachment of volume '")
        self.wait_for(proc, lambda: waits() == 1, "the wait of the clean-up")
        proc.send_signal(signal.SIGTERM)
        self.wait_for(proc, lambda: waits() == 2, "the wait of the clean-up after the signal")
        self.cloud.settle()
        self.terminate(proc)
        self.assert_clean()

    def test_between_the_guest_scripts(self):
        self.bed.write_scenario({DEFAULT_SCRIPT: {}})
        # The copy's disk never shows on the Krevanto VM: the backup scans for it a long while.
        self.bed.fast_disk_view([])
        server = self.bed.add_machine("db", [os.urandom(2000)])
        self.server_id = server["id"]
        proc = self.start(server, "t2")
        self.wait_for(proc, lambda: "Attaching volume" in self.bed.log(), "the attachment")
        log = self.terminate(proc)
        self.assertEqual(self.bed.virsh_calls(),
                         [("/usr/bin/test", ["-f", DEFAULT_SCRIPT]), (DEFAULT_SCRIPT, ["before"]),
                          (DEFAULT_SCRIPT, ["after"])])
        self.assertLess(log.index("with argument '\"after\"'"), log.index("Detaching volume"))
        self.bed.real_disk_view()
        self.assert_clean()
