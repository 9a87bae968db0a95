// Configuration files of "name value" lines (the module's, the logger's, the product's): a file is
// read, written and read again, and the second reading must equal the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/config_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string listing(const kr_config::ConfigFile& file) {
  std::string text;
  for (const auto& entity : file) {
    text += std::to_string(static_cast<int>(entity->getType()));
    text += entity->get();
    text += '\n';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz_support::write_file("config", text);
  kr_config::ConfigFile first(path);
  // Every variable read must be found by its name, with the value listed.
  for (const auto& entity : first) {
    if (entity->getType() != kr_config::ConfigEntityType::Variable) continue;
    const auto& variable = static_cast<const kr_config::Variable&>(*entity);
    if (!first.variableExists(variable.getName()) ||
        first[variable.getName()] != variable.getValue())
      abort();
  }
  const std::string saved = fuzz_support::scratch_directory() + "/saved";
  if (!first.save(saved)) abort();
  kr_config::ConfigFile second(saved);
  if (listing(first) != listing(second)) abort();
  kr_config::ConfigFile copy(second);
  if (listing(copy) != listing(second)) abort();
  return 0;
}
