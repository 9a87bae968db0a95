// The module configuration (kr_module_zurozo.conf) and the log configuration (kr_logger.config), as
// the module reads them at the start of a task, from a test root.
#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "tests/fuzz/fuzz_support.h"
#include "zurozo/kr_module_zurozo.h"

namespace {

class Module : public KrModuleZurozo {
 public:
  Module() : KrModuleZurozo(KrModuleOptions{}) {}
  using KrModuleZurozo::load_module_config;
};

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  setenv("KREVANTO_ROOT", fuzz_support::scratch_directory().c_str(), 1);
  boost::filesystem::create_directories(krevanto::paths::etc_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  write(krevanto::paths::zurozo_config(), text);
  Module module;
  try {
    module.load_module_config();
  } catch (const std::invalid_argument&) {
    // A timeout that is no number: the task reports the exception as its failure.
  } catch (const std::out_of_range&) {
  }

  write(krevanto::paths::logger_config(), text);
  KrLogStream::load_properties();
  fuzz_support::quiet_logging();
  return 0;
}
