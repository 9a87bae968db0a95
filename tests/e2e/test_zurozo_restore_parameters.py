"""The restore parameters of the built program: their listing (-o) and the checks a restore makes
of them before anything is unpacked."""
import os

from cloud_case import CloudTestCase

LIST = "virtual void KrModuleZurozo::list_restore_parameters()"
BEFORE = "virtual bool KrModuleZurozo::before_restore()"
PRIVATE = "9a8b7c6d-0000-4000-8000-000000000001"  # the stand-in's default network


class RestoreParameters(CloudTestCase):
    # -- listing -----------------------------------------------------------------------------

    def test_listing_names_the_clouds_groups_and_networks(self):
        g1 = self.cloud.add_server_group(name="g1")["id"]
        g2 = self.cloud.add_server_group(name="g2")["id"]
        other = self.cloud.add_network(name="other", cidr="10.0.5.0/24")["id"]
        result = self.run_module("-o")
        self.assertEqual(result.status, 0)
        self.assertEqual(self.lines(result), [
            "dd_block_size: unsigned ::Block size for dd operations, Megabytes:",
            "keep_original_vm_name: bool :false:Set this flag when necessary to obtain server "
            "with original name after the restore:",
            "network_uuid: UUID :%s##SEP##%s:UUID of network to use for the new server:"
            % (PRIVATE, other),
            "fixed_ip: IPv4 ::Fixed IP address to use for the new server:",
            "image_uuid: UUID ::Operation system image UUID to use for the new server:",
            "new_name: string ::Specifies the name that will be used for VM at restore:",
            "server_group_id: UUID :##SEP##%s##SEP##%s:UUID of server group to use for the new "
            "server:" % (g1, g2),
        ])

    def test_listing_without_server_groups(self):
        result = self.run_module("-o")
        self.assertEqual(result.status, 0)
        self.assertEqual(self.lines(result)[-1],
                         "server_group_id: UUID ::UUID of server group to use for the new server:")
        self.assertEqual(self.lines(result)[2],
                         "network_uuid: UUID :%s:UUID of network to use for the new server:"
                         % PRIVATE)

    def test_listing_that_fails_prints_nothing(self):
        cases = [
            ("login refused", dict(password="wrong"), None, LIST + ": unable to login"),
            ("server groups", {}, dict(method="GET", path="/os-server-groups$", status=500),
             LIST + ": unable to get list of available server groups "),
            ("networks", {}, dict(method="GET", path="/os-networks$", status=503),
             LIST + ": unable to get list of available networks "),
        ]
        for name, settings, fault, text in cases:
            with self.subTest(case=name):
                self.write_config(**settings)
                if fault:
                    self.cloud.add_fault(**fault)
                result = self.run_module("-o")
                self.cloud.clear_faults()
                self.assertEqual((result.status, result.stdout), (0, b""))
                self.assertIn(text.encode(), result.log)
        os.remove(self.path("/opt/krevanto/etc/kr_module_zurozo.conf"))
        result = self.run_module("-o")
        self.assertEqual((result.status, result.stdout), (0, b""))
        self.assertIn((LIST + ": unable to load module config").encode(), result.log)

    # -- checks before the unpacking ---------------------------------------------------------

    def restore(self, params):
        work = self.path("/work")
        os.makedirs(work, exist_ok=True)
        with open(self.path("/opt/krevanto/var/tasks/task_secret_1"), "w") as f:
            f.write("secret\n")
        items = ",".join("%s:%s" % kv for kv in params.items())
        return self.run_module("-r", "rec1", "-d", work, "-m", "media", "-T", "1",
                               *(["-e", items] if items else []))

    def test_parameters_checked_before_the_archive_is_unpacked(self):
        group = self.cloud.add_server_group(name="g1")["id"]
        unknown = "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"
        hostile = "x';touch /tmp/kr-pwned;'"
        cases = [
            ("image id not a UUID", {"image_uuid": "cirros"}, None,
             "invalid value of image_uuid parameter provided: 'cirros'"),
            ("image id with shell text", {"image_uuid": hostile}, None,
             "invalid value of image_uuid parameter provided: 'x\\';touch /tmp/kr-pwned;\\''"),
            ("server group id not a UUID", {"server_group_id": "g1"}, None,
             "invalid value of server_group_id parameter provided: 'g1'"),
            ("unknown server group", {"server_group_id": unknown}, None,
             "unable to find server group with id: '%s' among ZUROZO server groups" % unknown),
            ("server groups unavailable", {"server_group_id": group},
             dict(method="GET", path="/os-server-groups$", status=500),
             "unable to get list of available server groups"),
            ("network id not a UUID", {"network_uuid": "private"}, None,
             "invalid value of network_uuid parameter provided: 'private'"),
            ("unknown network", {"network_uuid": unknown}, None,
             "unable to find network with id: '%s' among ZUROZO networks" % unknown),
            ("networks unavailable", {"network_uuid": PRIVATE},
             dict(method="GET", path="/os-networks$", status=500),
             "unable to get list of available networks"),
            ("login refused", {}, dict(method="POST", path="/auth/tokens", status=401),
             "unable to login"),
            # Bytes that are no UTF-8 text (as the command line passes them) would reach the
            # cloud's JSON requests, which refuse them once the disks are copied.
            ("name in Latin-1", {"new_name": "caf\udce9"}, None,
             "invalid value of new_name parameter provided: not UTF-8 text"),
            ("name with a cut sequence", {"new_name": "copy\udce2\udc82"}, None,
             "invalid value of new_name parameter provided: not UTF-8 text"),
            ("address with an overlong dot", {"fixed_ip": "10.0.0\udcc0\udcae1"}, None,
             "invalid value of fixed_ip parameter provided: not UTF-8 text"),
            ("flag with a surrogate", {"keep_original_vm_name": "y\udced\udca0\udc80"}, None,
             "invalid value of keep_original_vm_name parameter provided: not UTF-8 text"),
        ]
        for name, params, fault, text in cases:
            with self.subTest(case=name):
                if fault:
                    self.cloud.add_fault(**fault)
                result = self.restore(params)
                self.cloud.clear_faults()
                self.assertEqual(result.status, 7, result.stderr)
                self.assertIn(("Error: %s: %s" % (BEFORE, text)).encode(), result.log)
                self.assertNotIn(b"Got a task to restore an archive", result.log)
                self.assertNotIn(b"krfd command", result.log)
                self.assertFalse(os.path.exists("/tmp/kr-pwned"))
                self.assertFalse(os.path.exists(self.path("/work/rec1.rest")))
                os.remove(self.log_file)

    def test_good_parameters_let_the_restore_go_on(self):
        group = self.cloud.add_server_group(name="g1")["id"]
        result = self.restore({"server_group_id": group, "network_uuid": PRIVATE,
                               "image_uuid": "5c3a1e7f-0000-4000-8000-00000000000a",
                               "fixed_ip": "10.0.0.77", "new_name": "copy \u00e9t\u00e9 \u2713"})
        self.assertIn(b"Info: Got a task to restore an archive rec1", result.log)
        self.assertNotIn(BEFORE.encode(), result.log)
        self.assertIn(b"krfd command", result.log)  # then the (absent) archiver fails
        self.assertEqual(result.status, 7)
