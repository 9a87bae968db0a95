"""The Krevanto VM's program stand-ins (virsh, ssh, lsblk, udevadm) and the loop-device test bed.

The module's suites judge its command lines by these stand-ins, so each case here runs them the
way the module does (one /bin/sh line, stderr merged) and checks both the answer and what the
call log recorded.
"""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLES = os.environ.get("KR_DOUBLES", os.path.join(HERE, "..", "doubles"))
sys.path.insert(0, os.path.abspath(DOUBLES))
import blockdev  # noqa: E402

host = blockdev.host_double

HOST = "10.0.0.5"
DOMAIN = "instance-00000001"
SCRIPT = "/opt/krevanto/scripts/zurozo.sh"


class HostCase(unittest.TestCase):
    """A test root with the four stand-ins in <root>/usr/bin."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kr-host-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.bin = host.install(self.root)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KR_HOST_DOUBLE_")}
        self.env["KREVANTO_ROOT"] = self.root
        self.env.pop("LANG", None)

    def sh(self, line):
        """(status, output) of one shell line with every standard error merged into the output."""
        proc = subprocess.run(["/bin/sh", "-c", "exec 2>&1; " + line], stdout=subprocess.PIPE,
                              env=self.env, cwd=self.root, timeout=60)
        return proc.returncode, proc.stdout.decode("utf-8")

    def scenario(self, **scenario):
        host.write_scenario(self.root, scenario)

    def last_call(self, prog):
        calls = host.read_log(self.root, prog)
        self.assertTrue(calls, "no %s call logged" % prog)
        return calls[-1]


class VirshCase(HostCase):
    def setUp(self):
        super().setUp()
        self.scripts = {}

    def use(self, scripts=None, **virsh):
        self.scripts = scripts or {}
        virsh.setdefault("domains", [DOMAIN])
        self.scenario(ssh={HOST: {"ok": True}, "10.0.0.9": {"ok": False}},
                      virsh=dict(virsh, scripts=self.scripts))

    def agent(self, request, host_=HOST, domain=DOMAIN):
        """One qemu-agent-command as the module builds it; `request` a dict or raw text."""
        text = request if isinstance(request, str) else json.dumps(request)
        return self.sh("LANG=C %s -c qemu+ssh://root@%s/system qemu-agent-command %s %s"
                       % (self.bin["virsh"], host_, domain, shlex.quote(text)))

    def start(self, path, arg, **extra):
        return self.agent({"execute": "guest-exec",
                           "arguments": dict({"path": path, "arg": arg}, **extra)})

    def poll(self, pid, **kw):
        return self.agent({"execute": "guest-exec-status", "arguments": {"pid": pid}}, **kw)

    def started_pid(self, status, out):
        self.assertEqual(status, 0, out)
        reply = json.loads(out)
        self.assertEqual(list(reply), ["return"])
        self.assertEqual(list(reply["return"]), ["pid"])
        return reply["return"]["pid"]


class VirshDialogTest(VirshCase):
    RUNNING = {"return": {"exited": False}}

    # (case, script scenario, polls to make, expected: "pid" or (status, text) for the start,
    #  then per poll a reply (dict), a raw stdout (str) or (status, text in the output)).
    CASES = [
        ("exits 0 at once", {}, 1, ["pid", {"return": {"exitcode": 0, "exited": True}}]),
        ("exits 3 after two running polls", {"exitcode": 3, "polls_before_exit": 2}, 3,
         ["pid", RUNNING, RUNNING, {"return": {"exitcode": 3, "exited": True}}]),
        ("never exits", {"polls_before_exit": "never"}, 4, ["pid"] + [RUNNING] * 4),
        ("killed by a signal", {"signal": 9}, 1,
         ["pid", {"return": {"signal": 9, "exited": True}}]),
        ("agent refuses the start", {"exec_error": "Guest agent is busy"}, 0,
         [(1, "error: internal error: unable to execute QEMU agent command 'guest-exec': "
              "Guest agent is busy")]),
        ("agent refuses every poll", {"status_error": "Guest agent disappeared"}, 2,
         ["pid", (1, "unable to execute QEMU agent command 'guest-exec-status': Guest agent "
                     "disappeared"), (1, "Guest agent disappeared")]),
        ("virsh fails at the start",
         {"exec_failure": {"exit": 1, "stderr": "error: End of file while reading data\n"}}, 0,
         [(1, "error: End of file while reading data")]),
        ("virsh fails at a poll", {"status_failure": {"exit": 5, "stderr": "boom\n"}}, 1,
         ["pid", (5, "boom")]),
        ("program missing in the guest", {"exists": False}, 0,
         [(1, "Failed to execute child process \u201c%s\u201d (No such file or directory)"
           % SCRIPT)]),
        ("raw agent replies, the last repeats",
         {"status_replies": ['{"return":{}}', "not json"]}, 3,
         ["pid", '{"return":{}}', "not json", "not json"]),
        ("raw start reply", {"exec_reply": "{\"return\":{\"PID\":77}}\n"}, 0,
         [(0, "{\"return\":{\"PID\":77}}")]),
    ]

    def test_script_dialogs(self):
        for case, spec, polls, expected in self.CASES:
            with self.subTest(case):
                self.use({SCRIPT: spec})
                status, out = self.start(SCRIPT, ["before"])
                steps = [(status, out)]
                if expected[0] == "pid":
                    pid = self.started_pid(status, out)
                    steps += [self.poll(pid) for _ in range(polls)]
                self.assertEqual(len(steps), len(expected))
                for (status, out), want in zip(steps, expected):
                    if want == "pid":
                        continue
                    if isinstance(want, dict):
                        self.assertEqual((status, json.loads(out)), (0, want))
                    elif isinstance(want, str):
                        self.assertEqual((status, out), (0, want))
                    else:
                        self.assertEqual(status, want[0], out)
                        self.assertIn(want[1], out)

    def test_agent_forgets_a_pid_once_it_reported_the_exit(self):
        self.use({SCRIPT: {}})
        pid = self.started_pid(*self.start(SCRIPT, ["after"]))
        self.assertEqual(json.loads(self.poll(pid)[1])["return"]["exited"], True)
        for case, kw in (("after the exit", {"pid": pid}), ("never started", {"pid": 999})):
            with self.subTest(case):
                status, out = self.poll(**kw)
                self.assertEqual(status, 1)
                self.assertIn("Invalid parameter 'pid'", out)

    def test_pid_answers_only_on_its_host_and_domain(self):
        self.use({SCRIPT: {"polls_before_exit": "never"}}, domains=[DOMAIN, "instance-2"])
        self.scenario(ssh={HOST: {"ok": True}, "10.0.0.6": {"ok": True}},
                      virsh={"scripts": self.scripts})
        pid = self.started_pid(*self.start(SCRIPT, ["before"]))
        for case, kw in (("other domain", {"domain": "instance-2"}), ("other host",
                                                                       {"host_": "10.0.0.6"})):
            with self.subTest(case):
                status, out = self.poll(pid, **kw)
                self.assertEqual(status, 1)
                self.assertIn("Invalid parameter 'pid'", out)
        self.assertEqual(self.poll(pid), (0, '{"return":{"exited":false}}\n'))

    def test_captured_output_is_base64(self):
        self.use({SCRIPT: {"exitcode": 1, "stdout": "frozen\n", "stderr": "caf\u00e9\n"}})
        pid = self.started_pid(*self.start(SCRIPT, ["before"], **{"capture-output": True}))
        self.assertEqual(json.loads(self.poll(pid)[1]),
                         {"return": {"exitcode": 1, "exited": True, "out-data": "ZnJvemVuCg==",
                                     "err-data": "Y2Fmw6kK"}})

    def test_test_probe_and_answers_per_argument(self):
        self.use({SCRIPT: {"exitcode": 0, "cases": [{"args": ["after"], "exitcode": 4}]},
                  "/opt/other.sh": {"exists": False}})
        rows = [("/usr/bin/test", ["-f", SCRIPT], 0), ("/usr/bin/test", ["-f", "/opt/other.sh"], 1),
                ("/usr/bin/test", ["-f", "/nowhere"], 1), ("/usr/bin/test", ["-f"], 2),
                (SCRIPT, ["before"], 0), (SCRIPT, ["after"], 4)]
        for path, arg, code in rows:
            with self.subTest(path=path, arg=arg):
                pid = self.started_pid(*self.start(path, arg))
                self.assertEqual(json.loads(self.poll(pid)[1])["return"]["exitcode"], code)

    def test_arguments_reach_the_scenario_unchanged(self):
        path = "/opt/my scripts/it's $(touch PWNED).sh"
        arg = ["a b", "", "$(touch PWNED2)", "it's", "\"q\""]
        self.use({path: {"cases": [{"args": arg, "exitcode": 7}]}})
        pid = self.started_pid(*self.start(path, arg))
        self.assertEqual(json.loads(self.poll(pid)[1])["return"]["exitcode"], 7)
        start = host.read_log(self.root, "virsh")[-2]
        self.assertEqual(start["request"], {"execute": "guest-exec",
                                            "arguments": {"path": path, "arg": arg}})
        self.assertEqual(start["lang"], "C")
        self.assertEqual(start["argv"][:4], ["-c", "qemu+ssh://root@%s/system" % HOST,
                                             "qemu-agent-command", DOMAIN])
        self.assertEqual(os.listdir(self.root).count("PWNED") + os.listdir(self.root)
                         .count("PWNED2"), 0)

    def test_ipv6_host_in_brackets_is_the_scenario_host(self):
        self.scenario(ssh={"fd00::5": {"ok": True}}, virsh={"scripts": {SCRIPT: {}}})
        pid = self.started_pid(*self.agent(
            {"execute": "guest-exec", "arguments": {"path": SCRIPT, "arg": ["before"]}},
            host_="[fd00::5]"))
        self.assertEqual(json.loads(self.poll(pid, host_="[fd00::5]")[1])["return"]["exitcode"], 0)
        self.assertEqual(self.poll(pid, host_="[fd00::6]")[0], 1)

    def test_connection_and_agent_failures(self):
        rows = [
            ("ssh refuses the host", {}, "10.0.0.9", DOMAIN,
             "error: failed to connect to the hypervisor"),
            ("host unknown", {}, "10.0.0.77", DOMAIN, "failed to connect to the hypervisor"),
            ("libvirt down", {"connect_error": "Failed to connect socket"}, HOST, DOMAIN,
             "error: Failed to connect socket"),
            ("unknown domain", {}, HOST, "instance-9", "error: failed to get domain 'instance-9'"),
            ("agent not running", {"agent_error": "QEMU guest agent is not connected"}, HOST,
             DOMAIN, "error: Guest agent is not responding: QEMU guest agent is not connected"),
        ]
        for case, virsh, host_, domain, text in rows:
            with self.subTest(case):
                self.use({SCRIPT: {}}, **virsh)
                status, out = self.agent({"execute": "guest-exec", "arguments": {
                    "path": SCRIPT, "arg": ["before"]}}, host_=host_, domain=domain)
                self.assertEqual(status, 1)
                self.assertIn(text, out)

    def test_version(self):
        for version, status, text in (("8.0.0", 0, "8.0.0\n"), (None, 127, "libvirt.so.0")):
            with self.subTest(version=version):
                self.use(version=version)
                got_status, out = self.sh(self.bin["virsh"] + " -v")
                self.assertEqual(got_status, status)
                self.assertIn(text, out)

    def test_command_lines_the_module_must_not_build(self):
        self.use({SCRIPT: {}})
        good = json.dumps({"execute": "guest-exec", "arguments": {"path": SCRIPT, "arg": []}})
        uri = "qemu+ssh://root@%s/system" % HOST

        def line(json_text=good, lang="LANG=C ", uri_=uri, cmd="qemu-agent-command", tail=""):
            return "%s%s -c %s %s %s %s%s" % (lang, self.bin["virsh"], uri_, cmd, DOMAIN,
                                              shlex.quote(json_text), tail)

        rows = [
            ("without LANG=C", line(lang="")),
            ("another subcommand", line(cmd="domblklist")),
            ("user other than root", line(uri_="qemu+ssh://admin@%s/system" % HOST)),
            ("another transport", line(uri_="qemu+tcp://root@%s/system" % HOST)),
            ("session instead of system", line(uri_="qemu+ssh://root@%s/session" % HOST)),
            ("host with a shell word", line(uri_="'qemu+ssh://root@h;id/system'")),
            ("JSON left unquoted", "LANG=C %s -c %s qemu-agent-command %s %s"
             % (self.bin["virsh"], uri, DOMAIN, good)),
            ("extra argument", line(tail=" --pretty")),
            ("long option", "LANG=C %s --connect %s qemu-agent-command %s %s"
             % (self.bin["virsh"], uri, DOMAIN, shlex.quote(good))),
            ("not JSON", line('{"execute": "guest-exec", "arguments": {"path": "/x",}}')),
            ("duplicate key", line('{"execute": "guest-exec", "execute": "guest-exec", '
                                   '"arguments": {"path": "/x"}}')),
            ("extra member", line(json.dumps({"execute": "guest-exec", "id": 1,
                                              "arguments": {"path": "/x"}}))),
            ("command not used", line(json.dumps({"execute": "guest-ping", "arguments": {}}))),
            ("unknown guest-exec argument", line(json.dumps(
                {"execute": "guest-exec", "arguments": {"path": "/x", "timeout": 5}}))),
            ("arguments not strings", line(json.dumps(
                {"execute": "guest-exec", "arguments": {"path": "/x", "arg": ["a", 1]}}))),
            ("empty path", line(json.dumps({"execute": "guest-exec", "arguments": {"path": ""}}))),
            ("pid as a string", line(json.dumps(
                {"execute": "guest-exec-status", "arguments": {"pid": "4211"}}))),
            ("status with more than the pid", line(json.dumps(
                {"execute": "guest-exec-status", "arguments": {"pid": 4211, "wait": True}}))),
            ("version with more", self.bin["virsh"] + " -v -c x"),
        ]
        for case, command in rows:
            with self.subTest(case):
                calls = len(host.read_log(self.root, "virsh"))
                status, out = self.sh(command)
                self.assertEqual(status, 2, out)
                self.assertIn("virsh double: ", out)
                logged = host.read_log(self.root, "virsh")
                self.assertEqual(len(logged), calls + 1)
                self.assertEqual(logged[-1]["status"], 2)

    def test_missing_or_mistyped_scenario(self):
        status, out = self.sh(self.bin["virsh"] + " -v")
        self.assertEqual(status, 2)
        self.assertIn("no scenario file", out)
        for case, scenario in (("unknown script key", {"virsh": {"scripts": {"/x": {"exitcod": 1}}}}),
                               ("ssh without ok", {"ssh": {HOST: {"users": ["root"]}}}),
                               ("bad polls", {"virsh": {"scripts": {"/x": {"polls_before_exit": -1}}}}),
                               ("unknown section", {"sshd": {}})):
            with self.subTest(case):
                with self.assertRaises(ValueError):
                    host.write_scenario(self.root, scenario)
        with open(host.default_paths(self.root)["scenario"], "w") as f:
            json.dump({"virsh": {"scripts": {"/x": {"exitcode": "0"}}}}, f)
        status, out = self.sh(self.bin["virsh"] + " -v")
        self.assertEqual(status, 2)
        self.assertIn("exitcode must be an integer", out)


class SshTest(HostCase):
    OPTIONS = ("-o ConnectTimeout=5 -o PasswordAuthentication=no -o PubkeyAuthentication=yes "
               "-o BatchMode=yes -o StrictHostKeyChecking=accept-new")

    def setUp(self):
        super().setUp()
        self.scenario(ssh={"10.0.0.5": {"ok": True},
                           "10.0.0.6": {"ok": False},
                           "10.0.0.7": {"ok": False, "exit": 1, "output": "kex_exchange failed\n"},
                           "10.0.0.8": {"ok": True, "users": ["root", "stack"]}})

    def probe(self, target, head="-q -l root", options=None, command="'exit 0'"):
        return self.sh("%s %s %s %s %s" % (self.bin["ssh"], head, target,
                                           self.OPTIONS if options is None else options, command))

    def test_connection_test_per_host(self):
        rows = [("accepted", "10.0.0.5", "-q -l root", 0, ""),
                ("refused, quiet", "10.0.0.6", "-q -l root", 255, ""),
                ("refused, verbose", "10.0.0.6", "-l root", 255,
                 "ssh: connect to host 10.0.0.6 port 22: Connection refused\n"),
                ("scenario output even when quiet", "10.0.0.7", "-q -l root", 1,
                 "kex_exchange failed\n"),
                ("unknown host", "10.0.0.99", "-l root", 255,
                 "ssh: Could not resolve hostname 10.0.0.99: Name or service not known\n"),
                ("user not accepted", "10.0.0.5", "-l stack", 255,
                 "stack@10.0.0.5: Permission denied (publickey).\n"),
                ("listed user", "10.0.0.8", "-q -l stack", 0, ""),
                ("with an identity file", "10.0.0.5", "-i /root/.ssh/id_ed25519 -q -l root", 0, "")]
        for case, target, head, status, output in rows:
            with self.subTest(case):
                self.assertEqual(self.probe(target, head), (status, output))
        call = self.last_call("ssh")
        self.assertEqual((call["host"], call["user"], call["quiet"], call["identity"]),
                         ("10.0.0.5", "root", True, "/root/.ssh/id_ed25519"))
        self.assertEqual(call["options"]["ConnectTimeout"], "5")

    def test_command_lines_the_module_must_not_build(self):
        opts = self.OPTIONS
        rows = [("without -l", "10.0.0.5", "-q", opts, "'exit 0'"),
                ("user in the host", "root@10.0.0.5", "-q", opts, "'exit 0'"),
                ("BatchMode missing", "10.0.0.5", "-q -l root", opts.replace("-o BatchMode=yes", ""),
                 "'exit 0'"),
                ("host keys not checked", "10.0.0.5", "-q -l root",
                 opts.replace("accept-new", "no"), "'exit 0'"),
                ("time-out zero", "10.0.0.5", "-q -l root", opts.replace("=5", "=0"), "'exit 0'"),
                ("option twice", "10.0.0.5", "-q -l root", opts + " -o BatchMode=yes", "'exit 0'"),
                ("option not used", "10.0.0.5", "-q -p 22 -l root", opts, "'exit 0'"),
                ("command in two words", "10.0.0.5", "-q -l root", opts, "exit 0"),
                ("another command", "10.0.0.5", "-q -l root", opts, "'true'"),
                ("no command", "10.0.0.5", "-q -l root", opts, "")]
        for case, target, head, options, command in rows:
            with self.subTest(case):
                status, out = self.probe(target, head, options, command)
                self.assertEqual(status, 2, out)
                self.assertIn("ssh double: ", out)


class DevicesTest(HostCase):
    def setUp(self):
        super().setUp()
        dev = os.path.join(self.root, "dev")
        host.add_device(self.root, dev + "/vda", 20 << 30, None)
        host.add_device(self.root, dev + "/vda1", (20 << 30) - (1 << 20), None, type="part",
                        parent="vda", mountpoints=["/"])
        host.add_device(self.root, dev + "/vdb", 1 << 30, "0b7f1c2e-3d4a-4b5c-8d9e")
        host.add_device(self.root, dev + "/vdc", 3 << 29, None)
        host.add_device(self.root, dev + "/vdd", 512, "vol-d",
                        properties={"ID_SERIAL_SHORT": "vol-d-short"})
        host.add_device(self.root, dev + "/sdb", 1 << 30, "0b7f1c2e-3d4a-4b5c-8d9e-1f2d3c4b5a69",
                        bus="scsi")
        host.add_device(self.root, dev + "/sdc", 1 << 30, None, bus="scsi")

    def lsblk(self):
        status, out = self.sh(self.bin["lsblk"] + " --json")
        self.assertEqual(status, 0, out)
        return json.loads(out)["blockdevices"]

    def test_lsblk_lists_disks_with_their_partitions(self):
        devices = self.lsblk()
        self.assertEqual([(d["name"], d["type"], d["size"]) for d in devices],
                         [("vda", "disk", "20G"), ("vdb", "disk", "1G"), ("vdc", "disk", "1.5G"),
                          ("vdd", "disk", "512B"), ("sdb", "disk", "1G"), ("sdc", "disk", "1G")])
        self.assertEqual([(c["name"], c["type"], c["mountpoints"]) for c in devices[0]["children"]],
                         [("vda1", "part", ["/"])])
        host.remove_device(self.root, os.path.join(self.root, "dev", "vda"))
        self.assertEqual([d["name"] for d in self.lsblk()], ["vdb", "vdc", "vdd", "sdb", "sdc"])

    def test_udevadm_serial_lookup(self):
        # The module's own pipeline: the serial line is found by grep.
        rows = [("vdb", 0, "E: ID_SERIAL=0b7f1c2e-3d4a-4b5c-8d9e\n"),
                ("/dev/vdb", 0, "E: ID_SERIAL=0b7f1c2e-3d4a-4b5c-8d9e\n"),
                (os.path.join(self.root, "dev", "vdb"), 0, "E: ID_SERIAL=0b7f1c2e-3d4a-4b5c-8d9e\n"),
                ("vdc", 1, ""),
                ("vda1", 1, ""),
                ("vdd", 0, "E: ID_SERIAL=vol-d\nE: ID_SERIAL_SHORT=vol-d-short\n"),
                ("vdx", 1, "Unknown device \"vdx\": No such device\n"),
                # virtio-scsi: udev joins vendor, model and serial; the short forms are the serial
                ("sdb", 0, "E: ID_SERIAL=0QEMU_QEMU_HARDDISK_0b7f1c2e-3d4a-4b5c-8d9e-1f2d3c4b5a69\n"
                           "E: ID_SERIAL_SHORT=0b7f1c2e-3d4a-4b5c-8d9e-1f2d3c4b5a69\n"),
                ("sdc", 1, "")]
        for name, status, output in rows:
            with self.subTest(name):
                self.assertEqual(self.sh("%s info --name=%s | grep ID_SERIAL"
                                         % (self.bin["udevadm"], name)), (status, output))
        status, out = self.sh("%s info --name=vdb" % self.bin["udevadm"])
        self.assertIn("N: vdb\n", out)
        self.assertIn("E: DEVNAME=/dev/vdb\n", out)
        self.assertEqual(self.last_call("udevadm")["argv"], ["info", "--name=vdb"])
        status, out = self.sh("%s info --name=sdb" % self.bin["udevadm"])
        for line in ("E: ID_SCSI=1", "E: ID_VENDOR=QEMU", "E: ID_MODEL=QEMU_HARDDISK",
                     "E: ID_SCSI_SERIAL=0b7f1c2e-3d4a-4b5c-8d9e-1f2d3c4b5a69",
                     "S: disk/by-id/scsi-0QEMU_QEMU_HARDDISK_0b7f1c2e-3d4a-4b5c-8d9e-1f2d3c4b5a69"):
            self.assertIn(line + "\n", out)

    def test_lsblk_sizes_in_bytes_of_the_disks(self):
        status, out = self.sh("%s --json --bytes --nodeps --output NAME,TYPE,SIZE" % self.bin["lsblk"])
        self.assertEqual(status, 0, out)
        self.assertEqual(json.loads(out), {"blockdevices": [
            {"name": "vda", "type": "disk", "size": 20 << 30},
            {"name": "vdb", "type": "disk", "size": 1 << 30},
            {"name": "vdc", "type": "disk", "size": 3 << 29},
            {"name": "vdd", "type": "disk", "size": 512},
            {"name": "sdb", "type": "disk", "size": 1 << 30},
            {"name": "sdc", "type": "disk", "size": 1 << 30}]})

    def test_udevadm_of_disks_that_no_hypervisor_plugged_in(self):
        dev = os.path.join(self.root, "dev")
        lio = "ae1b8e19-6bee-4b1c-91c1-ed09cd1bd8e5"  # the unit serial LIO gave the LUN
        wwn = "6001405ae1b8e196bee4b1c91c1ed09c"
        target = "ip-192.0.2.10:3260-iscsi-iqn.2003-01.org.linux-iscsi.target:sn.5f3a9c1e2b4d"
        host.add_device(self.root, dev + "/nbd0", 1 << 30, None, bus="nbd")
        host.add_device(self.root, dev + "/sdd", 1 << 30, lio, bus="iscsi", lun=2)
        host.add_device(self.root, dev + "/sde", 1 << 30, lio, bus="iscsi",
                        serial_at=time.time() + 3600)
        rows = [  # disk, lines shown, beginnings of lines never shown
            ("nbd0", ["P: /devices/virtual/block/nbd0", "E: DEVPATH=/devices/virtual/block/nbd0",
                      "E: DEVNAME=/dev/nbd0", "E: DEVTYPE=disk"],
             ["S: ", "E: ID_", "E: DEVLINKS="]),
            ("sdd", ["P: /devices/platform/host3/session1/target3:0:0/3:0:0:2/block/sdd",
                     "S: disk/by-id/scsi-3" + wwn, "S: disk/by-id/wwn-0x" + wwn,
                     "S: disk/by-path/%s-lun-2" % target, "E: ID_SCSI=1", "E: ID_VENDOR=LIO-ORG",
                     "E: ID_MODEL=disk03", "E: ID_SERIAL=3" + wwn, "E: ID_SERIAL_SHORT=" + wwn,
                     "E: ID_WWN_WITH_EXTENSION=0x" + wwn, "E: ID_SCSI_SERIAL=" + lio,
                     "E: ID_BUS=scsi", "E: ID_PATH=%s-lun-2" % target],
             ["E: ID_VENDOR=QEMU", "S: disk/by-path/pci-"]),
            # udev has not read the LUN's serial yet: its path, but no serial and no WWN
            ("sde", ["E: ID_PATH=%s-lun-0" % target, "S: disk/by-path/%s-lun-0" % target,
                     "E: ID_BUS=scsi"],
             ["E: ID_SERIAL", "E: ID_SCSI_SERIAL", "E: ID_WWN", "S: disk/by-id/"])]
        for name, shown, never in rows:
            with self.subTest(name):
                status, out = self.sh("%s info --name=%s" % (self.bin["udevadm"], name))
                self.assertEqual(status, 0, out)
                lines = out.splitlines()
                for line in shown:
                    self.assertIn(line, lines)
                self.assertEqual([l for l in lines if l.startswith(tuple(never))], [])

    def udev(self, name):
        """(status, {key: value} of the E: lines, the other lines) of udevadm info."""
        status, out = self.sh("%s info --name=%s" % (self.bin["udevadm"], name))
        props, other = {}, []
        for line in out.splitlines():
            if line.startswith("E: "):
                key, _, value = line[3:].partition("=")
                props[key] = value
            elif line:
                other.append(line[:2])
        return status, props, other

    def test_udevadm_numbers_each_appearance_and_shows_what_udev_processed(self):
        dev = os.path.join(self.root, "dev")
        kernel = {"DEVPATH", "DEVNAME", "DEVTYPE", "DISKSEQ", "MAJOR", "MINOR", "SUBSYSTEM"}
        host.add_device(self.root, dev + "/vde", 1 << 30, "vol-e", slot=9,
                        udev_at=time.time() + 3600)
        status, first, lines = self.udev("vde")
        # not processed yet: what the kernel gives, nothing of udev's rules
        self.assertEqual((status, set(first)), (0, kernel))
        self.assertEqual(sorted(set(lines)), ["D:", "M:", "N:", "P:", "Q:", "T:", "U:"])
        self.assertEqual(first["DEVNAME"], "/dev/vde")
        seqs = [int(first["DISKSEQ"])]
        usecs = []
        for serial, bus in (("vol-e", "virtio"), (None, "virtio"), ("vol-e", "scsi")):
            with self.subTest(serial=serial, bus=bus):
                host.remove_device(self.root, dev + "/vde")
                # another disk under the same name, on the same place of the bus
                host.add_device(self.root, dev + "/vde", 1 << 30, serial, slot=9, bus=bus)
                status, props, _ = self.udev("vde")
                self.assertEqual(status, 0)
                self.assertTrue(kernel | {"USEC_INITIALIZED", "ID_PATH"} <= set(props), props)
                self.assertEqual(props.get("ID_SERIAL_SHORT" if bus == "scsi" else "ID_SERIAL"),
                                 serial)
                seqs.append(int(props["DISKSEQ"]))
                usecs.append(int(props["USEC_INITIALIZED"]))
                if bus == "virtio":
                    self.assertEqual(props["DEVPATH"], first["DEVPATH"])
        self.assertEqual(len(set(seqs)), len(seqs), seqs)  # never given twice
        self.assertEqual(sorted(usecs), usecs)
        self.assertLessEqual(usecs[-1], time.monotonic() * 1e6)
        # a state written by hand gives what it gives, or numbers that stand still
        with open(host.default_paths(self.root)["devices"], "w") as f:
            json.dump({"devices": [{"path": dev + "/vdb", "size": 512, "diskseq": 40},
                                   {"path": dev + "/vdc", "size": 512}]}, f)
        self.assertEqual([(self.udev(n)[1]["DISKSEQ"], self.udev(n)[1]["USEC_INITIALIZED"])
                          for n in ("vdb", "vdc")], [("40", "4019371"), ("8", "4019371")])

    def test_disks_of_xen_and_disks_that_the_guest_does_not_list(self):
        dev = os.path.join(self.root, "dev")
        host.add_device(self.root, dev + "/xvdb", 2 << 30, None, bus="xen")
        host.add_device(self.root, dev + "/vdf", 3 << 30, None, unlisted=True)
        status, props, lines = self.udev("xvdb")
        self.assertEqual((status, props["DEVPATH"], props["ID_PATH"]),
                         (0, "/devices/vbd-51728/block/xvdb", "xen-vbd-51728"))
        self.assertNotIn("ID_SERIAL", props)
        self.assertNotIn("S:", lines)
        # udev knows the unlisted disk as a virtio disk without a serial
        status, props, _ = self.udev(dev + "/vdf")
        self.assertEqual(status, 0)
        self.assertRegex(props["DEVPATH"], r"^/devices/pci0000:00/[^/]+/virtio[0-9]+/block/vdf$")
        self.assertNotIn("ID_SERIAL", props)
        self.assertNotIn("vdf", [d["name"] for d in self.lsblk()])
        sizes = "%s --json --bytes --nodeps --output NAME,TYPE,SIZE" % self.bin["lsblk"]
        status, out = self.sh(sizes)
        self.assertNotIn("vdf", [d["name"] for d in json.loads(out)["blockdevices"]])
        rows = [(dev + "/vdf", 0, {"blockdevices": [{"name": "vdf", "type": "disk",
                                                     "size": 3 << 30}]}),
                ("/dev/vdb", 0, {"blockdevices": [{"name": "vdb", "type": "disk",
                                                   "size": 1 << 30}]}),
                (dev + "/vdz", 32, "lsblk: %s/vdz: not a block device\n" % dev)]
        for path, status, answer in rows:
            with self.subTest(path):
                got, out = self.sh("%s %s" % (sizes, path))
                self.assertEqual((got, json.loads(out) if got == 0 else out), (status, answer))

    def test_command_lines_the_module_must_not_build(self):
        for line in ("lsblk", "lsblk -bJ", "lsblk --json /dev/vdb", "lsblk --json --bytes",
                     "udevadm info /dev/vdb", "udevadm info --query=property --name=vdb",
                     "udevadm info --name=", "udevadm --name=vdb info"):
            with self.subTest(line):
                prog, _, args = line.partition(" ")
                status, out = self.sh(self.bin[prog] + " " + args)
                self.assertEqual(status, 2, out)
                self.assertIn(prog + " double: ", out)

    def test_no_state_means_no_devices(self):
        os.unlink(host.default_paths(self.root)["devices"])
        self.assertEqual(self.lsblk(), [])
        with self.assertRaises(ValueError):
            host.add_device(self.root, "/x/vdb", 512, "a")
            host.add_device(self.root, "/y/vdb", 512, "b")


def pattern(size, seed):
    block = bytes((seed * 31 + i * 7) & 0xFF for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


def sysfs_value(path):
    """The attribute's value, None once its device is gone."""
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


class LoopDeviceTest(HostCase):
    def setUp(self):
        super().setUp()
        blockdev.require_loop_devices()
        self.bed = blockdev.BlockDevices(self.root)
        self.addCleanup(self.bed.detach_all)

    def image(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def bound_loops(self, backing):
        """The loop devices over `backing`, one a line; "" when none. Listed from what the kernel
        publishes, not with losetup -j, which opens every loop device of the machine and so keeps
        other tests' devices alive past their detachment."""
        out = subprocess.run(["losetup", "--list", "--json", "--output", "NAME,BACK-FILE"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        real = os.path.realpath(backing)
        return "\n".join(
            "%s: %s" % (d["name"], d["back-file"])
            for d in (json.loads(out)["loopdevices"] if out.strip() else [])
            if d.get("back-file") in (real, real + " (deleted)"))

    def test_round_trip_through_the_device_node(self):
        size = 1 << 20
        restore_file = self.image("vol-restore.img", bytes(size))
        backup_file = self.image("vol-backup.img", pattern(size, 2))
        vdb = self.bed.attach(restore_file, "vol-restore", "/dev/vdb")
        vdc = self.bed.attach(backup_file, "vol-backup")
        self.assertEqual((vdb, vdc), (os.path.join(self.root, "dev", "vdb"),
                                      os.path.join(self.root, "dev", "vdc")))
        for node in (vdb, vdc):
            self.assertTrue(stat.S_ISBLK(os.lstat(node).st_mode), node)
        self.assertEqual([(d["name"], d["size"]) for d in self.sh_lsblk()],
                         [("vdb", "1M"), ("vdc", "1M")])
        self.assertEqual(self.sh("%s info --name=vdc | grep ID_SERIAL" % self.bin["udevadm"]),
                         (0, "E: ID_SERIAL=vol-backup\n"))

        # A restore writes the image with dd onto the node; the data lands in the volume's file.
        data = pattern(size, 1)
        source = self.image("restored-disk", data)
        status, out = self.sh("/bin/dd if=%s of=%s bs=64K" % (source, vdb))
        self.assertEqual(status, 0, out)
        with open(restore_file, "rb") as f:
            self.assertEqual(f.read(), data)
        # A backup reads the node; it gives the volume's content.
        with open(vdc, "rb") as f:
            self.assertEqual(f.read(), pattern(size, 2))

        self.bed.detach(vdb)
        self.assertFalse(os.path.lexists(vdb))
        self.assertEqual(self.bound_loops(restore_file), "")
        self.assertEqual([d["name"] for d in host.list_devices(self.root)], ["vdc"])
        self.bed.detach_all()
        self.assertEqual((os.path.lexists(vdc), self.bound_loops(backup_file),
                          host.list_devices(self.root)), (False, "", []))

    def sh_lsblk(self):
        status, out = self.sh(self.bin["lsblk"] + " --json")
        self.assertEqual(status, 0, out)
        return json.loads(out)["blockdevices"]

    def test_reported_size_and_names_per_bus(self):
        rows = [  # bus, size to report, name given, size recorded
            ("virtio", None, "vdb", 4096),
            ("scsi", None, "sdb", 4096),
            ("nbd", 1 << 30, "nbd0", 1 << 30),
            ("iscsi", 2 << 30, "sdc", 2 << 30),
            ("xen", None, "xvdb", 4096)]
        for bus, size, name, recorded in rows:
            with self.subTest(bus=bus):
                backing = self.image(bus + ".img", pattern(4096, 3))
                node = self.bed.attach(backing, None, bus=bus, size=size)
                self.assertEqual(os.path.basename(node), name)
                self.assertEqual(host.list_devices(self.root)[-1]["size"], recorded)
                with open(node, "rb") as f:  # the node still reads the file, to its end
                    self.assertEqual(f.read(), pattern(4096, 3))
        for case, kwargs in (("unknown bus", {"bus": "usb"}), ("size not a multiple of 512",
                                                              {"size": 1000})):
            with self.subTest(case), self.assertRaises(ValueError):
                self.bed.attach(self.image("refused.img", bytes(4096)), None, **kwargs)
        self.assertEqual(self.bound_loops(os.path.join(self.root, "refused.img")), "")

    def test_a_disk_that_comes_under_the_name_of_one_that_left(self):
        old = self.image("old.img", pattern(4096, 4))
        new = self.image("new.img", pattern(4096, 5))
        # udev processes a disk only once its node stands: as the node is moved into place,
        # udevadm still shows what the kernel gives alone
        at_the_move = []
        move = os.replace

        def moving(src, dst):
            if os.path.basename(dst) == "vdb":  # not the device state's own writes
                at_the_move.append(self.sh("%s info --name=vdb" % self.bin["udevadm"])[1])
            return move(src, dst)

        blockdev.os.replace = moving
        try:
            node = self.bed.attach(old, None, "vdb", members={"slot": 3})
        finally:
            blockdev.os.replace = move
        self.assertEqual(len(at_the_move), 1)
        self.assertIn("E: DISKSEQ=", at_the_move[0])
        self.assertNotIn("E: USEC_INITIALIZED=", at_the_move[0])
        _, before = self.sh("%s info --name=vdb" % self.bin["udevadm"])
        again = self.bed.attach(new, None, "vdb", members={"slot": 3}, replacing=node,
                                udev_delay=3600)
        self.assertEqual(again, node)
        _, after = self.sh("%s info --name=vdb" % self.bin["udevadm"])
        value = lambda out, key: next(l for l in out.splitlines() if l.startswith("E: " + key))
        self.assertEqual(value(before, "DEVPATH="), value(after, "DEVPATH="))
        self.assertNotEqual(value(before, "DISKSEQ="), value(after, "DISKSEQ="))
        self.assertIn("E: USEC_INITIALIZED=", before)
        self.assertNotIn("E: USEC_INITIALIZED=", after)  # udev has not processed it yet
        self.assertEqual([d["name"] for d in host.list_devices(self.root)], ["vdb"])
        self.assertEqual(self.bound_loops(old), "")
        with open(node, "rb") as f:
            self.assertEqual(f.read(), pattern(4096, 5))
        with self.assertRaises(KeyError):
            self.bed.attach(old, None, "vdc", replacing=os.path.join(self.root, "dev", "vdx"))
        self.assertEqual(self.bound_loops(old), "")

    def test_a_failing_test_still_releases_its_devices(self):
        backing = self.image("v.img", bytes(4096))
        with self.assertRaises(ZeroDivisionError):
            with blockdev.BlockDevices(self.root) as bed:
                node = bed.attach(backing, "s1")
                1 / 0
        self.assertEqual((os.path.lexists(node), self.bound_loops(backing),
                          host.list_devices(self.root)), (False, "", []))

    def test_detach_returns_once_the_device_lets_go(self):
        """A loop device that another process holds open (udev's probe, a listing that opens every
        device) is only marked by losetup --detach, and lets go of its file at that opener's last
        close: detach returns only then, as a guest's disk is gone once the cloud reports it
        detached."""
        backing = self.image("held.img", bytes(4096))
        node = self.bed.attach(backing, "held")
        autoclear = "/sys/block/%s/loop/autoclear" % os.path.basename(self.bed.attached[node])
        if not os.path.exists(autoclear):
            self.skipTest("no sysfs attributes of the loop device: " + autoclear)
        outcome = []

        def detach():
            try:
                self.bed.detach(node)
                outcome.append(self.bound_loops(backing))
            except Exception as e:
                outcome.append(e)

        holder = os.open(node, os.O_RDONLY)
        worker = threading.Thread(target=detach)
        try:
            worker.start()
            deadline = time.monotonic() + 60
            while sysfs_value(autoclear) not in ("1", None):
                self.assertLess(time.monotonic(), deadline, "losetup --detach never marked it")
                time.sleep(0.01)
            # Marked: a detach that does not wait for the device returns now, with the device
            # still over the file; one that waits is still waiting when the holder lets go.
            worker.join(2)
        finally:
            os.close(holder)
        worker.join(60)
        self.assertFalse(worker.is_alive())
        self.assertEqual(outcome, [""])
        self.assertFalse(os.path.lexists(node))

    def test_refused_attachments_leave_nothing_behind(self):
        taken = self.image("taken.img", bytes(4096))
        other = self.image("other.img", bytes(4096))
        self.bed.attach(taken, "s1", "vdb")
        rows = [("name taken", other, "vdb", ValueError),
                ("size not a multiple of 512", self.image("odd.img", bytes(1000)), None, ValueError),
                ("empty file", self.image("empty.img", b""), None, ValueError)]
        for case, backing, hint, error in rows:
            with self.subTest(case):
                with self.assertRaises(error):
                    self.bed.attach(backing, "s2", hint)
                self.assertEqual(self.bound_loops(backing), "")
        self.assertEqual([d["name"] for d in host.list_devices(self.root)], ["vdb"])
        with self.assertRaises(KeyError):
            self.bed.detach(os.path.join(self.root, "dev", "vdz"))


if __name__ == "__main__":
    unittest.main()
