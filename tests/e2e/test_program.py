"""The program's spine: exit statuses of the dispatch, its fixed answers, and where log lines go."""
import json
import os
import shutil
import subprocess
import sys

from kr_e2e import ProgramTestCase, Result

ERROR = "\x1b[1;31m"
WARNING = "\x1b[1;33m"
RESET = " \x1b[0m"
WRONG = "int main(int, char**)Wrong combination of options"

PROPERTIES = (
    "Module properties:\n\n"
    "Only one data source backup operation is allowed at one time       : true\n"
    "Does the module support working in the client's autonomous mode    : false\n"
    "Does the module support incremental backup                         : true\n"
    "Does the module support differential backup                        : true\n"
    "Does this module support deduplication                             : true\n"
    "Does this module support archiving                                 : true\n"
    "Location of the restriction list                                   : "
)


class ExitStatuses(ProgramTestCase):
    def test_operations_end_with_their_status(self):
        cases = [
            (["-V"], 0),
            ([], 14),
            (["-h"], 1),
            (["-1"], 0),
            (["-2"], 0),
            (["-3"], 0),
            (["-D"], 0),
            (["-a"], 0),
            (["--autonomous"], 14),
            (["--show-module-properties"], 0),
            (["--show-backup-options"], 0),
            (["--need_esign"], 14),
            (["--need_esign", "--verify_in_client_defined_storage"], 0),
            (["-b", "vm", "-r", "7"], 14),
            (["--no-such-option"], 14),
            (["-t", "-T", "5"], 14),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_module(*args).status, status)

    def test_version_is_the_framework_version(self):
        result = self.run_module("-V")
        self.assertEqual(result.stdout, b"2.1.0\n")
        self.assertEqual(result.stderr, b"")

    def test_refused_command_line_ends_with_the_wrong_combination_line(self):
        for args in ([], ["-b", "vm", "-r", "7"], ["--bogus"]):
            with self.subTest(args=args):
                os.path.exists(self.log_file) and os.remove(self.log_file)
                result = self.run_module(*args)
                self.assertEqual(result.status, 14)
                last = ERROR + "Error: " + WRONG + RESET + "\n"
                self.assertTrue(Result.unstamped(result.stderr).endswith("[T] " + last))
                self.assertTrue(Result.unstamped(result.log).endswith("[T] " + last))
        self.assertIn(b"Usage: " + self.program.encode() + b"\n", self.run_module().stdout)

    def test_module_properties(self):
        result = self.run_module("--show-module-properties")
        expected = PROPERTIES + self.path("/opt/krevanto/etc/krevanto_restriction.list.zurozo")
        self.assertEqual(result.stdout.decode(), expected)

    def test_backup_options(self):
        result = self.run_module("--show-backup-options")
        self.assertEqual(result.stdout.decode(),
                         "script_before_snapshot\t\t : string \tExecute script before snapshot(s) creation\n"
                         "script_after_snapshot\t\t : string \tExecute script after snapshot(s) creation\n"
                         "execution_script_timeout\t : integer \tScript timeout, seconds\n")

    def test_resource_operations_print_the_module_pid_first(self):
        for args in (["-b", "vm"], ["-r", "7"], ["-A", "vm"], ["-R", "9"]):
            with self.subTest(args=args):
                result = self.run_module(*args)
                first = result.stdout.split(b"\n", 1)[0]
                self.assertRegex(first.decode(), r"^MODULE PID:\d+$")
                self.assertEqual(result.status, 2)  # no module configuration in the test root


class LogRouting(ProgramTestCase):
    def test_errors_go_to_file_and_stderr_warnings_to_file_only(self):
        listing = self.path("/empty.json")
        with open(listing, "w") as f:
            json.dump([], f)
        result = self.run_module("-B", listing, "-r", "7")  # a warning, then a refusal
        warning = "[T] " + WARNING + ("Warning: bool ResourceList::parse_json_file(const string&): "
                                      "there is no any resource in json file: " + listing + RESET + "\n")
        error = "[T] " + ERROR + "Error: " + WRONG + RESET + "\n"
        self.assertEqual(Result.unstamped(result.log), warning + error)
        self.assertEqual(Result.unstamped(result.stderr), error)
        self.assertNotIn(b"Warning", result.stdout)

    def test_log_file_is_named_after_the_program_file_name(self):
        other = self.path("/opt/krevanto/bin/kr_module_other")
        shutil.copy(self.program, other)
        for program in (other, "../bin/kr_module_other"):
            with self.subTest(program=program):
                result = subprocess.run([program, "-b", ""], env=self.env(),
                                        cwd=self.path("/opt/krevanto/log"), capture_output=True)
                self.assertEqual(result.returncode, 14)
        with open(self.path("/opt/krevanto/log/kr_module_other.log"), "rb") as f:
            self.assertEqual(f.read().count(WRONG.encode()), 2)

    def test_missing_log_directory_loses_only_the_file_lines(self):
        shutil.rmtree(self.path("/opt/krevanto/log"))
        result = self.run_module("-b", "")
        self.assertEqual(result.status, 14)
        self.assertIn(WRONG.encode(), result.stderr)


class LogConfiguration(ProgramTestCase):
    def test_missing_configuration_is_written_with_defaults(self):
        os.remove(self.path("/opt/krevanto/etc/kr_logger.config"))
        result = self.run_module("-b", "")
        self.assertEqual(result.status, 14)
        self.assertIn(b"Warning: KrLogStream config file is absent: ", result.stderr)
        with open(self.path("/opt/krevanto/etc/kr_logger.config")) as f:
            text = f.read()
        self.assertIn("log_level Info\n", text)
        self.assertIn("log_file_max_size 1\n", text)
        self.assertIn("log_file_max_rotate 10\n", text)

    def test_configured_level_filters_the_program_lines(self):
        self.write_logger_config("Error")
        listing = self.path("/empty.json")
        with open(listing, "w") as f:
            f.write("[]")
        result = self.run_module("-B", listing, "-r", "7")
        self.assertNotIn(b"Warning", result.log)
        self.assertIn(WRONG.encode(), result.log)


class HostileCommandLine(ProgramTestCase):
    PARSE = "bool KrModuleUniversal::parse_module_options(int, char**, KrModuleOptions&): "

    def test_placeholders_of_the_parser_messages_in_values_end_at_once(self):
        # The parser's messages are templates with %name% placeholders; a value holding one must be
        # shown as given, not expanded again and again.
        cases = [
            (["-p", "%value%"], "the argument ('%value%') for option '--parallelism' is invalid"),
            (["-z", "%value%"], "the argument ('%value%') for option '--compress' is invalid"),
            (["-G", "1%value%"],
             "the argument ('1%value%') for option '--memory-threshold' is invalid"),
            (["--x%canonical_option%"], "unrecognised option '--x%canonical_option%'"),
            (["--x%prefix%"], "unrecognised option '--x%prefix%'"),
            (["-p", "%canonical_option%%option%"],
             "the argument ('%canonical_option%%option%') for option '--parallelism' is invalid"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                try:
                    result = self.run_module(*args, timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("still running after 20 s: killed")
                self.assertEqual(result.status, 14)
                line = ERROR + "Error: " + self.PARSE + text + RESET + "\n"
                self.assertIn(line, Result.unstamped(result.stderr))

    def test_deeply_nested_resource_list_is_unreadable(self):
        listing = self.path("/deep.json")
        cases = [
            ("arrays", "[" * 100000 + "]" * 100000),
            ("objects", '{"a":' * 100000 + "1" + "}" * 100000),
            ("unclosed", '[{"path": "vm"}, ' + "[" * 100000),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                with open(listing, "w") as f:
                    f.write(text)
                result = self.run_module("-B", listing, timeout=60)
                self.assertEqual(result.status, 14)
                self.assertIn(self.PARSE + "can't parse json file: " + listing,
                              Result.unstamped(result.stderr))

    def test_resource_list_near_its_size_limit_takes_little_memory(self):
        # Lists just under the 16 MiB that a list may have, of values that are dropped (eight
        # million) and of entries whose paths are kept (1.3 to 1.5 million, the shortest that an
        # entry can be): reading them must not cost a multiple of what the file holds.
        listing = self.path("/long.json")
        cases = [
            ("values", "0"),
            ("string paths", '{"path":"x"}'),
            ("number paths", '{"path":0}'),
            ("array paths", '{"path":[]}'),
        ]
        # A child started from this process would count this process's own peak (the kernel
        # keeps it across the exec): a small Python in between starts the program and reports
        # the peak of that one child.
        spawn = ("import os, sys\npid = os.fork()\nif pid == 0:\n    os.execv(sys.argv[1], "
                 "sys.argv[1:])\n_, status, usage = os.wait4(pid, 0)\n"
                 "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)\n")
        with open(os.path.realpath(self.program), "rb") as f:
            sanitized = b"__asan_init" in f.read()
        for name, entry in cases:
            with self.subTest(name):
                with open(listing, "w") as f:
                    count = ((16 << 20) - 2) // (len(entry) + 1)
                    f.write("[" + ",".join([entry] * count) + "]")
                size = os.path.getsize(listing)
                self.assertLess(size, 16 << 20)
                self.assertGreater(size, 15 << 20)
                done = subprocess.run([sys.executable, "-c", spawn, self.program, "-B", listing],
                                      env=self.env(), capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=300)
                status, peak_kib = (int(word) for word in done.stdout.splitlines()[-1].split())
                # Read; the test root has no module configuration.
                self.assertEqual(status, 2, done.stderr)
                self.assertNotIn(b"can't parse json file", done.stderr)
                bound = 4 * size + (15 << 20)
                if sanitized:
                    # The address sanitizer keeps freed memory in quarantine and adds its shadow.
                    bound = 2 * bound + (64 << 20)
                self.assertLess(peak_kib * 1024, bound,
                                "peak of %d KiB against %d KiB" % (peak_kib, bound >> 10))

    def test_resource_list_of_ordinary_depth_is_read(self):
        listing = self.path("/list.json")
        with open(listing, "w") as f:
            json.dump([{"path": "vm1", "extra": [[{"x": [1]}]]}, {"path": "vm2"}], f)
        result = self.run_module("-B", listing, "-d", self.path("/work"), "-n", "a", "--autonomous")
        self.assertEqual(result.status, 2)  # read; the test root has no module configuration
        self.assertNotIn(b"can't parse json file", result.stderr)
