#pragma once
// Three-part version numbers; the framework's own version is version_current.
#include <cstdint>
#include <sstream>
#include <string>

namespace krevanto {

struct Version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t patch;

  std::string to_string() const;
  std::wstring to_wstring() const;
  // Whether this version can be reached from `from` in one step (patch, minor or major).
  bool is_accessible_from(const Version& from) const;
};

template <class Stream>
Stream& operator<<(Stream& stream, const Version& version) {
  stream << version.major << '.' << version.minor << '.' << version.patch;
  return stream;
}

template <class Char>
std::basic_string<Char> std_string_from(const Version& version) {
  std::basic_ostringstream<Char> stream;
  stream << version;
  return stream.str();
}

inline constexpr Version version_current{2, 1, 0};
inline constexpr Version version_unknown{0, 0, 0};
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

}  // namespace krevanto
