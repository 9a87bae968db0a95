/*
 * Wraps std::quoted for message text and builds single-quoted /bin/sh words.
 */
#include "common/kr_quoting.h"

#include <iomanip>
#include <sstream>

namespace krevanto {

std::string make_quoted_std(const std::string& s, char delimiter, char escape) {
  std::ostringstream out;
  out << std::quoted(s, delimiter, escape);
  return out.str();
}

std::string make_quoted_std(const char* s, char delimiter, char escape) {
  std::ostringstream out;
  out << std::quoted(s, delimiter, escape);
  return out.str();
}

std::string shell_quote(const std::string& s) {
  // "it's" becomes 'it'\''s': close the quote, add an escaped quote, reopen; empty input gives ''.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shell_quote_file(const std::string& path) {
  // "-rf" becomes './-rf'; an empty path stays ''.
  return shell_quote(!path.empty() && path[0] == '-' ? "./" + path : path);
}

}  // namespace krevanto

namespace krevanto_common {
// Backslash-escaped quotes, which /bin/sh does not read inside single quotes; meant for messages.
std::string single_quoted(const std::string& s) { return krevanto::as_quoted_single(s); }
}  // namespace krevanto_common
