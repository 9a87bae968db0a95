/*
 * Runs small /bin/sh scripts through the module's archiver runner and checks what it relays,
 * collects and logs. run_script writes each script to a file, calls run_krfd_command with stdout
 * captured, and returns the result together with every out-parameter. A case table can then
 * compare the progress lines on stdout, the rest of the output, the process id, the latest
 * progress value and the defect flag. Further tests cover the process id being reset however the
 * run ended, the defect flag surviving later runs, and a malformed pid line ending the whole
 * script. They also cover the option fragments, the task secret path and the list file.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/kr_clock.h"
#include "tests/framework/framework_fixture.h"

namespace {

class KrfdRunnerTest : public FrameworkFixture {
 protected:
  // Holds the runner's result and each out-parameter it was handed, as they stand after the call.
  struct Run {
    bool result;
    std::string stdout_text;
    std::string output;
    pid_t pid;
    std::string last;
  };

  // Runs `script` (a /bin/sh script body) as the archiver, the way the backup runs it: below the
  // shell of the command line, which a script that means to end "by a signal" signals too.
  Run run_script(OpenModule& module, const std::string& script, pid_t pid = 0) {
    const std::string path = write("krfd.sh", script);
    // The output starts as "old\n" and last as "unchanged", so each case shows whether the runner
    // appends, overwrites or leaves them alone. The pid comes from the caller.
    Run run{false, "", "old\n", pid, "unchanged"};
    // Progress lines are relayed to stdout, so stdout is captured around the call.
    testing::internal::CaptureStdout();
    // 2>&1 makes the script's stderr lines join the collected output, as in the error-flag case.
    run.result = module.run_krfd_command("sh " + path + " 2>&1", run.output, run.pid, run.last);
    run.stdout_text = testing::internal::GetCapturedStdout();
    return run;
  }

  // Whether `pid` is a live process (a zombie that nobody reaped yet counts as ended).
  static bool alive(pid_t pid) {
    // The state letter follows ") " after the command name. rfind is used because the name in
    // parentheses may itself contain ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // An unreadable stat file means the process is gone.
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
  }
};

struct RunnerCase {
  std::string name;
  std::string script;
  bool result;
  // The lines the runner relays to stdout, each ending in "\n".
  std::string stdout_text;
  std::string output;  // after "old\n", which the runner never clears
  pid_t pid;           // the process id variable after the run (it starts at 0)
  // The percentage from the latest progress line, or "unchanged" when none came.
  std::string last;
  // The expected value of module.defect_flag after the run.
  bool defect;
  std::vector<std::string> log;     // texts the log must contain
  std::vector<std::string> absent;  // texts it must not contain
};

TEST_F(KrfdRunnerTest, RelaysProgressCollectsTheRestAndDecodesTheStatus) {
  // Lines end at "\n" or at a lone "\r". In the carriage-return case, "a\r\nKRFD PID: 7\r\n..."
  // splits into "a", "", "KRFD PID: 7", "", "Unpacked: 5%", "", "Transferred: 6%", "". The
  // progress lines go to stdout and the other five lines become "a\n\n\n\n\n". "KRFD PID:9" stays
  // plain output while "KRFD PID:   31x" is taken, so the expected prefix includes the blank after
  // the colon.
  const RunnerCase cases[] = {
      {"progress",
       "echo 'KRFD PID: 4242'; echo 'Packed: 10%'; echo 'Packed: 100%'; echo done",
       true,
       "KRFD PID: 4242\nPacked: 10%\nPacked: 100%\n",
       "done\n",
       0,
       "100%",
       false,
       {"Info: bool KrModuleUniversal::run_krfd_command(const string&, std::__cxx11::string&, "
        "pid_t&, std::__cxx11::string&):krfd command: sh ",
        "krfd process status 0x0.", "krfd process exits with 0x0 status."},
       {"Warning"}},
      {"carriage returns",
       "printf 'a\\r\\nKRFD PID: 7\\r\\nUnpacked: 5%%\\r\\nTransferred: 6%%\\r\\n'",
       true,
       "KRFD PID: 7\nUnpacked: 5%\nTransferred: 6%\n",
       "a\n\n\n\n\n",
       0,
       "6%",
       false,
       {},
       {}},
      {"lone carriage returns end lines too",
       "printf 'Packed: 1%%\\rPacked: 2%%\\rx\\r'",
       true,
       "Packed: 1%\nPacked: 2%\n",
       "x\n",
       0,
       "2%",
       false,
       {},
       {}},
      {"last line without newline is dropped",
       "printf 'x\\nTransferred: 50%%'",
       true,
       "",
       "x\n",
       0,
       "unchanged",
       false,
       {},
       {}},
      {"prefixes are exact and case-sensitive",
       "echo 'packed: 1%'; echo ' Packed: 2%'; echo 'Packed:3%'; echo 'KRFD PID:9'",
       true,
       "",
       "packed: 1%\n Packed: 2%\nPacked:3%\nKRFD PID:9\n",
       0,
       "unchanged",
       false,
       {},
       {}},
      {"pid with blanks and trailing text",
       "echo 'KRFD PID:   31x'; kill -KILL $PPID $$",
       false,
       "KRFD PID:   31x\n",
       "",
       0,
       "unchanged",
       false,
       {"Warning: krfd process terminates with 0x9 signal."},
       {"exits with", "Error"}},
      {"error flag",
       "echo 'KRFD PID: 5'; echo 'krfd: no such source' >&2; exit 1",
       false,
       "KRFD PID: 5\n",
       "krfd: no such source\n",
       0,
       "unchanged",
       false,
       {"Warning: krfd finished with an error flag", "krfd process status 0x100."},
       {}},
      {"other exit code",
       "exit 2",
       false,
       "",
       "",
       0,
       "unchanged",
       false,
       {"krfd process exits with 0x2 status."},
       {"Warning"}},
      {"defect flag",
       "echo 'Packed: 100%'; exit 100",
       true,
       "Packed: 100%\n",
       "",
       0,
       "100%",
       true,
       {"Warning: krfd finished with a defect flag", "krfd process status 0x6400.",
        "krfd process exits with 0x64 status."},
       {}},
      {"killed by a signal",
       "echo 'KRFD PID: 55'; kill -TERM $PPID $$",
       false,
       "KRFD PID: 55\n",
       "",
       0,
       "unchanged",
       false,
       {"Warning: krfd process terminates with 0xf signal.", "krfd process status 0xf."},
       {"exits with"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh module, because a defect flag set by one run is never cleared by the
    // next.
    OpenModule module{KrModuleOptions()};
    log_.clear();
    const Run run = run_script(module, c.script);
    // The status is the wait status: exit code n shows as n shifted left by 8 (exit 1 gives 0x100,
    // exit 100 gives 0x6400), and a signal shows as its number (TERM 15 gives 0xf, KILL 9 gives
    // 0x9). Only exit 0 and exit 100 give true, and exit 100 also sets the defect flag.
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.stdout_text, c.stdout_text);
    EXPECT_EQ(run.output, "old\n" + c.output);
    EXPECT_EQ(run.pid, c.pid);
    EXPECT_EQ(run.last, c.last);
    EXPECT_EQ(module.defect_flag, c.defect);
    for (const auto& text : c.log) EXPECT_TRUE(logged(text)) << text << "\n" << log_;
    for (const auto& text : c.absent) EXPECT_FALSE(logged(text)) << text << "\n" << log_;
  }
}

TEST_F(KrfdRunnerTest, TheProcessIdIsForgottenHoweverTheArchiverEnded) {
  OpenModule module{KrModuleOptions()};
  const char* const scripts[] = {"exit 7", "exit 0", "kill -TERM $PPID $$", "kill -KILL $PPID $$"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    // The pid starts at 99, and after a normal exit, a failing exit or either signal it is 0.
    EXPECT_EQ(run_script(module, script, 99).pid, 0);
  }
}

TEST_F(KrfdRunnerTest, ADefectIsNeverClearedByALaterRun) {
  OpenModule module{KrModuleOptions()};
  // Exit 100 counts as a success that also sets the defect flag.
  EXPECT_TRUE(run_script(module, "exit 100").result);
  EXPECT_TRUE(run_script(module, "exit 0").result);
  EXPECT_TRUE(module.defect_flag);
}

TEST_F(KrfdRunnerTest, ABadPidLineEndsTheRunAndTheArchiverWithIt) {
  OpenModule module{KrModuleOptions()};
  // The script writes its shell's pid and its background child's pid to these files, so the test
  // can watch both processes afterwards.
  const std::string shell_pid = at("shell.pid");
  const std::string child_pid = at("child.pid");
  const std::string marker = at("finished");
  // The archiver keeps running (and a process of its own) after the line the runner refuses.
  const Run run =
      run_script(module, "echo $$ > " + shell_pid + "; sleep 300 & echo $! > " + child_pid +
                             "; echo 'KRFD PID: abc'; wait; touch " + marker);
  // The non-numeric pid makes the run fail with a stoi Error, although the script would otherwise
  // go on waiting for its child.
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(
      logged("Error: bool KrModuleUniversal::run_krfd_command(const string&, "
             "std::__cxx11::string&, pid_t&, std::__cxx11::string&): stoi"))
      << log_;
  EXPECT_EQ(run.pid, 0);
  const pid_t shell = std::stoi(read(shell_pid));
  const pid_t child = std::stoi(read(child_pid));
  // Signals reach the script's shell and its child a moment after the runner gave up on them.
  for (pid_t pid : {shell, child}) {
    // Each process gets up to 500 × 10 ms = 5 s to end; a zombie counts as ended.
    for (int i = 0; i < 500 && alive(pid); ++i) usleep(10000);
    EXPECT_FALSE(alive(pid)) << pid;
  }
  // The marker is touched only after wait returns, so its absence shows the script was ended
  // before finishing.
  EXPECT_FALSE(boost::filesystem::exists(marker));
}

TEST_F(KrfdRunnerTest, CommandFragments) {
  OpenModule module{KrModuleOptions()};
  // Modes 1 to 4 map to these names; any other number yields a message carrying that number, as 0
  // shows.
  EXPECT_EQ(module.compress_mode_str(1), "None");
  EXPECT_EQ(module.compress_mode_str(2), "fast");
  EXPECT_EQ(module.compress_mode_str(3), "optimal");
  EXPECT_EQ(module.compress_mode_str(4), "best");
  EXPECT_EQ(module.compress_mode_str(0), "Wrong or deprecated compression type: 0");

  struct Case {
    std::map<std::string, std::string> flags;
    std::string appended;
  };
  // The flags are joined as key:value with commas into one single-quoted -e argument, and the
  // expected text lists worker_parallelism before enable_multithreading. In a value, each '
  // becomes '\'' (close the quote, an escaped quote, reopen), so "2'; touch /x; '" stays inside
  // that one argument. An empty map appends nothing.
  const Case cases[] = {
      {{}, ""},
      {{{"enable_multithreading", "true"}, {"worker_parallelism", "4"}},
       " -e 'worker_parallelism:4,enable_multithreading:true'"},
      {{{"enable_flexible_dedup", ""}}, " -e 'enable_flexible_dedup:'"},
      {{{"network_parallelism", "2'; touch /x; '"}},
       " -e 'network_parallelism:2'\\''; touch /x; '\\'''"},
  };
  for (const auto& c : cases) {
    // Assigning replaces the whole flag map, and each case starts again from a bare "krfd".
    module.krfd_flags = c.flags;
    std::string command = "krfd";
    module.add_krfd_options_to_command(command);
    EXPECT_EQ(command, "krfd" + c.appended);
  }
}

TEST_F(KrfdRunnerTest, TaskSecretPath) {
  KrModuleOptions options;
  options.task_id = "42";
  OpenModule module{options};
  // The file name ends in the task id, under the var/tasks directory of the test root.
  EXPECT_EQ(module.get_task_secret(), at("opt/krevanto/var/tasks//task_secret_42"));
  EXPECT_FALSE(logged("Error"));
  module.opts().task_id.clear();
  // An empty task id still yields a path, with nothing after the underscore, and logs an Error.
  EXPECT_EQ(module.get_task_secret(), at("opt/krevanto/var/tasks//task_secret_"));
  EXPECT_TRUE(logged("Error: Task ID is empty"));
}

TEST_F(KrfdRunnerTest, ListFile) {
  OpenModule module{KrModuleOptions()};
  const std::string list = at("list");
  // append=false writes the header "KRFD file list:" and then one "   key : value" line per entry.
  // The map is ordered by key, so /dev/vdb precedes /dev/vdc.
  ASSERT_TRUE(module.add_to_krfd_list_file(list, {{"/dev/vdc", "b"}, {"/dev/vdb", "a"}}, false));
  EXPECT_EQ(read(list), "KRFD file list:\n   /dev/vdb : a\n   /dev/vdc : b\n");
  EXPECT_TRUE(logged("Info: Adding record to krfd file list: KRFD file list:"));
  EXPECT_TRUE(logged("Info: Adding record to krfd file list: /dev/vdb : a"));
  // append=true adds only entry lines, and a value holding " : " is written as given.
  ASSERT_TRUE(module.add_to_krfd_list_file(list, {{"/x y", "c : d"}}, true));
  EXPECT_EQ(read(list), "KRFD file list:\n   /dev/vdb : a\n   /dev/vdc : b\n   /x y : c : d\n");
  // Appending nothing leaves the file as it was, while rewriting with nothing leaves only the
  // header.
  ASSERT_TRUE(module.add_to_krfd_list_file(list, {}, true));
  EXPECT_EQ(read(list), "KRFD file list:\n   /dev/vdb : a\n   /dev/vdc : b\n   /x y : c : d\n");
  ASSERT_TRUE(module.add_to_krfd_list_file(list, {}, false));
  EXPECT_EQ(read(list), "KRFD file list:\n");
  const std::string fresh = at("fresh");
  // Appending to a missing file creates it without a header.
  ASSERT_TRUE(module.add_to_krfd_list_file(fresh, {{"/a", "a"}}, true));
  EXPECT_EQ(read(fresh), "   /a : a\n");

  log_.clear();
  // A missing parent directory makes creation fail and log an Error.
  EXPECT_FALSE(module.add_to_krfd_list_file(at("no/such/dir/list"), {{"/a", "a"}}, false));
  EXPECT_TRUE(
      logged("Error: bool KrModuleUniversal::add_to_krfd_list_file(const string&, const "
             "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> "
             ">&, bool): can't create krfd list file"))
      << log_;
}

TEST_F(KrfdRunnerTest, AListFileThatIsNotWrittenWholeFails) {
  OpenModule module{KrModuleOptions()};
  // A full disk: the writes fail only when the buffer goes out.
  for (bool append : {false, true}) {
    log_.clear();
    // /dev/full opens fine, but writing to it fails with ENOSPC. The runner must report that,
    // naming the file and the system's error text, for both modes.
    EXPECT_FALSE(module.add_to_krfd_list_file("/dev/full", {{"/dev/vdb", "vdb"}}, append));
    EXPECT_TRUE(
        logged("Error: bool KrModuleUniversal::add_to_krfd_list_file(const string&, const "
               "std::map<std::__cxx11::basic_string<char>, "
               "std::__cxx11::basic_string<char> >&, bool): can't write krfd list file "
               "\"/dev/full\": No space left on device"))
        << log_;
  }
  // The size limit of the process: the list stops at the limit.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ is ignored, so exceeding the file size limit makes the write fail with EFBIG instead
  // of killing the test process.
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  // 20 bytes is below the 34 to be written: the 16-byte header plus the 18-byte line "   /dev/vdb
  // : vdb\n".
  small.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string list = at("limited");
  const bool written = module.add_to_krfd_list_file(list, {{"/dev/vdb", "vdb"}}, false);
  // The limit and the handler are restored before any expectation, so nothing later runs under the
  // small limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(written);
  EXPECT_TRUE(logged("can't write krfd list file")) << log_;
  EXPECT_TRUE(logged("File too large")) << log_;
}

TEST_F(KrfdRunnerTest, ALineBreakCannotAddAnEntryOfItsOwn) {
  OpenModule module{KrModuleOptions()};
  const std::string list = write("list", "KRFD file list:\n   /a : a\n");
  // A "\n" in the key or a "\r" in the value would start a new line in the list file.
  for (auto entry : {std::pair<std::string, std::string>{"/dev/vdb\n   /etc/shadow", "x"},
                     {"/dev/vdb", "x\r   /etc/shadow : y"}}) {
    // Such an entry is refused whether appending or rewriting, and the file keeps its earlier
    // content.
    EXPECT_FALSE(module.add_to_krfd_list_file(list, {entry}, true));
    EXPECT_FALSE(module.add_to_krfd_list_file(list, {entry}, false));
  }
  EXPECT_EQ(read(list), "KRFD file list:\n   /a : a\n");
  EXPECT_TRUE(logged("line break in krfd list entry"));
}

}  // namespace
