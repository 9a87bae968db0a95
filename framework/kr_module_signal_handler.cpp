#include "framework/kr_module_signal_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_utils_common.h"
#include "framework/kr_modules_common.h"

KrModuleUniversal* KrModuleSignalHandler::module_ptr_ = nullptr;

namespace {

const int kHandledSignals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// Written by the kernel's handler, read by the program's flow with the signals blocked.
volatile sig_atomic_t terminate_signal = 0;  // the first terminating signal, 0 none

// The pause and continue signals not yet acted upon, oldest first: each one counts, in the order
// in which it came. The kernel's handler appends; the flow removes, with both signals blocked.
constexpr int kQueueSize = 256;
volatile sig_atomic_t queued[kQueueSize];
volatile sig_atomic_t queue_first = 0;  // index of the oldest
volatile sig_atomic_t queue_count = 0;

// The program's flow only.
bool shutting_down = false;
int pause_depth = 0;

// An alternate stack, so that even a stack overflow reaches the fault handler.
alignas(16) char fault_stack[64 * 1024];
stack_t saved_stack{};
bool stack_replaced = false;

// Holds pause and continue back while the flow reads and changes the queue.
class PauseSignalsBlocked {
 public:
  PauseSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTSTP, SIGCONT}) sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~PauseSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  PauseSignalsBlocked(const PauseSignalsBlocked&) = delete;
  PauseSignalsBlocked& operator=(const PauseSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// --- Async-signal-safe helpers of the memory fault handler: no allocation, no stdio. ---

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, strlen(text)); }

void write_number(int fd, long value) {
  char digits[24];
  int at = sizeof digits;
  const bool negative = value < 0;
  unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    digits[--at] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 && at > 1);
  if (negative) digits[--at] = '-';
  write_all(fd, digits + at, sizeof digits - at);
}

// The parent of the process whose /proc entry is `name`, or -1.
pid_t parent_from_proc(const char* name) {
  char path[64] = "/proc/";
  const size_t length = strlen(name);
  if (length > 32) return -1;
  memcpy(path + 6, name, length);
  memcpy(path + 6 + length, "/stat", 6);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t count = read(fd, text, sizeof text - 1);
  close(fd);
  if (count <= 0) return -1;
  text[count] = '\0';
  // "pid (comm) state ppid ...": the last ')' ends comm.
  const char* close_paren = strrchr(text, ')');
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0' ||
      close_paren[3] != ' ')
    return -1;
  pid_t parent = 0;
  for (const char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c)
    parent = parent * 10 + (*c - '0');
  return parent;
}

struct DirectoryEntry64 {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Every process below `root`, SIGTERM first, SIGKILL a second later for those still there.
void terminate_descendants(pid_t root) {
  static pid_t found[1024];
  size_t count = 0;
  auto known = [&](pid_t pid) {
    if (pid == root) return true;
    for (size_t i = 0; i < count; ++i)
      if (found[i] == pid) return true;
    return false;
  };
  for (int round = 0; round < 16; ++round) {
    bool added = false;
    const int directory = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) break;
    alignas(8) char buffer[8192];
    for (;;) {
      const long bytes = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
      if (bytes <= 0) break;
      for (long at = 0; at < bytes;) {
        const auto* entry = reinterpret_cast<const DirectoryEntry64*>(buffer + at);
        at += entry->length;
        pid_t pid = 0;
        const char* c = entry->name;
        for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
        if (*c != '\0' || pid <= 0 || known(pid) || count == sizeof found / sizeof found[0])
          continue;
        const pid_t parent = parent_from_proc(entry->name);
        if (parent <= 0 || !known(parent)) continue;
        found[count++] = pid;
        added = true;
      }
    }
    close(directory);
    if (!added) break;
  }
  if (count == 0) return;
  for (size_t i = 0; i < count; ++i) kill(found[i], SIGTERM);
  timespec second{1, 0};
  while (nanosleep(&second, &second) != 0 && errno == EINTR) {
  }
  for (size_t i = 0; i < count; ++i) kill(found[i], SIGKILL);
}

// A real memory fault: the flow cannot go on, so nothing here may need the heap or a lock.
[[noreturn]] void memory_fault(int signal) {
  static volatile sig_atomic_t entered = 0;
  if (entered != 0) _exit(17);  // a fault inside this handler
  entered = 1;
  const pid_t pid = getpid();
  terminate_descendants(pid);
  write_text(STDERR_FILENO, "Memory fault (signal ");
  write_number(STDERR_FILENO, signal);
  write_text(STDERR_FILENO,
             "): the clean-up of the operation was skipped; temporary objects of the operation "
             "may remain\n");
  write_text(STDOUT_FILENO, "Module was terminated. PID: ");
  write_number(STDOUT_FILENO, pid);
  write_text(STDOUT_FILENO, "\n");
  _exit(17);
}

// The flow's side of the queue; call with pause and continue blocked.
int queued_at(int position) { return queued[(queue_first + position) % kQueueSize]; }

void remove_queued(int position) {
  for (int at = position; at > 0; --at)
    queued[(queue_first + at) % kQueueSize] = queued[(queue_first + at - 1) % kQueueSize];
  queue_first = (queue_first + 1) % kQueueSize;
  queue_count = queue_count - 1;
}

void install(int signal, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  // The handlers never run inside one another, so what they record stays consistent.
  for (int blocked : {SIGINT, SIGTERM, SIGTSTP, SIGCONT}) sigaddset(&action.sa_mask, blocked);
  sigaction(signal, &action, nullptr);
}

}  // namespace

std::unique_ptr<KrModuleSignalHandler> KrModuleSignalHandler::init(KrModuleUniversal* module) {
  return std::make_unique<KrModuleSignalHandler>(module);
}

KrModuleSignalHandler::KrModuleSignalHandler(KrModuleUniversal* module) {
  module_ptr_ = module;
  terminate_signal = 0;
  queue_first = 0;
  queue_count = 0;
  shutting_down = false;
  pause_depth = 0;
  krevanto::interruption::set_handler(&KrModuleSignalHandler::act);

  stack_t stack{};
  stack.ss_sp = fault_stack;
  stack.ss_size = sizeof fault_stack;
  stack_replaced = sigaltstack(&stack, &saved_stack) == 0;

  // Terminating signals interrupt whatever blocks (no SA_RESTART): the process is about to end,
  // and an interrupted call costs nothing. Pause and continue restart interrupted calls: the
  // safe points wake up without that, and an interrupted write to the client's pipe would lose
  // a result line.
  install(SIGINT, &KrModuleSignalHandler::record_signal, 0);
  install(SIGTERM, &KrModuleSignalHandler::record_signal, 0);
  // SA_NODEFER: a fault inside the fault handler reaches it again and ends the process at once.
  install(SIGSEGV, &KrModuleSignalHandler::record_signal, SA_ONSTACK | SA_NODEFER);
  install(SIGTSTP, &KrModuleSignalHandler::record_signal, SA_RESTART);
  install(SIGCONT, &KrModuleSignalHandler::record_signal, SA_RESTART);
  struct sigaction ignore {};
  ignore.sa_handler = &KrModuleSignalHandler::sigpipe_handler;
  ignore.sa_flags = SA_RESTART;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

KrModuleSignalHandler::~KrModuleSignalHandler() {
  if (terminate_signal != 0 && !shutting_down) {
    module_ptr_ = nullptr;
    shutdown_handler(terminate_signal);
  }
  for (int signal : kHandledSignals) ::signal(signal, SIG_DFL);
  if (stack_replaced) sigaltstack(&saved_stack, nullptr);
  stack_replaced = false;
  krevanto::interruption::set_handler(nullptr);
  module_ptr_ = nullptr;
}

void KrModuleSignalHandler::record_signal(int signal, siginfo_t* info, void*) {
  switch (signal) {
    case SIGSEGV:
      // Raised by the kernel for a bad access (si_code > 0), not sent by a process.
      if (info != nullptr && info->si_code > 0) memory_fault(signal);
      [[fallthrough]];
    case SIGINT:
    case SIGTERM:
      if (terminate_signal == 0) terminate_signal = signal;
      krevanto::interruption::notify(true);
      return;
    case SIGTSTP:
    case SIGCONT:
      if (module_ptr_ == nullptr) return;
      // A flood beyond the queue before the next safe point is dropped rather than overwrite
      // signals that came first.
      if (queue_count < kQueueSize) {
        queued[(queue_first + queue_count) % kQueueSize] = signal;
        queue_count = queue_count + 1;
      }
      krevanto::interruption::notify(false);
      return;
    default:
      return;
  }
}

void KrModuleSignalHandler::act() {
  for (;;) {
    if (shutting_down) return;
    const int terminate = terminate_signal;
    if (terminate != 0 && krevanto::interruption::may_end_here()) shutdown_handler(terminate);
    // Inside a pause only what ends it is taken: the signals after the one that did wait until
    // the pause is over, so that they are acted upon in their order.
    if (pause_depth > 0 && (module_ptr_ == nullptr || !module_ptr_->is_paused())) return;
    int next = 0;
    bool more = false;
    {
      PauseSignalsBlocked blocked;
      // A SIGTSTP during a pause waits until that pause is over, and none starts once the process
      // is about to end; a SIGCONT behind such a held SIGTSTP is not held by it.
      const bool may_pause = pause_depth == 0 && terminate == 0;
      for (int position = 0; position < queue_count; ++position) {
        const int signal = queued_at(position);
        if (signal == SIGTSTP && !may_pause) continue;
        next = signal;
        remove_queued(position);
        break;
      }
      more = queue_count != 0;
    }
    if (next == 0) return;
    // What is left must reach the safe points inside the pause that starts now.
    if (more) krevanto::interruption::notify(false);
    if (next == SIGCONT)
      continue_handler(SIGCONT);
    else
      pause_handler(SIGTSTP);
  }
}

bool KrModuleSignalHandler::termination_waits() { return terminate_signal != 0; }

void KrModuleSignalHandler::shutdown_handler(int signal) {
  if (signal != SIGINT && signal != SIGTERM && signal != SIGSEGV) return;
  if (shutting_down) return;
  shutting_down = true;
  krevanto::interruption::begin_ending();
  // A write that the signal interrupted may have left the stream failed.
  std::cout.clear();
  kr_utils_common::kill_childs(getpid());
  if (module_ptr_ != nullptr) {
    try {
      module_ptr_->handle_shutdown_signal();
    } catch (const std::exception& e) {
      KrLogStream(KrLogLvl::Error)
          << "static void KrModuleSignalHandler::shutdown_handler(int): " << e.what() << std::endl;
    } catch (...) {
      KrLogStream(KrLogLvl::Error)
          << "static void KrModuleSignalHandler::shutdown_handler(int): unknown exception"
          << std::endl;
    }
  }
  KrLogStream(KrLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
  std::exit(17);
}

void KrModuleSignalHandler::pause_handler(int signal) {
  if (signal != SIGTSTP || module_ptr_ == nullptr) return;
  // The archiver stops first, then the module waits.
  module_ptr_->send_signal_to_krfd(SIGTSTP);
  ++pause_depth;
  module_ptr_->set_to_pause();
  --pause_depth;
}

void KrModuleSignalHandler::continue_handler(int signal) {
  if (signal != SIGCONT || module_ptr_ == nullptr) return;
  // The module leaves its pause first, then the archiver goes on.
  module_ptr_->continue_working();
  module_ptr_->send_signal_to_krfd(SIGCONT);
}

void KrModuleSignalHandler::sigpipe_handler(int) {}
