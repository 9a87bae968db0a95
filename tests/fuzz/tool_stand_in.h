#pragma once
// One stand-in for every local tool of a target, below the test root: each run prints the next
// output that the input gave. An output is its exit status on a line, then its text; a run after
// the last output fails with status 1, as a missing tool would.
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace tool_stand_in {

inline std::string outputs_directory() { return fuzz_support::scratch_directory() + "/outputs"; }

// `tools` are the programs' paths below the test root.
inline void install(const std::vector<std::string>& tools) {
  namespace fs = boost::filesystem;
  const std::string dir = outputs_directory();
  fs::create_directories(dir);
  const std::string script = fuzz_support::write_file(
      "tool",
      // Shell built-ins only, but for the one cat: every process costs the fuzzer runs.
      "#!/bin/sh\n"
      "d='" +
          dir +
          "'\n"
          "read n < \"$d/next\"\n"
          "echo $((n + 1)) > \"$d/next\"\n"
          "read count < \"$d/count\"\n"
          "[ \"$n\" -lt \"$count\" ] || exit 1\n"
          "read status < \"$d/status.$n\"\n"
          "cat \"$d/text.$n\"\n"
          "exit \"$status\"\n");
  chmod(script.c_str(), 0755);
  for (const std::string& tool : tools) {
    fs::create_directories(fs::path(tool).parent_path());
    fs::remove(tool);
    fs::create_symlink(script, tool);
  }
}

inline void feed(const std::vector<std::string>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::string text = outputs[i];
    const std::string status = fuzz_support::take_line(text);
    const long code = std::strtol(status.c_str(), nullptr, 10);
    fuzz_support::write_file("outputs/status." + std::to_string(i),
                             std::to_string(code < 0 || code > 255 ? 1 : code));
    fuzz_support::write_file("outputs/text." + std::to_string(i), text);
  }
  fuzz_support::write_file("outputs/count", std::to_string(outputs.size()));
  fuzz_support::write_file("outputs/next", "0");
}

}  // namespace tool_stand_in
