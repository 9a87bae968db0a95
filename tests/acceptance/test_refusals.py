"""What the real cloud refuses, met before anything is lost: a restore whose server the compute
service would refuse for its addresses ends before a disk is written, and archiving a server the
cloud will not delete ends with a failure and deletes none of its volumes. And what the module
refuses itself: a backup of the Krevanto VM, or of a server the cloud does not list, ends before
anything is made in the cloud."""
import unittest
import uuid

from acc_cloud import AcceptanceCase


class Refusals(AcceptanceCase):
    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("rf-web", data_volumes=1)
        result = cls.bed.backup(cls.web["id"], "rf-full")
        if result.returncode != 0:
            raise AssertionError("the backup to restore failed (%d): %s" % (
                result.returncode, result.stderr.decode(errors="replace")[-3000:]))

    def test_restores_the_cloud_would_refuse_end_before_any_disk_is_written(self):
        cases = [
            # The original still runs and holds the backed-up address.
            ("beside the running original", {}, "fixed_ip"),
            ("an address outside every subnet", {"network_uuid": self.private,
                                                 "fixed_ip": "10.9.9.9"}, "fixed_ip"),
        ]
        # Another test's scene may still hold volumes of its own.
        keep = {v["id"] for v in self.cloud.volumes()}
        for name, params, parameter in cases:
            with self.subTest(case=name):
                result = self.bed.restore("rf-full", new_name=self.web["name"] + "-copy", **params)
                self.assert_ok(result, 7)
                self.assertLess(result.seconds, 120)
                self.assertIn(parameter, result.stderr.decode(errors="replace"))
                self.assertIsNone(self.cloud.server_named(self.web["name"] + "-copy"))
                self.assert_nothing_left(keep)
                self.assertEqual(self.cloud.server(self.web["id"])["status"], "ACTIVE")

    def test_archiving_a_server_the_cloud_will_not_delete_fails_and_keeps_its_volumes(self):
        doomed = self.machine("rf-locked", data_volumes=1)
        path = "/servers/%s/action" % doomed["id"]
        self.cloud.admin.post("compute", path, {"lock": {}})
        self.addCleanup(self.cloud.admin.post, "compute", path, {"unlock": {}})
        result = self.bed.backup(doomed["id"], "rf-archived", "-a")
        self.assert_ok(result, 6)
        self.assertIn(doomed["id"], self.bed.log())
        self.assertEqual(self.cloud.server(doomed["id"])["status"], "ACTIVE")
        self.assertEqual(self.cloud.attached(doomed["id"]), doomed["volumes"])
        for vid in doomed["volumes"]:
            self.assertEqual(self.cloud.volume(vid)["status"], "in-use")

    def test_backups_of_the_krevanto_vm_and_of_an_unknown_server_make_nothing(self):
        unknown = str(uuid.uuid4())
        cases = [
            ("the Krevanto VM itself", self.kvm, 6,
             "the VM '%s' can't backup itself" % self.kvm),
            ("a server the cloud does not list", unknown, 2,
             'Unable to backup this resource "%s". Resource doesn\'t exist.' % unknown),
        ]
        for number, (name, server_id, status, text) in enumerate(cases):
            with self.subTest(case=name):
                volumes = {v["id"] for v in self.cloud.volumes()}
                snapshots = {s["id"] for s in self.cloud.snapshots()}
                result = self.bed.backup(server_id, "rf-refused-%d" % number)
                self.assert_ok(result, status)
                self.assertIn(text, result.stderr.decode(errors="replace"))
                self.assertNotIn(b"MAIN ARCHIVE FILENAME:", result.stdout)
                self.assertEqual({v["id"] for v in self.cloud.volumes()} - volumes, set())
                self.assertEqual({s["id"] for s in self.cloud.snapshots()} - snapshots, set())
                self.assertEqual(self.cloud.attached(self.kvm), [])
                self.assertEqual(self.guest.holding(), [])


if __name__ == "__main__":
    unittest.main()
