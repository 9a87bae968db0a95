// The command line: the option table, the ordered rules that pick one operation, the usage text
// and the module-properties report.
#include <boost/program_options.hpp>
#include <iomanip>
#include <iostream>

#include "common/kr_logger.h"
#include "framework/kr_modules_common.h"

namespace po = boost::program_options;

namespace {

// Prefix for the error lines that the backup-list checks and both catch handlers log, so that
// those messages name the parsing routine.
const char* const kParseSignature =
    "bool KrModuleUniversal::parse_module_options(int, char**, KrModuleOptions&)";

// Each value option writes into a field of `o` when po::notify runs, so the caller must read back
// the same KrModuleOptions it passed in. Some options share a field: backup, backup_list and
// create-replica all fill o.resource; restore and apply-replica fill o.record_id; archive-name and
// client-archive fill o.archive_name. Flags have no storage and are seen only through the
// variables map.
po::options_description option_table(KrModuleOptions& o) {
  po::options_description desc("Options description");
  // clang-format off
  desc.add_options()
    ("help,h", "this message")
    ("version,V", "show version")
    ("update-config,u", po::value<std::string>(&o.update_config), "Update configuration file. Format: '<old config>:<new config>:<update config>' (Old config and/or update config may be empty. New config must be)")
    ("full,1", "Define full backup")
    ("incr,2", "Define inc backup")
    ("diff,3", "Define diff backup")
    ("autonomous", "Autonomous mode")
    ("show-backup-options", "Show special backup options for autonomous mode")
    ("show-module-properties", "Show module properties")
    ("create-replica,A", po::value<std::string>(&o.resource), "Create a replica of resource")
    ("is-archiving-supported,a", "Is archiving supported?")
    ("backup,b", po::value<std::string>(&o.resource), "Backup a resource")
    ("backup_list,B", po::value<std::string>(&o.resource), "Path to a json file containing list of resources to backup")
    ("crypto,C", po::value<std::string>(&o.crypto_algorithm), "Crypto algorithm")
    ("list-headers,c", "List headers, if module is not browsable")
    ("is-dedup-supported,D", "Is deduplication supported?")
    ("tmp-operation-directory,d", po::value<std::string>(&o.tmp_operation_directory), "Temporary operation directory")
    ("module-params,e", po::value<std::string>(&o.module_params), "Module parameters")
    ("archive-to-patch,i", po::value<std::string>(&o.archive_to_patch), "Archive to patch")
    ("local-restrictions,j", "Enable local restrictions")
    ("key-file,k", po::value<std::string>(&o.key_file), "Crypto algorithm")
    ("list-all-resource,l", "List all resource, if module is not browsable")
    ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
    ("media-server,m", po::value<std::string>(&o.media_server), "Define media server")
    ("archive-name,n", po::value<std::string>(&o.archive_name), "Define created archive name")
    ("meta-file,M", po::value<std::string>(&o.meta_file), "Define meta or snapshot file name")
    ("parallelism,p", po::value<unsigned int>(&o.parallelism), "Parallelism")
    ("apply-replica,R", po::value<std::string>(&o.record_id), "Apply replica record ID")
    ("restore,r", po::value<std::string>(&o.record_id), "Restore record ID")
    ("reference-snapshot,s", po::value<std::string>(&o.reference_snapshot), "Reference snapshot")
    ("task-id,T", po::value<std::string>(&o.task_id), "Task ID")
    ("check-client,t", "Check whether the module can work on the client")
    ("compress,z", po::value<int>(&o.compress_type), "Compress")
    ("granular-list,f", po::value<std::string>(&o.granular_list), "List of files for granular restore")
    ("granular-entities,g", po::value<std::string>(&o.granular_entities), "List of entities for granular restore")
    ("dgst", "generate signature for backup")
    ("restore-parameters,o", "List restore parameters")
    ("memory-threshold,G", po::value<unsigned int>(&o.memory_threshold), "Allowed amount of memory")
    ("delete_from_client_defined_storage", po::value<std::string>(&o.delete_json), "Delete the backup according to the json content from client defined storage")
    ("verify_in_client_defined_storage", "Verify the backup according to the json content in client defined storage")
    ("need_esign", "Check if esign info is needed for operation")
    ("sign_hash", po::value<std::string>(&o.sign_hash), "Signature hash")
    ("esign", po::value<std::string>(&o.esign_json), "Signature json")
    ("client-archive", po::value<std::string>(&o.archive_name), "Archive name for client restore.");
  // clang-format on
  return desc;
}

// "Set operation X": only when no other operation was chosen before.
bool set_operation(KrModuleOptions& o, KrModuleOperations operation) {
  // Refusing a second operation makes the caller reject the whole command line. For example, "-V
  // -t" sets ShowVersion first, and CheckClient then fails here.
  if (o.operation != NoOperation) return false;
  o.operation = operation;
  return true;
}

// Linear scan of a short braced list. An empty list yields false.
bool one_of(KrModuleOperations operation, std::initializer_list<KrModuleOperations> allowed) {
  for (auto candidate : allowed)
    if (candidate == operation) return true;
  return false;
}

// std::endl ends and flushes each error line.
void log_error(const std::string& text) { KrLogStream(KrLogLvl::Error) << text << std::endl; }

// The option parser builds its messages by replacing %name% placeholders until none is left, so an
// option name or value that holds a placeholder itself is expanded forever (or into another
// placeholder's text). Every '%' of the values is masked while the message is built and given back
// in the finished text.
class ParserErrorText : po::error_with_option_name {
 public:
  // Deriving from the boost error gives this class scope access to the protected m_substitutions,
  // and the member pointer applies that access to the caught object. The values are masked in
  // place on that object, what() then builds its text from the masked values, and the result is
  // unmasked.
  static std::string of(po::error_with_option_name& e) {
    auto& substitutions = e.*(&ParserErrorText::m_substitutions);
    for (auto& entry : substitutions) entry.second = masked(entry.second);
    return unmasked(e.what());
  }

 private:
  // A '%' becomes kMark followed by 'p', and a literal kMark becomes kMark followed by 'm', so
  // unmasking never confuses the two. For example, "50%" is masked to "50\x01p" and unmasked back
  // to "50%".
  static constexpr char kMark = '\x01';

  static std::string masked(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '%' || c == kMark) {
        out += kMark;
        out += c == '%' ? 'p' : 'm';
      } else {
        out += c;
      }
    }
    return out;
  }

  // Only a kMark followed by 'p' or 'm' is decoded, and it consumes both characters. A kMark at
  // the end or before any other character is copied unchanged.
  static std::string unmasked(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == kMark && i + 1 < text.size() && (text[i + 1] == 'p' || text[i + 1] == 'm')) {
        out += text[++i] == 'p' ? '%' : kMark;
      } else {
        out += text[i];
      }
    }
    return out;
  }
};

}  // namespace

// Every option is stored before any rule runs, so the order of words on the command line does not
// matter, but the order of the checks below does. The first rule that claims an operation wins,
// and later conflicting rules fail. Returns false on a conflict, a missing value or a parser
// exception.
bool KrModuleUniversal::parse_module_options(int argc, char** argv, KrModuleOptions& o) {
  try {
    // argv[0] is kept even when nothing follows, so that usage can print it.
    o.module_path = argv[0];
    if (argc <= 1) {
      usage(o.module_path);
      return false;
    }
    po::options_description desc = option_table(o);
    po::variables_map vm;
    // No positional arguments: a stray word is an error, not something to ignore.
    po::positional_options_description no_positional;
    // An unknown option, a missing value or an unconvertible number such as "-p abc" throws here,
    // and one of the handlers below catches it.
    po::store(po::command_line_parser(argc, argv).options(desc).positional(no_positional).run(),
              vm);
    po::notify(vm);
    auto given = [&vm](const char* name) { return vm.count(name) > 0; };

    // Help returns true before any operation rule runs, so other options given with it are neither
    // checked nor applied.
    if (given("help")) {
      usage(o.module_path);
      std::cout << desc << std::endl;
      return true;
    }
    // Each of these flags is a standalone query or action. They are tried in table order, so
    // giving two of them fails at the second; "-t -l" fails at list-all-resource because
    // CheckClient is already set.
    const std::pair<const char*, KrModuleOperations> simple[] = {
        {"version", ShowVersion},
        {"update-config", UpdateConfig},
        {"list-headers", ListHeaderLabels},
        {"list-all-resource--with-headers", ListAllResourcesWithHeaders},
        {"delete_from_client_defined_storage", DeleteFromClientDefinedStorage},
        {"verify_in_client_defined_storage", VerifyInClientDefinedStorage},
        {"show-backup-options", ShowBackupOptions},
        {"show-module-properties", ShowModuleProperties},
        {"check-client", CheckClient},
        {"list-all-resource", ListAllResources},
    };
    for (const auto& [name, operation] : simple)
      if (given(name) && !set_operation(o, operation)) return false;

    // All three type flags set the same BackupTypeSupported operation, so "-1 -2" fails at incr.
    // backup_type keeps the number (full 1, incr 2, diff 3), which the archiving and
    // reference-snapshot rules read later.
    const std::pair<const char*, int> types[] = {{"full", 1}, {"incr", 2}, {"diff", 3}};
    for (const auto& [name, type] : types) {
      if (!given(name)) continue;
      if (!set_operation(o, BackupTypeSupported)) return false;
      o.backup_type = type;
    }
    // The dedup query also conflicts with a backup-type flag set just above.
    if (given("is-dedup-supported") && !set_operation(o, DeduplicationSupported)) return false;

    // A backup may follow a type flag and replaces that operation while keeping backup_type. For
    // example, "-1 -b /data" ends as Backup with backup_type 1, whereas "-t -b /data" fails.
    const bool backup_allowed = o.operation == NoOperation || o.operation == BackupTypeSupported;
    if (given("backup")) {
      if (!backup_allowed) return false;
      o.operation = Backup;
      if (o.resource.empty()) {
        log_error("Resource is empty");
        return false;
      }
    }
    // The value is a JSON file path held in o.resource. Giving both -b and -B fails here, because
    // -b has already turned the operation into Backup.
    if (given("backup_list")) {
      if (o.operation != NoOperation && o.operation != BackupTypeSupported) return false;
      o.operation = BackupList;
      if (o.resource.empty()) {
        log_error(std::string(kParseSignature) + ": resource is empty");
        return false;
      }
      if (!o.resource_list.parse_json_file(o.resource)) {
        log_error(std::string(kParseSignature) + ": can't parse json file: " + o.resource);
        return false;
      }
    }
    // set_operation is used here, unlike for backup, so a restore cannot be combined with a type
    // flag; "-1 -r id" fails.
    if (given("restore")) {
      if (!set_operation(o, Restore)) return false;
      if (o.record_id.empty()) {
        log_error(
            "You must define restore object, record ID in server mode or archive file for "
            "authonomous mode");
        return false;
      }
    }
    if (given("apply-replica")) {
      if (!set_operation(o, ApplyReplica)) return false;
      if (o.record_id.empty()) {
        log_error("Record ID is empty");
        return false;
      }
    }
    // Like a backup, a replica may follow a type flag and replaces that operation.
    if (given("create-replica")) {
      if (o.operation != NoOperation && o.operation != BackupTypeSupported) return false;
      o.operation = CreateReplica;
      if (o.resource.empty()) {
        log_error("Resource is empty");
        return false;
      }
    }
    // Alone, this is a capability query. After a backup or restore it becomes a mode flag that
    // rejects a media server; the media-server rule below rejects the reverse case.
    if (given("autonomous")) {
      if (o.operation == NoOperation) {
        o.operation = AutonomousSupported;
      } else if (one_of(o.operation, {Backup, BackupList, Restore})) {
        if (!o.media_server.empty()) {
          log_error("Can't use media server with autonomous mode");
          return false;
        }
        o.autonomous = true;
      } else {
        return false;
      }
    }
    // For ApplyReplica the directory also becomes the destination resource. For the backup,
    // restore and create-replica operations it is only stored; any other operation fails.
    if (given("tmp-operation-directory")) {
      if (o.operation == ApplyReplica)
        o.destination_resource = o.tmp_operation_directory;
      else if (!one_of(o.operation, {Backup, BackupList, Restore, CreateReplica}))
        return false;
    }
    if (given("module-params") &&
        !one_of(o.operation, {Backup, BackupList, Restore, CreateReplica, ApplyReplica,
                              DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage}))
      return false;
    // Out-of-range values are silently reset rather than rejected: "-z 7" and "-z 0" both become
    // 1, while 1 to 4 are kept.
    if (given("compress")) {
      if (!one_of(o.operation, {Backup, BackupList, Restore, CreateReplica, ApplyReplica}))
        return false;
      if (o.compress_type < 1 || o.compress_type > 4) o.compress_type = 1;
    }
    // Only operations that create an archive or replica accept local restrictions.
    if (given("local-restrictions")) {
      if (!one_of(o.operation, {Backup, BackupList, CreateReplica})) return false;
      o.local_restrictions = true;
    }
    if (given("archive-name") && !one_of(o.operation, {Backup, BackupList, CreateReplica}))
      return false;
    // Alone, this is a query. With a full backup ("-1 -b r -a") it sets archiving and prints a
    // notice; with "-2 -b r -a", or after any other operation, it fails.
    if (given("is-archiving-supported")) {
      if (o.operation == NoOperation) {
        o.operation = ArchivingSupported;
      } else if (one_of(o.operation, {Backup, BackupList}) && o.backup_type == 1) {
        o.archiving = true;
        std::cout << "Archiving mode: the module '" << o.module_path
                  << "' will delete the resource after the task is completed" << std::endl;
      } else {
        return false;
      }
    }
    // A reference snapshot is refused for a full backup; "-1 -b r -s snap" fails.
    if (given("reference-snapshot")) {
      if (!one_of(o.operation, {Backup, BackupList})) return false;
      if (o.backup_type == 1) {
        log_error("Reference snapshot cannot be defined for full backup.");
        return false;
      }
    }
    // This check catches "--autonomous -m host", which is the reverse of the combination rejected
    // in the autonomous rule.
    if (given("media-server")) {
      if (!one_of(o.operation, {Backup, BackupList, Restore, CreateReplica, ApplyReplica}))
        return false;
      if (o.autonomous) {
        log_error("Can't use a media server with autonomous mode");
        return false;
      }
    }
    // A task ID needs a media server, except in autonomous mode and for the two
    // client-defined-storage operations. Since all values were stored first, "-T id -m host"
    // passes just like "-m host -T id".
    if (given("task-id")) {
      if (one_of(o.operation, {Backup, BackupList, Restore, CreateReplica, ApplyReplica,
                               DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage})) {
        if (o.media_server.empty() &&
            !one_of(o.operation, {DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage}) &&
            !o.autonomous) {
          log_error("You must define media-server before task ID");
          return false;
        }
      } else {
        // The unscoped enum converts to int, so the message shows the operation's number.
        log_error("Operation " + std::to_string(o.operation) + " incompatible with task ID");
        return false;
      }
    }
    // Only granular-list is tied to restore here; granular-entities is accepted with any
    // operation.
    if (given("granular-list") && o.operation != Restore) {
      log_error("The '-r' option must also be specified for granular restore\n");
      return false;
    }
    // For other operations the flag is accepted and has no effect, without an error.
    if (given("dgst") && one_of(o.operation, {Backup, BackupList, CreateReplica})) o.dgst = true;
    // Checked last, so a restore-parameters listing conflicts with any operation chosen above.
    if (given("restore-parameters") && !set_operation(o, ListRestoreParameters)) return false;
    if (given("need_esign")) o.need_esign = true;
    // Runs only once every rule has passed and the options are final.
    parce_param_string();
    return true;
  } catch (po::error_with_option_name& e) {
    KrLogStream(KrLogLvl::Error) << kParseSignature << ": " << ParserErrorText::of(e) << std::endl;
    return false;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kParseSignature << ": " << e.what() << std::endl;
    return false;
  }
}

// Prints the header, the version and the program path, then the fixed synopsis lines, and finally
// the module-specific part from usage_custom.
void KrModuleUniversal::usage(const std::string& program) {
  static const char* const lines[] = {
      "       -V (show version)",
      "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration "
      "file)",
      "       -1 (Full backup supported? It returns 0 if yes)",
      "       -2 (Incremental backup supported? It returns 0 if yes)",
      "       -3 (Differential backup supported? It returns 0 if yes)",
      "       -D (Is client-side deduplication supported? It returns 0 if yes",
      "       -a (Does module support archiving? It returns 0 if yes",
      "       -h (this message)",
      "       -c (list header labels if module is not browsable)",
      "       -l (list all resources at this client without headers if module is not browsable)",
      "       -L (list all resources at this client with headers if module is not browsable)",
      "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ "
      "-m "
      "media_server -T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p "
      "parallelism ] [ -a ] (create full backup or make archiving with -a option )",
      "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m "
      "media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z "
      "compress_type ] [ -j ] [ -p parallelism ] (create incremental backup)",
      "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m "
      "media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z "
      "compress_type ] [ -j ] [ -p parallelism ] (create differential backup)",
      "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] "
      "[ "
      "-p parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)",
      "       -t (check the ability to run the module on this client)",
      "       --show-backup-options (show supported module special backup options)",
      "       --show-module-properties",
      "       -o (List restore options)",
      "       --autonomous (Autonomous mode supported? It returns 0 if yes)",
      "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best",
      "       Remote replication: ",
      "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d "
      "tmp_operation_directory -m media_server -T task_id -n archive_name [ -p parallelism ] "
      "(create replica) ",
      "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d "
      "destination_resource -m media_server [ -p parallelism ] (apply remote replica)",
  };
  std::cout << "This utility is a part of Krevanto project" << std::endl;
  std::cout << "Version: " << get_full_module_version() << std::endl;
  std::cout << "Usage: " << program << std::endl;
  for (const char* line : lines) std::cout << line << std::endl;
  usage_custom();
}

// Labels are left-aligned and padded to 67 columns so that the colons line up. The last line ends
// with a flush instead of a newline, so the report has no trailing line break.
void KrModuleUniversal::module_properties() {
  auto line = [](const char* label, bool value) {
    std::cout << std::left << std::setw(67) << label << ": " << (value ? "true" : "false")
              << std::endl;
  };
  std::cout << "Module properties:" << std::endl << std::endl;
  line("Only one data source backup operation is allowed at one time",
       options_.single_backup_per_resource);
  line("Does the module support working in the client's autonomous mode",
       options_.autonomous_supported);
  line("Does the module support incremental backup", options_.incremental_supported);
  line("Does the module support differential backup", options_.differential_supported);
  line("Does this module support deduplication", options_.deduplication_supported);
  line("Does this module support archiving", options_.archiving_supported);
  std::cout << std::left << std::setw(67) << "Location of the restriction list"
            << ": " << options_.restriction_list_path << std::flush;
}
