/*
 * Reads the KREVANTO_ROOT prefix that every program path is built on.
 */
#include "common/kr_paths.h"

#include <cstdlib>

namespace krevanto::paths {

std::string root() {
  const char* value = std::getenv("KREVANTO_ROOT");
  // An unset variable gives an empty root; "/tmp/r/" becomes "/tmp/r", so "/opt" maps to
  // "/tmp/r/opt".
  std::string result = value ? value : "";
  while (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

std::string under_root(const std::string& absolute) { return root() + absolute; }

}  // namespace krevanto::paths
