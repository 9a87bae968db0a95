"""Backups of Zurozo servers with the built program: the archived disks and records, the file
list, the result lines, the backup kinds and archiving mode."""
import itertools
import json
import os

from zurozo_backup_case import DEFAULT_SCRIPT, BackupCase, protocol


class BackupRoad(BackupCase):
    scripts = {DEFAULT_SCRIPT: {}}

    def krfd_runs(self):
        with open(self.bed.path("/krfd.log")) as f:
            return [json.loads(line) for line in f]

    def test_servers_of_one_and_two_volumes(self):
        cases = itertools.product((1, 2), ("ACTIVE", "SHUTOFF"), (True, False))
        for number, (volumes, status, admin) in enumerate(cases):
            with self.subTest(volumes=volumes, status=status, admin=admin):
                self.bed.write_config(admin=admin)
                server = self.bed.add_machine("vm%d" % number, [os.urandom(3000 + 700 * i)
                                                                for i in range(volumes)],
                                              status=status)
                archive = "arch%d" % number
                calls_before = len(self.bed.virsh_calls())
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], archive)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                scripts = status == "ACTIVE" and admin
                self.check_archive(archive, server, result, running_with_admin=scripts)
                self.assert_clean()

                lines = protocol(result.stdout)
                self.assertRegex(lines[0], r"^MODULE PID:\d+$")
                self.assertEqual(lines[1], "File list to backup: ")
                self.assertRegex(lines[2 + 1 + 2 * volumes], r"^KRFD PID: \d+$")
                self.assertEqual(lines[-4], "Transferred: 100%")
                snap = self.bed.work + "/" + archive + ".snap"
                self.assertEqual(lines[-3:], ["MAIN ARCHIVE FILENAME:" + snap,
                                              "MAIN SNAPSHOT FILENAME:" + snap,
                                              "MAIN ARCHIVE SIGN FILENAME:" + self.bed.work + "/"
                                              + archive + ".signature"])
                # The list, the captured configuration and the record files went with the release.
                self.assertEqual([f for f in os.listdir(self.bed.work) if f.startswith(archive)],
                                 [archive + ".snap"])
                argv = self.krfd_runs()[-1]["argv"]
                self.assertEqual(argv[argv.index("-c") + 1],
                                 self.bed.work + "/" + archive + ".krfd.list")

                log = self.bed.log()[log_before:]
                self.assertIn("Got a task to make full backup of VM '%s'" % server["id"], log)
                self.assertIn("Copy name: " + archive, log)
                self.assertIn("The task to make 1 backup of VM '%s' completed successfully\n"
                              % server["id"], log)
                guest = self.bed.virsh_calls()[calls_before:]
                self.assertEqual(guest, [("/usr/bin/test", ["-f", DEFAULT_SCRIPT]),
                                         (DEFAULT_SCRIPT, ["before"]),
                                         (DEFAULT_SCRIPT, ["after"])] if scripts else [])

    def test_incremental_and_differential_backups(self):
        self.bed.write_config(admin=False)
        server = self.bed.add_machine("db", [os.urandom(6000), os.urandom(9000)])
        first, second = server["volume_ids"]
        runs = [("full", "-1", None, None), ("incremental", "-2", "full1", (first, 4096)),
                ("differential", "-3", "full1", (second, 20000))]
        archives = ["full1", "incr1", "diff1"]
        reference_snap = os.path.join(self.bed.work, "full1.snap")
        for (kind, flag, reference, change), archive, number in zip(runs, archives, (1, 2, 3)):
            with self.subTest(kind=kind):
                if change:
                    self.cloud.write_volume_data(change[0], os.urandom(3000), change[1])
                    # The client hands the reference snapshot in again; a backup that used it
                    # removes the local copy (the media server keeps the archive).
                    with open(reference_snap, "wb") as f:
                        f.write(full_snap)
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], archive, kind=flag, reference=reference,
                                         task=str(number))
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                if not reference:
                    with open(reference_snap, "rb") as f:
                        full_snap = f.read()
                argv = self.krfd_runs()[-1]["argv"]
                if reference:
                    self.assertTrue(argv[argv.index("-S") + 1].endswith("/full1.meta"), argv)
                else:
                    self.assertNotIn("-S", argv)
                # The restore of the last archive of a chain gives back today's disks.
                self.check_archive(archive, server, result)
                self.assert_clean()
                log = self.bed.log()[log_before:]
                self.assertIn("Got a task to make %s backup of VM '%s'" % (kind, server["id"]), log)
                self.assertIn("The task to make %d backup of VM '%s' completed successfully"
                              % (number, server["id"]), log)

    def test_each_wait_accepts_its_300th_poll(self):
        # The snapshot, the new volume and its attachment each read their passing state for 299
        # polls; the 300th poll of each wait sees them ready.
        self.cloud.configure(delays={"snapshot_create": 299, "volume_create": 299,
                                     "volume_attach": 299})
        self.bed.write_config(admin=False)
        server = self.bed.add_machine("slow", [os.urandom(2000)])
        result = self.bed.backup(server["id"], "slow1")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.check_archive("slow1", server, result)
        self.assert_clean()
        snapshot_polls = self.cloud.requests(method="GET", path=r"^/v3/snapshots/")
        self.assertEqual(len(snapshot_polls), 300)

    def test_archiving_mode_deletes_the_server_with_its_volumes(self):
        server = self.bed.add_machine("old", [os.urandom(2000), os.urandom(2000)])
        # A copy that the archiver does not vouch for never replaces the server.
        result = self.bed.backup(server["id"], "doubtful", extra=["-a"], KRFD_DOUBLE_EXIT="100")
        self.assertEqual(result.returncode, 100, result.stderr.decode(errors="replace"))
        self.assertIn("The resource '%s' is not archived (deleted)" % server["id"], self.bed.log())
        self.assertNotIn("Archive (delete) the resource", self.bed.log())
        self.assertIsNotNone(self.cloud.get_server(server["id"]))
        self.assert_clean()

        result = self.bed.backup(server["id"], "last", extra=["-a"])
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        log = self.bed.log()
        self.assertIn("Archive (delete) the resource: " + server["id"], log)
        self.assertIn("Server 'old is now deleted", log)
        self.assertIsNone(self.cloud.get_server(server["id"]))
        for vid in server["volume_ids"]:
            self.assertIsNone(self.cloud.get_volume(vid))
        self.assertEqual(sorted(self.bed.restore("last")),
                         sorted(["vm.config", "vdb", "vdc"] +
                                [v + ".conf" for v in server["volume_ids"]]))
        self.assert_clean()
