"""The questions the backup client asks before a task, answered against the real cloud: the check
of the host, the server lists and the restore parameters with the cloud's own choices."""
import unittest

from acc_cloud import KVM_NAME, PREFIX, AcceptanceCase, protocol


class Client(AcceptanceCase):
    @classmethod
    def make_scene(cls):
        cls.net2 = cls.cloud.create_network(PREFIX + "net2", "198.51.100.0/24")
        cls.group = cls.cloud.create_server_group(PREFIX + "group")
        cls.web = cls.machine("cl-web", data_volumes=0)

    def test_check_of_the_host(self):
        result = self.bed.run("-t")
        self.assert_ok(result)
        self.assertIn("Module version: 2.1.0", protocol(result.stdout))

    def test_server_lists_are_the_clouds(self):
        # Other users may add or remove servers meanwhile: every server listed both before and
        # after the run is in the output, and every line is a server of one of the two lists.
        for option, header in (("-l", []), ("-L", ["ID|Name|Status"])):
            with self.subTest(option=option):
                before = self.listed()
                result = self.bed.run(option)
                after = self.listed()
                self.assert_ok(result)
                lines = protocol(result.stdout)
                self.assertEqual(lines[:len(header)], header)
                lines = lines[len(header):]
                self.assertLessEqual(set(lines), set(before) | set(after))
                stable = [line for line in before if line in after]
                self.assertEqual([line for line in lines if line in stable], stable)
                for name in (KVM_NAME, self.web["name"]):
                    self.assertTrue([line for line in lines if line.split("|")[1] == name])

    def listed(self):
        return ["%s|%s|%s" % (s["id"], s["name"], s["status"]) for s in self.cloud.servers()]

    def test_restore_parameters_offer_the_clouds_networks_and_server_groups(self):
        groups = {g["id"] for g in self.cloud.server_groups()}
        networks = {n["id"] for n in self.cloud.networks()}
        result = self.bed.run("-o")
        self.assert_ok(result)
        lines = {line.split(":")[0]: line for line in protocol(result.stdout)}
        self.assertEqual(sorted(lines), sorted([
            "dd_block_size", "keep_original_vm_name", "network_uuid", "fixed_ip", "image_uuid",
            "new_name", "server_group_id"]))
        offered_networks = set(lines["network_uuid"].split(":")[2].split("##SEP##"))
        self.assertIn(self.net2, offered_networks)
        self.assertIn(self.private, offered_networks)
        self.assertLessEqual(offered_networks, networks | {self.net2})
        offered_groups = lines["server_group_id"].split(":")[2].split("##SEP##")
        self.assertEqual(offered_groups[0], "")  # no group is a choice too
        self.assertIn(self.group, offered_groups)
        self.assertLessEqual(set(offered_groups[1:]), groups | {self.group})


if __name__ == "__main__":
    unittest.main()
