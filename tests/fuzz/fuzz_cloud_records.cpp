// Saved cloud records (vm.config, <volume id>.conf): whatever a record file holds, loading it
// either fails with an archive exception or gives a record that saves and loads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "cloud/cloud_records.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

template <class Record>
void round_trip(const std::string& text) {
  Record first;
  try {
    load_record_text(text, first);
  } catch (const std::exception&) {
    // The restore reports any exception of the reading as a malformed record.
    return;
  }
  const std::string saved = save_record_text(first);
  Record second;
  load_record_text(saved, second);  // what we wrote must load: no catch
  if (save_record_text(second) != saved) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  round_trip<server_conf>(text);
  round_trip<volume>(text);
  return 0;
}
