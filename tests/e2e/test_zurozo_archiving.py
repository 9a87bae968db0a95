"""Archiving (-a) that cannot delete everything: the backup itself is complete, but the run ends
with 6 (17 when a terminating signal stops it), deletes nothing after the first deletion that
failed and names what is left."""
import os
import signal
import tarfile

from test_esign import make_keys
from test_signals import Running, wait_until
from zurozo_backup_case import BackupCase


class FailingArchiving(BackupCase):
    def test_archiving_that_cannot_delete_ends_with_a_failure(self):
        """The server goes first and its volumes after it; the first deletion that fails stops
        the archiving, whose Error names what is left, and the backup ends with 6."""
        server_path = r"^/v2.1/servers/%s$"
        # name, fault on (method, path of the server or of volume i), what stays
        cases = [
            ("server deletion refused (409)", ("DELETE", "server"), 409, "all"),
            ("server deletion fails (500)", ("DELETE", "server"), 500, "all"),
            # the deletion is under way, but its wait cannot read the server: nothing further
            ("server status unreadable after the request", ("GET", "server"), "drop", "all"),
            ("second volume deletion fails", ("DELETE", 1), 500, 1),
        ]
        for number, (name, (method, target), status, stays) in enumerate(cases):
            with self.subTest(case=name):
                self.cloud.clear_faults()
                server = self.bed.add_machine("old%d" % number, [os.urandom(2000)] * 3)
                ids = server["volume_ids"]
                path = (server_path % server["id"] if target == "server"
                        else r"^/v3/volumes/%s$" % ids[target])
                # The backup reads the server once, the archiving once more before its deletion.
                if status == "drop":
                    self.cloud.add_fault(method=method, path=path, drop=True, nth=3)
                else:
                    self.cloud.add_fault(method=method, path=path, status=status)
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], "gone%d" % number, extra=["-a"])
                self.assertEqual(result.returncode, 6, result.stderr.decode(errors="replace"))
                log = self.bed.log()[log_before:]
                self.assertIn("Error: virtual bool KrModuleZurozo::make_archiving(): unable to "
                              "delete server: '%s'" % server["id"], log)
                self.assertNotIn("completed successfully\n\n", log[log.index("Archive (delete)"):])
                left = ids if stays == "all" else ids[stays:]
                for vid in ids:
                    self.assertEqual(self.cloud.get_volume(vid) is not None, vid in left, vid)
                named = ", ".join("'%s'" % v for v in left)
                if stays == "all":
                    self.assertIn("unable to delete server: '%s'; it is left in the cloud with "
                                  "its volume(s) %s" % (server["id"], named), log)
                else:
                    self.assertIsNone(self.cloud.get_server(server["id"]))
                    self.assertIn("unable to delete volume '%s' of the deleted server '%s'; "
                                  "volume(s) %s are left in the cloud"
                                  % (left[0], server["id"], named), log)
                self.cloud.clear_faults()
                self.assert_clean()


class TerminatedArchiving(BackupCase):
    """SIGTERM while the archiving deletes, after the result lines: the files that they name stay,
    and the run ends with 17 once an Error has named what is deleted and what is left."""

    def setUp(self):
        super().setUp()
        # A signed backup, so that the sign file that the result lines name exists too.
        keys = self.bed.path("/opt/krevanto/keys")
        os.makedirs(keys)
        with open(keys + "/master-key", "w") as f:
            f.write("passphrase of the installation\n")
        make_keys(self, keys, keys + "/master-key")
        self.addCleanup(self.cloud.configure, delays={"server_delete": 0})

    def test_a_signal_during_the_deletions(self):
        # name, deletion held back (the server or volume i), polls until a deleted server is
        # gone, the server's state in the Error, volumes deleted
        cases = [
            ("server deletion", "server", 0, "is deleted", 0),
            ("server deletion still under way", "server", 1000,
             "is not deleted yet: its deletion was requested", 0),
            ("second volume deletion", 1, 0, "is deleted", 2),
        ]
        for number, (name, target, polls, server_state, deleted) in enumerate(cases):
            with self.subTest(case=name):
                self.cloud.clear_faults()
                self.cloud.configure(delays={"server_delete": polls})
                server = self.bed.add_machine("t%d" % number, [os.urandom(2000)] * 3)
                ids = server["volume_ids"]
                path = (r"^/v2.1/servers/%s$" % server["id"] if target == "server"
                        else r"^/v3/volumes/%s$" % ids[target])
                self.cloud.add_fault(method="DELETE", path=path, delay=2)
                archive = "t%d" % number
                log_before = len(self.bed.log())
                run = Running(self, [self.bed.program, *self.bed.backup_args(
                    server["id"], archive, extra=["-a", "--dgst"])], self.bed.env())
                wait_until(lambda: self.cloud.requests(method="DELETE", path=path),
                           "the deletion held back")
                run.send(signal.SIGTERM)
                self.assertEqual(run.finish(), 17, run.stderr())

                work = self.bed.work + "/" + archive
                named = dict(line.split(":", 1) for line in run.lines
                             if line.startswith("MAIN "))
                self.assertEqual(named, {"MAIN ARCHIVE FILENAME": work + ".snap",
                                         "MAIN SNAPSHOT FILENAME": work + ".snap",
                                         "MAIN ARCHIVE SIGN FILENAME": work + ".signature"})
                with tarfile.open(work + ".snap") as packed:  # the backup's records
                    self.assertIn("./%s.meta" % archive, packed.getnames())
                self.assertTrue(os.path.isfile(work + ".signature"))

                log = self.bed.log()[log_before:]
                names = ["'%s' ('t%d-disk%d')" % (vid, number, i) for i, vid in enumerate(ids)]
                error = ("Error: int curlAPI::delete_server_full(const string&): the deletion is "
                         "ended by a terminating signal: server '%s' ('t%d') %s; "
                         % (server["id"], number, server_state)
                         + "; ".join("volume %s is %s" % (n, "deleted" if i < deleted
                                                          else "left in the cloud")
                                     for i, n in enumerate(names)))
                self.assertIn(error + " \x1b[0m\n", log)
                self.assertLess(log.index(error),
                                log.index("Module was terminated. PID: %d" % run.proc.pid))
                self.assertNotIn("unable to delete server", log)
                for i, vid in enumerate(ids):
                    self.assertEqual(self.cloud.get_volume(vid) is None, i < deleted, vid)
                if server_state == "is deleted":
                    self.assertIsNone(self.cloud.get_server(server["id"]))
                self.assert_clean()
