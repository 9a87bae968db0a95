"""Archiving (-a) that cannot delete everything: the backup itself is complete, but the run ends
with 6, deletes nothing after the first deletion that failed and names what is left."""
import os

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
