#pragma once
// Every wait of the program goes through these functions. A "second" lasts 1000 ms unless
// KREVANTO_SECOND_MS (read once) or set_second_length_ms says otherwise; tests make it short.
// Each wait is a safe point of the program (common/kr_interruption.h): a signal's work is done
// as soon as it arrives, and the wait then goes on until its end.
namespace krevanto {

void sleep_seconds(unsigned long seconds);
void sleep_milliseconds(unsigned long milliseconds);
// The same, but over as soon as a signal's work has been done (a pause waits in it, so that it
// ends when SIGCONT comes, not up to a second later).
void sleep_seconds_or_until_signal(unsigned long seconds);

void set_second_length_ms(unsigned long milliseconds);

}  // namespace krevanto
