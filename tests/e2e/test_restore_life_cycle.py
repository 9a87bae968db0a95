"""The restore and replica application of the framework end to end: backups made with the archiver
stand-in are restored by the test module program (kr_module_test) under a test root."""
import os
import shutil

from test_backup_life_cycle import LifeCycleTestCase

SENTINELS = ["keep.txt", "keepdir"]


class RestoreTestCase(LifeCycleTestCase):
    def setUp(self):
        super().setUp()
        self.view_file = self.path("/view")
        self.snaps = self.path("/snaps")
        os.makedirs(self.snaps)
        self.original = self.read(self.source)
        self.make_backup("arch1", "42")
        self.plant_sentinels(self.work)

    # -- helpers

    @staticmethod
    def read(name):
        with open(name, "rb") as f:
            return f.read()

    def plant_sentinels(self, directory):
        """Contents of a client's directory that no restore may touch."""
        os.makedirs(directory + "/keepdir", exist_ok=True)
        with open(directory + "/keep.txt", "w") as f:
            f.write("the client's own file\n")
        with open(directory + "/keepdir/inner", "w") as f:
            f.write("inner\n")

    def assert_sentinels(self, directory):
        with open(directory + "/keep.txt") as f:
            self.assertEqual(f.read(), "the client's own file\n")
        with open(directory + "/keepdir/inner") as f:
            self.assertEqual(f.read(), "inner\n")

    def make_backup(self, archive, task, source=None):
        """A server-mode backup whose packed snapshot is kept aside in /snaps."""
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", archive, "-m", "media",
                             "-T", task, KR_TEST_SOURCE=source or self.source)
        self.assertEqual(result.status, 0, result.stderr)
        shutil.move(self.w(archive + ".snap"), self.snaps + "/" + archive + ".snap")

    def meta(self, archive):
        """A fresh copy of the packed snapshot: a server-mode restore deletes the one it gets."""
        os.makedirs(self.path("/meta"), exist_ok=True)
        copy = self.path("/meta/" + archive + ".snap")
        shutil.copy(self.snaps + "/" + archive + ".snap", copy)
        return copy

    def point_record(self, record, archive):
        os.makedirs(self.path("/krfd-store/records"), exist_ok=True)
        with open(self.path("/krfd-store/records/" + record), "w") as f:
            f.write(archive + "\n")

    def restore(self, *args, **env):
        if os.path.exists(self.view_file):
            os.remove(self.view_file)
        env.setdefault("KR_TEST_VIEW", self.view_file)
        return self.backup(*args, **env)

    def server(self, record, archive, *more):
        return ["-r", record, "-d", self.work, "-m", "media", "-T", "42", "-M",
                self.meta(archive), *more]

    def views(self):
        """(step, directory, names) of each restore step after the unpack."""
        if not os.path.exists(self.view_file):
            return []
        with open(self.view_file) as f:
            return [(parts[0], parts[1], parts[2:])
                    for parts in (line.rstrip("\n").split("\t") for line in f)]

    def restore_protocol(self, result, krfd_pid):
        lines = self.protocol(result)
        self.assertRegex(lines[0], r"^MODULE PID:\d+$")
        self.assertEqual(lines[1], "KRFD PID: %d" % krfd_pid)
        self.assertEqual(lines[2], "Unpacked: 0%")
        self.assertEqual(lines[-1], "Unpacked: 100%")
        self.assertTrue(all(line.startswith("Unpacked: ") for line in lines[2:]), lines)


class RestoreRoad(RestoreTestCase):
    def test_single_call_with_last(self):
        result = self.restore(*self.server("arch1", "arch1", "-e", "last:true"))
        self.assertEqual(result.status, 0, result.log.decode())
        runs = self.krfd_runs()
        self.assertEqual(len(runs), 1)
        rest = self.w("arch1.rest")
        self.assertEqual(runs[0]["argv"],
                         ["-a", "sha2", "-2", "-b", "16384", "-R", "arch1", "-M", "media",
                          "-T", "42", "-s",
                          self.path("/opt/krevanto/var/tasks//task_secret_42"),
                          "-m", rest + "/arch1.snap_dir/arch1.meta", "-d", rest])
        self.restore_protocol(result, runs[0]["pid"])
        self.assertEqual(self.calls(), ["load_module_config", "before_restore", "after_restore",
                                        "after_restore_last_file", "deployment"])
        # The module sees the unpacked files and the meta snapshot in the restore directory.
        self.assertEqual(self.views(),
                         [(step, rest, ["arch1.snap_dir", "disk.img"])
                          for step in ("after_restore", "after_restore_last_file",
                                       "deployment")])
        self.assertEqual(sorted(os.listdir(self.work)), SENTINELS)
        self.assert_sentinels(self.work)
        self.assertIn(b"Info: The archive 'arch1' has been unpacked successfully", result.log)
        self.assertIn(b"Info: Remove obsolete snapshot directory: "
                      + rest.encode() + b"/arch1.snap_dir", result.log)
        self.assertIn(b"Info: Remove temporary operation directory: " + rest.encode(),
                      result.log)
        self.assertEqual(os.listdir(self.path("/opt/krevanto/var/krevanto-modules")), [])

    def test_multi_call_restore_into_one_directory(self):
        other = self.path("/data/other.img")
        with open(other, "wb") as f:
            f.write(os.urandom(33333))
        self.make_backup("arch2", "43", source=other)
        rest = self.w("7.rest")

        self.point_record("7", "arch1")
        first = self.restore(*self.server("7", "arch1"))
        self.assertEqual(first.status, 0, first.log.decode())
        self.assertEqual(self.calls(), ["load_module_config", "before_restore", "after_restore"])
        # The first file stays for the next call; only its meta snapshot goes.
        self.assertEqual(sorted(os.listdir(rest)), ["disk.img"])
        self.assertEqual(self.read(rest + "/disk.img"), self.original)
        self.assertNotIn(b"Remove temporary operation directory", first.log)

        self.point_record("7", "arch2")
        last = self.restore(*self.server("7", "arch2", "-e", "last:true"))
        self.assertEqual(last.status, 0, last.log.decode())
        self.assertEqual(self.calls(), ["load_module_config", "before_restore", "after_restore",
                                        "after_restore_last_file", "deployment"])
        self.assertEqual(self.views()[-1],
                         ("deployment", rest, ["arch2.snap_dir", "disk.img", "other.img"]))
        self.assertFalse(os.path.exists(rest))
        self.assertEqual(sorted(os.listdir(self.work)), SENTINELS)
        self.assert_sentinels(self.work)

    def test_without_deployment_the_restored_files_stay(self):
        result = self.restore(*self.server("arch1", "arch1", "-e",
                                           "last:true,without_deployment_restore:yes"))
        self.assertEqual(result.status, 0, result.log.decode())
        self.assertEqual(self.calls(), ["load_module_config", "before_restore", "after_restore",
                                        "after_restore_last_file"])
        rest = self.w("arch1.rest")
        self.assertEqual(os.listdir(rest), ["disk.img"])
        self.assertEqual(self.read(rest + "/disk.img"), self.original)
        self.assertEqual(sorted(os.listdir(self.work)), ["arch1.rest"] + SENTINELS)

    def test_autonomous_restore_names_the_directory_after_the_chain(self):
        result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "db_full_monday",
                             "--autonomous")
        self.assertEqual(result.status, 0, result.stderr)
        archive = self.w("db_full_monday.krfd")
        result = self.restore("-r", archive, "--autonomous", "--client-archive", archive,
                              "-d", self.work, "-M", self.w("db_full_monday.snap"))
        self.assertEqual(result.status, 0, result.log.decode())
        rest = self.w("monday.rest")
        self.assertEqual(self.krfd_runs()[0]["argv"],
                         ["-a", "sha2", "-2", "-b", "16384", "-r", archive, "-d", rest])
        self.assertEqual(os.listdir(rest), ["disk.img"])
        self.assertEqual(self.read(rest + "/disk.img"), self.original)
        # In autonomous mode the packed snapshot stays where the client keeps it.
        self.assertTrue(os.path.exists(self.w("db_full_monday.snap")))

    def test_an_archive_to_patch_is_filled_but_never_removed(self):
        patch = self.w("old.rest")
        self.plant_sentinels(patch)
        for env, status in (({}, 0), ({"KR_TEST_FAIL": "deployment"}, 7)):
            with self.subTest(env=env):
                result = self.restore(*self.server("arch1", "arch1", "-i", "old", "-e",
                                                   "last:true"), **env)
                self.assertEqual(result.status, status, result.log.decode())
                self.assertEqual(self.krfd_runs()[0]["argv"][-2:], ["-d", patch])
                self.assertEqual(sorted(os.listdir(patch)), ["disk.img"] + SENTINELS)
                self.assertEqual(self.read(patch + "/disk.img"), self.original)
                self.assert_sentinels(patch)
                self.assertIn(b"Info: Keep operation directory: " + patch.encode(), result.log)
                self.assertNotIn(b"Remove temporary operation directory", result.log)

    def test_client_values_stay_single_arguments(self):
        marker = self.path("/injected")
        record = "x';touch \"$KR_MARKER\";'$(touch \"$KR_MARKER\")"
        result = self.restore(*self.server(record, "arch1", "-e", "last:true"),
                              KR_MARKER=marker)
        self.assertEqual(result.status, 7)  # the store holds no such archive
        self.assertEqual(self.krfd_runs()[0]["argv"][5:7], ["-R", record])
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(sorted(os.listdir(self.work)), SENTINELS)


class ReplicaApplication(RestoreTestCase):
    def setUp(self):
        super().setUp()
        self.dest = self.path("/dest")
        self.plant_sentinels(self.dest)

    def apply(self, *more, **env):
        return self.restore("-R", "arch1", "-d", self.dest, "-m", "media", "-T", "42", *more,
                            **env)

    def test_the_replica_lands_in_the_destination(self):
        result = self.apply("-M", self.meta("arch1"))
        self.assertEqual(result.status, 0, result.log.decode())
        runs = self.krfd_runs()
        self.assertEqual(runs[0]["argv"][-3:], ["-d", self.dest, "-E"])
        self.assertEqual(runs[0]["argv"][14], self.dest + "/arch1.snap_dir/arch1.meta")
        self.restore_protocol(result, runs[0]["pid"])
        self.assertEqual(self.calls(), ["load_module_config", "before_restore", "after_restore",
                                        "after_restore_last_file", "deployment_replica"])
        self.assertEqual(self.views()[0], ("after_restore", self.dest,
                                           ["arch1.snap_dir", "disk.img"] + SENTINELS))
        self.assertEqual(sorted(os.listdir(self.dest)), ["disk.img"] + SENTINELS)
        self.assertEqual(self.read(self.dest + "/disk.img"), self.original)
        self.assert_sentinels(self.dest)
        self.assertNotIn(b"has been unpacked successfully", result.log)

    def test_each_status(self):
        cases = [
            # more args, environment, status, calls, text in the log, archiver runs
            ([], {}, 2, ["load_module_config"],
             'Unable to unpack snapshot file: "".', 0),
            (["-M", "META"], {"KR_TEST_FAIL": "load_module_config"}, 2,
             ["load_module_config"], "Unable to load configuration from config file.", 0),
            (["-M", "META"], {"KR_TEST_FAIL": "before_restore"}, 7,
             ["load_module_config", "before_restore"], "", 0),
            (["-M", "META"], {"KRFD_DOUBLE_EXIT": "1"}, 7,
             ["load_module_config", "before_restore", "after_restore"], "krfd out: ", 1),
            (["-M", "META"], {"KR_TEST_FAIL": "after_restore"}, 7,
             ["load_module_config", "before_restore", "after_restore"], "", 1),
            (["-M", "META"], {"KR_TEST_FAIL": "after_restore_last_file"}, 7,
             ["load_module_config", "before_restore", "after_restore",
              "after_restore_last_file"], "", 1),
            (["-M", "META"], {"KR_TEST_FAIL": "deployment_replica"}, 7,
             ["load_module_config", "before_restore", "after_restore",
              "after_restore_last_file", "deployment_replica"], "", 1),
            (["-M", "META"], {"KRFD_DOUBLE_EXIT": "100"}, 100,
             ["load_module_config", "before_restore", "after_restore",
              "after_restore_last_file", "deployment_replica"],
             "The work of the module is completed without a guarantee of completeness and "
             "consistency of the data", 1),
        ]
        for more, env, status, calls, text, runs in cases:
            with self.subTest(more=more, env=env):
                more = [self.meta("arch1") if word == "META" else word for word in more]
                result = self.apply(*more, **env)
                self.assertEqual(result.status, status, result.log.decode())
                self.assertEqual(self.calls(), calls)
                self.assertIn(text.encode(), result.log)
                self.assertEqual(len(self.krfd_runs()), runs)
                self.assertFalse(os.path.exists(self.dest + "/arch1.snap_dir"))
                self.assert_sentinels(self.dest)
                if os.path.exists(self.dest + "/disk.img"):
                    os.remove(self.dest + "/disk.img")
                self.assertEqual(sorted(os.listdir(self.dest)), SENTINELS)


class RestoreExitStatuses(RestoreTestCase):
    def test_each_status(self):
        rest = self.w("arch1.rest")
        all_steps = ["load_module_config", "before_restore", "after_restore",
                     "after_restore_last_file", "deployment"]
        last = ["-e", "last:true"]
        cases = [
            # name, args (META: a fresh packed snapshot), environment, status, calls,
            # text in the log, archiver runs, restore directory left
            ("configuration", ["-r", "arch1", "-M", "META"],
             {"KR_TEST_FAIL": "load_module_config"}, 2, ["load_module_config"],
             "Unable to load configuration from config file.", 0, False),
            ("missing archive to patch", ["-r", "arch1", "-M", "META", "-i", "gone"], {}, 7,
             ["load_module_config"],
             "catalog 'archive to patch' doesn't exist: " + self.w("gone.rest"), 0, False),
            ("record id outside the work directory", ["-r", "../evil", "-M", "META"], {}, 7,
             ["load_module_config"], 'wrong record ID "../evil"', 0, False),
            ("missing meta snapshot", ["-r", "arch1", "-M", self.path("/meta/none.snap")], {},
             2, ["load_module_config"],
             'Unable to unpack snapshot file: "%s".' % self.path("/meta/none.snap"), 0, True),
            ("meta of a wrong kind", ["-r", "arch1", "-M", self.path("/meta/x.txt")], {}, 2,
             ["load_module_config"], "Invalid snapshot file extension: ", 0, True),
            ("no meta for a server restore", ["-r", "arch1"], {}, 7, all_steps[:3],
             "krfd out: ", 1, False),
            ("before_restore", ["-r", "arch1", "-M", "META"],
             {"KR_TEST_FAIL": "before_restore"}, 7, all_steps[:2], "", 0, False),
            ("archiver error", ["-r", "arch1", "-M", "META"], {"KRFD_DOUBLE_EXIT": "1"}, 7,
             all_steps[:3], "krfd finished with an error flag", 1, False),
            ("archiver killed", ["-r", "arch1", "-M", "META"],
             {"KRFD_DOUBLE_SIGNAL": "KILL", "KRFD_DOUBLE_SIGNAL_TARGET": "shell"}, 7,
             all_steps[:3], "krfd process terminates with 0x9 signal.", 1, False),
            ("unknown archive", ["-r", "nothing", "-M", "META"], {}, 7, all_steps[:3],
             "krfd out: ", 1, False),
            ("crypto without a key", ["-r", "arch1", "-M", "META", "-C", "gost"], {}, 7,
             all_steps[:3], "make_restore(const bool&): you must define key file", 0, False),
            ("after_restore, last", ["-r", "arch1", "-M", "META"] + last,
             {"KR_TEST_FAIL": "after_restore"}, 7, all_steps[:3], "", 1, False),
            ("after_restore, not last", ["-r", "arch1", "-M", "META"],
             {"KR_TEST_FAIL": "after_restore"}, 7, all_steps[:3], "", 1, False),
            ("after_restore_last_file", ["-r", "arch1", "-M", "META"] + last,
             {"KR_TEST_FAIL": "after_restore_last_file"}, 7, all_steps[:4], "", 1, False),
            ("after_restore_last_file without deployment",
             ["-r", "arch1", "-M", "META", "-e", "last:true,without_deployment_restore:yes"],
             {"KR_TEST_FAIL": "after_restore_last_file"}, 7, all_steps[:4], "", 1, False),
            ("deployment", ["-r", "arch1", "-M", "META"] + last,
             {"KR_TEST_FAIL": "deployment"}, 7, all_steps, "", 1, False),
            ("defect", ["-r", "arch1", "-M", "META"] + last, {"KRFD_DOUBLE_EXIT": "100"}, 100,
             all_steps,
             "The work of the module is completed without a guarantee of completeness and "
             "consistency of the data", 1, False),
            ("defect, not last", ["-r", "arch1", "-M", "META"], {"KRFD_DOUBLE_EXIT": "100"}, 100,
             all_steps[:3], "without a guarantee of completeness", 1, True),
            ("a file where the restore directory goes", ["-r", "keep.txt", "-M", "META"], {}, 7,
             ["load_module_config"], "define_restore_directory(): filesystem error: ", 0,
             False),
        ]
        for name, args, env, status, calls, text, runs, left in cases:
            with self.subTest(name):
                args = [self.meta("arch1") if word == "META" else word for word in args]
                if name.startswith("a file where"):
                    os.rename(self.w("keep.txt"), self.w("keep.txt.rest"))
                result = self.restore(*args, "-d", self.work, "-m", "media", "-T", "42", **env)
                self.assertEqual(result.status, status, result.log.decode())
                self.assertEqual(self.calls(), calls)
                self.assertIn(text.encode(), result.log)
                self.assertEqual(len(self.krfd_runs()), runs)
                self.assertEqual(os.path.exists(rest), left)
                if name.startswith("a file where"):
                    with open(self.w("keep.txt.rest")) as f:
                        self.assertEqual(f.read(), "the client's own file\n")
                    os.rename(self.w("keep.txt.rest"), self.w("keep.txt"))
                self.assertFalse(os.path.exists(self.path("/evil.rest")))
                self.assert_sentinels(self.work)
                shutil.rmtree(rest, ignore_errors=True)
                self.assertEqual(sorted(os.listdir(self.work)), SENTINELS)
