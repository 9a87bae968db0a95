// The module's signal handlers: what is installed and put back, the order in which pause and
// continue are acted upon, and the ways a terminating signal ends the process (death tests: the
// process that ends is a child of the test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "tests/framework/framework_fixture.h"

namespace {

// The signals the module takes over; TearDown puts exactly these back to default.
const int kSixSignals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// Passing a null new action reads the current disposition without changing it.
struct sigaction disposition(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current;
}

// SA_SIGINFO is checked first because such a handler is stored in sa_sigaction, which can share
// storage with sa_handler.
bool is_default(int signal) {
  const struct sigaction current = disposition(signal);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

class SignalModule : public OpenModule {
 public:
  using KrModuleUniversal::handle_shutdown_signal;
  using KrModuleUniversal::options_;
  using KrModuleUniversal::paused;
  using KrModuleUniversal::release_after_backup_guarded;
  using KrModuleUniversal::send_signal_to_krfd;
  using OpenModule::OpenModule;

  // These write to standard error, which a death test reads.
  bool release_resource_after_backup() override {
    // The count lets the death tests see how many releases ran before the process ended.
    ++releases;
    std::cerr << "release ran" << std::endl;
    if (on_release) on_release();
    return true;
  }
  // Prints after the base handling returns, so the count appears before the termination line the
  // death tests match.
  void handle_shutdown_signal() override {
    KrModuleUniversal::handle_shutdown_signal();
    std::cerr << "releases: " << releases << std::endl;
  }
  std::function<void()> on_release;
  int releases = 0;
};

class SignalHandlerTest : public FrameworkFixture {
 protected:
  void SetUp() override { FrameworkFixture::SetUp(); }
  // Restores the defaults and the interruption state, so a signal recorded in one test does not
  // reach the next.
  void TearDown() override {
    for (int signal : kSixSignals) ::signal(signal, SIG_DFL);
    krevanto::interruption::reset_for_tests();
    FrameworkFixture::TearDown();
  }

  // A module initialised for a listing, with its handlers installed.
  static std::unique_ptr<SignalModule> listing_module() {
    // "-l" selects a listing; init installs the handlers. A failed init fails the test, but the
    // module is still returned.
    auto module = std::make_unique<SignalModule>(KrModuleOptions{});
    Argv args({"kr_module_test", "-l"});
    EXPECT_TRUE(module->init(args.argc(), args.argv()));
    return module;
  }

  // Log lines to standard error, for the death tests.
  static void log_to_stderr() {
    // A death test matches the dying child's standard error, not the captured log.
    KrLogStream::reset_for_tests();
    KrLogStream::set_default_loggers(KrDestination::Stderr());
    KrLogStream::set_global_log_level(KrLogLvl::Debug);
  }

  // The pause and continue lines of the captured log, as "pause" and "continue".
  std::vector<std::string> pause_protocol() const {
    std::vector<std::string> steps;
    for (std::size_t at = 0;; ++at) {
      const std::size_t pause = log_.find("put on pause", at);
      const std::size_t resume = log_.find("continue working", at);
      if (pause == std::string::npos && resume == std::string::npos) return steps;
      at = std::min(pause, resume);
      steps.push_back(at == pause ? "pause" : "continue");
    }
  }
};

// The handlers exist while the module does; destroying it restores every default.
TEST_F(SignalHandlerTest, HandlersLiveAsLongAsTheModule) {
  {
    auto module = listing_module();
    for (int signal : kSixSignals) EXPECT_FALSE(is_default(signal)) << signal;
    // A terminating signal interrupts a blocked call; pause and continue let it go on.
    EXPECT_EQ(disposition(SIGTERM).sa_flags & SA_RESTART, 0);
    EXPECT_EQ(disposition(SIGINT).sa_flags & SA_RESTART, 0);
    EXPECT_NE(disposition(SIGTSTP).sa_flags & SA_RESTART, 0);
    EXPECT_NE(disposition(SIGCONT).sa_flags & SA_RESTART, 0);
  }
  for (int signal : kSixSignals) EXPECT_TRUE(is_default(signal)) << signal;
}

// Because SIGPIPE is handled, writing to a pipe whose read end is closed fails with EPIPE instead
// of ending the process.
TEST_F(SignalHandlerTest, SigpipeLeavesTheModuleRunningAndTheWriteFails) {
  auto module = listing_module();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

struct PauseCase {
  const char* name;
  std::vector<int> signals;
  std::vector<std::string> protocol;
};

class PauseOrder : public SignalHandlerTest, public ::testing::WithParamInterface<PauseCase> {};

// Raising a signal only records it. The safe point then acts on each recorded signal in arrival
// order and leaves the module unpaused.
TEST_P(PauseOrder, PauseAndContinueAreActedUponInTheOrderTheyCame) {
  auto module = listing_module();
  for (int signal : GetParam().signals) raise(signal);
  EXPECT_TRUE(log_.empty());  // the kernel's handler only records
  krevanto::interruption::safe_point();
  EXPECT_EQ(pause_protocol(), GetParam().protocol);
  EXPECT_FALSE(module->paused);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PauseOrder,
    ::testing::Values(
        PauseCase{"PauseThenContinue", {SIGTSTP, SIGCONT}, {"pause", "continue"}},
        PauseCase{"ContinueAlone", {SIGCONT}, {"continue"}},
        // Each signal counts once, in its place.
        PauseCase{"ContinuePauseContinue",
                  {SIGCONT, SIGTSTP, SIGCONT},
                  {"continue", "pause", "continue"}},
        PauseCase{"TwoRounds",
                  {SIGTSTP, SIGCONT, SIGTSTP, SIGCONT},
                  {"pause", "continue", "pause", "continue"}},
        // A pause while paused waits until the first pause is over.
        PauseCase{"TwoPausesTwoContinues",
                  {SIGTSTP, SIGTSTP, SIGCONT, SIGCONT},
                  {"pause", "continue", "pause", "continue"}},
        PauseCase{"ContinueTwice", {SIGTSTP, SIGCONT, SIGCONT}, {"pause", "continue", "continue"}}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

// The second pause blocks the safe point until the thread's SIGCONT arrives. The thread uses kill
// because raise targets the calling thread, while kill targets the whole process.
TEST_F(SignalHandlerTest, ThePauseAfterAContinueHoldsTheModuleAgain) {
  auto module = listing_module();
  std::thread continuer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(getpid(), SIGCONT);
  });
  for (int signal : {SIGTSTP, SIGCONT, SIGTSTP}) raise(signal);
  krevanto::interruption::safe_point();  // the second pause lasts until the thread's SIGCONT
  continuer.join();
  EXPECT_EQ(pause_protocol(), (std::vector<std::string>{"pause", "continue", "pause", "continue"}));
  EXPECT_FALSE(module->paused);
}

// Without an archiver nothing is forwarded and nothing is printed. The pause and continue log
// lines still name this process's pid.
TEST_F(SignalHandlerTest, APauseWithoutAnArchiverForwardsNothing) {
  auto module = listing_module();
  EXPECT_FALSE(module->send_signal_to_krfd(SIGTSTP));
  raise(SIGTSTP);
  raise(SIGCONT);
  testing::internal::CaptureStdout();
  krevanto::interruption::safe_point();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(logged("Module pid: " + std::to_string(getpid()) + " put on pause"));
  EXPECT_TRUE(logged("Module pid: " + std::to_string(getpid()) + " continue working"));
}

using SignalHandlerDeathTest = SignalHandlerTest;

// Each terminating signal is only recorded, and the process exits with 17 at the next safe point,
// here inside sleep_seconds(0). The "$" requires the termination line to be the last output.
TEST_F(SignalHandlerDeathTest, ATerminatingSignalEndsTheProcessAtTheNextSafePoint) {
  for (int signal : {SIGTERM, SIGINT, SIGSEGV}) {
    EXPECT_EXIT(
        {
          log_to_stderr();
          auto module = listing_module();
          raise(signal);  // SIGSEGV sent by a process, not a fault
          std::cerr << "recorded" << std::endl;
          krevanto::sleep_seconds(0);
          std::cerr << "not reached" << std::endl;
        },
        ::testing::ExitedWithCode(17), "recorded\n.*Info: Module was terminated\\. PID: [0-9]+\n$")
        << signal;
  }
}

// The backup release runs exactly once, whether the signal comes before, during or after it.
TEST_F(SignalHandlerDeathTest, TheBackupReleaseRunsOnceAtShutdown) {
  // Before the release: the shutdown runs it.
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto module = listing_module();
        module->options_.operation = Backup;
        raise(SIGTERM);
        krevanto::interruption::safe_point();
      },
      ::testing::ExitedWithCode(17), "release ran\n.*releases: 1\n.*Module was terminated");
  // During the release: it finishes, then the process ends without a second one.
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto module = listing_module();
        module->options_.operation = Backup;
        module->on_release = [] {
          // This safe point inside the release does not end the process: "release finished" is
          // expected, and the exit comes once the release returns.
          raise(SIGTERM);
          krevanto::sleep_seconds(0);
          std::cerr << "release finished" << std::endl;
        };
        module->release_after_backup_guarded();
        std::cerr << "not reached" << std::endl;
      },
      ::testing::ExitedWithCode(17),
      "release ran\nrelease finished\n.*releases: 1\n.*Info: Module was terminated\\. PID: "
      "[0-9]+\n$");
  // After the release (while the backup is closed): no second one.
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto module = listing_module();
        module->options_.operation = Backup;
        module->release_after_backup_guarded();
        raise(SIGTERM);
        krevanto::interruption::safe_point();
      },
      ::testing::ExitedWithCode(17), "release ran\n.*releases: 1\n.*Module was terminated");
}

// The signal is recorded but no safe point follows, yet destroying the module still ends the
// process with 17.
TEST_F(SignalHandlerDeathTest, ASignalAfterTheLastSafePointStillEndsWith17) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto module = listing_module();
        raise(SIGTERM);
        module.reset();
        std::cerr << "not reached" << std::endl;
      },
      ::testing::ExitedWithCode(17), "Module was terminated\\. PID: ");
}

// The SIGTERM from the thread ends a pause that no SIGCONT ends. The thread is detached because
// the process exits while it may still be alive.
TEST_F(SignalHandlerDeathTest, APausedModuleEndsOnATerminatingSignal) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto module = listing_module();
        std::thread terminator([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          kill(getpid(), SIGTERM);
        });
        terminator.detach();
        raise(SIGTSTP);
        krevanto::interruption::safe_point();  // pauses until the signal comes
        std::cerr << "not reached" << std::endl;
      },
      ::testing::ExitedWithCode(17), "put on pause\n.*Module was terminated\\. PID: ");
}

// Writing to a PROT_NONE page raises a real SIGSEGV; volatile keeps the compiler from dropping the
// write. The process still ends with 17, but the message says the operation's clean-up was
// skipped.
TEST_F(SignalHandlerDeathTest, AMemoryFaultEndsWith17WithoutTheModulesCleanUp) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto module = listing_module();
        module->options_.operation = Backup;
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        std::cerr << "not reached" << std::endl;
      },
      ::testing::ExitedWithCode(17),
      "Memory fault \\(signal 11\\): the clean-up of the operation was skipped");
}

}  // namespace
