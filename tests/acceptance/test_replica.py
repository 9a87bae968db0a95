"""Replicas on the real cloud: a replica of a running server is created, the server's disk changes,
and applying the replica puts back an ACTIVE server of the same name whose disks are the replica's
byte for byte."""
import os
import unittest

from acc_cloud import AcceptanceCase, protocol


class Replica(AcceptanceCase):
    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("rp-web", data_volumes=1)

    def test_created_and_applied(self):
        bed = self.bed
        result = bed.run("-A", self.web["id"], "-d", bed.work, "-n", "rp-1", "-m", "media",
                         "-T", "1")
        self.assert_ok(result)
        snap = os.path.join(bed.work, "rp-1.snap")
        self.assertIn("MAIN ARCHIVE FILENAME:" + snap, protocol(result.stdout))
        self.assert_archive("rp-1", self.web)
        self.assert_nothing_left(self.web["volumes"])

        self.scribble(self.web["id"], self.web["volumes"][-1])
        destination = bed.path("/replica of rp-web")
        os.makedirs(destination)
        result = bed.run("-R", "rp-1", "-d", destination, "-m", "media", "-T", "1",
                         "-M", bed.meta("rp-1"))
        self.assert_ok(result)
        self.assertIsNone(self.cloud.server(self.web["id"]))
        new = self.cloud.server_named(self.web["name"])
        self.assertIsNotNone(new, "no server %s" % self.web["name"])
        self.assertEqual(new["status"], "ACTIVE")
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.assert_nothing_left(volumes)


if __name__ == "__main__":
    unittest.main()
