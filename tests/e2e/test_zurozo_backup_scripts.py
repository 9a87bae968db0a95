"""Programs run inside the guest around the snapshots of a backup, as the virsh stand-in saw them."""
import os

from zurozo_backup_case import DEFAULT_SCRIPT, BackupCase

FREEZE = "/usr/local/bin/freeze"
THAW = "/usr/local/bin/thaw"
PROBE = ("/usr/bin/test", ["-f", DEFAULT_SCRIPT])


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
        before, after = "script_before_snapshot", "script_after_snapshot"
        both = {before: FREEZE, after: THAW}
        copy_refused = dict(method="POST", path=r"^/v3/volumes$", nth=2, status=413)
        snapshot_error = dict(method="GET", path=r"^/v3/snapshots/[^/]+$",
                              json={"snapshot": {"status": "error"}}, times=1)

        def config_unwritable(archive):
            os.makedirs(os.path.join(self.bed.work, archive + ".vm.config"))

        # name, parameters, guest programs, volumes, fault, runs
        cases = [
            ("default script", {}, {DEFAULT_SCRIPT: {}}, 2, copy_refused,
             [PROBE, (DEFAULT_SCRIPT, ["before"]), (DEFAULT_SCRIPT, ["after"])]),
            ("both given", both, {FREEZE: {}, THAW: {}}, 2, copy_refused,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("default before, given after", {after: THAW}, {DEFAULT_SCRIPT: {}, THAW: {}}, 1,
             snapshot_error, [PROBE, (DEFAULT_SCRIPT, ["before"]), (THAW, ["after"])]),
            ("before only: nothing to run after", {before: FREEZE}, {FREEZE: {}}, 1,
             snapshot_error, [(FREEZE, ["before"])]),
            ("no script before: none after", {after: THAW}, {THAW: {}}, 1, snapshot_error,
             [PROBE]),
            ("the script after fails itself: run once", both,
             {FREEZE: {}, THAW: {"exitcode": 3}}, 1, None,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("vm.config cannot be written", both, {FREEZE: {}, THAW: {}}, 1, config_unwritable,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("default script, vm.config cannot be written", {}, {DEFAULT_SCRIPT: {}}, 1,
             config_unwritable,
             [PROBE, (DEFAULT_SCRIPT, ["before"]), (DEFAULT_SCRIPT, ["after"])]),
            # a script that failed or timed out may have quiesced the guest all the same
            ("the script before fails", both, {FREEZE: {"exitcode": 3}, THAW: {}}, 1, None,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("the default script before times out", {"execution_script_timeout": "1"},
             {DEFAULT_SCRIPT: {"cases": [{"args": ["before"], "polls_before_exit": "never"}]}},
             1, None, [PROBE, (DEFAULT_SCRIPT, ["before"]), (DEFAULT_SCRIPT, ["after"])]),
        ]
        for number, (name, params, scripts, volumes, fault, runs) in enumerate(cases):
            with self.subTest(case=name):
                self.cloud.clear_faults()
                self.bed.write_scenario(scripts)
                server = self.bed.add_machine("late%d" % number, [os.urandom(1000)] * volumes)
                if callable(fault):
                    fault("l%d" % number)
                elif fault:
                    self.cloud.add_fault(**fault)
                calls_before = len(self.bed.virsh_calls())
                log_before = len(self.bed.log())
                result = self.bed.backup(server["id"], "l%d" % number, params=params)
                self.assertEqual(result.returncode, 6, result.stderr.decode(errors="replace"))
                self.assertEqual(self.bed.virsh_calls()[calls_before:], runs)
                log = self.bed.log()[log_before:]
                if fault is copy_refused:
                    # the first copy was attached: the thaw comes before its detachment
                    thaw = log.index("with argument '\"after\"'")
                    self.assertLess(thaw, log.index("Detaching volume"))
                self.assert_clean()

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
