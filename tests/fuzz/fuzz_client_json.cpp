// The client's JSON texts: the e-signature request (--esign), the client-defined storage and delete
// requests (--delete_from_client_defined_storage), the records and archive names of client-defined
// storages, and the resource list file of -B.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/resource_list.h"
#include "tests/fuzz/fuzz_module.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KrModuleOptions options;
  FuzzModule module(options);

  std::string archive_name;
  std::string archive_sign;
  std::string snapshot_sign;
  module.parse_esign_json(text, archive_name, archive_sign, snapshot_sign);

  std::vector<std::pair<int, std::string>> entries;
  module.parse_json_of_client_defined_storage(text, entries);

  KrModuleUniversal::ClientDefinedStorageInfo storage;
  KrModuleUniversal::split_client_defined_storage_record(text, storage);
  KrModuleUniversal::ClientDefinedArchiveInfo archive;
  KrModuleUniversal::split_client_defined_archive_name(text, archive);

  ResourceList list;
  if (list.parse_json_file(fuzz_support::write_file("list.json", text)))
    list.check_local_restrictions({"a", ""});
  return 0;
}
