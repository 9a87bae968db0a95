"""The backup life cycle of the framework end to end: a module program whose operations succeed
(kr_module_test), the archiver stand-in as the test root's krfd, real tar, real lock files."""
import json
import os
import signal
import shutil
import subprocess
import tarfile
import time

from kr_e2e import DOUBLES, ProgramTestCase

TEST_MODULE = os.environ.get("KR_TEST_MODULE", "")


class LifeCycleTestCase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        if not TEST_MODULE or not os.path.exists(TEST_MODULE):
            self.skipTest("KR_TEST_MODULE does not name the built test module")
        self.module = self.path("/opt/krevanto/bin/kr_module_test")
        os.symlink(os.path.abspath(TEST_MODULE), self.module)
        os.symlink(os.path.abspath(os.path.join(DOUBLES, "krfd", "krfd.py")),
                   self.path("/opt/krevanto/bin/krfd"))
        os.makedirs(self.path("/bin"))
        os.symlink("/bin/tar", self.path("/bin/tar"))
        self.log_file = self.path("/opt/krevanto/log/kr_module_test.log")
        self.work = self.path("/work")
        os.makedirs(self.work)
        self.source = self.path("/data/disk.img")
        os.makedirs(os.path.dirname(self.source))
        with open(self.source, "wb") as f:
            f.write(os.urandom(70000))
        self.krfd_log = self.path("/krfd.log")
        self.calls_file = self.path("/calls")
        for task in ("42", "43", "5", "6", "7", "8"):
            self.secret(task)
        self.restrictions = self.path("/opt/krevanto/etc/krevanto_restriction.list.test")
        self.write_logger_config("Debug")

    def secret(self, task):
        with open(self.path("/opt/krevanto/var/tasks/task_secret_" + task), "w") as f:
            f.write("secret of task %s\n" % task)

    def backup(self, *args, calls=None, **env):
        for name in (self.krfd_log, calls or self.calls_file):
            if os.path.exists(name):
                os.remove(name)
        env.setdefault("KR_TEST_SOURCE", self.source)
        env.setdefault("KR_TEST_CALLS", calls or self.calls_file)
        env.setdefault("KRFD_DOUBLE_LOG", self.krfd_log)
        return self.run_module(*args, program=self.module, **env)

    def krfd_runs(self):
        if not os.path.exists(self.krfd_log):
            return []
        with open(self.krfd_log) as f:
            return [json.loads(line) for line in f]

    def calls(self, name=None):
        name = name or self.calls_file
        if not os.path.exists(name):
            return []
        with open(name) as f:
            return f.read().split()

    @staticmethod
    def protocol(result):
        """The standard-output lines that are not log lines."""
        return [line for line in result.stdout.decode().split("\n")
                if line and not line.startswith("[")]

    def work_files(self):
        return sorted(os.listdir(self.work))

    def w(self, name):
        return self.work + "/" + name

    def keys(self):
        return (self.path("/opt/krevanto/keys/master-key") + ","
                + self.path("/opt/krevanto/keys/secret-key.pem"))

    def server_tail(self, archive, task):
        return ["-M", "media", "-N", archive, "-T", task,
                "-s", self.path("/opt/krevanto/var/tasks//task_secret_" + task),
                "-m", self.w(archive + ".snap_dir/" + archive + ".meta")]

    def assert_result_lines(self, lines, main, snap, sign):
        self.assertEqual(lines[-3:], ["MAIN ARCHIVE FILENAME:" + main,
                                      "MAIN SNAPSHOT FILENAME:" + snap,
                                      "MAIN ARCHIVE SIGN FILENAME:" + sign])


class BackupRoad(LifeCycleTestCase):
    def test_full_backup_in_server_mode(self):
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "arch1", "-m", "media",
                             "-T", "42")
        self.assertEqual(result.status, 0, result.stderr)
        runs = self.krfd_runs()
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0]["argv"],
                         ["-a", "sha2", "-2", "-b", "16384", "-c", self.w("arch1.list"),
                          "-x", self.keys(), "-z", "None"] + self.server_tail("arch1", "42"))
        self.assertEqual(runs[0]["cwd"], "/")
        self.assertEqual(runs[0]["umask"], "0022")

        lines = self.protocol(result)
        self.assertRegex(lines[0], r"^MODULE PID:\d+$")
        self.assertEqual(lines[1], "KRFD PID: %d" % runs[0]["pid"])
        progress = lines[2:-3]
        self.assertEqual(progress[0], "Packed: 0%")
        self.assertEqual(progress[-2:], ["Packed: 100%", "Transferred: 100%"])
        self.assertTrue(all(p.startswith("Packed: ") for p in progress[:-1]), progress)
        self.assert_result_lines(lines, self.w("arch1.snap"), self.w("arch1.snap"),
                                 self.w("arch1.signature"))
        self.assertNotIn(b"Members: ", result.stdout)  # the archiver's other lines stay inside

        self.assertEqual(self.calls(), ["load_module_config", "resource_exists", "prepare",
                                        "release"])
        self.assertEqual(self.work_files(), ["arch1.snap"])
        with tarfile.open(self.w("arch1.snap")) as packed:
            self.assertEqual(sorted(m.name for m in packed.getmembers() if m.isfile()),
                             ["./arch1.meta"])
        self.assertEqual(os.stat(self.w("arch1.snap")).st_mode & 0o077, 0)
        self.assertTrue(os.path.exists(self.path("/krfd-store/archives/arch1.krfd")))
        self.assertEqual(os.listdir(self.path("/opt/krevanto/var/krevanto-modules")), [])
        self.assertIn(b"Info: The task to make a full backup of resource 'vm1' completed "
                      b"successfully\n", result.log)

    def test_incremental_backup_with_a_reference_snapshot(self):
        first = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "arch1", "-m", "media",
                            "-T", "42")
        self.assertEqual(first.status, 0, first.stderr)
        result = self.backup("-2", "-b", "vm1", "-d", self.work, "-n", "arch2", "-m", "media",
                             "-T", "43", "-s", self.w("arch1.snap"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.krfd_runs()[0]["argv"],
                         ["-a", "sha2", "-2", "-b", "16384", "-c", self.w("arch2.list"),
                          "-x", self.keys(), "-S", self.w("arch1.snap_dir/arch1.meta"),
                          "-z", "None"] + self.server_tail("arch2", "43"))
        # The media server keeps the reference; its local copy and unpacked directory go.
        self.assertEqual(self.work_files(), ["arch2.snap"])
        self.assertIn(b"Info: Removing obsolete snapshot file: " + self.w("arch1.snap").encode(),
                      result.log)
        self.assertIn(b"Info: Remove obsolete file: " + self.w("arch1.snap_dir").encode(),
                      result.log)
        self.assertIn(b"Info: The task to make an incremental backup of resource 'vm1'",
                      result.log)

    def test_autonomous_backup_lists_its_content_and_archives_the_resource(self):
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "a1", "--autonomous",
                             "-a", "-e", "file_list:true")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.krfd_runs()[0]["argv"][-4:],
                         ["-n", self.w("a1.krfd"), "-m", self.w("a1.snap_dir/a1.meta")])
        lines = self.protocol(result)
        listing = lines.index("FILE LISTING START:")
        self.assert_result_lines(lines[:listing], self.w("a1.krfd"), self.w("a1.snap"),
                                 self.w("a1.krfd.signature"))
        self.assertEqual(lines[listing + 1:],
                         ["- 70000 disk.img", "FILE LISTING END"])
        self.assertEqual(self.calls()[-1], "make_archiving")
        self.assertEqual(self.work_files(), ["a1.krfd", "a1.snap"])

        # The next backup of the chain keeps the packed reference in autonomous mode.
        result = self.backup("-3", "-b", "vm1", "-d", self.work, "-n", "a2", "--autonomous",
                             "-s", self.w("a1.snap"))
        self.assertEqual(result.status, 0, result.stderr)
        argv = self.krfd_runs()[0]["argv"]
        self.assertEqual(argv[argv.index("-S") + 1], self.w("a1.snap_dir/a1.meta"))
        self.assertEqual(self.work_files(), ["a1.krfd", "a1.snap", "a2.krfd", "a2.snap"])
        self.assertNotIn("make_archiving", self.calls())

    def test_replica_creation_never_lists_the_content(self):
        result = self.backup("-A", "vm1", "-d", self.work, "-n", "r1", "-m", "media", "-T", "5",
                             "-e", "file_list:true")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.calls(), ["load_module_config", "resource_exists",
                                        "prepare_replica", "release"])
        self.assertNotIn(b"FILE LISTING", result.stdout)
        self.assert_result_lines(self.protocol(result), self.w("r1.snap"), self.w("r1.snap"),
                                 self.w("r1.signature"))

    def test_backup_list(self):
        listing = self.path("/list.json")
        with open(listing, "w") as f:
            json.dump([{"path": "vm1"}, {"path": "vm2"}], f)
        result = self.backup("-B", listing, "-d", self.work, "-n", "l1", "-m", "media", "-T", "6")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(b"backup of resource '" + listing.encode() + b"' completed", result.log)

        with open(self.restrictions, "w") as f:
            f.write("vm2\n")
        result = self.backup("-B", listing, "-d", self.work, "-n", "l2", "-m", "media", "-T", "6",
                             "-j")
        self.assertEqual(result.status, 11)
        self.assertEqual(self.calls(), ["load_module_config"])
        self.assertIn(b"Unable to backup this resource from ResourceList: vm2. Local restriction",
                      result.stderr)
        self.assertNotIn(b"Backup module", result.log)

    def test_tuning_flags_restrictions_and_options_reach_the_archiver(self):
        with open(self.restrictions, "w") as f:
            f.write("vm9\nvm 10\n")
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "t1", "-m", "media", "-T",
                             "7", "-j", "-p", "2", "-z", "3", "-G", "100", "-e",
                             "enable_multithreading:true,worker_parallelism:4,numeric_owner:t,"
                             "krd_hash_length:512,krd_block_size:4096,krd_hash_algorithm:blake")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.krfd_runs()[0]["argv"],
                         ["-a", "blake", "-5", "-b", "4096", "-c", self.w("t1.list"), "-p", "2",
                          "-e", "worker_parallelism:4,enable_multithreading:true",
                          "-x", self.keys() + ",vm9,vm 10", "--numeric-owner", "-z", "optimal",
                          "--memory-threshold", "100"] + self.server_tail("t1", "7")
                         + ["-X", self.restrictions])

    def test_values_from_the_client_stay_single_arguments(self):
        marker = self.path("/injected")
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "i1", "-m", "media", "-T",
                             "8", "-e", "krd_hash_algorithm:sha2;touch " + marker + ";x")
        self.assertEqual(result.status, 6)  # the archiver refuses the word
        argv = self.krfd_runs()[0]["argv"]
        self.assertEqual(argv[:2], ["-a", "sha2;touch " + marker + ";x"])
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.calls()[-1], "release")


class ExitStatuses(LifeCycleTestCase):
    def test_each_status_of_the_life_cycle(self):
        full = ["-1", "-b", "vm1", "-d", self.work, "-n", "x", "-m", "media", "-T", "42"]
        before_krfd = ["load_module_config", "resource_exists", "prepare", "release"]
        with open(self.restrictions, "w") as f:
            f.write("vm1\n")
        not_a_directory = self.path("/plain")
        open(not_a_directory, "w").close()
        cases = [
            # args, environment, status, calls, text in the log, archiver runs
            (["-1", "-b", "vm1", "-n", "x", "-m", "media", "-T", "42"], {}, 4,
             ["load_module_config"],
             "Backup module: you must define tmp_operation_directory directory.", 0),
            (["-1", "-b", "vm1", "-d", self.work, "-m", "media", "-T", "42"], {}, 5,
             ["load_module_config"], "Backup module: you must define archive name.", 0),
            (full, {"KR_TEST_FAIL": "load_module_config"}, 2, ["load_module_config"],
             "Unable to load configuration from config file.", 0),
            (full + ["-j"], {}, 11, ["load_module_config"],
             'Backup module: Unable to backup this resource "vm1". Local restriction.', 0),
            (full, {"KR_TEST_FAIL": "resource_exists"}, 2,
             ["load_module_config", "resource_exists"],
             'Backup module: Unable to backup this resource "vm1". Resource doesn\'t exist.', 0),
            (["-2"] + full[1:] + ["-s", self.w("missing.snap")], {}, 2,
             ["load_module_config", "resource_exists"],
             'Backup module: Unable to unpack reference snapshot file: "%s".'
             % self.w("missing.snap"), 0),
            (["-2"] + full[1:] + ["-s", self.path("/elsewhere/x.snap")], {}, 2,
             ["load_module_config", "resource_exists"],
             "its name is the name of the new archive.", 0),
            (full, {"KR_TEST_FAIL": "prepare"}, 6,
             ["load_module_config", "resource_exists", "prepare"], "", 0),
            (full, {"KRFD_DOUBLE_EXIT": "1"}, 6, before_krfd, "krfd out: ", 1),
            (full, {"KRFD_DOUBLE_EXIT": "2", "KRFD_DOUBLE_EXIT_WHEN": "before"}, 6, before_krfd,
             "krfd process exits with 0x2 status.", 1),
            (full, {"KRFD_DOUBLE_SIGNAL": "KILL", "KRFD_DOUBLE_SIGNAL_TARGET": "shell"}, 6,
             before_krfd, "krfd process terminates with 0x9 signal.", 1),
            (full, {"KR_TEST_FAIL": "release"}, 6, before_krfd, "", 1),
            (["-2"] + full[1:], {}, 6, before_krfd,
             "you must define reference snapshot name (-s option)", 0),
            (full[:-2], {}, 6, before_krfd,
             "you must define task ID (-T option) for a backup in server mode.", 0),
            (full[:-4], {}, 6, before_krfd,
             "you must define media server (-m option) for a backup in server mode.", 0),
            # The task's client-defined storages are looked for first, by task id.
            (full[:-1] + ["../x"], {}, 14, [], "load_client_defined_storages(): wrong task ID", 0),
            (full, {"KRFD_DOUBLE_EXIT": "100"}, 100, before_krfd,
             "The work of the module is completed without a guarantee of completeness and "
             "consistency of the data", 1),
            # Archiving deletes the resource: never for a copy without that guarantee.
            (full + ["-a"], {"KRFD_DOUBLE_EXIT": "100"}, 100, before_krfd,
             "The resource 'vm1' is not archived (deleted): its copy carries no guarantee of "
             "completeness and consistency of the data", 1),
            (["-1", "-b", "vm1", "-d", not_a_directory, "-n", "x", "-m", "media", "-T", "42"], {},
             13, ["load_module_config"], "unsigned int KrModuleUniversal::run(): filesystem error: ",
             0),
            (full + ["-e", "krd_hash_length:x"], {}, 14, [], "Wrong combination of options", 0),
        ]
        for args, env, status, calls, text, krfd_runs in cases:
            with self.subTest(args=args, env=env):
                shutil.rmtree(self.path("/krfd-store"), ignore_errors=True)
                shutil.rmtree(self.work)
                os.makedirs(self.work)
                result = self.backup(*args, **env)
                self.assertEqual(result.status, status, result.log.decode())
                self.assertEqual(self.calls(), calls)
                self.assertIn(text.encode(), result.log)
                self.assertEqual(len(self.krfd_runs()), krfd_runs)
                results = [line for line in self.protocol(result) if line.startswith("MAIN ")]
                self.assertEqual(len(results), 3 if status in (0, 100) else 0)

    def test_a_refused_resource_leaves_its_empty_work_directory(self):
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "x", "-m", "media", "-T",
                             "42", KR_TEST_FAIL="resource_exists")
        self.assertEqual(result.status, 2)
        self.assertEqual(self.work_files(), ["x.snap_dir"])
        self.assertEqual(os.listdir(self.w("x.snap_dir")), ["leveldb"])

    def test_a_reference_named_like_the_new_archive_is_left_alone(self):
        first = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "x", "--autonomous")
        self.assertEqual(first.status, 0, first.stderr)
        before = open(self.w("x.snap"), "rb").read()
        result = self.backup("-2", "-b", "vm1", "-d", self.work, "-n", "x", "--autonomous",
                             "-s", self.w("x.snap"))
        self.assertEqual(result.status, 2)
        self.assertEqual(open(self.w("x.snap"), "rb").read(), before)
        self.assertEqual(self.krfd_runs(), [])


class ResourceLock(LifeCycleTestCase):
    def test_a_second_process_on_the_same_resource_is_refused(self):
        ready = self.path("/ready")
        first = subprocess.Popen(
            [self.module, "-1", "-b", "vm1", "-d", self.work, "-n", "held", "-m", "media", "-T",
             "42"],
            env=self.env(KR_TEST_SOURCE=self.source, KRFD_DOUBLE_SLOW_MS="150",
                         KRFD_DOUBLE_READY_FILE=ready),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(ready) and first.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the first backup never started")
                time.sleep(0.02)
            self.assertIsNone(first.poll(), "the first backup ended too early")
            # Hold the first backup inside its archiver run for as long as the checks take,
            # however slow the machine: stop the archiver, let it go on at the end.
            with open(ready) as f:
                archiver = int(f.read().split()[0])
            os.kill(archiver, signal.SIGSTOP)

            busy = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "second", "-m", "media",
                               "-T", "43", calls=self.path("/calls2"))
            self.assertEqual(busy.status, 2)
            self.assertIn(b'Error: resource "vm1" is busy by another process!', busy.stderr)
            self.assertEqual(self.calls(self.path("/calls2")), [])
            self.assertRegex(self.protocol(busy)[0], r"^MODULE PID:\d+$")

            # Other keys are not held: another resource and a restore run side by side.
            other = self.backup("-1", "-b", "vm2", "-d", self.work, "-n", "other", "-m", "media",
                                "-T", "5", calls=self.path("/calls3"))
            self.assertEqual(other.status, 0, other.stderr)
            # The restore stops before its archiver run, to stay inside the first backup.
            restore = self.backup("-r", "7", "-d", self.work, "-m", "media",
                                  calls=self.path("/calls4"), KR_TEST_FAIL="before_restore")
            self.assertEqual(restore.status, 7)
            self.assertEqual(self.calls(self.path("/calls4")),
                             ["load_module_config", "before_restore"])
            self.assertIsNone(first.poll(), "the first backup no longer held the lock")
        finally:
            try:
                os.kill(archiver, signal.SIGCONT)
            except (NameError, ProcessLookupError):
                pass
            out, err = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, err)

        again = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "again", "-m", "media",
                            "-T", "6")
        self.assertEqual(again.status, 0, again.stderr)
        self.assertEqual(os.listdir(self.path("/opt/krevanto/var/krevanto-modules")), [])

    def test_without_the_module_property_two_processes_share_a_resource(self):
        ready = self.path("/ready")
        env = self.env(KR_TEST_SOURCE=self.source, KRFD_DOUBLE_SLOW_MS="150",
                       KRFD_DOUBLE_READY_FILE=ready, KR_TEST_NO_LOCK="1")
        first = subprocess.Popen(
            [self.module, "-1", "-b", "vm1", "-d", self.work, "-n", "one", "-m", "media", "-T",
             "42"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(ready) and first.poll() is None:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            second = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "two", "-m", "media",
                                 "-T", "43", KR_TEST_NO_LOCK="1")
            self.assertEqual(second.status, 0, second.stderr)
        finally:
            first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0)
        self.assertFalse(os.path.exists(self.path("/opt/krevanto/var/krevanto-modules"))
                         and os.listdir(self.path("/opt/krevanto/var/krevanto-modules")))
