#pragma once
// The module's signal handlers for the lifetime of the module object.
//
// SIGINT, SIGTERM and SIGSEGV end the process with status 17 after the module's children are
// killed and the module has cleaned up (KrModuleUniversal::handle_shutdown_signal); SIGTSTP pauses
// the module and the archiver, SIGCONT lets both go on; SIGPIPE is caught and ignored.
//
// A signal may interrupt a log write, an allocation or stdio, so the handler that the kernel runs
// only records the signal and wakes the program; the work itself (the handlers below) runs on the
// program's own flow at its next safe point (common/kr_interruption.h): a sleep, the reading of a
// child's output, a cloud transfer (which is given up for a terminating signal), and the start and
// end of KrModuleUniversal::run. There it may log, run commands and make cloud requests.
//
// SIGSEGV sent by another process is handled like SIGTERM. A real memory fault cannot go back to
// the program's flow: its handler kills the processes below the module with async-signal-safe
// calls only, reports on the standard streams, skips the module's clean-up (it needs the heap,
// the logger and libcurl, which the fault may have broken, and a deadlock there would be a hang)
// and ends the process with 17.
#include <signal.h>

#include <memory>

class KrModuleUniversal;

class KrModuleSignalHandler {
 public:
  static std::unique_ptr<KrModuleSignalHandler> init(KrModuleUniversal* module);
  explicit KrModuleSignalHandler(KrModuleUniversal* module);
  // Puts the default dispositions back. A terminating signal that no safe point has acted upon
  // yet (it came after the operation's last one) still ends the process with 17 here; the module,
  // partly destroyed by now and done with its operation, takes no part.
  ~KrModuleSignalHandler();

  KrModuleSignalHandler(const KrModuleSignalHandler&) = delete;
  KrModuleSignalHandler& operator=(const KrModuleSignalHandler&) = delete;

  // The work of each signal, on the program's flow. shutdown_handler does not return for 2, 11
  // and 15; each does nothing for another signal number.
  static void shutdown_handler(int signal);
  static void pause_handler(int signal);
  static void continue_handler(int signal);
  static void sigpipe_handler(int signal);

  // A terminating signal has arrived: the process ends at the next safe point that may end it.
  static bool termination_waits();

  static KrModuleUniversal* module_ptr_;

 private:
  static void record_signal(int signal, siginfo_t* info, void* context);
  static void act();
};
