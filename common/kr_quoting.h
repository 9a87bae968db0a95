#pragma once
// Quoting of strings. as_quoted/as_quoted_single render a value the way std::quoted prints it and
// are meant for messages. shell_quote is the only way a value enters a /bin/sh command line.
#include <string>

namespace krevanto {

std::string make_quoted_std(const std::string& s, char delimiter = '"', char escape = '\\');
std::string make_quoted_std(const char* s, char delimiter = '"', char escape = '\\');

inline std::string as_quoted(const std::string& s, char delimiter = '"', char escape = '\\') {
  return make_quoted_std(s, delimiter, escape);
}
inline std::string as_quoted(const char* s, char delimiter = '"', char escape = '\\') {
  return make_quoted_std(s, delimiter, escape);
}
inline std::string as_quoted_single(const std::string& s) { return as_quoted(s, '\'', '\\'); }
inline std::string as_quoted_single(const char* s) { return as_quoted(s, '\'', '\\'); }

// One shell word that /bin/sh reads back as exactly `s`: single quotes, ' written as '\''.
std::string shell_quote(const std::string& s);

// A file name as one shell word that a command reads as a file, never as an option: a name that
// begins with '-' gets "./" before it, which names the same file.
std::string shell_quote_file(const std::string& path);

}  // namespace krevanto

namespace krevanto_common {
std::string single_quoted(const std::string& s);
}
