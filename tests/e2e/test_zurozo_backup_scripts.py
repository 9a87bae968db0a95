"""Programs run inside the guest around the snapshots of a backup, as the virsh stand-in saw them."""
import os

from zurozo_backup_case import DEFAULT_SCRIPT, BackupCase

FREEZE = "/usr/local/bin/freeze"
THAW = "/usr/local/bin/thaw"
PROBE = ("/usr/bin/test", ["-f", DEFAULT_SCRIPT])
BEFORE, AFTER = "script_before_snapshot", "script_after_snapshot"
BOTH = {BEFORE: FREEZE, AFTER: THAW}
COPY_REFUSED = dict(method="POST", path=r"^/v3/volumes$", nth=2, status=413)
SNAPSHOT_ERROR = dict(method="GET", path=r"^/v3/snapshots/[^/]+$",
                      json={"snapshot": {"status": "error"}}, times=1)


def run_failing_backups(case, cases, prefix):
    """Runs backups that end with 6, one per entry of `cases` (name, module parameters, guest
    programs, volumes, fault: a fault of the stand-in cloud or a callable given the archive
    name, guest program runs expected), and checks the runs and that nothing is left over."""
    for number, (name, params, scripts, volumes, fault, runs) in enumerate(cases):
        with case.subTest(case=name):
            archive = "%s%d" % (prefix, number)
            case.cloud.clear_faults()
            case.bed.write_scenario(scripts)
            server = case.bed.add_machine(archive, [os.urandom(1000)] * volumes)
            if callable(fault):
                fault(archive)
            elif fault:
                case.cloud.add_fault(**fault)
            calls_before = len(case.bed.virsh_calls())
            log_before = len(case.bed.log())
            result = case.bed.backup(server["id"], archive, params=params)
            case.assertEqual(result.returncode, 6, result.stderr.decode(errors="replace"))
            case.assertEqual(case.bed.virsh_calls()[calls_before:], runs)
            log = case.bed.log()[log_before:]
            if fault is COPY_REFUSED:
                # the first copy was attached: the thaw comes before its detachment
                thaw = log.index("with argument '\"after\"'")
                case.assertLess(thaw, log.index("Detaching volume"))
            case.assert_clean()


class GuestScripts(BackupCase):
    def test_script_matrix(self):
        before, after = "script_before_snapshot", "script_after_snapshot"
        both = {before: FREEZE, after: THAW}
        # name, admin, server status, hypervisor, parameters, default script in the guest, runs
        cases = [
            ("default script before and after", True, "ACTIVE", None, {}, True,
             [PROBE, (DEFAULT_SCRIPT, ["before"]), (DEFAULT_SCRIPT, ["after"])]),
            ("no default script", True, "ACTIVE", None, {}, False, [PROBE]),
            ("before only: nothing after", True, "ACTIVE", None, {before: FREEZE}, True,
             [(FREEZE, ["before"])]),
            ("after only, default script present", True, "ACTIVE", None, {after: THAW}, True,
             [PROBE, (DEFAULT_SCRIPT, ["before"]), (THAW, ["after"])]),
            ("after only, no default script", True, "ACTIVE", None, {after: THAW}, False,
             [PROBE, (THAW, ["after"])]),
            ("both given", True, "ACTIVE", None, both, True,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("server not ACTIVE", True, "SHUTOFF", None, both, True, []),
            ("no administrator", False, "ACTIVE", None, both, True, []),
            ("hypervisor not QEMU", True, "ACTIVE", "esx-1", both, True, []),
        ]
        self.cloud.add_hypervisor(hypervisor_hostname="esx-1", hypervisor_type="VMware",
                                  host_ip="192.168.0.21")
        for number, (name, admin, status, host, params, default, runs) in enumerate(cases):
            with self.subTest(case=name):
                scripts = {FREEZE: {}, THAW: {}}
                if default:
                    scripts[DEFAULT_SCRIPT] = {}
                self.bed.write_scenario(scripts, hosts=("192.168.0.11", "192.168.0.21"))
                self.bed.write_config(admin=admin)
                server = self.bed.add_machine("vm%d" % number, [os.urandom(1000)], status=status,
                                              host=host)
                calls_before = len(self.bed.virsh_calls())
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], "a%d" % number, params=params)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                self.assertEqual(self.bed.virsh_calls()[calls_before:], runs)
                self.assert_clean()
                # "before" runs ahead of the first snapshot, "after" once every copy is attached
                # and before the archiver's list is written.
                log = self.bed.log()[log_before:]
                for path, args in runs:
                    if path == "/usr/bin/test":
                        continue
                    at = log.index("Run command '%s' with argument '\"%s\"'" % (path, args[0]))
                    if args == ["before"]:
                        self.assertLess(at, log.index("Creating a snapshot for volume"))
                    else:
                        self.assertGreater(at, log.rindex("was successfully attached to VM"))
                        self.assertLess(at, log.index("Adding record to krfd file list"))

    def test_a_later_failure_still_runs_the_script_after(self):
        """The guest is never left as the script before the snapshots left it (quiesced, say):
        a step that fails after it runs the script after them, once, ahead of the clean-up."""
        cases = [
            ("default script", {}, {DEFAULT_SCRIPT: {}}, 2, COPY_REFUSED,
             [PROBE, (DEFAULT_SCRIPT, ["before"]), (DEFAULT_SCRIPT, ["after"])]),
            ("both given", BOTH, {FREEZE: {}, THAW: {}}, 2, COPY_REFUSED,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("default before, given after", {AFTER: THAW}, {DEFAULT_SCRIPT: {}, THAW: {}}, 1,
             SNAPSHOT_ERROR, [PROBE, (DEFAULT_SCRIPT, ["before"]), (THAW, ["after"])]),
            ("before only: nothing to run after", {BEFORE: FREEZE}, {FREEZE: {}}, 1,
             SNAPSHOT_ERROR, [(FREEZE, ["before"])]),
            ("no script before: none after", {AFTER: THAW}, {THAW: {}}, 1, SNAPSHOT_ERROR,
             [PROBE]),
            ("the script after fails itself: run once", BOTH,
             {FREEZE: {}, THAW: {"exitcode": 3}}, 1, None,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
        ]
        run_failing_backups(self, cases, "l")

    def test_script_timeout_parameter(self):
        self.bed.write_scenario({DEFAULT_SCRIPT: {"polls_before_exit": 3}})
        server = self.bed.add_machine("web", [os.urandom(1000)])
        out_of_range = "Selected value '%s' for parameter 'execution_script_timeout' is out of " \
                       "range [1, 600]"
        default = "The default value will be used: 5 (seconds)"
        # value, exit status, expected log text (None: no range message)
        cases = [("0", 0, out_of_range % "0"), ("601", 0, out_of_range % "601"),
                 ("-1", 0, out_of_range % "4294967295"), ("4", 0, None),
                 # the script needs four polls: three "still running" and the one that ends it
                 ("3", 6, "internal VM script execution timed out"),
                 ("ten", 6, "prepare_resource_before_backup(const bool&): exception:stoi")]
        for number, (value, status, text) in enumerate(cases):
            with self.subTest(timeout=value):
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], "t%d" % number,
                                         params={"execution_script_timeout": value})
                self.assertEqual(result.returncode, status, result.stderr.decode(errors="replace"))
                log = self.bed.log()[log_before:]
                if text is None:
                    self.assertNotIn("out of range", log)
                else:
                    self.assertIn(text, log)
                if text and "out of range" in text:
                    self.assertIn(default, log)
                self.assert_clean()
