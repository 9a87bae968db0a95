#pragma once
// The one Warning of a process whose module configuration switches certificate verification off.
namespace cloud_tls {

void warn_once_unverified();

// Lets the next call warn again; for tests that check the Warning in one process.
void reset_warning_for_tests();

}  // namespace cloud_tls
