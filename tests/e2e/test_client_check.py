"""The client check and the listings of the built program against the stand-in cloud."""
import os

from cloud_case import CloudTestCase
from kr_e2e import Result

CHECK = "virtual int KrModuleZurozo::check_client(const bool&)"
RESOURCE = "int KrModuleZurozo::check_resource(const string&)"
LISTING = "int KrModuleZurozo::list_all_resources(bool)"


class ClientCheck(CloudTestCase):
    def test_check_passes_and_reports_versions(self):
        result = self.run_module("-t")
        self.assertEqual(result.status, 0, result.stderr)
        out = Result.unstamped(result.stdout)
        self.assertTrue(out.startswith("Module version: 2.1.0\n"), out)
        for line in ("Identity API version: v3.14", "Compute version: v2.87",
                     "Volume version: v3.62", "Network version: v2.0"):
            self.assertIn("[T] Info: " + line + "\n", out)
        self.assertNotIn(b"Unsupported REST API version", result.log)

    def test_identity_root_forms(self):
        for mode in ("multiple-choices-location", "redirect", "multiple-choices", "ok"):
            with self.subTest(mode=mode):
                self.cloud.configure(identity_root=mode)
                self.assertEqual(self.run_module("-t").status, 0)

    def test_unknown_versions_warn_but_pass(self):
        self.cloud.configure(api_versions={"identity": "v3.99", "compute": "v2.87", "volume": "v3.62",
                                           "network": "v2.0"})
        result = self.run_module("-t")
        self.assertEqual(result.status, 0)
        self.assertIn((CHECK + ": Unsupported REST API version: identity:3.99 compute:2.87 "
                       "volume:3.62").encode(), result.log)
        self.assertNotIn(b"Unsupported", result.stderr)  # a warning goes to the file only

    def test_failures_end_with_two(self):
        cases = [
            ("unknown Krevanto VM", dict(krevanto_vm_id="no-such-vm"), None,
             RESOURCE + ": the VM 'no-such-vm' does not exist in Zurozo"),
            ("wrong password", dict(password="wrong"), None, ""),
            ("identity down", {}, dict(service="identity", method="GET", path="^/$", status=503),
             "bool KrModuleZurozo::load_api_version(bool): unable to work with Zurozo identity API"),
            ("server list fails", {}, dict(service="compute", method="GET", path=r"/servers/detail",
                                           status=500), ""),
            ("compute versions not JSON", {}, dict(service="compute", method="GET", path="^/$",
                                                    body="<html>", status=200),
             "unable to work with Zurozo compute API"),
            ("volume versions dropped", {}, dict(service="volume", method="GET", path="^/$", drop=True),
             "unable to work with Zurozo volume API"),
            ("token request slower than the time-out", dict(timeout=1),
             dict(service="identity", method="POST", path="/auth/tokens", delay=3), ""),
        ]
        for name, settings, fault, text in cases:
            with self.subTest(case=name):
                self.write_config(**settings)
                if fault:
                    self.cloud.add_fault(**fault)
                result = self.run_module("-t")
                self.assertEqual(result.status, 2, Result.unstamped(result.stderr))
                self.assertIn(b"Error: ", result.stderr)
                if text:
                    self.assertIn(text.encode(), result.log)
                if fault:
                    self.cloud.clear_faults()

    def test_missing_configuration_ends_with_two(self):
        os.remove(self.path("/opt/krevanto/etc/kr_module_zurozo.conf"))
        result = self.run_module("-t")
        self.assertEqual(result.status, 2)
        self.assertIn(b"Unable to load configuration from config file.", result.stderr)


class Listing(CloudTestCase):
    def test_listings(self):
        web = self.cloud.add_server(name="web", status="SHUTOFF")
        db = self.cloud.add_server(name="db | x")
        expected = {"%s|%s|%s" % (s["id"], s["name"], s["status"])
                    for s in (self.kvm, web, db)}
        plain = self.run_module("-l")
        self.assertEqual(plain.status, 0)
        self.assertEqual(set(self.lines(plain)), expected)
        self.assertEqual(len(self.lines(plain)), 3)

        headed = self.run_module("-L")
        self.assertEqual(headed.status, 0)
        self.assertEqual(self.lines(headed)[0], "ID|Name|Status")
        self.assertEqual(self.lines(headed)[1:], self.lines(plain))

        labels = self.run_module("-c")
        self.assertEqual((labels.status, labels.stdout), (0, b"ID|Name|Status\n"))

    def test_paged_server_list_is_followed_to_the_end(self):
        for i in range(7):
            self.cloud.add_server(name="vm-%d" % i)
        self.cloud.configure(server_page_limit=3)
        result = self.run_module("-l")
        self.assertEqual(result.status, 0)
        self.assertEqual(len(self.lines(result)), 8)

    def test_failed_login_prints_nothing(self):
        self.write_config(password="wrong")
        for option in ("-l", "-L"):
            with self.subTest(option=option):
                result = self.run_module(option)
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn((LISTING + ": unable login to url: ").encode(), result.stderr)

    def test_failed_server_list(self):
        for body in ("", "not json", '{"badRequest": {"code": 400, "message": "no"}}'):
            with self.subTest(body=body):
                status = 400 if body.startswith("{") else 200
                self.cloud.add_fault(service="compute", method="GET", path=r"/servers/detail",
                                     status=status, body=body, times=1)
                result = self.run_module("-l")
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn((LISTING + ": unable to get list of servers").encode(), result.stderr)


class ClientCheckOverTls(CloudTestCase):
    tls = "good"

    def test_check_and_listing_over_https(self):
        self.assertEqual(self.run_module("-t").status, 0)
        self.assertEqual(self.run_module("-l").status, 0)

    def test_without_the_test_ca_the_peer_is_refused(self):
        self.write_config(ca_info="/nonexistent/ca.pem")
        self.assertEqual(self.run_module("-l").status, 2)
        self.write_config(ca_info="/etc/ssl/certs/ca-certificates.crt")  # system store lacks our CA
        self.assertEqual(self.run_module("-l").status, 2)

    def test_verification_off_only_when_said(self):
        self.write_config(ca_info="/etc/ssl/certs/ca-certificates.crt", enable_ssl=False)
        result = self.run_module("-l")
        self.assertEqual(result.status, 0)
        self.assertIn(b"Warning", result.log)
