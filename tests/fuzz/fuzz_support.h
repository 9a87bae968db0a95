#pragma once
// What every fuzz target shares: a quiet logger, a private scratch directory (the parsers of files
// read paths, not texts) and the splitting of one input into several texts.
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/kr_logger.h"

namespace fuzz_support {

// Log statements are still formatted, as in a run, but written nowhere: a fuzzer that prints
// every rejected input is a slow fuzzer.
class NullLogger : public KrDestination::KrLogger {
 protected:
  int write_log_impl(const std::string&) override { return 0; }
};

inline void quiet_logging() {
  KrLogStream::read_config_ = false;
  KrLogStream::set_default_loggers(std::unique_ptr<KrDestination::KrLogger>(new NullLogger));
}

// A directory of this process, removed when it ends normally.
inline const std::string& scratch_directory() {
  static const std::string directory = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/kr_fuzz." + std::to_string(getpid()) + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  static const bool removal = [] {
    atexit([] {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(scratch_directory(), ignored);
    });
    return true;
  }();
  (void)removal;
  return directory;
}

inline std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = scratch_directory() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) abort();
  return path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input cut at every `separator`; the corpus files stay readable that way.
inline std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
}

// The first line (without its line end) and the rest of the input.
inline std::string take_line(std::string& text) {
  const std::size_t end = text.find('\n');
  std::string line = text.substr(0, end);
  text = end == std::string::npos ? std::string() : text.substr(end + 1);
  return line;
}

}  // namespace fuzz_support
