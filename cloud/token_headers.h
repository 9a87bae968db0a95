#pragma once
// The identity service hands out tokens in the "X-Subject-Token" reply header and the other
// services take them in "X-Auth-Token". Neither value, nor a password, may reach a log line or
// libcurl's trace in the clear.
#include <string>
#include <vector>

namespace token_headers {

// The value of the first "X-Subject-Token:" header line (name compared without regard to case)
// of received header text, trimmed; empty when there is none.
std::string subject_token_of(const std::string& received);

// `text` with the value of every "X-Auth-Token:" and "X-Subject-Token:" header (to the end of its
// line) and every occurrence of a non-empty secret replaced by "XXX".
std::string mask_secrets(const std::string& text, const std::vector<std::string>& secrets);

}  // namespace token_headers
