"""Restores that replace the server of the same name, on clouds of every supported compute API
(Stein offers microversions up to 2.72, Train 2.79, Zed 2.93), with volumes that the cloud deletes
with the server: such a volume is told to stay before the server goes, which takes 2.85; where the
cloud cannot be told, the server stays as it was. A server that is not deleted after all gets every
flag back as it was. The replaced server's volumes that the restore does not reuse go only once the
restored server holds every restored volume."""
import os
import re
import signal

from zurozo_restore_case import DEPLOYMENT, VOLUME_SIZE, RestoreCase

KEEP = ("int curlAPI::keep_volumes_on_server_deletion(const string&, const string&, "
        "std::vector<std::__cxx11::basic_string<char> >&)")
SERVER = r"^/v2.1/servers/[^/]+$"
FLAG = r"^/v2.1/servers/[^/]+/os-volume_attachments/[^/]+$"


class ReplacementCase(RestoreCase):
    def old_server(self, volumes=2, **machine):
        """The server to replace: a namesake of the backed-up one whose volumes match it."""
        old = self.bed.add_machine("web", [os.urandom(VOLUME_SIZE) for _ in range(volumes)],
                                   **machine)
        old["data"] = [self.cloud.volume_data(v) for v in old["volume_ids"]]
        return old

    def flags(self, server_id):
        """{volume id: whether the cloud deletes it with the server}."""
        server, = [s for s in self.cloud.dump_state()["servers"] if s["id"] == server_id]
        return {v["id"]: v["delete_on_termination"] for v in server["volumes"]}

    def switches(self):
        """(volume id, flag asked for) of every request that changed a flag, in order."""
        return [(r["path"].rsplit("/", 1)[1], r["json"]["volumeAttachment"]["delete_on_termination"])
                for r in self.cloud.requests(method="PUT", path=FLAG)]


class EveryComputeVersion(ReplacementCase):
    def test_replacement_on_every_supported_cloud(self):
        original = self.backed_up("web", 2, "arch1")
        cases = [(newest, boot_deleted) for newest in ("2.72", "2.79", "2.93")
                 for boot_deleted in (False, True)]
        for newest, boot_deleted in cases:
            with self.subTest(newest=newest, boot_deleted_with_server=boot_deleted):
                self.clear_scene()
                self.cloud.configure(max_microversion=newest)
                old = self.old_server(boot_deleted_with_server=boot_deleted)
                boot = old["volume_ids"][0]
                before = self.servers()
                self.cloud.clear_requests()
                log_before = len(self.bed.log())
                result = self.restore("arch1", {"keep_original_vm_name": "y"})
                log = self.bed.log()[log_before:]
                # Nothing is asked of the cloud that it does not offer.
                self.assertEqual([r for r in self.cloud.requests() if r["status"] == 406], [], log)
                if boot_deleted and newest != "2.93":
                    self.assertEqual(result.returncode, 7, log)
                    self.assertIn(
                        "Error: %s: volume(s) '%s' of server '%s' would be deleted with the "
                        "server, and the cloud cannot be told to keep them: its compute API goes "
                        "up to %s, and 2.85 is needed; restore the backup as a new server "
                        "instead" % (KEEP, boot, old["id"], newest), log)
                    self.assertIn("Error: %s: unable to keep the volumes of server '%s' when it "
                                  "is deleted; the server is not replaced" % (DEPLOYMENT, old["id"]),
                                  log)
                    # Refused before anything is changed, deleted or written.
                    for service in ("compute", "volume"):
                        for method in ("PUT", "DELETE", "POST"):
                            self.assertEqual(self.cloud.requests(service=service, method=method),
                                             [], method)
                    self.assert_intact(old)
                    self.assertEqual(self.flags(old["id"]), {boot: True, old["volume_ids"][1]: False})
                    self.assertEqual(self.new_servers(before), [])
                else:
                    self.assert_restored(result)
                    self.assertIsNone(self.cloud.get_server(old["id"]))
                    new, = self.new_servers(before)
                    # The old volumes, reused, hold the backup now.
                    self.assertEqual(self.assert_server_like(new, original), old["volume_ids"])
                    self.assertEqual(self.switches(), [(boot, False)] if boot_deleted else [])
                    self.assertEqual(set(self.flags(new["id"]).values()), {False})
                self.assert_no_stray()


class FlagsOfAServerThatStays(ReplacementCase):
    def test_flags_are_set_back_when_the_server_is_not_deleted(self):
        """Whatever stops the replacement after a flag was switched and before the server is
        deleted, every switched flag is set back; one that cannot be is named in an Error."""
        self.backed_up("web", 2, "arch1")
        cases = [
            # name, deleted with the server, locked, failing flag request, flags after
            ("deletion refused: locked", (0,), True, None, (True, False)),
            ("second switch refused", (0, 1), False, 2, (True, True)),
            ("switch back refused", (0,), True, 2, (False, False)),
        ]
        for name, deleted, locked, failing, after in cases:
            with self.subTest(name):
                self.clear_scene()
                old = self.old_server(deleted_with_server=deleted, locked=locked)
                ids = old["volume_ids"]
                if failing:
                    self.cloud.add_fault(method="PUT", path=FLAG, nth=failing, status=500)
                self.cloud.clear_requests()
                log_before = len(self.bed.log())
                result = self.restore("arch1", {"keep_original_vm_name": "y"})
                log = self.bed.log()[log_before:]
                self.assertEqual(result.returncode, 7, log)
                self.assert_intact(old)
                self.assertEqual(self.flags(old["id"]), dict(zip(ids, after)))
                if locked:
                    self.assertIn("Error: %s: unable to delete server'%s'" % (DEPLOYMENT, old["id"]),
                                  log)
                else:
                    self.assertEqual(self.cloud.requests(method="DELETE", path=SERVER), [])
                # The flag that was switched is asked back; the one whose switch the cloud
                # refused is as it was.
                self.assertEqual([vid for vid, flag in self.switches() if flag is True], ids[:1])
                stays = "Error: %s: volume '%s' of server '%s' stays set to be kept when the " \
                        "server is deleted; it was to be deleted with it" % (DEPLOYMENT, ids[0],
                                                                             old["id"])
                self.assertEqual(stays in log, name == "switch back refused", log)
                # A server that stays is no replaced one: none of its volumes is named as kept.
                self.assertNotIn("of the replaced server", log)
                self.assertEqual(self.cloud.requests(method="POST", path=r"^/v3/volumes$"), [])
                self.assert_no_stray()

    def test_signal_while_the_flags_are_switched(self):
        """SIGTERM while the second of two flags is being switched: both are set back, the
        server stays as it was, and the program ends with 17."""
        self.backed_up("web", 2, "arch1")
        self.clear_scene()
        old = self.old_server(deleted_with_server=(0, 1))
        self.cloud.add_fault(method="PUT", path=FLAG, nth=2, delay=5, drop=True)
        proc = self.start_until(self.restore_args("arch1", "last:true,keep_original_vm_name:y"),
                                lambda: len(self.cloud.requests(method="PUT", path=FLAG)) >= 2,
                                "its second switch", "the second switch never came")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 17)
        self.assert_intact(old)
        self.assertEqual(self.flags(old["id"]), {vid: True for vid in old["volume_ids"]})
        self.assertEqual(self.cloud.requests(method="DELETE", path=SERVER), [])
        self.assert_no_stray()


class OldVolumesAfterTheAttachments(ReplacementCase):
    def test_old_volumes_go_once_every_restored_volume_is_attached(self):
        """A namesake of other disk sizes is replaced: its volumes, the user's current data, are
        deleted only once every restored volume reads in-use, attached to the restored server. An
        attachment that the cloud accepts and then fails, or never ends, keeps them, each named
        in an Error, and the restore fails."""
        original = self.backed_up("web", 2, "arch1")
        failed = r"unable to attach volume '([^']+)' to server 'web': the volume has status: '%s'"
        cases = [
            # name, status reads before an attachment ends, how it ends (None: never), the Error
            ("attached after three reads", 3, "in-use", None),
            ("attachment ends in error", 0, "error", failed % "error"),
            ("attachment falls back to available", 0, "available", failed % "available"),
            ("attachment never ends", 0, None,
             r"unable to attach volume: '([^']+)' to server: '%s'\. Break by timeout 300"),
        ]
        for name, reads, end, error in cases:
            with self.subTest(name):
                self.clear_scene()
                old = self.bed.add_machine("web", [b"other boot", b"other data"], size_gb=2)
                old_data = [self.cloud.volume_data(v) for v in old["volume_ids"]]
                self.cloud.configure(delays={"volume_attach": reads},
                                     attachment_ends={} if end == "in-use" else {"web": end})
                before = self.servers()
                self.cloud.clear_requests()
                log_before = len(self.bed.log())
                try:
                    result = self.restore("arch1", {"keep_original_vm_name": "y"})
                finally:
                    self.cloud.configure(delays={"volume_attach": 0}, attachment_ends={})
                log = self.bed.log()[log_before:]
                self.assertIsNone(self.cloud.get_server(old["id"]))
                new, = self.new_servers(before)
                old_deletions = [r["seq"] for r in self.cloud.requests(method="DELETE")
                                 if r["path"].rsplit("/", 1)[1] in old["volume_ids"]]
                if error is None:
                    self.assert_restored(result)
                    restored = self.assert_server_like(new, original)
                    for vid in restored:
                        vol = self.cloud.get_volume(vid)
                        self.assertEqual(vol["status"], "in-use", vid)
                        self.assertIn(new["id"], [a["server_id"] for a in vol["attachments"]])
                    self.assertEqual([self.cloud.get_volume(v) for v in old["volume_ids"]],
                                     [None, None])
                    # The last read of each restored volume, the one that found it attached,
                    # came before the first old volume went.
                    reads_of_restored = [r["seq"] for r in self.cloud.requests(method="GET")
                                         if r["path"].rsplit("/", 1)[1] in restored]
                    self.assertLess(max(reads_of_restored), min(old_deletions))
                else:
                    self.assertEqual(result.returncode, 7, log)
                    if end is None:
                        error %= new["id"]
                    found = re.search("Error: %s: %s" % (re.escape(DEPLOYMENT), error), log)
                    self.assertIsNotNone(found, log)
                    self.assertIn(found.group(1), self.left_by_design(log))
                    self.assertEqual(old_deletions, [])
                    for vid, data in zip(old["volume_ids"], old_data):
                        self.assertEqual(self.cloud.volume_data(vid), data)
                        self.assertIn("Error: %s: volume '%s' of the replaced server '%s' is kept "
                                      "in the cloud, attached to no server"
                                      % (DEPLOYMENT, vid, old["id"]), log)
                self.assert_no_stray(keep=self.left_by_design(log))
