"""Signals sent to running module programs, as the backup client or an operator sends them: the
test module program (kr_module_test) with the archiver stand-in in its slow mode, and the Zurozo
program against the stand-in cloud. Every wait is bounded; a process that outlives its time-out is
killed and the test fails."""
import json
import os
import random
import re
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

from kr_e2e import DOUBLES, ProgramTestCase
from storage_files import write_task_files
from test_restore_life_cycle import SENTINELS, RestoreTestCase

sys.path.insert(0, os.path.join(DOUBLES, "cloud"))
sys.path.insert(0, os.path.join(DOUBLES, "remote"))
from cloud_helper import CloudProcess  # noqa: E402
import remote_host  # noqa: E402

WAIT = 30  # seconds for anything that a test waits for
TERMINATED = re.compile(rb"Info: Module was terminated\. PID: (\d+)\n")


def process_state(pid):
    """The state letter of /proc/<pid>/stat, or None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def read_text(name):
    """The content of the file, or None while it does not exist."""
    try:
        with open(name) as f:
            return f.read()
    except FileNotFoundError:
        return None


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Running:
    """A module program started in the background; its standard output is read as it comes."""

    def __init__(self, test, argv, env, close_stdout=False):
        self.stderr_file = tempfile.TemporaryFile()
        test.addCleanup(self.stderr_file.close)
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file)
        test.addCleanup(self.kill)
        self.lines = []
        self.cond = threading.Condition()
        if close_stdout:
            self.proc.stdout.close()  # the reader went away before the module wrote anything
            self.reader = None
        else:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
        self.status = None

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for_line(self, pattern, what=None):
        regex = re.compile(pattern)
        deadline = time.monotonic() + WAIT
        with self.cond:
            while True:
                for line in self.lines:
                    found = regex.search(line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("no standard-output line like %r (%s); got %r"
                                         % (pattern, what or "", self.lines))
                self.cond.wait(min(left, 0.1))

    def send(self, sig):
        os.kill(self.proc.pid, sig)

    def finish(self, timeout=WAIT):
        try:
            self.status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the module did not end within %d s; standard output %r"
                                 % (timeout, self.lines))
        if self.reader is not None:
            self.reader.join(WAIT)
            self.proc.stdout.close()
        return self.status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def stdout_index(self, text):
        """The index of the first standard-output line that holds `text`."""
        for i, line in enumerate(self.lines):
            if text in line:
                return i
        raise AssertionError("%r is not on standard output: %r" % (text, self.lines))


class SignalTestCase(RestoreTestCase):
    """The test module program and the archiver stand-in under a test root (see the restore and
    backup life-cycle suites), with a backup of vm1 already made."""

    def setUp(self):
        super().setUp()
        self.ready = self.path("/krfd.ready")

    def start(self, *args, close_stdout=False, **env):
        for name in (self.krfd_log, self.calls_file, self.ready):
            if os.path.exists(name):
                os.remove(name)
        env.setdefault("KR_TEST_SOURCE", self.source)
        env.setdefault("KR_TEST_CALLS", self.calls_file)
        env.setdefault("KRFD_DOUBLE_LOG", self.krfd_log)
        env.setdefault("KRFD_DOUBLE_READY_FILE", self.ready)
        self.log_offset = os.path.getsize(self.log_file) if os.path.exists(self.log_file) else 0
        return Running(self, [self.module, *args], self.env(**env), close_stdout=close_stdout)

    def start_backup(self, archive="b1", **env):
        env.setdefault("KRFD_DOUBLE_SLOW_MS", "250")
        return self.start("-1", "-b", "vm1", "-d", self.work, "-n", archive, "-m", "media",
                          "-T", "42", **env)

    def log(self):
        """What the module (and the archiver's signal record) wrote to the log since start."""
        with open(self.log_file, "rb") as f:
            f.seek(self.log_offset)
            return f.read()

    def krfd_pid(self):
        text = wait_until(lambda: read_text(self.ready), "the archiver's ready file")
        return int(text)

    def wait_for_call(self, name):
        wait_until(lambda: name in self.calls(), "the step " + name)

    def assert_gone(self, pid):
        wait_until(lambda: process_state(pid) in (None, "Z"), "process %d to end" % pid)

    def assert_terminated(self, run):
        self.assertEqual(run.finish(), 17, run.stderr())
        found = TERMINATED.search(self.log())
        self.assertIsNotNone(found, self.log())
        self.assertEqual(int(found.group(1)), run.proc.pid)
        self.assertIn("Module was terminated. PID: %d" % run.proc.pid, "\n".join(run.lines))


class TerminationDuringABackup(SignalTestCase):
    def test_terminating_signals_kill_the_archiver_and_release_once(self):
        # SIGSEGV here is sent by another process, not a fault: it ends the module as SIGTERM does.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGSEGV):
            with self.subTest(signal=sig.name):
                run = self.start_backup()
                archiver = self.krfd_pid()
                run.send(sig)
                self.assert_terminated(run)
                self.assert_gone(archiver)
                self.assertIn("PID was terminated: %d" % archiver, run.lines)
                self.assertEqual(self.calls(), ["load_module_config", "resource_exists",
                                                "prepare", "handle_shutdown_signal", "release"])
                self.assertNotIn(b"completed successfully", self.log())
                # The snapshot work directory of the unfinished backup went with it.
                self.assertEqual(sorted(os.listdir(self.work)), SENTINELS)
        # The resource lock went with the process.
        self.assertEqual(self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "after", "-m",
                                     "media", "-T", "42").status, 0)

    def test_a_signal_during_the_release_lets_it_finish_and_it_runs_once(self):
        run = self.start_backup(KRFD_DOUBLE_SLOW_MS="0", KR_TEST_WAIT_IN="release",
                                KR_TEST_WAIT_SECONDS="200")
        self.wait_for_call("release:waiting")
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assertEqual(self.calls(), ["load_module_config", "resource_exists", "prepare",
                                        "release:waiting", "release", "handle_shutdown_signal"])

    def test_a_signal_after_the_result_lines_keeps_the_files_they_name(self):
        # The archiving (-a) comes after the result lines; the client may keep what they name.
        cases = [
            ("while archiving", dict(KR_TEST_WAIT_IN="make_archiving",
                                     KR_TEST_WAIT_SECONDS="200"), "make_archiving:waiting"),
            ("while listing the content", {}, None),
        ]
        for number, (name, env, step) in enumerate(cases):
            with self.subTest(case=name):
                archive = "k%d" % number
                args = ["-1", "-b", "vm1", "-d", self.work, "-n", archive, "--autonomous", "-a"]
                if step is None:
                    # The listing of the archive's content runs the archiver once more: a stand-in
                    # that waits, so that the signal comes during it.
                    args += ["-e", "file_list:true"]
                    self.make_listing_wait()
                run = self.start(*args, KRFD_DOUBLE_SLOW_MS="0", KR_TEST_AUTONOMOUS="1", **env)
                if step is None:
                    wait_until(lambda: read_text(self.listing_ready), "the content listing")
                else:
                    self.wait_for_call(step)
                run.send(signal.SIGTERM)
                self.assert_terminated(run)
                lines = [line for line in run.lines if line.startswith("MAIN ")]
                self.assertEqual(lines, ["MAIN ARCHIVE FILENAME:" + self.w(archive + ".krfd"),
                                         "MAIN SNAPSHOT FILENAME:" + self.w(archive + ".snap"),
                                         "MAIN ARCHIVE SIGN FILENAME:"
                                         + self.w(archive + ".krfd.signature")])
                for suffix in (".krfd", ".snap"):
                    self.assertTrue(os.path.isfile(self.w(archive + suffix)), suffix)
                with tarfile.open(self.w(archive + ".snap")) as packed:
                    self.assertIn("./%s.meta" % archive, packed.getnames())
                self.assertNotIn(b"Remove obsolete file: " + self.w(archive + ".snap").encode()
                                 + b"\n", self.log())
                self.assertFalse(os.path.exists(self.w(archive + ".snap_dir")))
                self.assertEqual(self.calls().count("release"), 1)

    def make_listing_wait(self):
        """An archiver that archives as the stand-in does but, asked for a listing (-l), notes
        its process id in a file and waits."""
        self.listing_ready = self.path("/listing.ready")
        krfd = self.path("/opt/krevanto/bin/krfd")
        real = os.path.realpath(krfd)
        os.remove(krfd)
        with open(krfd, "w") as f:
            f.write("#!/bin/sh\nfor arg in \"$@\"; do\n  if [ \"$arg\" = -l ]; then\n"
                    "    echo $$ > '%s'; exec sleep 60\n  fi\ndone\nexec '%s' \"$@\"\n"
                    % (self.listing_ready, real))
        os.chmod(krfd, 0o755)

    def test_without_ps_the_module_still_cleans_up(self):
        # No ps on the search path: the listing of the children fails, the module must not end
        # itself before its clean-up, and finds its children in /proc.
        empty = self.path("/empty-bin")
        os.makedirs(empty)
        run = self.start_backup(PATH=empty)
        archiver = self.krfd_pid()
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assertEqual(self.calls()[-2:], ["handle_shutdown_signal", "release"])
        self.assert_gone(archiver)

    def test_a_signal_during_a_listing_cleans_nothing(self):
        child_pid = self.path("/child.pid")
        run = self.start("-l", KR_TEST_WAIT_IN="list_all_resources",
                         KR_TEST_WAIT_COMMAND="echo $$ > %s; exec sleep 60" % child_pid)
        child = int(wait_until(lambda: read_text(child_pid), "the listing's child"))
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assert_gone(child)
        self.assertEqual(self.calls(), ["load_module_config", "list_all_resources:waiting",
                                        "handle_shutdown_signal"])
        self.assertEqual(sorted(os.listdir(self.work)), ["keep.txt", "keepdir"])
        self.assert_sentinels(self.work)


class PauseAndContinue(SignalTestCase):
    def pause_during_the_archiver_run(self):
        run = self.start_backup(KRFD_DOUBLE_SIGNAL_LOG=self.log_file)
        archiver = int(run.wait_for_line(r"^KRFD PID: (\d+)$").group(1))
        run.send(signal.SIGTSTP)
        run.wait_for_line(r"Module pid: %d put on pause$" % run.proc.pid)
        wait_until(lambda: process_state(archiver) == "T", "the archiver to stop")
        return run, archiver

    def test_pause_and_continue_reach_the_archiver_in_order(self):
        run, archiver = self.pause_during_the_archiver_run()
        run.send(signal.SIGCONT)
        self.assertEqual(run.finish(), 0, run.stderr())
        pid = run.proc.pid
        # The archiver stops before the module pauses, and goes on after the module has.
        self.assertLess(run.stdout_index("sent signal 20 to the process: %d" % archiver),
                        run.stdout_index("Module pid: %d put on pause" % pid))
        self.assertLess(run.stdout_index("Module pid: %d continue working" % pid),
                        run.stdout_index("sent signal 18 to the process: %d" % archiver))
        log = self.log().decode()
        received = [line for line in log.splitlines() if line.startswith("krfd-double")]
        self.assertEqual(received, ["krfd-double %d received SIGTSTP" % archiver,
                                    "krfd-double %d received SIGCONT" % archiver])
        self.assertLess(log.index("Module pid: %d continue working" % pid),
                        log.index("krfd-double %d received SIGCONT" % archiver))
        progress = [line for line in run.lines if line.startswith("Packed: ")]
        self.assertEqual(progress[-1], "Packed: 100%")
        self.assertEqual(self.calls().count("release"), 1)

    def test_pause_without_an_archiver_holds_the_module_until_continue(self):
        run = self.start_backup(KR_TEST_WAIT_IN="prepare", KR_TEST_WAIT_SECONDS="200")
        self.wait_for_call("prepare:waiting")
        step_began = time.monotonic()
        run.send(signal.SIGTSTP)
        run.wait_for_line(r"Module pid: %d put on pause$" % run.proc.pid)
        # Once the step's own wait (2 s) is over, only the pause holds the module.
        time.sleep(max(0.0, step_began + 2.5 - time.monotonic()))
        self.assertEqual(self.calls()[-1], "prepare:waiting")
        run.send(signal.SIGCONT)
        self.assertEqual(run.finish(), 0, run.stderr())
        self.assertIn("Module pid: %d continue working" % run.proc.pid, "\n".join(run.lines))
        self.assertFalse([line for line in run.lines if line.startswith("sent signal")],
                         run.lines)

    def test_a_terminating_signal_while_paused_ends_the_module(self):
        run, archiver = self.pause_during_the_archiver_run()
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assert_gone(archiver)
        self.assertNotIn(b"continue working", self.log())
        self.assertEqual(self.calls()[-2:], ["handle_shutdown_signal", "release"])


class PauseAndContinueInTheirOrder(SignalTestCase):
    def busy_preparation(self, archive):
        """A backup whose preparation logs for a while: signals that come meanwhile wait for the
        next safe point together. Only the preparation logs, so that a loaded machine reaches it
        and the end within the test's bounds."""
        run = self.start_backup(archive, KR_TEST_WAIT_IN="prepare", KR_TEST_WAIT_SECONDS="0",
                                KR_TEST_LOG_IN="prepare", KR_TEST_LOG_LINES="40000",
                                KRFD_DOUBLE_SLOW_MS="0")
        self.wait_for_call("prepare:waiting")
        return run

    def steps(self, run):
        pid = run.proc.pid
        marks = {"Module pid: %d put on pause" % pid: "pause",
                 "Module pid: %d continue working" % pid: "continue"}
        return [word for line in run.lines for mark, word in marks.items()
                if line.endswith(mark)]

    def test_signals_that_come_together_each_count_in_their_order(self):
        cases = [
            ([signal.SIGTSTP, signal.SIGCONT, signal.SIGTSTP, signal.SIGCONT],
             ["pause", "continue", "pause", "continue"]),
            # A pause while paused waits until the first is over.
            ([signal.SIGTSTP, signal.SIGTSTP, signal.SIGCONT, signal.SIGCONT],
             ["pause", "continue", "pause", "continue"]),
            ([signal.SIGCONT, signal.SIGTSTP, signal.SIGCONT], ["continue", "pause", "continue"]),
        ]
        for number, (signals, expected) in enumerate(cases):
            with self.subTest(signals=[s.name for s in signals]):
                run = self.busy_preparation("b%d" % number)
                for sig in signals:
                    run.send(sig)
                    time.sleep(0.005)
                self.assertEqual(run.finish(), 0, run.stderr())
                self.assertEqual(self.steps(run), expected)

    def test_the_first_of_pause_continue_pause_is_not_lost(self):
        run = self.busy_preparation("b1")
        for sig in (signal.SIGTSTP, signal.SIGCONT, signal.SIGTSTP):
            run.send(sig)
            time.sleep(0.005)
        wait_until(lambda: self.steps(run) == ["pause", "continue", "pause"], "the second pause")
        time.sleep(0.3)
        self.assertIsNone(run.proc.poll())  # held by the second pause
        run.send(signal.SIGCONT)
        self.assertEqual(run.finish(), 0, run.stderr())
        self.assertEqual(self.steps(run), ["pause", "continue", "pause", "continue"])

    def test_two_rounds_reach_the_archiver_in_order(self):
        run = self.start_backup(KRFD_DOUBLE_SIGNAL_LOG=self.log_file)
        archiver = int(run.wait_for_line(r"^KRFD PID: (\d+)$").group(1))

        def received():
            return [line for line in self.log().decode().splitlines()
                    if line.startswith("krfd-double")]

        for rounds in (1, 2):
            run.send(signal.SIGTSTP)
            wait_until(lambda: process_state(archiver) == "T", "the archiver to stop")
            run.send(signal.SIGCONT)
            wait_until(lambda: process_state(archiver) not in ("T", None),
                       "the archiver to go on")
            # The archiver notes a signal once its interpreter runs the handler, some time after
            # the kernel has let it go on; stopped again before that, it would note two
            # continues as one.
            wait_until(lambda: len(received()) == 2 * rounds, "the archiver to note the continue")
        self.assertEqual(run.finish(), 0, run.stderr())
        self.assertEqual(self.steps(run), ["pause", "continue", "pause", "continue"])
        forwarded = [line for line in run.lines if line.startswith("sent signal")]
        self.assertEqual(forwarded, ["sent signal %d to the process: %d" % (s, archiver)
                                     for s in (20, 18, 20, 18)])
        self.assertEqual(received(), ["krfd-double %d received %s" % (archiver, name)
                                      for name in ("SIGTSTP", "SIGCONT", "SIGTSTP", "SIGCONT")])

    def test_the_process_id_of_an_archiver_ended_by_a_signal_is_forgotten(self):
        # The archiver names a process id and is then ended by a signal; that id now stands for
        # another process (here one that the archiver left running), which a later pause or
        # continue must not reach.
        krfd = self.path("/opt/krevanto/bin/krfd")
        os.remove(krfd)
        with open(krfd, "w") as f:
            f.write("#!/bin/sh\nsleep 300 >/dev/null 2>&1 </dev/null &\necho \"KRFD PID: $!\"\n"
                    "kill -TERM $PPID $$\n")
        os.chmod(krfd, 0o755)
        run = self.start_backup(KR_TEST_WAIT_IN="release", KR_TEST_WAIT_SECONDS="200")
        other = int(run.wait_for_line(r"^KRFD PID: (\d+)$").group(1))
        self.addCleanup(lambda: process_state(other) and os.kill(other, signal.SIGKILL))
        self.wait_for_call("release:waiting")
        for sig, line in ((signal.SIGTSTP, "put on pause"), (signal.SIGCONT, "continue working")):
            run.send(sig)
            run.wait_for_line(r"Module pid: %d %s$" % (run.proc.pid, line))
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assertFalse([line for line in run.lines if line.startswith("sent signal")],
                         run.lines)
        self.assertEqual(process_state(other), "S")
        self.assertIn(b"krfd process terminates with 0xf signal.", self.log())


class BrokenPipe(SignalTestCase):
    def test_a_closed_standard_output_does_not_end_the_module(self):
        run = self.start_backup(close_stdout=True, KRFD_DOUBLE_SLOW_MS="0")
        self.assertEqual(run.finish(), 0, run.stderr())
        self.assertIn(b"Info: The task to make a full backup of resource 'vm1' completed "
                      b"successfully", self.log())


class TerminationDuringARestore(SignalTestCase):
    def restore_until(self, step, *more, args=None):
        run = self.start(*(args or self.server("arch1", "arch1", "-e", "last:true", *more)),
                         KR_TEST_WAIT_IN=step, KR_TEST_WAIT_SECONDS="3000")
        self.wait_for_call(step + ":waiting")
        run.send(signal.SIGTERM)
        self.assert_terminated(run)

    def test_the_restore_directory_of_the_task_goes(self):
        self.restore_until("after_restore")
        self.assertIn(b"Info: Remove temporary operation directory: "
                      + self.w("arch1.rest").encode(), self.log())
        self.assertEqual(sorted(os.listdir(self.work)), ["keep.txt", "keepdir"])
        self.assert_sentinels(self.work)

    def test_the_work_directory_stays_before_a_restore_directory_is_chosen(self):
        self.restore_until("load_module_config")
        self.assertNotIn(b"Remove temporary operation directory", self.log())
        self.assertEqual(sorted(os.listdir(self.work)), ["keep.txt", "keepdir"])
        self.assert_sentinels(self.work)

    def test_the_clients_directory_to_patch_stays(self):
        patched = self.w("old.rest")
        os.makedirs(patched)
        self.plant_sentinels(patched)
        self.restore_until("after_restore", "-i", "old")
        self.assertNotIn(b"Remove temporary operation directory", self.log())
        self.assert_sentinels(patched)
        self.assert_sentinels(self.work)

    def test_a_replica_application_loses_only_its_unpacked_snapshot(self):
        dest = self.path("/dest")
        self.plant_sentinels(dest)
        self.restore_until("after_restore", args=["-R", "arch1", "-d", dest, "-m", "media",
                                                  "-T", "42", "-M", self.meta("arch1")])
        self.assertIn(b"Info: Remove obsolete snapshot directory: "
                      + dest.encode() + b"/arch1.snap_dir", self.log())
        self.assertEqual(sorted(os.listdir(dest)), ["disk.img", "keep.txt", "keepdir"])
        self.assert_sentinels(dest)


class TerminationDuringARemoteBackup(SignalTestCase):
    """The archiver runs on another host (the ssh and scp stand-ins of the remote suite)."""

    def setUp(self):
        super().setUp()
        remote_host.install(self.root)
        self.remote = self.path("/remote-host")
        os.makedirs(self.remote + "/opt/krevanto/bin")
        os.symlink(os.path.abspath(os.path.join(DOUBLES, "krfd", "krfd.py")),
                   self.remote + "/opt/krevanto/bin/krfd")
        os.makedirs(self.remote + self.work[len(self.root):])

    def remote_files(self):
        found = []
        for directory, _, files in os.walk(self.remote):
            found += [os.path.join(directory, f)[len(self.remote):] for f in files]
        return sorted(f for f in found if f != "/opt/krevanto/bin/krfd")

    def test_the_copies_and_the_task_secret_leave_the_remote_host(self):
        secret = self.path("/opt/krevanto/var/tasks//task_secret_42")[len(self.root):]
        run = self.start_backup(KR_TEST_REMOTE_HOST="backup-host")
        run.wait_for_line(r"^KRFD PID: \d+$")
        self.assertIn(os.path.normpath(secret), self.remote_files())
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assertEqual(self.remote_files(), [])
        self.assertFalse(os.path.exists(self.remote + self.w("b1.snap_dir")[len(self.root):]))
        self.assertIn(b"Info: Cleaning remote host\n", self.log())
        self.assertEqual(self.calls()[-2:], ["handle_shutdown_signal", "release"])
        self.assertEqual(sorted(os.listdir(self.work)), SENTINELS)
        self.assertTrue(os.path.exists(self.root + secret))  # the module host keeps its own


class TerminationDuringAStorageRequest(SignalTestCase):
    """A verification (20) and a delete request (19) on a client-defined local directory."""

    def setUp(self):
        super().setUp()
        self.store = self.path("/store")
        os.makedirs(self.store)
        write_task_files(self, "42", "secret of task 42", [json.dumps(
            {"id": 4, "method": {"local-directory": self.store}})])
        # A packed snapshot as a backup leaves it.
        inner = self.path("/packing")
        os.makedirs(inner)
        with open(inner + "/db.meta", "w") as f:
            f.write("meta\n")
        self.snapshot = self.store + "/db.snap"
        with tarfile.open(self.snapshot, "w:gz") as packed:
            packed.add(inner, arcname=".")
        self.tasks = self.path("/opt/krevanto/var/tasks")

    def storage_request(self, *args, **env):
        return self.start(*args, "-T", "42", "-M", self.snapshot, KR_TEST_STORAGE_METHODS="1",
                          KR_TEST_AUTONOMOUS="1", **env)

    def sign_files(self):
        return sorted(n for n in os.listdir(self.tasks) if n.endswith(".sign"))

    def test_a_verification_leaves_neither_its_unpacked_snapshot_nor_its_signature_files(self):
        # The archiver's check of the archive signature hangs until the module is ended.
        ready = self.path("/verify.ready")
        krfd = self.path("/opt/krevanto/bin/krfd")
        os.remove(krfd)
        with open(krfd, "w") as f:
            f.write("#!/bin/sh\necho $$ > '%s'\nexec sleep 60\n" % ready)
        os.chmod(krfd, 0o755)
        esign = {"archive_name": "local-directory@4@" + self.store + "/db.krfd",
                 "archive_sign": "00ff", "snapshot_sign": "ff00"}
        run = self.storage_request("--verify_in_client_defined_storage", "--esign",
                                   json.dumps(esign), "-k", self.path("/public.pem"),
                                   "--sign_hash", "sha256")
        checker = int(wait_until(lambda: read_text(ready), "the archive signature check"))
        self.assertEqual(self.sign_files(), ["task_42.archive.sign", "task_42.snapshot.sign"])
        self.assertTrue(os.path.isdir(self.store + "/db.snap_dir"))
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assert_gone(checker)
        self.assertEqual(self.sign_files(), [])
        self.assertEqual(os.listdir(self.store), ["db.snap"])
        self.assertNotIn(b"VERIFICATION RESULT", "\n".join(run.lines).encode())

    def test_a_delete_request_leaves_no_unpacked_snapshot(self):
        run = self.storage_request("--delete_from_client_defined_storage",
                                   json.dumps({"a": "local-directory@4@" + self.store + "/db"}),
                                   KR_TEST_WAIT_IN="delete_from_client_defined_storage",
                                   KR_TEST_WAIT_SECONDS="200")
        self.wait_for_call("delete_from_client_defined_storage:waiting")
        self.assertTrue(os.path.isdir(self.store + "/db.snap_dir"))
        run.send(signal.SIGTERM)
        self.assert_terminated(run)
        self.assertIn(b"Remove obsolete snapshot directory: " + self.store.encode()
                      + b"/db.snap_dir", self.log())
        self.assertEqual(os.listdir(self.store), ["db.snap"])


class AListFileThatCannotBeWritten(SignalTestCase):
    def test_a_full_disk_fails_the_backup_before_the_archiver(self):
        # The list file lands on a full disk.
        os.symlink("/dev/full", self.w("b1.list"))
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "b1", "-m", "media",
                             "-T", "42")
        self.assertEqual(result.status, 6, result.stderr)
        self.assertIn(b"can't write krfd list file", result.log)
        self.assertEqual(self.krfd_runs(), [])
        self.assertEqual(self.calls()[-1], "prepare")
        self.assertNotIn(b"MAIN ARCHIVE FILENAME:", result.stdout)


class Stress(SignalTestCase):
    def setUp(self):
        super().setUp()
        self.write_logger_config("Debug", max_size=1024)  # no rotation under the busy runs

    def test_signals_at_random_moments_of_a_busy_run_always_end_with_17(self):
        rng = random.Random(os.environ.get("KR_STRESS_SEED", "signals"))
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                run = self.start_backup(archive="s%d" % attempt, KR_TEST_LOG_LINES="300",
                                        KRFD_DOUBLE_SLOW_MS="60")
                run.wait_for_line(r"^MODULE PID:\d+$")
                time.sleep(rng.uniform(0, 0.5))
                # A burst: the first signal lands anywhere in the run, the others in the
                # module's own clean-up.
                deadline = time.monotonic() + WAIT
                while run.proc.poll() is None and time.monotonic() < deadline:
                    try:
                        run.send(signal.SIGTERM)
                    except ProcessLookupError:
                        break
                    time.sleep(rng.uniform(0.001, 0.02))
                self.assert_terminated(run)
                self.assertEqual(self.calls().count("release"), 1, self.calls())


class TerminationDuringACloudRequest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.cloud = CloudProcess(data_dir=self.path("/cloud"), tls=None)
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        kvm = self.cloud.add_server(name="krevanto-vm")
        with open(self.path("/opt/krevanto/etc/kr_module_zurozo.conf"), "w") as f:
            f.write(self.cloud.module_config_text(krevanto_vm_id=kvm["id"], timeout=600))

    def test_a_silent_service_does_not_hold_the_ending(self):
        # The server list never comes (within this test); the transfer is given up.
        self.cloud.add_fault(service="compute", method="GET", path=r"/servers/detail",
                             delay=600, drop=True)
        run = Running(self, [self.program, "-l"], self.env())
        wait_until(lambda: self.cloud.requests(service="compute", method="GET",
                                               path="/servers/detail"),
                   "the server list request")
        run.send(signal.SIGTERM)
        self.assertEqual(run.finish(), 17, run.stderr())
        with open(self.log_file, "rb") as f:
            self.assertRegex(f.read(), rb"Info: Module was terminated\. PID: %d\n" % run.proc.pid)
