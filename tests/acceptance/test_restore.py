"""Restores on the real cloud of a server booting from a volume, with two data volumes, two
networks, two security groups and a server group: as a new server beside the original, and as the
replacement of the server of the same name. Either way the server the restore leaves is ACTIVE and
its disks are byte-identical to the backed-up ones, in their order."""
import unittest

from acc_cloud import PREFIX, AcceptanceCase


def addresses(server):
    """{network name: the server's addresses on it, sorted}"""
    return {net: sorted(a["addr"] for a in addrs) for net, addrs in server["addresses"].items()}


class Restore(AcceptanceCase):
    @classmethod
    def make_scene(cls):
        cls.net2 = cls.cloud.create_network(PREFIX + "net2", "198.51.100.0/24")
        cls.group = cls.cloud.create_server_group(PREFIX + "group")
        cls.cloud.create_security_group(PREFIX + "web")
        # A fixed address on the suite's own network; the shared one gives what it has free.
        cls.web = cls.machine("rs-web", data_volumes=2,
                              networks=[(cls.private, None), (cls.net2, "198.51.100.61")],
                              group=cls.group, security_groups=["default", PREFIX + "web"])
        cls.original = cls.cloud.server(cls.web["id"])
        result = cls.bed.backup(cls.web["id"], "rs-full")
        if result.returncode != 0:
            raise AssertionError("the backup to restore failed (%d): %s" % (
                result.returncode, result.stderr.decode(errors="replace")[-3000:]))

    def assert_like_original(self, server, networks):
        self.assertEqual(server["status"], "ACTIVE")
        # The compute service names a server's groups once per port.
        self.assertEqual({g["name"] for g in server["security_groups"]},
                         {g["name"] for g in self.original["security_groups"]})
        self.assertEqual(addresses(server), networks)
        members = [g for g in self.cloud.server_groups() if g["id"] == self.group][0]["members"]
        self.assertIn(server["id"], members)

    def test_as_a_new_server_beside_the_original(self):
        # The original keeps its addresses, so the new server takes one network's next address.
        result = self.bed.restore("rs-full", network_uuid=self.net2)
        self.assert_ok(result)
        new = self.cloud.server_named(self.web["name"] + "_2")
        self.assertIsNotNone(new, "no server %s_2" % self.web["name"])
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.assertFalse(set(volumes) & set(self.web["volumes"]))
        addresses = new["addresses"].get(PREFIX + "net2", [])
        self.assertEqual(list(new["addresses"]), [PREFIX + "net2"])
        self.assertEqual(len(addresses), 1)
        self.assert_like_original(new, {PREFIX + "net2": [addresses[0]["addr"]]})
        self.assertEqual(self.cloud.server(self.web["id"])["status"], "ACTIVE")
        self.assert_nothing_left(set(self.web["volumes"]) | set(volumes))

    def test_replacing_the_server_of_the_same_name(self):
        # The server's last data volume has changed since the backup.
        self.scribble(self.web["id"], self.web["volumes"][-1])
        result = self.bed.restore("rs-full", keep_original_vm_name="y")
        self.assert_ok(result)
        self.assertIsNone(self.cloud.server(self.web["id"]))
        new = self.cloud.server_named(self.web["name"])
        self.assertIsNotNone(new, "no server %s" % self.web["name"])
        # The old server's volumes match the backup in number and sizes: they are reused.
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.assertEqual(volumes, self.web["volumes"])
        self.assertEqual(sorted(addresses(self.original)), [PREFIX + "net2", "private"])
        self.assert_like_original(new, addresses(self.original))
        self.assert_nothing_left(set(volumes) | self.kept_by_other_tests())
        self.web["id"] = new["id"]

    def test_replacing_a_server_whose_boot_volume_goes_with_it(self):
        """A server (of the name the restore is given) whose boot volume the compute service
        deletes with it, and whose disk sizes differ from the backup's. Locked, it refuses its
        deletion: it stays, with its boot volume set back to go with it. Unlocked, it is
        replaced; its volumes stay until the restored server runs, and then go."""
        name = PREFIX + "rs-other"
        boot = self.cloud.create_volume(name + "-boot", bootable=True, size=2)
        server = self.cloud.create_server(name, boot, [(self.private, None)],
                                          boot_deleted_with_server=True)

        def flags():
            record = self.cloud.demo.get("compute", "/servers/" + server, microversion="2.3")
            return {v["id"]: v["delete_on_termination"]
                    for v in record["server"]["os-extended-volumes:volumes_attached"]}

        def lock(action):
            self.cloud.demo.post("compute", "/servers/%s/action" % server, {action: None})

        def restore():
            return self.bed.restore("rs-full", keep_original_vm_name="y", new_name=name,
                                    network_uuid=self.net2)

        self.assertEqual(flags(), {boot: True})
        lock("lock")
        self.addCleanup(lambda: self.cloud.server(server) and lock("unlock"))
        result = restore()
        self.assert_ok(result, 7)
        self.assertIn("unable to delete server'%s'" % server, self.bed.log())
        self.assertEqual(self.cloud.server(server)["status"], "ACTIVE")
        self.assertEqual(flags(), {boot: True})

        lock("unlock")
        result = restore()
        self.assert_ok(result)
        self.assertIsNone(self.cloud.server(server))
        new = self.cloud.server_named(name)
        self.assertIsNotNone(new, "no server %s" % name)
        volumes = self.assert_disks(new["id"], self.web["volumes"])
        self.assertNotIn(boot, volumes)
        self.cloud.wait_gone("volume " + boot, lambda: self.cloud.volume(boot), 120)
        self.assert_nothing_left(set(volumes) | set(self.web["volumes"]) |
                                 self.kept_by_other_tests())
        # The scene's other tests know nothing of this server.
        self.cloud.delete_server(new["id"])
        for vid in volumes:
            self.cloud.demo.delete("volumev3", "/volumes/" + vid)
        for vid in volumes:
            self.cloud.wait_gone("volume " + vid, lambda: self.cloud.volume(vid), 120)

    def kept_by_other_tests(self):
        other = self.cloud.server_named(self.web["name"] + "_2")
        return set(self.cloud.attached(other["id"])) if other else set()


if __name__ == "__main__":
    unittest.main()
