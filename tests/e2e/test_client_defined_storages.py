"""Client-defined storages end to end: the Zurozo module refuses every storage type, so a task with
a storage file fails before anything else; the framework's accepting path runs with the test
module, which accepts the types a test names."""
import json
import os

from cloud_case import CloudTestCase
from storage_files import write_task_files
from test_backup_life_cycle import LifeCycleTestCase

WRONG = "int main(int, char**)Wrong combination of options"
SECRET = "the secret of task 42"
S3_CREDENTIAL = "AKIA-S3-CREDENTIAL-7731"


def record(storage_id, method):
    return json.dumps({"id": storage_id, "method": method})


class ZurozoRefusesClientDefinedStorages(CloudTestCase):
    def setUp(self):
        super().setUp()
        self.work = self.path("/work")
        self.store = self.path("/store")
        os.makedirs(self.work)
        os.makedirs(self.store)
        self.vm = self.cloud.add_server(name="vm")

    def operations(self):
        return {
            "backup": ["-b", self.vm["id"], "-n", "a1", "-d", self.work, "-m", "media",
                       "-T", "42"],
            "restore": ["-r", "7", "-d", self.work, "-m", "media", "-T", "42"],
            "delete": ["--delete_from_client_defined_storage", "{}", "-T", "42"],
            "verify": ["--verify_in_client_defined_storage", "-T", "42", "--esign", "{}"],
        }

    def test_a_valid_record_ends_every_storage_operation_in_init(self):
        storages = {
            1: record(4, {"local-directory": self.store}),
            2: record(5, {"s3": {"bucket": "b", "secret": S3_CREDENTIAL}}),
            3: record(6, {}),
        }
        for method, line in storages.items():
            # An invalid record before it is skipped; the valid one is refused.
            write_task_files(self, "42", SECRET, ['{"id":"1","method":{}}', line])
            for name, args in self.operations().items():
                with self.subTest(method=method, operation=name):
                    before = len(self.cloud.requests())
                    result = self.run_module(*args)
                    self.assertEqual(result.status, 14, result.stderr)
                    self.assertTrue(result.stderr.decode().rstrip().endswith(WRONG + " \x1b[0m"),
                                    result.stderr)
                    log = result.log.decode()
                    self.assertIn("Info: The module doesn't support client defined storage "
                                  "type: %d" % method, log)
                    self.assertIn("can't prepare the module to work with client defined storage",
                                  log)
                    self.assertNotIn(b"MODULE PID:", result.stdout)
                    self.assertEqual(len(self.cloud.requests()), before)
                    for stream in (result.log, result.stdout, result.stderr):
                        self.assertNotIn(S3_CREDENTIAL.encode(), stream)
                        self.assertNotIn(SECRET.encode(), stream)
        self.assertEqual(os.listdir(self.work), [])

    def test_without_a_valid_record_the_task_runs(self):
        delete = self.operations()["delete"]
        for records in (None, [], ['{"id":"1","method":{}}', "not json"]):
            with self.subTest(records=records):
                write_task_files(self, "42", SECRET, records)
                result = self.run_module(*delete)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertIn(b"Warning: The module doesn't support deletion from client defined "
                              b"storage", result.log)
                self.assertIn(b"Warning: Type: 3", result.log)

    def test_a_storage_file_without_its_task_secret(self):
        write_task_files(self, "42", SECRET, [record(6, {})])
        os.remove(self.path("/opt/krevanto/var/tasks/task_secret_42"))
        result = self.run_module(*self.operations()["backup"])
        self.assertEqual(result.status, 14)
        self.assertIn(b"bool KrModuleUniversal::load_client_defined_storages(): task secret file "
                      b"doesn't exist: ", result.log)
        self.assertIn(b"Can't load cliend defined storages info", result.log)

    def test_a_storage_file_too_large_to_be_a_list_of_storages(self):
        write_task_files(self, "42", SECRET, [record(6, {})])
        path = self.path("/opt/krevanto/var/tasks/42.client_defined_storages")
        with open(path, "ab") as f:
            f.truncate((16 << 20) + 1)
        result = self.run_module(*self.operations()["backup"])
        self.assertEqual(result.status, 14)
        self.assertIn(("bool KrModuleUniversal::load_client_defined_storages(): %s is larger than "
                       "16777216 bytes" % path).encode(), result.log)
        self.assertIn(b"Can't load cliend defined storages info", result.log)

    def test_the_esign_question_loads_no_storages(self):
        write_task_files(self, "42", SECRET, [record(6, {})])
        verify = self.operations()["verify"]
        self.assertEqual(self.run_module("--need_esign", *verify).status, 0)
        self.assertEqual(self.run_module("--need_esign", *self.operations()["delete"]).status, 14)


class FrameworkUsesClientDefinedStorages(LifeCycleTestCase):
    """The test module accepts the storage methods of KR_TEST_STORAGE_METHODS."""

    def setUp(self):
        super().setUp()
        self.store = self.path("/store")
        os.makedirs(self.store)
        with open(self.source, "rb") as f:
            self.original = f.read()

    def run_task(self, *args, methods="1,3", **env):
        return self.backup(*args, KR_TEST_STORAGE_METHODS=methods, KR_TEST_AUTONOMOUS="1", **env)

    def test_backup_into_a_local_directory_and_restore_from_it(self):
        write_task_files(self, "42", SECRET, [
            record(3, {"local-directory": self.path("/missing")}),
            record(4, {"local-directory": self.store}),
            record(5, {}),
        ])
        result = self.run_task("-1", "-b", "vm1", "-d", self.work, "-n", "db_full_mon",
                               "-m", "media", "-T", "42")
        self.assertEqual(result.status, 0, result.log.decode())
        log = result.log.decode()
        self.assertIn("Error: " + self.path("/missing") + " doen't exist", log)
        self.assertIn("Info: Use client defined storage 'local-directory'@" + self.store, log)
        lines = self.protocol(result)
        self.assertIn("CLIENT DEFINED STORAGE:local-directory@4", lines)
        archive = self.store + "/db_full_mon.krfd"
        self.assertEqual(self.krfd_runs()[0]["argv"][-4:-2], ["-n", archive])
        self.assertTrue(os.path.exists(archive))
        self.assertTrue(os.path.exists(self.store + "/db_full_mon.snap"))
        self.assertEqual(self.work_files(), [])

        # The restore names the archive and the snapshot with their storage.
        result = self.run_task("-r", "7", "-d", self.work, "-m", "media", "-T", "42",
                               "--client-archive", "local-directory@4@" + archive,
                               "-M", "local-directory@4@" + self.store + "/db_full_mon.snap",
                               "-e", "last:true,without_deployment_restore:yes")
        self.assertEqual(result.status, 0, result.log.decode())
        log = result.log.decode()
        self.assertIn("Info: Rename snapshot to: " + self.store + "/db_full_mon.snap", log)
        self.assertIn("Info: Rename restored object to: " + archive, log)
        rest = self.w("7.rest")
        self.assertEqual(self.krfd_runs()[0]["argv"][-4:], ["-r", archive, "-d", rest])
        with open(rest + "/disk.img", "rb") as f:
            self.assertEqual(f.read(), self.original)
        self.assertTrue(os.path.exists(self.store + "/db_full_mon.snap"))

    def test_default_storage_restore_runs_no_archiver(self):
        write_task_files(self, "42", SECRET, [record(5, {})])
        result = self.run_task("-r", "7", "-d", self.work, "-m", "media", "-T", "42",
                               "--client-archive", "default@5@db_full_mon", "-e", "last:true",
                               methods="3")
        self.assertEqual(result.status, 0, result.log.decode())
        self.assertIn(b"Info: Module default storage. Skipping krfd run.", result.log)
        self.assertEqual(self.krfd_runs(), [])
        self.assertIn("deployment", self.calls())

    def test_refusals_end_in_init(self):
        cases = [
            ("s3 accepted by the module", [record(8, {"s3": {"k": S3_CREDENTIAL}})], "2", "1",
             "unsupported client defined storage type: 2"),
            ("no usable directory", [record(3, {"local-directory": self.source})], "1", "1",
             "There is no good client defined storage"),
            ("directory without autonomous mode", [record(4, {"local-directory": self.store})],
             "1", "0", "To use client defined storage the module MUST support autonomous mode"),
        ]
        for name, records, methods, autonomous, message in cases:
            with self.subTest(name):
                write_task_files(self, "42", SECRET, records)
                result = self.backup("-1", "-b", "vm1", "-d", self.work, "-n", "a", "-m", "media",
                                     "-T", "42", KR_TEST_STORAGE_METHODS=methods,
                                     KR_TEST_AUTONOMOUS=autonomous)
                self.assertEqual(result.status, 14)
                self.assertIn(message.encode(), result.log)
                self.assertEqual(self.calls(), [])
                self.assertNotIn(S3_CREDENTIAL.encode(), result.log)

    def test_delete_request(self):
        write_task_files(self, "42", SECRET, [record(5, {})])
        result = self.run_task("--delete_from_client_defined_storage",
                               json.dumps({"a": "local-directory@4@/store/x.krfd", "b": "ftp@1@y"}),
                               "-T", "42")
        self.assertEqual(result.status, 0, result.log.decode())
        self.assertIn(b"Warning: Type: 1 4@/store/x.krfd", result.log)
        self.assertIn(b"wrong client defined storage type here: ftp@1@y", result.log)
        self.assertEqual(self.calls(), ["load_module_config"])
        for args, status in (([], 14), (["{"], 12)):
            with self.subTest(args=args):
                result = self.run_task("--delete_from_client_defined_storage", *args, "-T", "42")
                self.assertEqual(result.status, status, result.log.decode())
