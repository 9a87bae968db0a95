"""A backup whose archiver runs on another host over ssh and scp, end to end: the framework's
test module program, stand-ins of ssh and scp that reach a "remote host" directory of the test
root, and the archiver stand-in installed on that remote host."""
import os
import shutil
import signal
import subprocess
import sys
import tarfile

from kr_e2e import DOUBLES
from test_backup_life_cycle import LifeCycleTestCase
from test_signals import Running

sys.path.insert(0, os.path.join(DOUBLES, "remote"))
import remote_host  # noqa: E402

HOST = "backup-host"


class RemoteBackupTestCase(LifeCycleTestCase):
    def setUp(self):
        super().setUp()
        remote_host.install(self.root)
        self.remote = self.path("/remote-host")
        os.makedirs(self.remote + "/opt/krevanto/bin")
        os.symlink(os.path.abspath(os.path.join(DOUBLES, "krfd", "krfd.py")),
                   self.remote + "/opt/krevanto/bin/krfd")
        self.make_remote_work(self.work)
        self.remote_log = self.path("/remote-calls.jsonl")
        self.secret_file = self.path("/opt/krevanto/var/tasks//task_secret_42")

    def make_remote_work(self, work):
        os.makedirs(self.on_remote(work), exist_ok=True)

    def on_remote(self, local):
        """Where a module-host path lies on the remote host."""
        return self.remote + local[len(self.root):]

    def remote_backup(self, *args, host=HOST, **env):
        if os.path.exists(self.remote_log):
            os.remove(self.remote_log)
        env.setdefault("KR_TEST_REMOTE_HOST", host)
        return self.backup(*args, **env)

    def remote_calls(self):
        return remote_host.read_log(self.remote_log)

    def remote_files(self):
        """Every file (not directory) on the remote host, but its archiver."""
        found = []
        for directory, _, files in os.walk(self.remote):
            found += [os.path.join(directory, f)[len(self.remote):] for f in files]
        return sorted(f for f in found if f != "/opt/krevanto/bin/krfd")

    def args(self, archive="arch1", work=None, *extra):
        return ("-1", "-b", "vm1", "-d", work or self.work, "-n", archive, "-m", "media",
                "-T", "42") + extra


class RemoteBackupRoad(RemoteBackupTestCase):
    def test_the_archiver_runs_on_the_remote_host_and_its_meta_file_comes_back(self):
        result = self.remote_backup(*self.args())
        self.assertEqual(result.status, 0, result.stderr)
        ssh = ["-q", "-l", "root", HOST]
        list_file = self.w("arch1.list")
        meta = self.w("arch1.snap_dir/arch1.meta")
        target = "root@%s:" % HOST
        krfd = self.krfd_runs()
        self.assertEqual(len(krfd), 1)
        self.assertEqual(
            [(c["prog"], c["argv"]) for c in self.remote_calls()],
            [("ssh", ssh + ["-o", "ConnectTimeout=5", "-o", "PasswordAuthentication=no",
                            "-o", "PubkeyAuthentication=yes", "-o", "BatchMode=yes", "exit 0"]),
             ("ssh", ssh + ["test -d '%s'" % self.work]),
             ("ssh", ssh + ["mkdir -p -- '%s' '%s'" % (
                 self.w("arch1.snap_dir"), self.path("/opt/krevanto/var/tasks/"))]),
             ("scp", ["--", self.secret_file, target + self.secret_file]),
             ("scp", ["--", list_file, target + list_file]),
             ("ssh", ssh + ["cd / && '%s' -a 'sha2' -2  -b 16384 -c '%s' -x '%s' -z 'None' "
                            "-M 'media' -N 'arch1' -T '42' -s '%s' -m '%s' 2>&1" % (
                                self.path("/opt/krevanto/bin/krfd"), list_file, self.keys(),
                                self.secret_file, meta)]),
             ("ssh", ssh + ["test -f '%s'" % meta]),
             ("scp", ["--", target + meta, meta]),
             ("ssh", ssh + ["rm -- '%s' '%s' '%s'" % (list_file, self.secret_file, meta)]),
             ("ssh", ssh + ["rmdir -- '%s'" % self.w("arch1.snap_dir")])])
        self.assertTrue(all(c["status"] == 0 for c in self.remote_calls()))
        # The archiver ran on the remote host, on the copies there.
        on_remote = self.on_remote
        self.assertEqual(krfd[0]["argv"],
                         ["-a", "sha2", "-2", "-b", "16384", "-c", on_remote(list_file),
                          "-x", ",".join(on_remote(k) for k in self.keys().split(",")),
                          "-z", "None", "-M", "media", "-N", "arch1", "-T", "42",
                          "-s", on_remote(self.secret_file), "-m", on_remote(meta)])
        self.assertEqual(krfd[0]["cwd"], "/")

        lines = self.protocol(result)
        self.assertRegex(lines[0], r"^MODULE PID:\d+$")
        self.assertEqual(lines[1], "KRFD PID: %d" % krfd[0]["pid"])
        self.assertEqual(lines[-4:-3], ["Transferred: 100%"])
        self.assert_result_lines(lines, self.w("arch1.snap"), self.w("arch1.snap"),
                                 self.w("arch1.signature"))
        with tarfile.open(self.w("arch1.snap")) as packed:
            self.assertEqual(sorted(m.name for m in packed.getmembers() if m.isfile()),
                             ["./arch1.meta"])
        self.assertTrue(os.path.exists(self.path("/krfd-store/archives/arch1.krfd")))
        self.assertEqual(self.calls(), ["load_module_config", "resource_exists", "prepare",
                                        "release"])
        # Nothing of the task stays on the remote host; the module host keeps its secret.
        self.assertEqual(self.remote_files(), [])
        self.assertTrue(os.path.exists(self.secret_file))
        log = result.unstamped(result.log)
        for line in ("Testing connection to remote host: " + HOST,
                     "Creating directories on remote host: " + HOST,
                     "Coping files to remote host: " + HOST,
                     "Starting remote KRFD execution on remote host: " + HOST,
                     "Remote KRFD execution finished successfully",
                     "Coping resulting files from remote host: " + HOST,
                     "Cleaning remote host"):
            self.assertIn("Info: " + line + "\n", log)

    def test_the_restriction_list_goes_to_the_remote_snapshot_directory(self):
        with open(self.restrictions, "w") as f:
            f.write("vm9\n")
        result = self.remote_backup(*self.args("arch2", None, "-j"))
        self.assertEqual(result.status, 0, result.stderr)
        remote_list = self.w("arch2.snap_dir/krevanto_restriction.list.test")
        argv = self.krfd_runs()[0]["argv"]
        # The archiver stand-in refuses an -X file that is not there.
        self.assertEqual(argv[argv.index("-X") + 1], self.on_remote(remote_list))
        calls = [c["argv"] for c in self.remote_calls()]
        copy = ["--", self.restrictions, "root@%s:%s" % (HOST, self.w("arch2.snap_dir"))]
        self.assertLess(calls.index(copy), [c[-1].startswith("cd / && ") for c in calls].index(True))
        self.assertTrue(calls[-2][-1].endswith(" '%s'" % remote_list), calls[-2])
        self.assertEqual(self.remote_files(), [])

    def test_values_reach_both_shells_as_they_are(self):
        # Beside the test root, not below it: what a shell would create there is not moved to
        # the remote host by the stand-ins, and it is removed again whatever happens.
        marks = [self.root + "-INJ", self.root + "-INJ2"]
        for mark in marks:
            self.addCleanup(lambda m=mark: os.path.exists(m) and os.remove(m))
        work = self.path("/w $(touch %s) `touch %s` 'q\" x" % tuple(marks))
        os.makedirs(work)
        self.make_remote_work(work)
        result = self.remote_backup(*self.args("a b;c", work))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(work)), ["a b;c.snap"])
        for mark in marks:
            self.assertFalse(os.path.exists(mark))
        self.assertEqual(self.remote_files(), [])

    def test_a_failed_clean_up_after_a_good_run_is_only_a_warning(self):
        result = self.remote_backup(*self.args(), KR_REMOTE_FAIL="rmdir -- ")
        self.assertEqual(result.status, 0, result.stderr)
        log = result.unstamped(result.log)
        self.assertIn("Warning: bool KrModuleUniversal::cleanup_remote_host(const string&): the "
                      "following command produced an error: ", log)
        self.assertIn("Warning: bool KrModuleUniversal::make_backup_remotely(): unable to cleanup "
                      "remote host: " + HOST, log)
        self.assertIn("MAIN ARCHIVE FILENAME:" + self.w("arch1.snap"), self.protocol(result))
        # The files went; only the emptied snapshot work directory stays.
        self.assertEqual(self.remote_files(), [])
        self.assertEqual(os.listdir(self.on_remote(self.w("arch1.snap_dir"))), [])

    def test_pause_and_continue_do_not_go_to_a_local_process_of_the_remote_pid(self):
        # The stand-in's remote archiver is a local process, so a signal sent to the process id
        # it reports would reach it and show in its signal record.
        for name in (self.krfd_log, self.calls_file):
            if os.path.exists(name):
                os.remove(name)
        run = Running(self, [self.module, *self.args()], self.env(
            KR_TEST_REMOTE_HOST=HOST, KR_TEST_SOURCE=self.source, KR_TEST_CALLS=self.calls_file,
            KRFD_DOUBLE_LOG=self.krfd_log, KRFD_DOUBLE_SLOW_MS="100",
            KRFD_DOUBLE_SIGNAL_LOG=self.log_file))
        run.wait_for_line(r"^KRFD PID: \d+$")
        run.send(signal.SIGTSTP)
        run.wait_for_line(r"Module pid: %d put on pause$" % run.proc.pid)
        run.send(signal.SIGCONT)
        self.assertEqual(run.finish(), 0, run.stderr())
        text = "\n".join(run.lines)
        self.assertIn("Module pid: %d continue working" % run.proc.pid, text)
        # The pause came while the archiver ran.
        self.assertLess(text.index("put on pause"), text.index("Packed: 100%"))
        self.assertFalse([line for line in run.lines if line.startswith("sent signal")],
                         run.lines)
        with open(self.log_file) as f:
            self.assertNotIn("krfd-double", f.read())
        self.assertEqual(self.remote_files(), [])


class RemoteBackupRefusals(RemoteBackupTestCase):
    def test_unsupported_modes_and_option_like_names_fail_before_any_remote_command(self):
        key = self.path("/key")
        with open(key, "w") as f:
            f.write("k")
        inject = "-oProxyCommand=touch " + self.path("/INJ")
        cases = [
            ("autonomous", ("-1", "-b", "vm1", "-d", self.work, "-n", "a1", "--autonomous"), {},
             "Autonomous mode is not supported for remote backup krfd mode"),
            ("signed", self.args("a2", None, "--dgst"), {},
             "Digital signature is not supported for remote backup krfd mode"),
            ("encrypted", self.args("a3", None, "-C", "kuznyechik", "-k", key), {},
             "Encrytping signature is not supported for remote backup krfd mode"),
            ("host like an option", self.args("a4"), {"host": inject},
             "the remote backup host \"%s\" must not begin with '-'" % inject),
            ("user like an option", self.args("a5"), {"KR_TEST_REMOTE_USER": inject},
             "the remote backup user \"%s\" must not begin with '-'" % inject),
            ("empty user", self.args("a6"), {"KR_TEST_REMOTE_USER": ""},
             "the remote backup user \"\" is empty"),
        ]
        for name, args, env, error in cases:
            with self.subTest(name):
                result = self.remote_backup(*args, **env)
                self.assertEqual(result.status, 6)
                self.assertIn(("bool KrModuleUniversal::make_backup_remotely(): " + error).encode(),
                              result.stderr)
                self.assertEqual(self.remote_calls(), [])
                self.assertEqual(self.krfd_runs(), [])
                self.assertEqual(self.calls()[-1], "release")
        self.assertFalse(os.path.exists(self.path("/INJ")))

    def test_failed_steps_remove_the_copies_and_fail_the_backup(self):
        meta = self.w("arch1.snap_dir/arch1.meta")
        list_file = self.w("arch1.list")
        cases = [
            # (name, environment, pieces of the Error, remote programs run, clean-up expected)
            ("login refused", {"KR_REMOTE_USERS": "backup"},
             ("the ssh unable to connect. command output: root@%s: Permission denied "
              "(publickey)." % HOST, "ssh connection failed to: " + HOST), ["ssh"], False),
            ("unknown host", {"host": "elsewhere"},
             ("the ssh unable to connect. command output: ssh: Could not resolve hostname "
              "elsewhere", "ssh connection failed to: elsewhere"), ["ssh"], False),
            ("no work directory there", {"remove_remote_work": True},
             ("make_backup_remotely()command output:",
              "folder: %s does not exist on remote host: %s" % (self.work, HOST)),
             ["ssh", "ssh"], False),
            ("list copy fails", {"KR_REMOTE_FAIL": "%s root@%s:" % (list_file, HOST)},
             ("the following command produced an error: ", "remote double: failing as told"),
             ["ssh"] * 3 + ["scp"] * 2, True),
            ("archiver fails", {"KRFD_DOUBLE_EXIT": "1", "KRFD_DOUBLE_EXIT_WHEN": "before"},
             ("make_backup_remotely(): remote KRFD command ", "produced an error, krfd out: "),
             ["ssh"] * 3 + ["scp"] * 2 + ["ssh"], True),
            ("archiver leaves no meta file", {"KRFD_DOUBLE_NO_META": "1"},
             ("the following command produced an error: ",
              "metafile: %s does not exist on remote host: %s" % (meta, HOST)),
             ["ssh"] * 3 + ["scp"] * 2 + ["ssh"] * 2, True),
            ("meta file copy fails", {"KR_REMOTE_FAIL": "root@%s:%s" % (HOST, meta)},
             ("the following command produced an error: ", "remote double: failing as told"),
             ["ssh"] * 3 + ["scp"] * 2 + ["ssh"] * 2 + ["scp"], True),
        ]
        for name, env, error, programs, cleaned in cases:
            with self.subTest(name):
                env = dict(env)
                # The media server refuses an archive name it already holds.
                shutil.rmtree(self.path("/krfd-store"), ignore_errors=True)
                if env.pop("remove_remote_work", False):
                    os.rmdir(self.on_remote(self.work))
                result = self.remote_backup(*self.args(), **env)
                self.make_remote_work(self.work)
                self.assertEqual(result.status, 6)
                log = result.unstamped(result.log)
                self.assertIn("Error: bool KrModuleUniversal::make_backup_remotely()", log)
                for piece in error:
                    self.assertIn(piece, log)
                progs = [c["prog"] for c in self.remote_calls()]
                self.assertEqual(progs[:len(programs)], programs, self.remote_calls())
                if cleaned:
                    self.assertIn("Info: Cleaning remote host\n", result.unstamped(result.log))
                    self.assertEqual(self.remote_calls()[-1]["argv"][-1],
                                     "rmdir -- '%s'" % self.w("arch1.snap_dir"))
                    self.assertEqual(len(progs), len(programs) + 2)
                else:
                    self.assertEqual(progs, programs)
                self.assertEqual(self.remote_files(), [])
                self.assertEqual(self.calls()[-1], "release")
                self.assertNotIn(b"MAIN ARCHIVE FILENAME:", result.stdout)
                self.assertTrue(os.path.exists(self.secret_file))


class RemoteDoubleGuards(RemoteBackupTestCase):
    """The stand-ins keep every remote command and copy inside the test root."""

    def run_double(self, program, *args):
        completed = subprocess.run([self.path("/usr/bin/" + program), *args], env=self.env(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
        return completed.returncode, completed.stderr.decode()

    def test_paths_outside_the_test_root_are_refused(self):
        mark = self.root + "-outside"
        self.addCleanup(lambda: os.path.exists(mark) and os.remove(mark))
        inside = self.path("/data/disk.img")
        cases = [
            ("ssh", ("-l", "root", HOST, "touch " + mark), 2),
            ("ssh", ("-l", "root", HOST, "touch", "/tmp/../" + mark), 2),
            ("scp", ("--", inside, "root@%s:%s" % (HOST, mark)), 2),
            ("scp", ("--", "root@%s:%s" % (HOST, inside), mark), 2),
            ("scp", ("--", inside, self.path("/copy")), 2),  # no remote side
            ("ssh", ("-l", "root", HOST, "test -f '%s'" % inside), 1),  # not on the remote host
            ("ssh", ("-l", "root", HOST, "test -d '%s'" % self.work), 0),
        ]
        for program, args, status in cases:
            with self.subTest(program=program, args=args):
                self.assertEqual(self.run_double(program, *args)[0], status)
        self.assertFalse(os.path.exists(mark))
        self.assertFalse(os.path.exists(self.path("/copy")))
