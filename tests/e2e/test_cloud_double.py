"""Self-tests of the stand-in cloud (tests/doubles/cloud) through plain http.client."""

import http.client
import json
import os
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import uuid

DOUBLES = os.environ.get("KR_DOUBLES") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doubles")
sys.path.insert(0, os.path.join(DOUBLES, "cloud"))

from cloud_helper import CloudError, CloudProcess  # noqa: E402
from zurozo_cloud import DEFAULT_IMAGE_ID, DEFAULT_PROJECT_ID, ZurozoCloud, make_tls_material  # noqa: E402

LOGIN = ('{ "auth": {"identity": { "methods": ["password"],"password": {"user": { "name": "%s","domain": '
         '{ "name": "Default" },"password": "%s"}}},"scope": { "project": { "id": "%s" }}}}')


_NO_ID = "00000000-0000-0000-0000-000000000000"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in wire order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def json(self):
        return json.loads(self.body.decode("utf-8"))


def call(url, method="GET", body=None, token=None, timeout=10, ca_file=None, extra_headers=None):
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        ctx = ssl.create_default_context(cafile=ca_file) if ca_file else ssl.create_default_context()
        conn = http.client.HTTPSConnection(u.hostname, u.port, timeout=timeout, context=ctx)
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    headers = {"Accept": "application/json", "Content-Type": "application/json"}
    if token:
        headers["X-Auth-Token"] = token
    headers.update(extra_headers or {})
    try:
        conn.request(method, (u.path or "/") + ("?" + u.query if u.query else ""),
                     body=body.encode() if isinstance(body, str) else body, headers=headers)
        r = conn.getresponse()
        return Reply(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def login(cloud, user="krevanto", password="krevanto-secret", **kw):
    return call(cloud.urls["identity_url"] + "/auth/tokens", "POST", LOGIN % (user, password, DEFAULT_PROJECT_ID), **kw)


class CloudCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cloud = ZurozoCloud(data_dir=self.tmp.name).start()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.cloud.stop)
        self.token = login(self.cloud).header("X-Subject-Token")
        self.admin = login(self.cloud, "admin", "admin-secret").header("X-Subject-Token")

    def c(self, path, method="GET", body=None, token=None):
        return call(self.cloud.urls["compute_url"] + path, method, body, token or self.token)

    def v(self, path, method="GET", body=None):
        return call(self.cloud.urls["volume_url"] + path, method, body, self.token)

    def new_volume(self, **kw):
        r = self.v("/volumes", "POST", json.dumps({"volume": dict({"size": 1}, **kw)}))
        self.assertEqual(r.status, 202, r.body)
        return r.json["volume"]["id"]

    def poll_status(self, path, key, n):
        out = []
        for _ in range(n):
            r = self.v(path) if key in ("volume", "snapshot") else self.c(path)
            out.append(r.json[key]["status"] if r.status == 200 else r.status)
        return out


class IdentityTest(CloudCase):
    def test_login_and_token_checks(self):
        r = login(self.cloud)
        self.assertEqual(r.status, 201)
        names = [k for k, _ in r.headers]
        # the client cuts the token out of the header text up to the Vary line
        self.assertEqual(names[names.index("X-Subject-Token") + 1], "Vary")
        types = {e["type"]: e["endpoints"][0]["url"] for e in r.json["token"]["catalog"]}
        self.assertEqual(types["compute"], self.cloud.urls["compute_url"])
        self.assertEqual(types["network"], self.cloud.urls["network_url"])
        self.assertTrue(types["volumev3"].startswith(self.cloud.urls["volume_url"]))
        self.assertEqual(r.json["token"]["project"]["id"], DEFAULT_PROJECT_ID)

        cases = [
            ("wrong password", lambda: login(self.cloud, password="nope"), 401),
            ("unknown user", lambda: login(self.cloud, user="ghost"), 401),
            ("body not JSON", lambda: call(self.cloud.urls["identity_url"] + "/auth/tokens", "POST", "{ x"), 400),
            ("no token", lambda: self.c("/servers/detail", token="-"), 401),
            ("unknown token", lambda: call(self.cloud.urls["compute_url"] + "/servers/detail", token="bogus"), 401),
        ]
        for name, fn, status in cases:
            with self.subTest(name):
                r = fn()
                self.assertEqual(r.status, status)
                self.assertEqual(r.json["error"]["code"], status)
                self.assertIsNone(r.header("X-Subject-Token"))
        self.cloud.expire_tokens()
        self.assertEqual(self.c("/servers/detail").status, 401)

    def test_token_header_variants(self):
        for mode, present, vary in (("lowercase", "x-subject-token", "vary"), ("no-vary", "X-Subject-Token", None),
                                    ("none", None, None)):
            with self.subTest(mode):
                self.cloud.configure(token_header=mode)
                r = login(self.cloud)
                names = [k for k, _ in r.headers]
                self.assertEqual(r.status, 201)
                if present:
                    self.assertIn(present, names)
                    after = names[names.index(present) + 1]
                    self.assertEqual(after, vary) if vary else self.assertNotEqual(after.lower(), "vary")
                else:
                    self.assertNotIn("x-subject-token", [n.lower() for n in names])

    def test_version_documents(self):
        u = self.cloud.urls
        cases = [
            ("identity", "multiple-choices-location", 300, True, "values"),
            ("identity", "multiple-choices", 300, False, "values"),
            ("identity", "redirect", 302, True, "values"),
            ("identity", "ok", 200, False, "values"),
            ("compute", None, 200, False, "list"),
            ("volume", None, 300, False, "list"),
            ("network", None, 200, False, "list"),
        ]
        for service, mode, status, location, shape in cases:
            with self.subTest(service=service, mode=mode):
                if mode:
                    self.cloud.configure(identity_root=mode)
                r = call(u[service])
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Location") is not None, location)
                if location:
                    self.assertEqual(r.header("Location"), u["identity_url"] + "/")
                versions = r.json["versions"]
                entries = versions["values"] if shape == "values" else versions
                self.assertIn(entries[-1]["status"], ("CURRENT", "stable"))
        self.assertEqual(call(u["identity_url"]).json["version"]["id"], "v3.14")
        self.assertEqual(call(u["compute_url"]).json["version"]["status"], "CURRENT")
        self.cloud.configure(api_versions={"compute": "v2.1"})
        self.assertEqual(call(u["compute"]).json["versions"][1]["id"], "v2.1")


class ServersTest(CloudCase):
    def test_list_details_paging_and_admin_members(self):
        ids = [self.cloud.add_server(name="vm%d" % i)["id"] for i in range(5)]
        self.cloud.configure(server_page_limit=2)
        seen, url = [], self.cloud.urls["compute_url"] + "/servers/detail"
        while url:
            r = call(url, token=self.token)
            self.assertEqual(r.status, 200)
            seen += [s["id"] for s in r.json["servers"]]
            links = r.json.get("servers_links")
            url = links[0]["href"] if links else None
        self.assertEqual(seen, ids[::-1], "newest first, as nova lists")
        self.cloud.configure(server_page_limit=None)
        self.assertNotIn("servers_links", self.c("/servers/detail").json)

        user_view = self.c("/servers/" + ids[0]).json["server"]
        admin_view = self.c("/servers/" + ids[0], token=self.admin).json["server"]
        self.assertNotIn("OS-EXT-SRV-ATTR:host", user_view)
        self.assertEqual(admin_view["OS-EXT-SRV-ATTR:hypervisor_hostname"], "compute-1")
        self.assertTrue(admin_view["OS-EXT-SRV-ATTR:instance_name"].startswith("instance-"))
        self.assertEqual(self.c("/os-hypervisors/detail").status, 403)
        hyps = self.c("/os-hypervisors/detail", token=self.admin).json["hypervisors"]
        self.assertEqual([h["hypervisor_type"] for h in hyps], ["QEMU"] * 3)

        r = self.c("/servers/does-not-exist")
        self.assertEqual((r.status, r.json["itemNotFound"]["code"]), (404, 404))

    def test_extra_and_omitted_members(self):
        sid = self.cloud.add_server(name="odd", security_groups=[], extra={"OS-EXT-SRV-ATTR:host": None},
                                    omit=["os-extended-volumes:volumes_attached"])["id"]
        s = self.c("/servers/" + sid).json["server"]
        self.assertNotIn("security_groups", s)
        self.assertNotIn("os-extended-volumes:volumes_attached", s)
        self.assertIsNone(s["OS-EXT-SRV-ATTR:host"])

    def test_create_boot_from_volume_and_delete(self):
        group = self.cloud.add_server_group(name="ha")["id"]
        boot = self.cloud.add_volume(size=2, bootable=True, data=b"bootdisk")["id"]
        data = self.cloud.add_volume(size=1, data=b"datadisk")["id"]
        net = self.cloud.add_network(name="backend", cidr="10.20.0.0/24")["id"]
        self.cloud.configure(delays={"server_build": 2, "server_delete": 1})
        body = ('{"server": {"name": "restored", "availability_zone": "nova", "flavorRef" : "2", "security_groups": '
                '[{"name": "default"}], "metadata": {"role": "web"},"networks": [{"uuid": "%s","fixed_ip": '
                '"10.20.0.7"}],"block_device_mapping_v2": [{"uuid": "%s", "source_type": "volume", '
                '"destination_type": "volume", "boot_index": 0, "delete_on_termination": false}]}, '
                '"OS-SCH-HNT:scheduler_hints": { "group": "%s"}}' % (net, boot, group))
        r = self.c("/servers", "POST", body)
        self.assertEqual(r.status, 202, r.body)
        sid = r.json["server"]["id"]
        self.assertEqual(self.poll_status("/servers/" + sid, "server", 3), ["BUILD", "BUILD", "ACTIVE"])
        s = self.c("/servers/" + sid).json["server"]
        self.assertEqual(s["addresses"]["backend"][0]["addr"], "10.20.0.7")
        self.assertEqual(s["os-extended-volumes:volumes_attached"], [{"id": boot}])
        self.assertEqual(self.cloud.get_server_group(group)["members"], [sid])
        ports = call(self.cloud.urls["network_url"] + "/v2.0/ports?device_owner=compute:nova&fields=network_id"
                     "&fields=fixed_ips", token=self.token).json["ports"]
        self.assertEqual(ports, [{"network_id": net, "fixed_ips": [{"subnet_id": ports[0]["fixed_ips"][0]["subnet_id"],
                                                                    "ip_address": "10.20.0.7"}]}])
        r = self.c("/servers/%s/os-volume_attachments" % sid, "POST",
                   '{"volumeAttachment": {"volumeId": "%s", "device": null}}' % data)
        self.assertEqual(r.json["volumeAttachment"]["device"], "/dev/vdb")

        self.assertEqual(self.c("/servers/" + sid, "DELETE").status, 204)
        self.assertEqual(self.poll_status("/servers/" + sid, "server", 2), ["ACTIVE", 404])
        self.assertEqual(self.c("/servers/" + sid).json["itemNotFound"]["code"], 404)
        self.assertEqual(self.cloud.get_volume(boot)["status"], "available")
        self.assertEqual(self.cloud.get_volume(data)["attachments"], [])
        self.assertEqual(self.cloud.get_server_group(group)["members"], [])
        self.assertEqual(self.cloud.list_objects("ports"), [])

    def test_delete_on_termination_shown_switched_and_applied(self):
        boot = self.cloud.add_volume(size=1, bootable=True)["id"]
        kept = self.cloud.add_volume(size=1)["id"]
        sid = self.cloud.add_server("web", volumes=[boot, kept], delete_on_termination=[boot])["id"]
        url = "/servers/%s/os-volume_attachments" % sid

        def nova(path, method="GET", body=None, version=None):
            headers = {"X-OpenStack-Nova-API-Version": version} if version else None
            return call(self.cloud.urls["compute_url"] + path, method, body, self.token, extra_headers=headers)

        self.assertNotIn("delete_on_termination", nova(url).json["volumeAttachments"][0])
        shown = nova(url, version="2.79").json["volumeAttachments"]
        self.assertEqual([(a["volumeId"], a["tag"], a["delete_on_termination"]) for a in shown],
                         [(boot, None, True), (kept, None, False)])
        newest = nova(url + "/" + boot, version="2.89").json["volumeAttachment"]
        self.assertNotIn("id", newest)
        self.assertTrue(newest["attachment_id"] and newest["bdm_uuid"])

        switch = '{"volumeAttachment": {"volumeId": "%s", "delete_on_termination": false}}'
        cases = [  # (path, body, microversion, status, message part)
            (url + "/" + boot, switch % boot, None, 400, "'delete_on_termination' was unexpected"),
            (url + "/" + boot, switch % boot, "2.84", 400, "'delete_on_termination' was unexpected"),
            (url + "/" + boot, '{"volumeAttachment": {"delete_on_termination": false}}', "2.85", 400,
             "'volumeId' is a required property"),
            (url + "/" + _NO_ID, switch % _NO_ID, "2.85", 404, "No volume Block Device Mapping with id"),
            ("/servers/%s/os-volume_attachments/%s" % (_NO_ID, boot), switch % boot, "2.85", 404,
             "Instance %s could not be found." % _NO_ID),
        ]
        for path, body, version, status, message in cases:
            with self.subTest(path=path, body=body, version=version):
                r = nova(path, "PUT", body, version)
                self.assertEqual(r.status, status, r.body)
                self.assertIn(message, r.body.decode())
        self.assertTrue(nova(url + "/" + boot, version="2.79").json["volumeAttachment"]["delete_on_termination"])

        r = nova(url + "/" + boot, "PUT", switch % boot, "2.85")
        self.assertEqual((r.status, r.body), (202, b""))
        self.assertFalse(nova(url + "/" + boot, version="2.85").json["volumeAttachment"]["delete_on_termination"])

        # The flag decides which volumes go with the server.
        other_boot = self.cloud.add_volume(size=1, bootable=True)["id"]
        other = self.cloud.add_server("db", volumes=[other_boot], delete_on_termination=[other_boot])["id"]
        for server in (sid, other):
            self.assertEqual(self.c("/servers/" + server, "DELETE").status, 204)
        self.cloud.settle()
        self.assertEqual(self.cloud.get_volume(boot)["status"], "available")
        self.assertEqual(self.cloud.get_volume(kept)["status"], "available")
        self.assertIsNone(self.cloud.get_volume(other_boot))

    def test_microversions_up_to_the_newest_offered(self):
        """Nova answers a microversion above its newest (or below 2.1) with 406, and its version
        document names the newest; Stein offers 2.72, Train 2.79, Zed 2.93 (the default)."""
        sid = self.cloud.add_server("web", volumes=[self.cloud.add_volume(size=1)["id"]])["id"]

        def server(version):
            return call(self.cloud.urls["compute_url"] + "/servers/" + sid, token=self.token,
                        extra_headers={"X-OpenStack-Nova-API-Version": version})

        for newest in ("2.72", "2.79", "2.93"):
            with self.subTest(newest=newest):
                self.cloud.configure(max_microversion=newest)
                current = call(self.cloud.urls["compute"]).json["versions"][-1]
                self.assertEqual((current["status"], current["version"], current["min_version"]),
                                 ("CURRENT", newest, "2.1"))
                self.assertEqual(call(self.cloud.urls["compute_url"]).json["version"]["version"],
                                 newest)
                for asked in ("2.3", "2.72", "2.79", "2.85", "2.93", "2.0"):
                    r = server(asked)
                    if asked != "2.0" and tuple(map(int, asked.split("."))) <= \
                            tuple(map(int, newest.split("."))):
                        self.assertEqual(r.status, 200, (asked, r.body))
                        self.assertEqual(r.header("X-OpenStack-Nova-API-Version"), asked)
                    else:
                        self.assertEqual((r.status, r.json), (406, {"computeFault": {
                            "code": 406, "message": "Version %s is not supported by the API. "
                            "Minimum is 2.1 and maximum is %s." % (asked, newest)}}))
                self.assertEqual(server("latest").header("X-OpenStack-Nova-API-Version"), newest)
                # The server's own record says from 2.3 on whether its volumes go with it.
                attached = server("2.3").json["server"]["os-extended-volumes:volumes_attached"]
                self.assertEqual(attached[0]["delete_on_termination"], False)
                self.assertNotIn("delete_on_termination",
                                 server("2.1").json["server"]["os-extended-volumes:volumes_attached"][0])
        with self.assertRaises(Exception):
            self.cloud.configure(max_microversion="latest")

    def test_create_refusals(self):
        boot = self.cloud.add_volume(size=1, bootable=True)["id"]
        plain = self.cloud.add_volume(size=1)["id"]
        one = self.cloud.add_server_group(name="one-host", policy="anti-affinity")["id"]
        for h in ("compute-2", "compute-3"):
            self.cloud.remove_object("hypervisors", self.cloud.list_objects("hypervisors")[-1]["id"])
        self.cloud.add_server(name="first", group=one)

        net = self.cloud.list_objects("networks")[0]["id"]
        holder = self.cloud.add_server(name="holder", networks=[{"network": net, "fixed_ip": "10.0.0.9"}])["id"]
        held = call(self.cloud.urls["network_url"] + "/v2.0/ports?network_id=%s&fixed_ips=ip_address%%3D10.0.0.9"
                    "&fields=device_id" % net, token=self.token).json["ports"]
        self.assertEqual(held, [{"device_id": holder}])

        def body(flavor='"1"', volume=boot, extra="", extra_server="", name='"x"', networks="[]"):
            return ('{"server": {"name": %s, "flavorRef" : %s, "networks": %s, "block_device_mapping_v2": '
                    '[{"uuid": "%s", "source_type": "volume", "destination_type": "volume", "boot_index": 0}]%s}%s}'
                    % (name, flavor, networks, volume, extra_server, extra))

        cases = [
            ("unknown flavor", body(flavor='"99"'), 400),
            ("null flavor", body(flavor="null"), 400),
            ("null zone", body(extra_server=', "availability_zone": null'), 400),
            ("null name", body(name="null"), 400),
            ("null network uuid", body(networks='[{"uuid": null}]'), 400),
            ("null fixed address", body(networks='[{"uuid": "%s", "fixed_ip": null}]' % net), 400),
            ("null security group", body(extra_server=', "security_groups": [{"name": null}]'), 400),
            ("volume not bootable", body(volume=plain), 400),
            ("unknown group", body(extra=', "OS-SCH-HNT:scheduler_hints": { "group": "nope"}'), 400),
            ("not JSON", "{", 400),
            ("address held by another port", body(networks='[{"uuid": "%s", "fixed_ip": "10.0.0.9"}]' % net), 400,
             "Fixed IP address 10.0.0.9 is already in use on instance %s." % holder),
            ("no network named, the project has two", body(networks="[]"), 409,
             "Multiple possible networks found, use a Network ID to be more specific."),
        ]
        for name, text, status, *message in cases:
            with self.subTest(name):
                if status == 409:
                    self.cloud.add_network(name="second", cidr="10.30.0.0/24")
                r = self.c("/servers", "POST", text)
                self.assertEqual(r.status, status, r.body)
                error, = r.json.values()
                self.assertEqual(error["code"], status)
                if message:
                    self.assertEqual(error["message"], message[0])
        r = self.c("/servers", "POST", body(extra=', "OS-SCH-HNT:scheduler_hints": { "group": "%s"}' % one,
                                            networks='[{"uuid": "%s"}]' % net))
        sid = r.json["server"]["id"]
        s = self.c("/servers/" + sid).json["server"]
        self.assertEqual(s["status"], "ERROR")
        self.assertIn("No valid host", s["fault"]["message"])

    def boot_body(self, volume, networks):
        return json.dumps({"server": {"name": "x", "flavorRef": "1", "networks": networks, "block_device_mapping_v2": [
            {"uuid": volume, "source_type": "volume", "destination_type": "volume", "boot_index": 0,
             "delete_on_termination": False}]}})

    def test_build_fails_for_an_address_outside_the_subnet(self):
        """nova-api accepts it; the build fails when the port is made, and the server keeps no port,
        while its boot volume is free again."""
        boot = self.cloud.add_volume(size=1, bootable=True)["id"]
        net = self.cloud.list_objects("networks")[0]["id"]
        self.cloud.configure(delays={"server_build": 1})
        r = self.c("/servers", "POST", self.boot_body(boot, [{"uuid": net, "fixed_ip": "10.9.9.9"}]))
        self.assertEqual(r.status, 202, r.body)
        sid = r.json["server"]["id"]
        self.assertEqual(self.poll_status("/servers/" + sid, "server", 2), ["BUILD", "ERROR"])
        s = self.c("/servers/" + sid).json["server"]
        self.assertEqual(s["fault"]["code"], 500)
        self.assertEqual(s["fault"]["message"], "Build of instance %s aborted: Invalid input received: Fixed IP "
                                                "10.9.9.9 is not a valid ip address for network %s." % (sid, net))
        self.assertEqual((s["addresses"], s["OS-EXT-AZ:availability_zone"]), ({}, ""))
        self.assertEqual(s["os-extended-volumes:volumes_attached"], [{"id": boot}])
        self.assertEqual(self.cloud.list_objects("ports"), [])
        self.assertEqual((self.cloud.get_volume(boot)["status"], self.cloud.get_volume(boot)["attachments"]),
                         ("available", []))
        self.assertEqual(self.c("/servers/" + sid, "DELETE").status, 204)
        self.assertEqual(self.c("/servers/" + sid).status, 404)
        self.assertEqual(self.cloud.get_volume(boot)["status"], "available")

    def test_server_without_networks_gets_the_projects_only_network(self):
        boot = self.cloud.add_volume(size=1, bootable=True)["id"]
        self.cloud.add_network(name="elsewhere", cidr="10.40.0.0/24", project_id="other-project")
        for networks in ([], None):
            with self.subTest(networks=networks):
                body = json.loads(self.boot_body(boot, networks))
                if networks is None:
                    del body["server"]["networks"]
                r = self.c("/servers", "POST", json.dumps(body))
                self.assertEqual(r.status, 202, r.body)
                s = self.c("/servers/" + r.json["server"]["id"]).json["server"]
                self.assertEqual((s["status"], list(s["addresses"])), ("ACTIVE", ["private"]))
                self.c("/servers/" + s["id"], "DELETE")
                self.c("/servers/" + s["id"])

    def test_locked_server(self):
        sid = self.cloud.add_server(name="web", volumes=[self.cloud.add_volume(size=1, bootable=True)["id"]])["id"]
        attached = self.cloud.add_volume(size=1)["id"]
        self.c("/servers/%s/os-volume_attachments" % sid, "POST", '{"volumeAttachment": {"volumeId": "%s"}}' % attached)
        free = self.cloud.add_volume(size=1)["id"]
        for action in ("lock", "lock"):  # locking twice is no error
            self.assertEqual(self.c("/servers/%s/action" % sid, "POST", '{"%s": null}' % action).status, 202)
        locked = "Instance %s is locked" % sid
        refused = [
            ("delete", lambda: self.c("/servers/" + sid, "DELETE")),
            ("attach", lambda: self.c("/servers/%s/os-volume_attachments" % sid, "POST",
                                      '{"volumeAttachment": {"volumeId": "%s"}}' % free)),
            ("detach", lambda: self.c("/servers/%s/os-volume_attachments/%s" % (sid, attached), "DELETE")),
            ("stop", lambda: self.c("/servers/%s/action" % sid, "POST", '{"os-stop": null}')),
        ]
        for name, fn in refused:
            with self.subTest(name):
                r = fn()
                self.assertEqual((r.status, r.json), (409, {"conflictingRequest": {"code": 409, "message": locked}}))
        self.assertTrue(call(self.cloud.urls["compute_url"] + "/servers/" + sid, token=self.token,
                             extra_headers={"OpenStack-API-Version": "compute 2.9"}).json["server"]["locked"])
        self.assertNotIn("locked", self.c("/servers/" + sid).json["server"])
        self.assertEqual((self.cloud.get_volume(free)["status"], self.cloud.get_volume(attached)["status"]),
                         ("available", "in-use"))
        # Nova changes an attachment's flags whatever the lock says.
        r = call(self.cloud.urls["compute_url"] + "/servers/%s/os-volume_attachments/%s" % (sid, attached), "PUT",
                 '{"volumeAttachment": {"volumeId": "%s", "delete_on_termination": true}}' % attached, self.token,
                 extra_headers={"X-OpenStack-Nova-API-Version": "2.85"})
        self.assertEqual((r.status, r.body), (202, b""))
        self.assertEqual(self.c("/servers/%s/action" % sid, "POST", '{"unlock": null}').status, 202)
        self.assertEqual(self.c("/servers/%s/os-volume_attachments/%s" % (sid, attached), "DELETE").status, 202)
        # an administrator may delete a locked server
        self.c("/servers/%s/action" % sid, "POST", '{"lock": {}}')
        self.assertEqual(self.c("/servers/" + sid, "DELETE", token=self.admin).status, 204)


class VolumesTest(CloudCase):
    def test_state_machines_with_delays(self):
        self.cloud.configure(delays={"volume_create": 2, "snapshot_create": 1, "volume_attach": 1,
                                     "volume_detach": 2, "volume_delete": 1, "snapshot_delete": 1})
        kvm = self.cloud.add_server(name="krevanto")["id"]
        vid = self.new_volume(name="v")
        self.assertEqual(self.poll_status("/volumes/" + vid, "volume", 3), ["creating", "creating", "available"])
        r = self.v("/snapshots", "POST", '{"snapshot": {"name": "s", "description": "d", "volume_id": "%s", '
                                         '"force": true}}' % vid)
        snap = r.json["snapshot"]["id"]
        self.assertEqual(r.json["snapshot"]["status"], "creating")
        self.assertEqual(self.poll_status("/snapshots/" + snap, "snapshot", 2), ["creating", "available"])
        r = self.c("/servers/%s/os-volume_attachments" % kvm, "POST",
                   '{"volumeAttachment": {"volumeId": "%s", "device": null}}' % vid)
        self.assertEqual(r.json, {"volumeAttachment": {"device": "/dev/vdb", "id": vid, "serverId": kvm,
                                                       "volumeId": vid}})
        self.assertEqual(self.poll_status("/volumes/" + vid, "volume", 2), ["attaching", "in-use"])
        att = self.v("/volumes/" + vid).json["volume"]["attachments"][0]
        self.assertEqual((att["server_id"], att["device"]), (kvm, "/dev/vdb"))
        self.assertEqual(self.c("/servers/%s/os-volume_attachments/%s" % (kvm, vid), "DELETE").status, 202)
        self.assertEqual(self.poll_status("/volumes/" + vid, "volume", 3), ["detaching", "detaching", "available"])
        self.assertEqual(self.v("/snapshots/" + snap, "DELETE").status, 202)
        self.assertEqual(self.poll_status("/snapshots/" + snap, "snapshot", 2), ["deleting", 404])
        self.assertEqual(self.v("/volumes/" + vid, "DELETE").status, 202)
        self.assertEqual(self.poll_status("/volumes/" + vid, "volume", 2), ["deleting", 404])
        self.assertEqual(self.v("/volumes/" + vid).json["itemNotFound"]["code"], 404)

    def test_attachment_whose_reply_is_lost(self):
        """Nova goes on with an attachment whose reply it lost: reserved before the reply with 0,
        else only after that many status reads, until which a detach finds nothing; a volume
        deleted meanwhile is never attached."""
        kvm = self.cloud.add_server(name="krevanto")["id"]
        attachments = "/servers/%s/os-volume_attachments" % kvm
        cases = [
            # reads before nova lists it, volume_attach delay, statuses read, detach, delete first
            (0, 1, ["attaching", "in-use"], 400, False),
            (2, 0, ["available", "available", "in-use"], 404, False),
            (1, 0, [404], 404, True),
        ]
        for reads, delay, statuses, detach, delete in cases:
            with self.subTest(reads=reads, delete=delete):
                self.cloud.configure(attach_reply_lost=reads, delays={"volume_attach": delay})
                vid = self.cloud.add_volume(size=1)["id"]
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                    self.c(attachments, "POST", '{"volumeAttachment": {"volumeId": "%s"}}' % vid)
                listed = [a["volumeId"] for a in self.c(attachments).json["volumeAttachments"]]
                self.assertEqual(vid in listed, reads == 0)
                self.assertEqual(self.c(attachments + "/" + vid, "DELETE").status, detach)
                if delete:
                    self.assertEqual(self.v("/volumes/" + vid, "DELETE").status, 202)
                self.assertEqual(self.poll_status("/volumes/" + vid, "volume", len(statuses)), statuses)
                listed = [a["volumeId"] for a in self.c(attachments).json["volumeAttachments"]]
                self.assertEqual(vid in listed, not delete)
                if not delete:
                    self.assertEqual(self.c(attachments + "/" + vid, "DELETE").status, 202)
        self.cloud.configure(attach_reply_lost=None, delays={"volume_attach": 0})
        vid = self.cloud.add_volume(size=1)["id"]
        self.assertEqual(self.c(attachments, "POST", '{"volumeAttachment": {"volumeId": "%s"}}'
                                % vid).status, 200)

    def test_conflicts_and_refusals(self):
        kvm = self.cloud.add_server(name="krevanto")["id"]
        attached = self.cloud.add_volume(size=1)["id"]
        self.c("/servers/%s/os-volume_attachments" % kvm, "POST",
               '{"volumeAttachment": {"volumeId": "%s", "device": null}}' % attached)
        with_snap = self.cloud.add_volume(size=1)["id"]
        self.cloud.add_snapshot(volume_id=with_snap)
        free = self.cloud.add_volume(size=1)["id"]
        cases = [
            ("delete attached volume", lambda: self.v("/volumes/" + attached, "DELETE"), 400, "badRequest"),
            ("delete volume with snapshots", lambda: self.v("/volumes/" + with_snap, "DELETE"), 400, "badRequest"),
            ("attach in-use volume", lambda: self.c("/servers/%s/os-volume_attachments" % kvm, "POST",
                                                    '{"volumeAttachment": {"volumeId": "%s"}}' % attached), 400,
             "badRequest"),
            ("detach volume not attached", lambda: self.c("/servers/%s/os-volume_attachments/%s" % (kvm, free),
                                                          "DELETE"), 404, "itemNotFound"),
            ("snapshot of in-use volume without force", lambda: self.v(
                "/snapshots", "POST", '{"snapshot": {"volume_id": "%s"}}' % attached), 400, "badRequest"),
            ("volume from unknown snapshot", lambda: self.v(
                "/volumes", "POST", '{"volume": {"size": 1, "snapshot_id": "nope"}}'), 404, "itemNotFound"),
            ("metadata value null", lambda: self.v(
                "/volumes", "POST", '{"volume": {"size": 1, "metadata": {"a": null}}}'), 400, "badRequest"),
            ("delete unknown volume", lambda: self.v("/volumes/nope", "DELETE"), 404, "itemNotFound"),
        ]
        for name, fn, status, err in cases:
            with self.subTest(name):
                r = fn()
                self.assertEqual(r.status, status, r.body)
                self.assertEqual(r.json[err]["code"], status)
        self.assertEqual(self.v("/volumes/" + attached, "DELETE").json["badRequest"]["message"],
                         "Invalid volume: Volume status must be available or error or error_restoring or "
                         "error_extending or error_managing and must not be migrating, attached, belong to a group, "
                         "have snapshots, awaiting a transfer, or be disassociated from snapshots after volume "
                         "transfer.")
        self.cloud.configure(conflict_status=409)
        self.assertIn("conflictingRequest", self.v("/volumes/" + attached, "DELETE").json)
        # the attachment's host is shown to administrators only
        self.assertIsNone(self.v("/volumes/" + attached).json["volume"]["attachments"][0]["host_name"])
        admin_view = call(self.cloud.urls["volume_url"] + "/volumes/" + attached, token=self.admin).json["volume"]
        self.assertEqual(admin_view["attachments"][0]["host_name"], "compute-1")

    def test_boot_volume_actions_and_image_refusal(self):
        """As cinder and nova answer: an unknown imageRef is refused, a blank volume is not
        bootable until os-set_bootable, and os-set_image_metadata merges string properties."""
        r = self.v("/volumes", "POST", '{"volume": {"size": 1, "imageRef": "%s"}}' % uuid.uuid4())
        self.assertEqual((r.status, r.json["badRequest"]["message"]),
                         (400, "Invalid image identifier or unable to access requested image."))
        vid = self.new_volume(imageRef=None)
        self.assertEqual(self.v("/volumes/" + vid).json["volume"]["bootable"], "false")
        self.assertNotIn("volume_image_metadata", self.v("/volumes/" + vid).json["volume"])
        net = self.cloud.list_objects("networks")[0]["id"]
        boot = '{"server": {"name": "b", "flavorRef": "1", "networks": [{"uuid": "%s"}], ' \
               '"block_device_mapping_v2": [{"uuid": "%s", "source_type": "volume", "destination_type": "volume", ' \
               '"boot_index": 0}]}}' % (net, vid)
        r = self.c("/servers", "POST", boot)
        self.assertEqual((r.status, r.json["badRequest"]["message"]),
                         (400, "Block Device %s is not bootable." % vid))
        action = "/volumes/%s/action" % vid
        refusals = [
            {"os-set_bootable": {}}, {"os-set_bootable": {"bootable": "maybe"}},
            {"os-set_image_metadata": {}}, {"os-set_image_metadata": {"metadata": {"": "x"}}},
            {"os-set_image_metadata": {"metadata": {"min_ram": 0}}},
            {"os-set_image_metadata": {"metadata": {"k": None}}},
            {"os-set_image_metadata": {"metadata": {"k": "x" * 256}}},
        ]
        for body in refusals:
            with self.subTest(body=body):
                r = self.v(action, "POST", json.dumps(body))
                self.assertEqual(r.status, 400, r.body)
                self.assertEqual(r.json["badRequest"]["code"], 400)
        self.assertEqual(self.v(action, "POST", '{"os-extend": {"new_size": 2}}').status, 404)
        r = self.v("/volumes/%s/action" % uuid.uuid4(), "POST", '{"os-set_bootable": {"bootable": true}}')
        self.assertEqual(r.status, 404)
        r = self.v(action, "POST", '{"os-set_bootable": {"bootable": "true"}}')
        self.assertEqual((r.status, r.body), (200, b""))
        meta = {"hw_disk_bus": "scsi", "image_id": "gone", "checksum": "abc", "size": "5"}
        r = self.v(action, "POST", json.dumps({"os-set_image_metadata": {"metadata": meta}}))
        self.assertEqual((r.status, r.json), (200, {"metadata": meta}))
        r = self.v(action, "POST", '{"os-set_image_metadata": {"metadata": {"hw_disk_bus": "virtio"}}}')
        self.assertEqual(r.json["metadata"], dict(meta, hw_disk_bus="virtio"))
        volume = self.v("/volumes/" + vid).json["volume"]
        self.assertEqual((volume["bootable"], volume["volume_image_metadata"]), ("true", r.json["metadata"]))
        self.assertEqual(self.c("/servers", "POST", boot).status, 202)

    def test_data_follows_snapshots_copies_and_local_devices(self):
        devroot = os.path.join(self.tmp.name, "dev")
        self.cloud.configure(device_root=devroot)
        kvm = self.cloud.add_server(name="krevanto", local_devices=True)["id"]
        src = self.cloud.add_volume(size=1, bootable=True, name="root", data=b"original",
                                    volume_image_metadata={"image_id": "img-1"})["id"]
        snap = self.v("/snapshots", "POST", '{"snapshot": {"volume_id": "%s", "force": true}}' % src).json[
            "snapshot"]["id"]
        self.cloud.write_volume_data(src, b"changed!")
        from_snap = self.new_volume(snapshot_id=snap, size=None)
        copy = self.new_volume(source_volid=src)
        self.assertEqual(self.cloud.volume_data(from_snap)[:8], b"original")
        self.assertEqual(self.cloud.volume_data(copy)[:8], b"changed!")
        made = self.v("/volumes/" + from_snap).json["volume"]
        self.assertEqual((made["bootable"], made["volume_image_metadata"]["image_id"]), ("true", "img-1"))
        self.c("/servers/%s/os-volume_attachments" % kvm, "POST",
               '{"volumeAttachment": {"volumeId": "%s", "device": null}}' % from_snap)
        link = os.path.join(devroot, "vdb")
        with open(link, "rb") as f:
            self.assertEqual(f.read(8), b"original")
        with open(link, "r+b") as f:
            f.write(b"restored")
        self.assertEqual(self.cloud.volume_data(from_snap)[:8], b"restored")
        self.c("/servers/%s/os-volume_attachments/%s" % (kvm, from_snap), "DELETE")
        self.assertFalse(os.path.lexists(link))


    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/loop-control"), "needs root and loop devices")
    def test_block_device_mode(self):
        devroot = os.path.join(self.tmp.name, "dev")
        self.cloud.configure(device_root=devroot, device_mode="block", report_device_paths=True)
        kvm = self.cloud.add_server(name="krevanto", local_devices=True)["id"]
        other = self.cloud.add_server(name="web")["id"]
        vid = self.cloud.add_volume(size=1, data=b"abc")["id"]
        plain = self.cloud.add_volume(size=1)["id"]
        r = self.c("/servers/%s/os-volume_attachments" % kvm, "POST",
                   '{"volumeAttachment": {"volumeId": "%s", "device": null}}' % vid)
        node = r.json["volumeAttachment"]["device"]
        self.assertEqual(node, os.path.join(devroot, "vdb"))
        self.assertEqual(self.v("/volumes/" + vid).json["volume"]["attachments"][0]["device"], node)
        self.assertTrue(stat.S_ISBLK(os.lstat(node).st_mode))
        with open(node, "r+b") as f:
            self.assertEqual(f.read(3), b"abc")
            f.seek(0)
            f.write(b"xyz")
        r = self.c("/servers/%s/os-volume_attachments" % other, "POST",
                   '{"volumeAttachment": {"volumeId": "%s", "device": null}}' % plain)
        self.assertEqual(r.json["volumeAttachment"]["device"], "/dev/vdb", "only the local server's devices move")
        self.c("/servers/%s/os-volume_attachments/%s" % (kvm, vid), "DELETE")
        self.assertFalse(os.path.lexists(node))
        self.assertEqual(self.cloud.volume_data(vid)[:3], b"xyz")


class FaultsAndRecordingTest(CloudCase):
    def test_injected_replies(self):
        sid = self.cloud.add_server(name="vm")["id"]
        path = "/servers/" + sid
        cases = [
            ("status only", dict(status=500), 500, lambda r: r.json["computeFault"]["code"] == 500),
            ("empty body", dict(status=200, body=""), 200, lambda r: r.body == b""),
            ("not JSON", dict(status=200, body="<html>oops</html>"), 200, lambda r: r.body.startswith(b"<html>")),
            ("extra member", dict(status=200, json={"server": {"id": sid}, "servers_links": []}), 200,
             lambda r: "servers_links" in r.json),
            ("error object", dict(status=404, json={"itemNotFound": {"code": 404, "message": "gone"}}), 404,
             lambda r: r.json["itemNotFound"]["message"] == "gone"),
        ]
        for name, fault, status, check in cases:
            with self.subTest(name):
                self.cloud.clear_faults()
                self.cloud.add_fault(method="GET", path=sid + "$", **fault)
                r = self.c(path)
                self.assertEqual(r.status, status)
                self.assertTrue(check(r), r.body)
        self.cloud.clear_faults()

        self.cloud.add_fault(method="GET", path=r"^/v2\.1/servers/detail$", nth=2, status=503)
        self.cloud.add_fault(method="GET", path=sid + "$", times=2, status=500)
        self.assertEqual([self.c("/servers/detail").status for _ in range(3)], [200, 503, 200])
        self.assertEqual([self.c(path).status for _ in range(3)], [500, 500, 200])
        self.assertEqual(self.c("/servers/detail").status, 200, "other routes are untouched")

    def test_drop_delay_and_after(self):
        sid = self.cloud.add_server(name="vm")["id"]
        self.cloud.add_fault(method="GET", path=sid + "$", drop=True, times=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.c("/servers/" + sid)
        self.cloud.add_fault(method="GET", path=sid + "$", delay=3, times=1)
        with self.assertRaises(socket.timeout):
            call(self.cloud.urls["compute_url"] + "/servers/" + sid, token=self.token, timeout=0.5)
        self.assertEqual(self.c("/servers/" + sid).status, 200)
        # the volume is made but its reply is lost: the client cannot know its id
        self.cloud.add_fault(method="POST", path=r"/volumes$", when="after", drop=True, times=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.v("/volumes", "POST", '{"volume": {"size": 1, "name": "lost"}}')
        self.assertEqual([v["name"] for v in self.cloud.list_objects("volumes")], ["lost"])

    def test_request_log(self):
        self.cloud.clear_requests()
        vid = self.new_volume(name="logged")
        call(self.cloud.urls["network_url"] + "/v2.0/ports?fields=network_id&fields=fixed_ips"
             "&device_owner=compute:nova", token=self.token)
        call(self.cloud.urls["compute"])
        post, ports, root = self.cloud.requests()
        self.assertEqual((post["service"], post["method"], post["path"]), ("volume", "POST", "/v3/volumes"))
        self.assertEqual(post["json"], {"volume": {"size": 1, "name": "logged"}})
        self.assertEqual(post["headers"]["x-auth-token"], self.token)
        self.assertEqual(post["status"], 202)
        self.assertEqual(ports["params"], {"fields": ["network_id", "fixed_ips"], "device_owner": ["compute:nova"]})
        self.assertEqual(ports["query"], "fields=network_id&fields=fixed_ips&device_owner=compute:nova")
        self.assertEqual(self.cloud.requests(service="compute"), [root])
        self.assertEqual(len(self.cloud.requests(path=vid)), 0)


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tls_dir = os.path.join(cls.tmp.name, "tls")
        cls.files = make_tls_material(cls.tls_dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_certificates(self):
        cases = [
            ("good", self.files["ca_file"], None),
            ("good", None, ssl.SSLCertVerificationError),
            ("wrong-host", self.files["ca_file"], ssl.SSLCertVerificationError),
        ]
        for tls, ca, error in cases:
            with self.subTest(tls=tls, ca=bool(ca)):
                with ZurozoCloud(data_dir=os.path.join(self.tmp.name, tls), tls=tls, tls_dir=self.tls_dir) as c:
                    self.assertTrue(c.urls["identity_url"].startswith("https://127.0.0.1:"))
                    self.assertEqual(c.urls["ca_file"], self.files["ca_file"])
                    if error:
                        with self.assertRaises(error):
                            call(c.urls["compute"], ca_file=ca)
                    else:
                        self.assertEqual(call(c.urls["compute"], ca_file=ca).status, 200)
                        self.assertEqual(login(c, ca_file=ca).status, 201)
        out = subprocess.run(["/usr/bin/openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                              self.files["cert"]], stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("IP Address:127.0.0.1", out)
        self.assertIn("DNS:localhost", out)


class ClientToolTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("openstack"), "python3-openstackclient is not installed")
    def test_openstack_client_lists_servers(self):
        with tempfile.TemporaryDirectory() as tmp, ZurozoCloud(data_dir=tmp) as cloud:
            boot = cloud.add_volume(size=1, image=DEFAULT_IMAGE_ID)["id"]
            cloud.add_server(name="web", volumes=[boot], networks=[{"network": "private", "fixed_ip": "10.0.0.9"}])
            cloud.add_server(name="db", image=DEFAULT_IMAGE_ID)
            env = dict(os.environ, OS_AUTH_URL=cloud.urls["identity_url"], OS_USERNAME="krevanto",
                       OS_PASSWORD="krevanto-secret", OS_PROJECT_ID=DEFAULT_PROJECT_ID,
                       OS_USER_DOMAIN_NAME="Default", OS_IDENTITY_API_VERSION="3", OS_REGION_NAME="RegionOne")
            out = subprocess.run(["openstack", "server", "list", "-f", "json"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            rows = {r["Name"]: r for r in json.loads(out.stdout)}
            self.assertEqual(sorted(rows), ["db", "web"])
            self.assertEqual(rows["web"]["Status"], "ACTIVE")


class ProcessModeTest(unittest.TestCase):
    def test_control_port_preset_and_clean_exit(self):
        with tempfile.TemporaryDirectory() as tmp:
            preset = {"config": {"delays": {"volume_create": 1}},
                      "volumes": [{"id": "vol-boot", "size": 1, "bootable": True, "data": "preset"}],
                      "servers": [{"id": "srv-1", "name": "web", "volumes": ["vol-boot"]},
                                  {"id": "kvm", "name": "krevanto"}]}
            cloud = CloudProcess(data_dir=tmp, state=preset).start()
            try:
                token = login(cloud).header("X-Subject-Token")
                names = [s["name"] for s in call(cloud.urls["compute_url"] + "/servers/detail",
                                                 token=token).json["servers"]]
                self.assertEqual(names, ["krevanto", "web"])
                self.assertEqual(cloud.volume_data("vol-boot")[:6], b"preset")
                cloud.write_volume_data("vol-boot", b"\x00\xffbinary")
                self.assertEqual(cloud.volume_data("vol-boot")[:8], b"\x00\xffbinary")
                cloud.add_fault(method="GET", path="srv-1$", status=503, times=1)
                self.assertEqual(call(cloud.urls["compute_url"] + "/servers/srv-1", token=token).status, 503)
                self.assertEqual(cloud.requests(path="srv-1$")[0]["status"], 503)
                self.assertEqual(cloud.get_config()["delays"]["volume_create"], 1)
                with self.assertRaises(CloudError):
                    cloud.configure(no_such_setting=1)
                proc = cloud.proc
            finally:
                cloud.stop()
            self.assertEqual(proc.returncode, 0)

            # a test that dies closes the pipe: the stand-in follows it
            cloud = CloudProcess(data_dir=tmp).start()
            cloud.proc.stdin.close()
            self.assertEqual(cloud.proc.wait(timeout=10), 0)
            cloud.proc = None


if __name__ == "__main__":
    unittest.main()
