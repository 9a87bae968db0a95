/*
 * Defines the framework's version strings and the rule for which versions can be reached from
 * another in one step.
 */
#include "common/kr_version.h"

namespace krevanto {

const std::string version_current_string = std_string_from<char>(version_current);
const std::wstring version_current_wstring = std_string_from<wchar_t>(version_current);

std::string Version::to_string() const { return std_string_from<char>(*this); }

std::wstring Version::to_wstring() const { return std_string_from<wchar_t>(*this); }

bool Version::is_accessible_from(const Version& from) const {
  // From 2.1.0 the reachable versions are 2.1.0 itself, 2.1.1, 2.2.0 and 3.0.0; 2.1.2 and 2.2.1
  // are not.
  if (major == from.major && minor == from.minor)
    return patch == from.patch || patch == from.patch + 1;
  if (major == from.major && minor == from.minor + 1) return patch == 0;
  if (major == from.major + 1) return minor == 0 && patch == 0;
  return false;
}

}  // namespace krevanto
