// Shell commands and process signalling.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/kr_clock.h"
#include "common/kr_utils_common.h"
#include "tests/common/process_test_support.h"

namespace {

using kr_utils_common::execute_command;

// Output is appended after text already in the string, so the check also proves nothing earlier is
// erased.
struct CommandCase {
  const char* name;
  const char* command;
  int status;
  const char* output;  // exact output expected after the prefilled text; null: not checked
};

class ExecuteCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ExecuteCommand, ReturnsStatusAndAppendsMergedOutput) {
  const CommandCase& c = GetParam();
  std::string output = "kept\n";
  EXPECT_EQ(execute_command(c.command, output), c.status);
  // ChildKilled has no output to compare, since the shell may print its own report; only the kept
  // prefix is checked.
  if (c.output != nullptr)
    EXPECT_EQ(output, std::string("kept\n") + c.output);
  else
    EXPECT_EQ(output.compare(0, 5, "kept\n"), 0) << output;
}

// ShellKilled gives 128 + 9 = 137 and ChildKilled 128 + 15 = 143, so a killed command never reads
// as status 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecuteCommand,
    ::testing::Values(CommandCase{"Success", "true", 0, ""},
                      CommandCase{"ExitCode3", "exit 3", 3, ""},
                      CommandCase{"ExitCode255", "exit 255", 255, ""},
                      CommandCase{"StdoutOnly", "echo out", 0, "out\n"},
                      CommandCase{"StderrOnly", "sh -c 'echo err >&2'", 0, "err\n"},
                      CommandCase{"BothInOrderWithFailure", "sh -c 'echo a; echo b >&2; exit 7'", 7,
                                  "a\nb\n"},
                      CommandCase{"NoTrailingNewline", "printf abc", 0, "abc"},
                      // Each line is taken up to its first NUL character, as fgets reads it.
                      CommandCase{"NulEndsItsLine", "printf 'a\\000b\\nc\\n'", 0, "ac\n"},
                      // Killed commands never read as success: the shell itself killed, and a child
                      // of the shell killed (the shell reports 128 + the signal).
                      CommandCase{"ShellKilled", "kill -KILL $$", 128 + SIGKILL, ""},
                      CommandCase{"ChildKilled", "sh -c 'kill -TERM $$'", 128 + SIGTERM, nullptr}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST(ExecuteCommandOutput, UnknownProgramFailsWithTheShellsMessage) {
  std::string output;
  // 127 is the shell's status for a command it cannot find.
  EXPECT_EQ(execute_command("kr_no_such_program_here", output), 127);
  EXPECT_NE(output.find("not found"), std::string::npos) << output;
}

TEST(ExecuteCommandOutput, LargeOutputAndLongLinesArriveWhole) {
  std::string output;
  // 3,000,000 bytes with no newline must arrive without truncation.
  ASSERT_EQ(execute_command("head -c 3000000 /dev/zero | tr '\\0' x", output), 0);
  EXPECT_EQ(output, std::string(3000000, 'x'));

  // Lines longer than one read chunk are joined back together.
  std::string lines;
  // The formats pad 0 with zeros to widths 5000 and 3000, giving two long lines.
  ASSERT_EQ(execute_command("printf '%05000d\\n%03000d\\n' 0 0", lines), 0);
  EXPECT_EQ(lines, std::string(5000, '0') + "\n" + std::string(3000, '0') + "\n");
}

TEST(ExecuteCommandOutput, UncollectableStatusIsAFailure) {
  // With SIGCHLD ignored the kernel reaps the shell itself and pclose cannot learn its status;
  // the command's result is then unknown and must not be reported as success.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  std::string output;
  // The failure report on stderr names the command with "2>&1" added, which is how stderr joins
  // the output.
  testing::internal::CaptureStderr();
  const int status = execute_command("true", output);
  const std::string err = testing::internal::GetCapturedStderr();
  // SIGCHLD is restored before the checks so later tests run with the saved handling.
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("true 2>&1"), std::string::npos) << err;
}

// A forked child that only waits for signals; optionally ignores SIGTERM.
pid_t spawn_waiter(bool ignore_term) {
  // The pipe handshake returns only after the child has set SIG_IGN, so a SIGTERM sent at once
  // cannot beat it. A pipe or read failure gives -1.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    const char byte = 'r';
    // _exit avoids running the parent's exit handlers in the forked copy.
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    // The child never ends by itself; only a signal stops it.
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

// Reaps the child so it leaves no zombie, and gives its wait status for the WIF checks.
int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Pid 0 gives true and prints nothing, and the test process, part of the group kill(0) would
// reach, lives on.
TEST(SendSignal, PidZeroIsANoOpThatSucceeds) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(kr_utils_common::send_signal(0, SIGTERM));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SendSignal, MissingProcessIsRefusedSilently) {
  testing::internal::CaptureStdout();
  // INT_MAX is past any process id in use, so no process matches and nothing is printed.
  EXPECT_FALSE(kr_utils_common::send_signal(INT_MAX, SIGTERM));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SendSignal, LiveProcessGetsTheSignal) {
  const pid_t pid = spawn_waiter(false);
  ASSERT_GT(pid, 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(kr_utils_common::send_signal(pid, SIGTERM));
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "sent signal " + std::to_string(SIGTERM) + " to the process: " + std::to_string(pid) + "\n");
  const int status = wait_status(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Pid 0 fails without a message; a missing process fails with one on stderr.
TEST(SynchronousTerminate, RefusesPidZeroAndMissingProcesses) {
  EXPECT_FALSE(kr_utils_common::synchronous_terminate(0));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kr_utils_common::synchronous_terminate(INT_MAX));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Process with pid:" + std::to_string(INT_MAX) + " does not exist\n");
}

// The child ignores SIGTERM, yet it ends by SIGKILL. synchronous_terminate thus escalates, and the
// short second keeps the wait before that brief.
TEST(SynchronousTerminate, KillsAProcessThatIgnoresSigterm) {
  krevanto::set_second_length_ms(1);
  const pid_t pid = spawn_waiter(true);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kr_utils_common::synchronous_terminate(pid));
  const int status = wait_status(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The listing of ps decides which processes get signals: a line that is no process id must not
// become one (kill(-1) and kill(0) reach whole groups of processes).
TEST(ReadPidLines, TakesOnlyListingsOfProcessIds) {
  struct Case {
    const char* output;
    bool taken;
    std::vector<int> pids;
  };
  // Blanks around a number and empty lines are accepted. -1 and 0, trailing letters, two numbers
  // on a line, overflow and a plus sign each reject the whole listing.
  const Case cases[] = {
      {"", true, {}},
      {"  12\n 345 \n\n", true, {12, 345}},
      {"4194304\n", true, {4194304}},
      {"-1\n", false, {}},
      {"0\n", false, {}},
      {"12abc\n", false, {}},
      {"12 13\n", false, {}},
      {"99999999999\n", false, {}},
      {"+7\n", false, {}},
  };
  for (const Case& c : cases) {
    // The prefilled 99 is absent from every accepted result, so an accepted listing replaces the
    // list rather than extending it.
    std::vector<int> pids{99};
    EXPECT_EQ(kr_utils_common::read_pid_lines(c.output, pids), c.taken) << c.output;
    // A listing that is not taken leaves the caller's list as it was.
    EXPECT_EQ(pids, c.taken ? c.pids : std::vector<int>{99}) << c.output;
  }
}

// With no children to find, the given process itself is terminated and reported on stdout.
TEST(KillChilds, ProcessWithoutChildrenIsTerminated) {
  krevanto::set_second_length_ms(1);
  const pid_t pid = spawn_waiter(false);
  ASSERT_GT(pid, 0);
  testing::internal::CaptureStdout();
  kr_utils_common::kill_childs(pid);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("PID was terminated: " + std::to_string(pid) + "\n"), std::string::npos)
      << out;
  EXPECT_TRUE(WIFSIGNALED(wait_status(pid)));
}

TEST(KillChilds, OnlyTheLeavesAreSignalled) {
  krevanto::set_second_length_ms(1);
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  const pid_t shell = fork();
  if (shell == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execl("/bin/sh", "sh", "-c", "sleep 30 & sleep 30 & echo ready; wait; exit 5",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  char buffer[6] = {};
  // Waiting for "ready" ensures both sleeps have started before the tree is read.
  ASSERT_EQ(read(out_pipe[0], buffer, 6), 6);
  ASSERT_EQ(std::string(buffer, 6), "ready\n");

  testing::internal::CaptureStdout();
  kr_utils_common::kill_childs(shell);
  const std::string out = testing::internal::GetCapturedStdout();
  close(out_pipe[0]);

  std::size_t terminated = 0;
  for (std::size_t at = out.find("PID was terminated: "); at != std::string::npos;
       at = out.find("PID was terminated: ", at + 1))
    ++terminated;
  // Exactly the two sleeps are reported, and the shell's own id never is.
  EXPECT_EQ(terminated, 2u) << out;
  EXPECT_EQ(out.find("PID was terminated: " + std::to_string(shell) + "\n"), std::string::npos);
  // The shell was left alone: it saw its children end and finished its script normally.
  const int status = wait_status(shell);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(KillChilds, WithoutPsTheCallerIsNeverTerminated) {
  krevanto::set_second_length_ms(1);
  const pid_t child = spawn_waiter(false);
  ASSERT_GT(child, 0);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  // A PATH that finds nothing keeps ps from running.
  setenv("PATH", "/nonexistent-kr-test-dir", 1);
  testing::internal::CaptureStdout();
  // The test passes its own id; only the spawned child may be terminated.
  kr_utils_common::kill_childs(getpid());  // the test process lives on to see the result
  const std::string out = testing::internal::GetCapturedStdout();
  // PATH is restored before any check, so a failure cannot leave it broken.
  setenv("PATH", saved.c_str(), 1);
  // The child comes from /proc instead.
  EXPECT_NE(out.find("PID was terminated: " + std::to_string(child) + "\n"), std::string::npos)
      << out;
  EXPECT_TRUE(WIFSIGNALED(wait_status(child)));
}

class FreeSpace : public kr_test::TempRootTest {};

TEST_F(FreeSpace, ComparesWithTheSpaceOfTheFileSystem) {
  // Zero bytes always fits and ULLONG_MAX never does; the file overload compares against the
  // file's size.
  EXPECT_TRUE(kr_utils_common::check_free_space(root_, 0ULL));
  EXPECT_FALSE(kr_utils_common::check_free_space(root_, ULLONG_MAX));

  const std::string file = root_ + "/small";
  write_file(file, std::string(1000, 'a'));
  EXPECT_TRUE(kr_utils_common::check_free_space(root_, file));
}

// A missing directory is reported as a statfs failure, and a missing file as an open failure, both
// on stderr.
TEST_F(FreeSpace, MissingPathOrFileIsReportedAndFalse) {
  const std::string missing = root_ + "/missing";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kr_utils_common::check_free_space(missing, 0ULL));
  EXPECT_FALSE(kr_utils_common::check_free_space(root_, missing));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can't call statfs for: " + missing + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("Can't open: " + missing + ": "), std::string::npos) << err;
}

TEST(Nodename, IsTheHostName) {
  // One extra byte leaves room for the terminating NUL, and zero-filling keeps a truncated name
  // terminated.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(name, sizeof(name)), 0);
  EXPECT_EQ(kr_utils_common::get_nodename(), name);
}

}  // namespace
