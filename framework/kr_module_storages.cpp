// Client-defined storages: the task's enciphered list of storages, the choice of the storage a
// task works with, the archive names that carry their storage, and the delete request.
#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>

#include "common/kr_kuznyechik.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/json_text.h"
#include "framework/kr_modules_common.h"

namespace fs = boost::filesystem;
namespace json_text = krevanto::json_text;

namespace {

const char* const kMethodWords[] = {"local-directory", "s3", "default"};

// The task's list of storages holds a few records; it is read into memory whole, so never more
// than this.
constexpr std::size_t kMaxStoragesFileBytes = 16u << 20;

// A storage record may hold the credentials of an S3 storage: a message names its length only.
std::string withheld(const std::string& record) {
  // For example, a record of 40 characters is logged as "[record of 40 characters withheld]", so
  // no part of an S3 credential reaches the log.
  return "[record of " + std::to_string(record.size()) + " characters withheld]";
}

// The text after `word` and one separator character; empty when the text ends sooner.
std::string after_word(const std::string& text, const std::string& word) {
  // The separator is skipped without being checked. For example, "s3:abc" after "s3" gives "abc",
  // while "s3:" (3 characters, not more than 2 + 1) gives an empty string.
  return text.size() > word.size() + 1 ? text.substr(word.size() + 1) : std::string();
}

// compare with a count of word.size() stops at the end of text, so a text shorter than word just
// compares unequal and never throws.
bool starts_with(const std::string& text, const std::string& word) {
  return text.compare(0, word.size(), word) == 0;
}

}  // namespace

// Appends one ClientDefinedStorageInfo per valid record to client_defined_storages. It returns
// true when there is nothing to load: no task id, an unopenable or empty secret, or no storages
// file. It returns false for an unsafe task id, a missing secret file, an oversized or unreadable
// storages file, or any exception.
bool KrModuleUniversal::load_client_defined_storages() {
  static const char* const kSignature = "bool KrModuleUniversal::load_client_defined_storages()";
  try {
    if (options_.task_id.empty()) {
      KrLogStream(KrLogLvl::Debug)
          << "No task id -  client defined storages loading skipped" << std::endl;
      return true;
    }
    KrLogStream(KrLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
    // The task id names files in the tasks directory: it must stay one file name.
    if (!is_safe_path_component(options_.task_id)) {
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": wrong task ID " << krevanto::as_quoted(options_.task_id)
          << ": it must not contain '/' or '..'." << std::endl;
      return false;
    }
    const std::string secret_path = get_task_secret();
    if (!fs::exists(secret_path)) {
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": task secret file doesn't exist: " << secret_path << std::endl;
      return false;
    }
    std::string secret;
    {
      std::ifstream secret_file(secret_path, std::ios::binary);
      if (!secret_file.is_open()) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": can't open task secret file: " << secret_path << std::endl;
        return true;
      }
      // Only the first line of the secret file is the key material; anything after it is ignored.
      std::getline(secret_file, secret);
    }
    if (secret.empty()) {
      KrLogStream(KrLogLvl::Error) << kSignature << ": task secret is empty" << std::endl;
      return true;
    }
    const std::string path =
        krevanto::paths::tasks_dir() + "/" + options_.task_id + ".client_defined_storages";
    // With no storages file, the list stays as it was and the call succeeds.
    if (!fs::exists(path)) return true;
    KrLogStream(KrLogLvl::Debug) << "Found the file of methods: " << path
                                 << ", size: " << fs::file_size(path) << std::endl;
    std::string enciphered;
    switch (kr_utils_common::read_bounded_file(path, kMaxStoragesFileBytes, enciphered)) {
      case kr_utils_common::BoundedRead::Read:
        break;
      case kr_utils_common::BoundedRead::CannotOpen:
        KrLogStream(KrLogLvl::Error) << kSignature << ": can't open: " << path << std::endl;
        return true;
      case kr_utils_common::BoundedRead::TooLarge:
        KrLogStream(KrLogLvl::Error) << kSignature << ": " << path << " is larger than "
                                     << kMaxStoragesFileBytes << " bytes" << std::endl;
        return false;
      case kr_utils_common::BoundedRead::ReadError:
        KrLogStream(KrLogLvl::Error) << kSignature << ": read error from " << path << std::endl;
        return false;
    }
    std::string key = secret;
    // The secret is cut or padded with NUL bytes to exactly the cipher's key size, so any secret
    // length yields a usable key.
    key.resize(krevanto::crypto::kuznyechik_key_size, '\0');
    std::string plain = krevanto::crypto::kuznyechik_ctr(
        key, krevanto::crypto::product_counter_block(), enciphered);
    // Everything from the first NUL on is dropped, so only the text before it is split into
    // records.
    const auto end = plain.find('\0');
    if (end != std::string::npos) plain.resize(end);

    std::istringstream lines(plain);
    std::string line;
    // Each non-empty line is one JSON record. A line that fails to parse is logged by the splitter
    // and skipped, so one bad record does not stop the others from loading.
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      ClientDefinedStorageInfo info;
      if (split_client_defined_storage_record(line, info)) client_defined_storages.push_back(info);
    }
    if (!client_defined_storages.empty())
      KrLogStream(KrLogLvl::Debug)
          << "CLient defined methods of access to the storage: " << client_defined_storages.size()
          << std::endl;
    else
      KrLogStream(KrLogLvl::Debug)
          << client_defined_storages.size() << " methods of access to client defined storage loaded"
          << std::endl;
    return true;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": " << e.what() << std::endl;
  }
  return false;
}

// Accepts an object with an int-range "id" and an object "method". An empty method object means
// the module's default storage (3). Otherwise the first member keyed "local-directory" (1) or "s3"
// (2) decides, and other keys are passed over. If no member matches, the record is rejected.
bool KrModuleUniversal::split_client_defined_storage_record(const std::string& text,
                                                            ClientDefinedStorageInfo& info) {
  static const char* const kSignature =
      "static bool KrModuleUniversal::split_client_defined_storage_record(const string&, "
      "KrModuleUniversal::ClientDefinedStorageInfo&)";
  boost::json::value value;
  // Passing withheld makes a parse error report only the record's length, never its text.
  if (!json_text::parse_value(text, kSignature, ": ", value, withheld) ||
      !json_text::check_object(value, kSignature))
    return false;
  const boost::json::object& record = value.get_object();
  const auto id = record.find("id");
  const auto method = record.find("method");
  if (id == record.end() || method == record.end()) {
    KrLogStream(KrLogLvl::Error) << kSignature
                                 << ": storage record format is invalid: " << withheld(text)
                                 << std::endl;
    return false;
  }
  // An id beyond the int range would be printed as another storage's id.
  if (!id->value().is_int64() || id->value().get_int64() < std::numeric_limits<int>::min() ||
      id->value().get_int64() > std::numeric_limits<int>::max()) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": id is not a number: " << withheld(text)
                                 << std::endl;
    return false;
  }
  if (!method->value().is_object()) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": method is not an object" << std::endl;
    return false;
  }
  const int storage_id = static_cast<int>(id->value().get_int64());
  const boost::json::object& methods = method->value().get_object();
  if (methods.empty()) {
    info.method = 3;
    info.id = storage_id;
    info.params.clear();
    return true;
  }
  for (const auto& member : methods) {
    const std::string key = json_text::unquoted(member.key());
    if (key == "local-directory") {
      info.method = 1;
      info.id = storage_id;
      // A local directory's params are the unquoted path string, whereas S3 params keep the
      // member's whole JSON value, serialized.
      info.params = json_text::unquoted(member.value());
      return true;
    }
    if (key == "s3") {
      info.method = 2;
      info.id = storage_id;
      info.params = boost::json::serialize(member.value());
      return true;
    }
  }
  KrLogStream(KrLogLvl::Error) << kSignature << ": can't parse client defined storage json string: "
                               << withheld(text) << std::endl;
  return false;
}

// Walks the storages in load order and settles on the first usable one. An unsupported or unknown
// type ends the search with false. A local directory that is missing or is not a directory is
// passed over for the next record. The type and id are recorded before these checks, so a later
// record overwrites them.
bool KrModuleUniversal::client_defined_storage_prepare() {
  static const char* const kSignature = "bool KrModuleUniversal::client_defined_storage_prepare()";
  for (const ClientDefinedStorageInfo& storage : client_defined_storages) {
    if (!check_supported_client_defined_storage(storage.method)) {
      KrLogStream(KrLogLvl::Info) << "The module doesn't support client defined storage type: "
                                  << storage.method << std::endl;
      return false;
    }
    client_defined_storage_type = storage.method;
    client_defined_storage_id = storage.id;
    if (storage.method == 1) {
      KrLogStream(KrLogLvl::Info) << "Use client defined storage 'local-directory'@"
                                  << storage.params << std::endl;
      boost::system::error_code error;
      if (!fs::exists(storage.params, error)) {
        KrLogStream(KrLogLvl::Error) << storage.params << " doen't exist" << std::endl;
        continue;
      }
      if (!fs::is_directory(storage.params, error)) {
        KrLogStream(KrLogLvl::Error) << storage.params << " is not a directory" << std::endl;
        continue;
      }
      // A restore keeps its own work directory; every other operation works inside the client's
      // directory.
      if (options_.operation != Restore) options_.tmp_operation_directory = storage.params;
      if (!options_.autonomous_supported) {
        KrLogStream(KrLogLvl::Error)
            << "To use client defined storage the module MUST support autonomous mode" << std::endl;
        return false;
      }
      options_.autonomous = true;
      ClientDefinedArchiveInfo archive;
      if (options_.operation == Backup) {
        if (!options_.remote_backup_host.empty()) {
          KrLogStream(KrLogLvl::Info)
              << "Unable to use remote backup host while you use client defined storage"
              << std::endl;
          options_.remote_backup_host.clear();
        }
        // A reference snapshot named with its storage loses that prefix. For example,
        // "local-directory:5@snap" becomes "snap".
        if (!options_.reference_snapshot.empty() &&
            split_client_defined_archive_name(options_.reference_snapshot, archive)) {
          options_.reference_snapshot = archive.name;
          KrLogStream(KrLogLvl::Info)
              << "Rename reference snapshot to: " << archive.name << std::endl;
        }
      } else if (options_.operation == Restore) {
        if (!options_.meta_file.empty() &&
            split_client_defined_archive_name(options_.meta_file, archive)) {
          options_.meta_file = archive.name;
          KrLogStream(KrLogLvl::Info) << "Rename snapshot to: " << archive.name << std::endl;
        }
      }
      return true;
    }
    if (storage.method == 3) {
      KrLogStream(KrLogLvl::Info) << kSignature << " Using module default storage." << std::endl;
      options_.autonomous = true;
      return true;
    }
    KrLogStream(KrLogLvl::Error) << kSignature
                                 << ": unsupported client defined storage type: " << storage.method
                                 << std::endl;
    return false;
  }
  // This is reached when the list is empty or when every local directory failed its checks.
  KrLogStream(KrLogLvl::Error) << "There is no good client defined storage" << std::endl;
  return false;
}

// Words are tried in order, giving method 1, 3 or 2. The rest must start with an integer id, and
// the name is whatever follows the first '@'. For example, "default:7@arch" gives method 3, id 7
// and name "arch". Both "s3:x@a" (no number) and "s3:4" (no name) are rejected.
bool KrModuleUniversal::split_client_defined_archive_name(const std::string& text,
                                                          ClientDefinedArchiveInfo& info) {
  static const int kMethods[] = {1, 3, 2};
  static const char* const kWords[] = {"local-directory", "default", "s3"};
  std::string rest;
  bool matched = false;
  for (int i = 0; i < 3 && !matched; ++i) {
    if (starts_with(text, kWords[i])) {
      info.method = kMethods[i];
      rest = after_word(text, kWords[i]);
      matched = true;
    }
  }
  if (!matched) return false;
  try {
    // std::stoi reads the leading digits only, so in "5@snap" it stops at '@'. A rest with no
    // leading number throws, and that is turned into a refusal.
    info.id = std::stoi(rest);
  } catch (const std::exception&) {
    return false;
  }
  const auto at = rest.find('@');
  info.name = at == std::string::npos ? std::string() : rest.substr(at + 1);
  return !info.name.empty();
}

// Each member's key is only logged. The value's prefix picks the storage type (1 or 2), and the
// text after the prefix and its separator is the location. Empty or unrecognised values are
// skipped, so the result can be empty while the parse still counts as a success.
bool KrModuleUniversal::parse_json_of_client_defined_storage(
    const std::string& json, std::vector<std::pair<int, std::string>>& entries) {
  static const char* const kSignature =
      "bool KrModuleUniversal::parse_json_of_client_defined_storage(const string&, "
      "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)";
  boost::json::value value;
  if (!json_text::parse_value(json, kSignature, ": exception: ", value) ||
      !json_text::check_object(value, kSignature))
    return false;
  const boost::json::object& object = value.get_object();
  if (object.empty()) {
    // An empty object stands for the default storage: a single entry of type 3 with no location.
    entries.emplace_back(3, std::string());
    return true;
  }
  for (const auto& member : object) {
    const std::string key = json_text::unquoted(member.key());
    const std::string location = json_text::unquoted(member.value());
    KrLogStream(KrLogLvl::Debug) << "Key: " << key << ", value: " << location << std::endl;
    if (location.empty()) continue;
    if (starts_with(location, kMethodWords[0])) {
      entries.emplace_back(1, after_word(location, kMethodWords[0]));
    } else if (starts_with(location, kMethodWords[1])) {
      entries.emplace_back(2, after_word(location, kMethodWords[1]));
    } else {
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": wrong client defined storage type here: " << location << std::endl;
    }
  }
  return true;
}

void KrModuleUniversal::unpack_beside_snapshot_without_work_directory() {
  // These requests take no work directory unless a local storage gives one; the snapshot is then
  // unpacked beside itself rather than at the root of the file system.
  if (!options_.tmp_operation_directory.empty()) return;
  // For example, a meta file "/srv/x/snap.pack" gives "/srv/x". A relative name is first made
  // absolute against the current directory.
  options_.tmp_operation_directory = fs::absolute(options_.meta_file).parent_path().string();
  KrLogStream(KrLogLvl::Debug) << "Unpack the snapshot in " << options_.tmp_operation_directory
                               << std::endl;
}

// Return codes: 2 when the configuration or the snapshot unpacking fails, 14 for an empty request,
// 12 when the JSON cannot be parsed or the deletion fails, and 0 otherwise.
unsigned int KrModuleUniversal::run_delete_operation() {
  if (!load_module_config()) {
    KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return 2;
  }
  if (options_.delete_json.empty()) {
    KrLogStream(KrLogLvl::Error) << "Empty json content" << std::endl;
    return 14;
  }
  std::vector<std::pair<int, std::string>> entries;
  if (!parse_json_of_client_defined_storage(options_.delete_json, entries)) {
    KrLogStream(KrLogLvl::Error) << "unsigned int KrModuleUniversal::run(): can't parse json"
                                 << std::endl;
    return 12;
  }
  // The work directory is derived only when a snapshot is given, because only then is there
  // something to unpack.
  if (!options_.meta_file.empty()) unpack_beside_snapshot_without_work_directory();
  if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
    KrLogStream(KrLogLvl::Error) << "Unable to unpack snapshot file: "
                                 << krevanto::as_quoted(options_.meta_file) << "." << std::endl;
    return 2;
  }
  const bool deleted = delete_from_client_defined_storage(entries);
  // The unpacked snapshot served this request only; in a client's storage directory it must not
  // stay behind.
  remove_reference_snapshot_directory();
  return deleted ? 0 : 12;
}

// Takes the entries by value, logs each type and location, and reports success without deleting
// anything. As a result, run_delete_operation returns 0 whenever parsing and unpacking succeeded.
bool KrModuleUniversal::delete_from_client_defined_storage(
    std::vector<std::pair<int, std::string>> entries) {
  KrLogStream(KrLogLvl::Warning) << "The module doesn't support deletion from client defined "
                                    "storage"
                                 << std::endl;
  for (const auto& entry : entries)
    KrLogStream(KrLogLvl::Warning) << "Type: " << entry.first << " " << entry.second << std::endl;
  return true;
}
