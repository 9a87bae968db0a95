/*
 * Reads the subject token from raw response headers, and masks secrets and token header values in
 * text. Both match header names in any case, by lowering a copy, and work line by line on LF or
 * CR/LF breaks.
 */
#include "cloud/token_headers.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace token_headers {
namespace {

const char* const kMask = "XXX";
const char* const kTokenHeaders[] = {"x-subject-token:", "x-auth-token:"};

}  // namespace

// Returns the trimmed value of the first line starting with the name in any case, so
// "X-Subject-Token: abc\r" gives "abc"; empty when no line does.
std::string subject_token_of(const std::string& received) {
  static const std::string name = "x-subject-token:";
  std::size_t line_start = 0;
  while (line_start < received.size()) {
    std::size_t line_end = received.find('\n', line_start);
    if (line_end == std::string::npos) line_end = received.size();
    const std::string line = received.substr(line_start, line_end - line_start);
    if (line.size() >= name.size() &&
        boost::algorithm::to_lower_copy(line.substr(0, name.size())) == name)
      return boost::algorithm::trim_copy(line.substr(name.size()));
    line_start = line_end + 1;
  }
  return {};
}

std::string mask_secrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::string masked = text;
  for (const std::string& secret : secrets)
    if (!secret.empty()) boost::algorithm::replace_all(masked, secret, kMask);

  // Lowering keeps every byte position, so offsets found in lowered index masked directly.
  const std::string lowered = boost::algorithm::to_lower_copy(masked);
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    std::size_t found = std::string::npos;
    std::size_t name_length = 0;
    for (const char* header : kTokenHeaders) {
      const std::size_t at = lowered.find(header, pos);
      if (at < found) {
        found = at;
        name_length = std::char_traits<char>::length(header);
      }
    }
    if (found == std::string::npos) break;
    const std::size_t value_start = found + name_length;
    std::size_t value_end = masked.find_first_of("\r\n", value_start);
    if (value_end == std::string::npos) value_end = masked.size();
    out.append(masked, copied, value_start - copied);
    // The value up to the line break becomes " XXX", so "X-Auth-Token: abc\r\n" becomes
    // "X-Auth-Token: XXX\r\n"; an empty value stays empty.
    if (value_end > value_start) out.append(" ").append(kMask);
    copied = value_end;
    pos = value_end;
  }
  out.append(masked, copied, std::string::npos);
  return out;
}

}  // namespace token_headers
