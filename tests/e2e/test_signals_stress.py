"""SIGTERM at seeded random moments of many runs of the Zurozo program against the stand-in cloud
(KR_STRESS_SEED changes the seed). Each suite of runs is bounded; every wait is bounded too."""
import os
import random
import signal
import time

from test_signals import WAIT, Running
from zurozo_restore_case import VOLUME_SIZE
from zurozo_restore_case import RestoreCase as ZurozoRestoreCase


class ZurozoRunsEndedAtRandomMoments(ZurozoRestoreCase):
    """The Zurozo program against the stand-in cloud, ended by SIGTERM at seeded random moments
    of a backup and of a restore: each run ends with 17 and leaves nothing behind. The last step
    of each road is held back until the signal has come, so that no run ends on its own first
    however fast it goes."""

    RUNS = 25

    def timed_run(self, args):
        """Runs the program to its end; the seconds from its announcement to its end."""
        run = Running(self, [self.bed.program, *args], self.bed.env())
        run.wait_for_line(r"^MODULE PID:\d+$")
        began = time.monotonic()
        self.assertEqual(run.finish(WAIT * 4), 0, run.stderr())
        return time.monotonic() - began

    def terminated_run(self, args, delay):
        """Sends SIGTERM `delay` seconds after the program has announced itself (its handlers
        are in place by then); its exit status."""
        run = Running(self, [self.bed.program, *args], self.bed.env())
        run.wait_for_line(r"^MODULE PID:\d+$")
        time.sleep(delay)
        run.send(signal.SIGTERM)
        return run.finish(WAIT * 2)

    def work_content(self):
        return sorted(os.listdir(self.bed.work))

    def assert_no_tool_left_running(self):
        """No tool that the run started outlives it: the run's clean-up ends each one (a shell
        that ran it ends with it shortly after)."""
        tools = (self.bed.path("/bin/"), self.bed.path("/usr/bin/"))
        deadline = time.monotonic() + WAIT
        while True:
            left = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        args = f.read().decode(errors="replace").split("\0")
                except OSError:
                    continue
                if any(a.startswith(tools) for a in args):
                    left.append(" ".join(args))
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(left, [])

    def test_backups(self):
        rng = random.Random(os.environ.get("KR_STRESS_SEED", "zurozo-backups"))
        # A server that is shut off: no guest program runs, which keeps the road short.
        srv = self.bed.add_machine("web", [os.urandom(VOLUME_SIZE)], status="SHUTOFF")
        # The packing of the snapshot, the last step, waits for the gate: in one process without
        # children, as a real tar is the process that the clean-up ends.
        gate = self.bed.path("/gate")
        tar = self.bed.path("/bin/tar")
        os.remove(tar)
        with open(tar, "w") as f:
            f.write("#!/usr/bin/python3\nimport os, sys, time\nwhile not os.path.exists(%r):\n"
                    "    time.sleep(0.05)\nos.execv('/bin/tar', ['tar'] + sys.argv[1:])\n" % gate)
        os.chmod(tar, 0o755)
        open(gate, "w").close()
        length = self.timed_run(self.bed.backup_args(srv["id"], "whole"))
        os.remove(gate)
        for name in os.listdir(self.bed.work):
            os.remove(os.path.join(self.bed.work, name))
        self.assertEqual(self.bed.leftovers(), [])
        for attempt in range(self.RUNS):
            delay = rng.uniform(0, length)
            with self.subTest(attempt=attempt, delay=delay):
                args = self.bed.backup_args(srv["id"], "a%d" % attempt)
                self.assertEqual(self.terminated_run(args, delay), 17)
                self.assert_no_tool_left_running()
                self.assertEqual(self.bed.leftovers(), [])
                self.assertEqual(self.work_content(), [])
                self.assertEqual(sorted(s["id"] for s in self.cloud.list_objects("servers")),
                                 sorted([self.bed.kvm["id"], srv["id"]]))

    def test_restores(self):
        rng = random.Random(os.environ.get("KR_STRESS_SEED", "zurozo-restores"))
        original = self.backed_up("web", 1, "arch1", status="SHUTOFF")
        self.drop_server(original["id"])
        before = self.servers()
        work_before = self.work_content()
        self.bed.task("1")

        def args():
            return ["-r", "arch1", "-d", self.bed.work, "-m", "media", "-T", "1",
                    "-M", self.meta("arch1"), "-e", "last:true"]

        length = self.timed_run(args())
        for new in self.new_servers(before):
            volumes = self.attached(new)
            self.cloud.remove_object("servers", new["id"])
            for vid in volumes:
                self.cloud.remove_object("volumes", vid)
        self.assertEqual(self.stray(), [])
        # The creation of the new server, the last request, never comes through.
        self.cloud.add_fault(service="compute", method="POST", path=r"/servers$", delay=600,
                             drop=True)
        for attempt in range(self.RUNS):
            delay = rng.uniform(0, length)
            with self.subTest(attempt=attempt, delay=delay):
                self.assertEqual(self.terminated_run(args(), delay), 17)
                self.assert_no_tool_left_running()
                self.assertEqual(self.stray(), [])
                self.assertEqual(self.new_servers(before), [])
                self.assertEqual(self.work_content(), work_before)
