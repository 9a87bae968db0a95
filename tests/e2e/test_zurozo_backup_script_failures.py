"""Failures around the script before the snapshots that still run the script after them: the
script before them failing or timing out (it may have quiesced the guest all the same), and the
server configuration that cannot be written once it ran."""
import os

from test_zurozo_backup_scripts import (BOTH, DEFAULT_SCRIPT, FREEZE, PROBE, THAW,
                                        run_failing_backups)
from zurozo_backup_case import BackupCase


class ScriptAfterTheFailure(BackupCase):
    def test_the_script_after_runs_once_the_script_before_started(self):
        def config_unwritable(archive):
            os.makedirs(os.path.join(self.bed.work, archive + ".vm.config"))

        cases = [
            ("vm.config cannot be written", BOTH, {FREEZE: {}, THAW: {}}, 1, config_unwritable,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("default script, vm.config cannot be written", {}, {DEFAULT_SCRIPT: {}}, 1,
             config_unwritable,
             [PROBE, (DEFAULT_SCRIPT, ["before"]), (DEFAULT_SCRIPT, ["after"])]),
            ("the script before fails", BOTH, {FREEZE: {"exitcode": 3}, THAW: {}}, 1, None,
             [(FREEZE, ["before"]), (THAW, ["after"])]),
            ("the default script before times out", {"execution_script_timeout": "1"},
             {DEFAULT_SCRIPT: {"cases": [{"args": ["before"], "polls_before_exit": "never"}]}},
             1, None, [PROBE, (DEFAULT_SCRIPT, ["before"]), (DEFAULT_SCRIPT, ["after"])]),
        ]
        run_failing_backups(self, cases, "f")
