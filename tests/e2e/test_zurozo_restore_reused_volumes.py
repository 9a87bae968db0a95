"""A restore that replaces a server and reuses its volumes, each of its requests after the
server's deletion failing once in turn (the earlier ones are the replacement suite's): the failure
deletes none of the server's volumes, leaves none attached to the Krevanto VM, and names each with
whether the restore had begun writing to it."""
from test_zurozo_restore_every_request import EveryRequestTable


class ReusedVolumesAtEveryRequest(EveryRequestTable):
    def test_two_and_three_reused_volumes(self):
        for volumes in (2, 3):
            with self.subTest(volumes=volumes):
                self.run_table(volumes, keep_original=True, archive="reuse%d" % volumes,
                               after_deletion=True)
