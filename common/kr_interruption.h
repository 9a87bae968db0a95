#pragma once
// Work that an asynchronous signal hands over to the program's only thread. A signal handler may
// interrupt anything (a log write, an allocation, stdio), so it only records the signal and calls
// notify(); the program acts on it at its safe points: every sleep, the reading of a child
// process's output and each cloud transfer. The rest of the program needs to know nothing of it.
namespace krevanto {
namespace interruption {

using Handler = void (*)();

// The function that the safe points call while a notification awaits (nullptr: none). Setting
// one also prepares the wake-up channel that lets a notification end a wait at once.
void set_handler(Handler handler);

// Async-signal-safe. Work awaits the program at its next safe point; `ends_process` marks a
// request to end the process, for which a cloud transfer in progress is given up.
void notify(bool ends_process);

// A safe point of the program's flow: runs the handler when a notification awaits, and says
// whether it did.
bool safe_point();

// A request to end the process awaits and may be acted upon here: it is neither deferred nor
// already being carried out. A transfer gives itself up when this is true.
bool ending_requested();
// A request to end the process awaits, deferred or not (but not yet carried out).
bool ending_waits();
// Whether a safe point here may end the process (no DeferEnding is alive).
bool may_end_here();
// The handler takes the request to end the process: from now on nothing gives itself up for it,
// and the process ends on the handler's own terms. True when a request was waiting.
bool begin_ending();

// While one lives, a request to end the process waits: the safe points inside do not end the
// process and transfers go on. When the last one goes, a waiting request is acted upon there.
class DeferEnding {
 public:
  DeferEnding();
  ~DeferEnding();
  DeferEnding(const DeferEnding&) = delete;
  DeferEnding& operator=(const DeferEnding&) = delete;
};

// Waits until `fd` can be read without blocking (data, end of file or an error), passing safe
// points while it waits. False when the wait itself fails.
bool wait_readable(int fd);

// Waits `milliseconds` at most, returning earlier when a notification arrives (the caller passes
// its safe point then). The sleep seam is built on it.
void wait_for_notification(unsigned long milliseconds);

// Forgets every notification and the handler; for tests.
void reset_for_tests();

}  // namespace interruption
}  // namespace krevanto
