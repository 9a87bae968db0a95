// The command line of a task, one word per input line, as the backup client passes it; a resource
// list file (-B) is the input's part after a line "--- list ---".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_module.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  // The usage text and the answers go to standard output; libFuzzer reports on standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t list_start = input.find("\n--- list ---\n");
  const std::string words_text = input.substr(0, list_start);
  const std::string list_file = fuzz_support::write_file(
      "list.json", list_start == std::string::npos ? std::string() : input.substr(list_start + 14));

  std::vector<std::string> words{"kr_module_zurozo"};
  for (const std::string& word : fuzz_support::split(words_text, "\n"))
    words.push_back(word == "@list" ? list_file : word);
  // Files named on the command line are read: only the scratch directory's, so that an input
  // never reads a device or a pipe.
  for (const std::string& word : words)
    if (word.find('/') != std::string::npos && word != list_file) return -1;

  Argv argv(words);
  KrModuleOptions options;
  FuzzModule module(options);
  module.parse_module_options(argv.argc(), argv.argv(), module.opts());
  return 0;
}
