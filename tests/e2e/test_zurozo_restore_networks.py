"""Restores whose server the cloud refuses: a refusal that the networks make known beforehand ends
the restore before any volume is made or reused and before a server is replaced, with the restore
parameter to use instead; a server that the cloud accepts and then fails (ERROR) ends the
deployment at once with the server's fault."""
from zurozo_restore_case import DEPLOYMENT, RestoreCase

DEPLOY_VM = ("int KrModuleZurozo::deploy_vm(const string&, const zurozo_server_parameters&, "
             "server_conf&)")
CHECK_NETWORKS = ("int KrModuleZurozo::check_server_networks(const server_conf&, const "
                  "zurozo_server_parameters&, const string&)")
PARAMETER_NETWORK = "restore with the parameter network_uuid, and with fixed_ip a free address or none"


class ServerRefusedByTheCloud(RestoreCase):
    def network(self, name="private"):
        return next(n for n in self.cloud.list_objects("networks") if n["name"] == name)

    def address(self, server):
        addresses, = server["addresses"].values()
        return addresses[0]["addr"]

    def port_of(self, server):
        return next(p["id"] for p in self.cloud.list_objects("ports") if p["device_id"] == server["id"])

    def test_refusals_known_before_any_disk_is_written(self):
        original = self.backed_up("web", 2, "arch1")
        private = self.network()["id"]
        address = self.address(original)
        other = self.cloud.add_server(name="other", networks=[{"network": private,
                                                               "fixed_ip": "10.0.0.50"}])

        def beside_the_original():
            return {}, "the fixed IP '%s' of network '%s' is already in use by port '%s' of server '%s'; %s" % (
                address, private, self.port_of(original), original["id"], PARAMETER_NETWORK)

        def address_of_another_server():
            # The server replaced under its name gives its own addresses back; no other does.
            return ({"keep_original_vm_name": "y", "network_uuid": private, "fixed_ip": "10.0.0.50"},
                    "the fixed IP '10.0.0.50' of network '%s' is already in use by port '%s' of server '%s'; %s"
                    % (private, self.port_of(other), other["id"], PARAMETER_NETWORK))

        def address_outside_the_subnet():
            return ({"keep_original_vm_name": "y", "network_uuid": private, "fixed_ip": "10.9.9.9"},
                    "the fixed IP '10.9.9.9' of network '%s' is outside every subnet of the network; choose a "
                    "network with the restore parameter network_uuid, and with fixed_ip an address of it or "
                    "none" % private)

        cases = [("beside the original", beside_the_original),
                 ("address of another server", address_of_another_server),
                 ("address outside the subnet", address_outside_the_subnet)]
        for name, case in cases:
            with self.subTest(case=name):
                params, text = case()
                self.cloud.clear_requests()
                self.expect_refusal(self.restore("arch1", params), text, "web")
                self.assert_intact(original)

    def test_server_without_networks(self):
        """The compute service gives such a server the project's only network, and refuses it when
        the project has several."""
        original = self.backed_up("lone", 1, "arch1", networks=[])
        self.drop_server(original["id"])
        self.cloud.add_network(name="second", cidr="10.50.0.0/24")
        self.cloud.clear_requests()
        self.expect_refusal(self.restore("arch1"), "the backed-up server has no network and the project has 2 "
                            "networks, none of which the cloud chooses by itself: name one with the restore "
                            "parameter network_uuid", "lone")
        self.cloud.remove_object("networks", self.network("second")["id"])
        before = self.servers()
        self.assert_restored(self.restore("arch1"))
        new, = self.new_servers(before)
        self.assertEqual(list(new["addresses"]), ["private"])
        self.assertIn("Warning: %s: the backed-up server has no network; the cloud gives the restored server a port "
                      "on the project's network '%s'" % (CHECK_NETWORKS, self.network()["id"]), self.bed.log())
        self.assert_no_stray()

    def expect_refusal(self, result, text, name):
        self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
        log = self.bed.log()
        self.assertIn("Error: %s: %s" % (CHECK_NETWORKS, text), log)
        self.assertIn("Error: %s: failed to deploy VM: '%s'" % (DEPLOYMENT, name), log)
        self.assertEqual(self.cloud.requests(method="POST", path="/volumes"), [])
        self.assertEqual(self.cloud.requests(method="POST", path="/servers"), [])
        self.assertEqual(self.cloud.requests(method="DELETE"), [])
        self.assert_no_stray()

    def test_server_in_error_ends_the_deployment_at_once(self):
        original = self.backed_up("web", 2, "arch1")
        self.drop_server(original["id"])
        # No host is left to take the new server: nova accepts it and then fails its build.
        for hypervisor in self.cloud.list_objects("hypervisors"):
            self.cloud.remove_object("hypervisors", hypervisor["id"])
        before = self.servers()
        self.cloud.clear_requests()
        result = self.restore("arch1")
        self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
        new, = self.new_servers(before)
        self.assertEqual(new["status"], "ERROR")
        log = self.bed.log()
        self.assertIn("Error: %s: server 'web' with ID '%s' went to ERROR: No valid host was found. There are not "
                      "enough hosts available." % (DEPLOY_VM, new["id"]), log)
        self.assertIn("Error: %s: failed to deploy VM: 'web'" % DEPLOYMENT, log)
        # ERROR is final: one status read saw it, and no more were made.
        self.assertLessEqual(len(self.cloud.requests(method="GET", path="/servers/" + new["id"] + "$")), 2)
        # Like every deployment that fails once its server exists, the server stays with the
        # restored volumes, and the log names them.
        left = self.left_by_design(log)
        self.assertEqual(len(left), 2)
        self.assertIn("('%s')" % new["id"], log)
        self.assertNotIn("Error: %s: unable to attach volume" % DEPLOYMENT, log)
        self.assert_no_stray(keep=left)
