"""A restore whose cloud requests fail once, each request in turn: the program ends with 7 (or,
where the request is read leniently, recovers and ends with 0 with a correct server); the server
that was to be replaced is still there when the failure came no later than its deletion, and its
volumes when it came later; and nothing of the restore is left that no server owns."""
import os
import re

from zurozo_restore_case import RestoreCase

SERVER = re.compile(r"^/v2.1/servers/[^/]+$")
KEPT = re.compile(r"volume '([^']+)' of the replaced server '[^']+' is kept in the cloud; the "
                  r"restore (had started writing to it|wrote nothing to it)")


class EveryRequestTable(RestoreCase):
    """A request that fails once, each request of a restore in turn."""

    def check_outcome(self, result, backed_up, log, old=None):
        self.assertIn(result.returncode, (0, 7), result.stderr.decode(errors="replace"))
        new = [s for s in self.cloud.list_objects("servers")
               if s["id"] not in (self.bed.kvm["id"], old and old["id"])]
        if result.returncode == 0:
            self.assertEqual(len(new), 1)
            self.assert_server_like(new[0], backed_up)
        self.assert_no_stray(keep=self.left_by_design(log) if new else ())

    def run_table(self, volumes, keep_original, archive="arch1", after_deletion=False):
        """With `after_deletion`, only the requests after the old server's deletion fail."""
        original = self.backed_up("web", volumes, archive)
        params = {"keep_original_vm_name": "y"} if keep_original else {}

        def scene():
            """The server to replace (a namesake of the backed-up one), or none."""
            self.clear_scene()
            if not keep_original:
                return None
            old = self.bed.add_machine("web", [os.urandom(3000) for _ in range(volumes)])
            old["data"] = [self.cloud.volume_data(v) for v in old["volume_ids"]]
            return old

        scene()
        self.cloud.clear_requests()
        self.assert_restored(self.restore(archive, params))
        requests = [(r["method"], r["path"]) for r in self.cloud.requests()]
        deletion = next((i for i, (method, path) in enumerate(requests)
                         if method == "DELETE" and SERVER.match(path)), None)
        for index, request in enumerate(requests):
            if after_deletion and index <= deletion:
                continue
            with self.subTest(request=index + 1, what=request):
                old = scene()
                self.cloud.add_fault(nth=index + 1, status=500)
                log_before = len(self.bed.log())
                result = self.restore(archive, params)
                log = self.bed.log()[log_before:]
                self.check_outcome(result, original, log, old)
                if old is not None and result.returncode == 7 and index <= deletion:
                    self.assert_intact(old)
                elif old is not None and result.returncode == 7:
                    self.assert_old_volumes_kept(old, log)

    def assert_old_volumes_kept(self, old, log):
        """A failure after the old server's deletion deletes none of its volumes; unless a new
        server took them, the Error names each, and one that nothing was written to holds its
        bytes as they were."""
        for vid in old["volume_ids"]:
            self.assertIsNotNone(self.cloud.get_volume(vid), "volume %s was deleted" % vid)
        if self.left_by_design(log):
            return
        kept = dict(KEPT.findall(log))
        self.assertEqual(sorted(kept), sorted(old["volume_ids"]), log)
        for vid, data in zip(old["volume_ids"], old["data"]):
            if kept[vid] == "wrote nothing to it":
                self.assertEqual(self.cloud.volume_data(vid), data)


class FailureAtEveryRequest(EveryRequestTable):
    def test_restore_on_new_volumes(self):
        self.run_table(2, keep_original=False)

    def test_restore_replacing_a_server(self):
        self.run_table(1, keep_original=True)
