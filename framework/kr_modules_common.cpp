/*
 * Drives one module run from the command line to the exit status. The constructor registers the
 * archiver flag names; init installs the signal handlers, parses the options and, for backup,
 * restore, delete and verify, loads and prepares the client-defined storages. run then dispatches
 * on the operation to a numeric status, and sends the backup, backup list, replica and restore
 * operations through run_locked_operation, which may hold a per-resource file lock.
 * parce_param_string turns the comma-separated "key:value" module parameters into module fields
 * and keeps every key it does not consume for find_special_param.
 */
#include "framework/kr_modules_common.h"

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"
#include "common/kr_version.h"

KrModuleUniversal::KrModuleUniversal(const KrModuleOptions& options) : options_(options) {
  init_krfd_flags();
}

KrModuleUniversal::~KrModuleUniversal() {
  // Default signal dispositions come back before anything else of the module goes away.
  signal_handler.reset();
}

// Handlers are installed before parsing, so a signal that arrives during init already reaches the
// module. Returns false only when parsing, storage loading or storage preparation fails.
bool KrModuleUniversal::init(int argc, char** argv) {
  signal_handler = KrModuleSignalHandler::init(this);
  if (!parse_module_options(argc, argv, options_)) return false;
  switch (options_.operation) {
    case Backup:
    case Restore:
    case DeleteFromClientDefinedStorage:
    case VerifyInClientDefinedStorage:
      break;
    default:
      return true;
  }
  // An e-signature request needs no storage; run answers it through need_esign_for_operation.
  if (options_.need_esign) return true;
  if (!load_client_defined_storages()) {
    KrLogStream(KrLogLvl::Error)
        << "bool KrModuleUniversal::init(int, char**): Can't load cliend defined storages info"
        << std::endl;
    return false;
  }
  // Preparation runs only when at least one storage was loaded.
  if (client_defined_storages.empty()) return true;
  if (client_defined_storage_prepare()) return true;
  KrLogStream(KrLogLvl::Error) << "bool KrModuleUniversal::init(int, char**): can't prepare the "
                                  "module to work with client defined storage"
                               << std::endl;
  return false;
}

// Returns the process exit status: 14 when the e-signature check fails, 13 when a filesystem error
// or any other std::exception leaves the operation, otherwise the value of run_operation.
unsigned int KrModuleUniversal::run() {
  // A signal that came during init, or after the operation's last safe point, is acted upon
  // before the operation starts and before its status is returned.
  krevanto::interruption::safe_point();
  // Its destructor runs on every way out of run, the catch paths included.
  struct SafePointOnReturn {
    ~SafePointOnReturn() { krevanto::interruption::safe_point(); }
  } on_return;
  try {
    if (options_.need_esign) return need_esign_for_operation(options_.operation) ? 0 : 14;
    // Operations whose value lies from Backup through ApplyReplica print the module's PID on
    // stdout.
    if (options_.operation >= Backup && options_.operation <= ApplyReplica)
      std::cout << "MODULE PID:" << getpid() << std::endl;
    return run_operation();
  } catch (const boost::filesystem::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << "unsigned int KrModuleUniversal::run(): filesystem error: "
                                 << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << "unsigned int KrModuleUniversal::run(): Database error: "
                                 << e.what() << std::endl;
  }
  return 13;
}

namespace {

// Gives every operation that needs the configuration the same error log when loading fails.
bool load_config_or_report(const std::function<bool()>& load) {
  if (load()) return true;
  KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
  return false;
}

}  // namespace

// Status codes: 1 for NoOperation, a failed config upgrade or a value outside the cases; 2 when
// the configuration cannot be loaded; 15, 16 and 14 when deduplication, archiving or autonomous
// mode is unsupported; otherwise the operation's own result. Only the listing and client-check
// operations load the configuration here.
unsigned int KrModuleUniversal::run_operation() {
  auto load = [this] { return load_config_or_report([this] { return load_module_config(); }); };
  switch (options_.operation) {
    case NoOperation:
      return 1;
    case CheckClient:
      if (!load()) return 2;
      return check_client(true);
    case UpdateConfig:
      return upgrade_config() ? 0 : 1;
    case ListAllResources:
      if (!load()) return 2;
      return list_all_resources();
    case ListAllResourcesWithHeaders:
      if (!load()) return 2;
      return list_all_resources_with_header_labels();
    case ListHeaderLabels:
      if (!load()) return 2;
      return list_header_labels();
    case BackupTypeSupported:
      return backup_type_supported();
    case DeduplicationSupported:
      return options_.deduplication_supported ? 0 : 15;
    case ArchivingSupported:
      return options_.archiving_supported ? 0 : 16;
    case Backup:
    case BackupList:
    case Restore:
    case CreateReplica:
    case ApplyReplica:
      return run_locked_operation();
    case ShowVersion:
      std::cout << krevanto::version_current << std::endl;
      return 0;
    case ShowBackupOptions:
      autonomous_options();
      return 0;
    case AutonomousSupported:
      return options_.autonomous_supported ? 0 : 14;
    case ShowModuleProperties:
      module_properties();
      return 0;
    case ListRestoreParameters:
      list_restore_parameters();
      return 0;
    case DeleteFromClientDefinedStorage:
      return run_delete_operation();
    case VerifyInClientDefinedStorage:
      return run_verify_operation();
  }
  return 1;
}

// Restore and ApplyReplica lock on the record id, the backup operations on the resource name. With
// single_backup_per_resource off, no lock is taken and scoped stays empty.
unsigned int KrModuleUniversal::run_locked_operation() {
  // Held until this function returns or an exception leaves it, so the lock is free again before
  // run reports the exception.
  krevanto::module::resource_file_scoped_lock scoped;
  const bool restore = options_.operation == Restore || options_.operation == ApplyReplica;
  if (options_.single_backup_per_resource) {
    const std::string& key = restore ? options_.record_id : options_.resource;
    if (!reassign_resource_locker(key)) return 2;
    // try_lock does not wait: a second process on the same key gets 2 at once.
    if (!resource_locker.try_lock()) {
      KrLogStream(KrLogLvl::Error)
          << "resource " << krevanto::as_quoted(key) << " is busy by another process!" << std::endl;
      return 2;
    }
    // held adopts the lock that is already taken; the swap moves it into scoped, so the lock
    // outlives this block and lasts until the function returns.
    krevanto::module::resource_file_scoped_lock held(resource_locker,
                                                     boost::interprocess::accept_ownership);
    scoped.swap(held);
    KrLogStream(KrLogLvl::Debug) << "resource" << krevanto::as_quoted(key) << " locked."
                                 << std::endl;
  }
  if (!restore) return run_backup_operation();
  if (options_.operation == Restore) return run_restore_operation();
  return run_apply_replica_operation();
}

// The module name is the last component of module_path: "/opt/mods/pg" gives "pg", and a path
// without '/' is used whole. A warning is logged only when the previous module and resource were
// both set and both differ from the new ones. Returns false when building the lock throws.
bool KrModuleUniversal::reassign_resource_locker(const std::string& resource) {
  try {
    const std::string& path = options_.module_path;
    const auto slash = path.rfind('/');
    const std::string module = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string& old_module = resource_locker.module_name();
    const std::string& old_resource = resource_locker.resource_name();
    if (!old_module.empty() && !old_resource.empty() && old_module != module &&
        old_resource != resource) {
      KrLogStream(KrLogLvl::Warning)
          << boost::format(
                 "lock resource changes for [ module, resource ] pair { %1%, %2% } -> "
                 "{ %3%, %4% }!") %
                 krevanto::as_quoted(old_module) % krevanto::as_quoted(old_resource) %
                 krevanto::as_quoted(module) % krevanto::as_quoted(resource)
          << std::endl;
    }
    // The lock is built first and then swapped in, so resource_locker stays unchanged if
    // construction throws.
    krevanto::module::resource_file_lock fresh(module, resource);
    resource_locker.swap(fresh);
    return true;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error)
        << "bool KrModuleUniversal::reassign_resource_locker(const string&): "
        << boost::format("%1% resource locking failed (%2%)!") % krevanto::as_quoted(resource) %
               e.what()
        << std::endl;
    return false;
  }
}

// Type 1 is always accepted; types 2 and 3 depend on the incremental and differential flags; an
// unsupported or unknown type gives 3.
unsigned int KrModuleUniversal::backup_type_supported() const {
  switch (options_.backup_type) {
    case 1:
      return 0;
    case 2:
      if (options_.incremental_supported) return 0;
      KrLogStream(KrLogLvl::Error) << ": incremental backup is not supported by module "
                                   << options_.module_path << std::endl;
      return 3;
    case 3:
      if (options_.differential_supported) return 0;
      KrLogStream(KrLogLvl::Error) << ": differential backup is not supported by module "
                                   << options_.module_path << std::endl;
      return 3;
    default:
      KrLogStream(KrLogLvl::Error) << ": unknown backup type!" << std::endl;
      return 3;
  }
}

// Framework versions of the overridable operations.

bool KrModuleUniversal::check_supported_client_defined_storage(int) { return false; }

void KrModuleUniversal::list_restore_parameters() {}

void KrModuleUniversal::load_custom_module_parameters() {}

int KrModuleUniversal::get_config_option_presence_type(const std::string&) { return 0; }

// On a merge conflict the installed value is kept unless a module overrides this.
std::string KrModuleUniversal::resolve_config_option_merge_conflict(const std::string&,
                                                                    const std::string& old_value) {
  return old_value;
}

// Items are split on ',' and only at the first ':', so a value may itself contain ':'. Empty
// items, such as those from ",," or a trailing comma, are skipped silently, and items with no ':'
// or an empty value are skipped with a warning. For example, "krd_block_size:4096,use_snapshot:t"
// sets krd_block_size to 4096 and use_snapshot to true. The call at the end lets a module read
// special_params.
void KrModuleUniversal::parce_param_string() {
  static const char* const kSignature = "void KrModuleUniversal::parce_param_string()";
  // "t"/"true" style switches of the client.
  auto is_true = [](const std::string& value) { return value == "t" || value == "true"; };
  const std::string& params = options_.module_params;
  std::string::size_type begin = 0;
  // "<=" lets the last item, which ends at size(), be read; begin then becomes size()+1 and the
  // loop ends. An empty string yields one empty item, which is skipped.
  while (begin <= params.size()) {
    std::string::size_type end = params.find(',', begin);
    if (end == std::string::npos) end = params.size();
    const std::string item = params.substr(begin, end - begin);
    begin = end + 1;
    if (item.empty()) continue;
    const std::string::size_type colon = item.find(':');
    if (colon == std::string::npos || colon + 1 == item.size()) {
      KrLogStream(KrLogLvl::Warning)
          << kSignature << ": Separator ':' is not found in string: " << item << std::endl;
      continue;
    }
    const std::string key = item.substr(0, colon);
    const std::string value = item.substr(colon + 1);
    if (key == "krd_hash_algorithm") {
      krd_hash_algorithm = value;
    } else if (key == "krd_hash_length") {
      // A value that is not a number ends option parsing, as a wrong option would.
      krd_hash_length = std::stoi(value);
    } else if (key == "krd_block_size") {
      krd_block_size = static_cast<unsigned int>(std::stoi(value));
    } else if (std::find(krfd_flag_names.begin(), krfd_flag_names.end(), key) !=
               krfd_flag_names.end()) {
      krfd_flags[key] = value;
    } else if (key == "file_list") {
      // file_list and numeric_owner accept "t" or "true", but "last" accepts only "true".
      file_list = is_true(value);
    } else if (key == "numeric_owner") {
      numeric_owner = is_true(value);
    } else if (key == "last") {
      last = value == "true";
    } else if (key == "tmp_catalog") {
      tmp_catalog = value;
    } else if (key == "without_deployment_restore") {
      // These switches move only one way: a later contrary value never clears use_snapshot or
      // without_deployment_restore, and never sets ignore_errors_snapshot back.
      if (value == "yes") without_deployment_restore = true;
    } else if (key == "use_snapshot") {
      if (is_true(value)) use_snapshot = true;
    } else if (key == "ignore_errors_snapshot") {
      if (value == "f" || value == "false") ignore_errors_snapshot = false;
    } else if (key == "snapshot_type") {
      if (value == "lvm" || value == "dattobd")
        snapshot_type = value;
      else
        KrLogStream(KrLogLvl::Warning) << "Wrong value of " << key << ", ignore..." << std::endl;
    } else if (key == "snapshot_size" || key == "lvm_snapshot_size") {
      // Unlike krd_hash_length, a size that is not a number is logged and skipped instead of
      // thrown. A size below 1 becomes 10, so "snapshot_size:0" gives 10, and "lvm_snapshot_size"
      // also turns on LVM snapshots.
      int size = 0;
      try {
        size = std::stoi(value);
      } catch (const std::exception&) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": can't convert " << value << " to int" << std::endl;
        continue;
      }
      if (size < 1) {
        KrLogStream(KrLogLvl::Warning) << "Wrong OS snaphot size: " << size
                                       << ", set to default value: " << 10 << "%" << std::endl;
        size = 10;
      }
      snapshot_size = size;
      if (key == "lvm_snapshot_size") {
        use_snapshot = true;
        snapshot_type = "lvm";
      }
    } else {
      // A script path is kept only when it names an existing regular file; either way the key also
      // goes into special_params, as every other unknown key does.
      std::string* script = nullptr;
      if (key == "script_before_snapshot")
        script = &before_snapshot_script;
      else if (key == "script_after_snapshot")
        script = &after_snapshot_script;
      else if (key == "script_error_snapshot")
        script = &error_snapshot_script;
      if (script) {
        boost::system::error_code ec;
        if (boost::filesystem::is_regular_file(value, ec) && !ec) *script = value;
      }
      special_params.emplace(key, value);  // the first value of a repeated key stays
    }
  }
  load_custom_module_parameters();
}

// Returns false both for a missing key and for a key with an empty value, which still gets copied
// into `value`; has_special_param_passed_from_client tells the two apart.
bool KrModuleUniversal::find_special_param(const std::string& key, std::string& value) const {
  auto found = special_params.find(key);
  if (found == special_params.end()) return false;
  value = found->second;
  return !value.empty();
}

bool KrModuleUniversal::has_special_param_passed_from_client(const std::string& key) const {
  return special_params.count(key) > 0;
}

// A missing file and a file that cannot be opened both give an empty list, and only the second is
// logged; lines are kept exactly as read.
std::vector<std::string> KrModuleUniversal::read_local_restrictions() const {
  std::vector<std::string> lines;
  if (!boost::filesystem::exists(options_.restriction_list_path)) return lines;
  std::ifstream file(options_.restriction_list_path);
  if (!file.is_open()) {
    KrLogStream(KrLogLvl::Error) << "std::vector<std::__cxx11::basic_string<char> > "
                                    "KrModuleUniversal::read_local_restrictions() const: unable to "
                                    "open "
                                 << options_.restriction_list_path << std::endl;
    return lines;
  }
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

// The resource is refused only when some line matches it exactly, so an absent file means no
// restriction.
bool KrModuleUniversal::check_local_restrictions() const {
  for (const auto& line : read_local_restrictions())
    if (line == options_.resource) return false;
  return true;
}

// Free functions.

int split_full_version(const std::string& full, std::string& major_minor, std::string& third,
                       std::string& fourth) {
  // Splits at every '.' and pads or truncates to four pieces: "1.2.3" gives "1.2", "3" and "";
  // "1.2.3.4.5" drops "5"; "7" gives "7." with third and fourth empty.
  try {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : full) {
      if (c == '.') {
        pieces.push_back(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    pieces.push_back(piece);
    pieces.resize(4);
    major_minor = pieces[0] + "." + pieces[1];
    third = pieces[2];
    fourth = pieces[3];
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

void shield_string_for_command(std::string& text) {
  static const std::string special = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  text.swap(out);
}
