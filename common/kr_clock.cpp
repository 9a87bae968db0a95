#include "common/kr_clock.h"

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>
#include <cstdlib>
#include <string>

namespace krevanto {
namespace {

unsigned long initial_second_length() {
  const char* value = std::getenv("KREVANTO_SECOND_MS");
  if (value == nullptr || *value == '\0') return 1000;
  try {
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

unsigned long second_length_ms() { return second_length(); }

void sleep_milliseconds(unsigned long milliseconds) {
  boost::this_thread::sleep_for(boost::chrono::milliseconds(milliseconds));
}

void sleep_seconds(unsigned long seconds) { sleep_milliseconds(seconds * second_length()); }

}  // namespace krevanto
