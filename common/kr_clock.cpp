/*
 * Sleeps measured on the steady clock, with an adjustable length of a second for sleeps counted in
 * seconds, and waits that run interruption safe points while they last. The second's length is
 * read from KREVANTO_SECOND_MS on first use, 1000 ms when the variable is unset, empty or not a
 * number, and set_second_length_ms replaces it.
 */
#include "common/kr_clock.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/kr_interruption.h"

namespace krevanto {
namespace {

unsigned long initial_second_length() {
  const char* value = std::getenv("KREVANTO_SECOND_MS");
  if (value == nullptr || *value == '\0') return 1000;
  try {
    // stoul takes a leading number: "250" gives 250, "250ms" also gives 250, and "ms" throws and
    // falls back to 1000.
    return std::stoul(value);
  } catch (const std::exception&) {
    return 1000;
  }
}

unsigned long& second_length() {
  static unsigned long length = initial_second_length();
  return length;
}

}  // namespace

void set_second_length_ms(unsigned long milliseconds) { second_length() = milliseconds; }


namespace {

// Every wait is a safe point: a signal that arrives during it is acted upon at once, not when the
// wait is over.
void sleep_for(unsigned long milliseconds, bool until_signal) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (interruption::safe_point() && until_signal) return;
    const clock::time_point now = clock::now();
    if (now >= deadline) return;
    // Rounded up, so a remainder under a millisecond waits 1 ms rather than 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    interruption::wait_for_notification(static_cast<unsigned long>(left.count()));
  }
}

}  // namespace

void sleep_milliseconds(unsigned long milliseconds) { sleep_for(milliseconds, false); }

void sleep_seconds(unsigned long seconds) { sleep_for(seconds * second_length(), false); }

void sleep_seconds_or_until_signal(unsigned long seconds) {
  sleep_for(seconds * second_length(), true);
}

}  // namespace krevanto
