#include "common/kr_interruption.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace krevanto {
namespace interruption {
namespace {

// Written by signal handlers, read by the program's flow.
volatile sig_atomic_t pending = 0;
// 0 no request to end the process, 1 requested, 2 being carried out.
volatile sig_atomic_t ending = 0;
// The write end of the wake-up pipe, for the signal handlers.
volatile sig_atomic_t wake_write = -1;

// The program's flow only.
int wake_read = -1;
int defer_depth = 0;
Handler handler = nullptr;

void open_wake_pipe() {
  if (wake_read >= 0) return;
  int fds[2];
  // Close-on-exec: no child process may hold either end.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wake_read = fds[0];
  wake_write = fds[1];
}

void drain_wake_pipe() {
  char buffer[64];
  while (read(wake_read, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

void set_handler(Handler new_handler) {
  if (new_handler != nullptr) open_wake_pipe();
  handler = new_handler;
}

void notify(bool ends_process) {
  const int saved_errno = errno;
  if (ends_process && ending == 0) ending = 1;
  pending = 1;
  const int fd = wake_write;
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost when this write fails.
    const ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

bool safe_point() {
  if (pending == 0 || handler == nullptr) return false;
  pending = 0;
  handler();
  return true;
}

bool ending_requested() { return ending == 1 && defer_depth == 0; }

bool ending_waits() { return ending == 1; }

bool may_end_here() { return defer_depth == 0; }

bool begin_ending() {
  const bool waiting = ending == 1;
  ending = 2;
  return waiting;
}

DeferEnding::DeferEnding() { ++defer_depth; }

DeferEnding::~DeferEnding() {
  if (--defer_depth != 0 || ending != 1) return;
  pending = 1;
  safe_point();
}

bool wait_readable(int fd) {
  for (;;) {
    safe_point();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    const nfds_t count = wake_read >= 0 ? 2 : 1;
    const int ready = poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 2 && fds[1].revents != 0) drain_wake_pipe();
    if (fds[0].revents != 0) return true;
  }
}

void wait_for_notification(unsigned long milliseconds) {
  if (wake_read < 0) {
    timespec span{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&span, nullptr);  // a signal shortens it; the caller keeps its own deadline
    return;
  }
  pollfd fds[1] = {{wake_read, POLLIN, 0}};
  const int timeout =
      milliseconds > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(milliseconds);
  if (poll(fds, 1, timeout) > 0) drain_wake_pipe();
}

void reset_for_tests() {
  handler = nullptr;
  defer_depth = 0;
  ending = 0;
  pending = 0;
  if (wake_read >= 0) drain_wake_pipe();
}

}  // namespace interruption
}  // namespace krevanto
