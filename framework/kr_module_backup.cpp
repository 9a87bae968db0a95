// The backup, backup-list and replica-creation operations: from the held resource lock to the
// result lines and the exit status.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <iostream>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/kr_modules_common.h"

namespace fs = boost::filesystem;
using krevanto::shell_quote;

// Returns the exit status of the operation: 2 when the configuration, the resource or the
// reference snapshot fails, 4 without tmp_operation_directory, 5 without an archive name, 11 on a
// local restriction, 6 when preparing, backing up, releasing or closing fails, 100 when everything
// ran but defect_flag is set, and 0 otherwise. `replica` is true only for CreateReplica and is
// passed on to preparation and closing.
unsigned int KrModuleUniversal::run_backup_operation() {
  const bool replica = options_.operation == CreateReplica;
  if (!load_module_config()) {
    KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return 2;
  }
  if (options_.tmp_operation_directory.empty()) {
    KrLogStream(KrLogLvl::Error)
        << "Backup module: you must define tmp_operation_directory directory." << std::endl;
    return 4;
  }
  if (options_.archive_name.empty()) {
    KrLogStream(KrLogLvl::Error) << "Backup module: you must define archive name." << std::endl;
    return 5;
  }
  // Boost's create_directories throws filesystem_error on failure, and nothing here catches it, so
  // such an error leaves this method without an exit status.
  fs::create_directories(snapshot_directory_path());
  fs::create_directories(leveldb_directory_path());

  const std::string quoted = krevanto::as_quoted(options_.resource);
  if (options_.local_restrictions) {
    // Backup and every other operation check the single resource and log why it is refused.
    // BackupList checks each listed resource against the restriction lines and logs nothing here
    // before returning 11.
    switch (options_.operation) {
      case Backup:
        if (check_local_restrictions()) break;
        KrLogStream(KrLogLvl::Error) << "Backup module:"
                                     << " Unable to backup this resource " << quoted << "."
                                     << " Local restriction." << std::endl;
        return 11;
      case BackupList:
        if (options_.resource_list.check_local_restrictions(read_local_restrictions())) break;
        return 11;
      default:
        if (check_local_restrictions()) break;
        KrLogStream(KrLogLvl::Error) << "Backup module: "
                                     << "Unable to backup this resource " << quoted
                                     << " due to the local restriction." << std::endl;
        return 11;
    }
  }
  // Existence is checked only after the restrictions, so a restricted resource gives 11 even when
  // it does not exist.
  if (!resource_exists()) {
    KrLogStream(KrLogLvl::Error) << "Backup module:"
                                 << " Unable to backup this resource " << quoted << "."
                                 << " Resource doesn't exist." << std::endl;
    return 2;
  }
  // Only `.snap` references are compared with the new archive's work directory; any other
  // reference goes straight to unpacking.
  const std::string& reference = options_.reference_snapshot;
  if (!reference.empty()) {
    const std::string unpack_error = "Backup module: Unable to unpack reference snapshot file: " +
                                     krevanto::as_quoted(reference);
    // Unpacking a snapshot named like the new archive would replace the new archive's own work
    // directory, and closing the backup would then remove it as obsolete.
    if (fs::path(reference).extension() == ".snap" &&
        reference_snapshot_directory_for(reference) == snapshot_directory_path()) {
      KrLogStream(KrLogLvl::Error)
          << unpack_error << ": its name is the name of the new archive." << std::endl;
      return 2;
    }
    if (unpack_snapshot_file(reference) != 0) {
      KrLogStream(KrLogLvl::Error) << unpack_error << "." << std::endl;
      return 2;
    }
  }
  // The resource is released even when the backup failed, and before its result is looked at, so a
  // failed release returns 6 whatever make_backup gave. close_backup runs only after both
  // succeeded.
  if (!prepare_resource_before_backup(replica)) return 6;
  const bool ok = make_backup();
  if (!release_after_backup_guarded()) return 6;
  if (!ok) return 6;
  if (!close_backup(replica)) return 6;
  // defect_flag is looked at only after closing, so the archive is still closed and its result
  // lines printed, and only the status tells that the data may be incomplete.
  if (defect_flag) {
    KrLogStream(KrLogLvl::Warning) << "The work of the module is completed without a guarantee "
                                      "of completeness and consistency of the data"
                                   << std::endl;
    return 100;
  }
  return 0;
}

// A non-empty remote_backup_host sends the backup through the remote path; otherwise krfd runs on
// this host.
bool KrModuleUniversal::make_backup() {
  if (!options_.remote_backup_host.empty()) return make_backup_remotely();
  return make_backup_locally();
}

// Builds the krfd options shared by the backup paths and returns false, after an Error, on a bad
// list file or backup type. The hash length chooses the flag: 256 gives -2, and any other value
// gives -5. A resource list file takes the place of the resource. A directory resource is passed
// as "." rather than by its path, and any other resource by its quoted path.
bool KrModuleUniversal::make_backup_cmd_common(std::string& command) {
  static const char* const kSignature =
      "bool KrModuleUniversal::make_backup_cmd_common(std::__cxx11::string&)";
  command = "cd / && " + shell_quote(krevanto::paths::krfd()) + " -a " +
            shell_quote(krd_hash_algorithm) + (krd_hash_length == 256 ? " -2 " : " -5 ") + " -b " +
            std::to_string(krd_block_size);
  const std::string& list = options_.resource_list_file;
  if (!list.empty()) {
    if (!fs::exists(list)) {
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": resource list file doesn't exist: " << list << std::endl;
      return false;
    }
    if (!fs::is_regular_file(list)) {
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": resource list file is not a regular file: " << list << std::endl;
      return false;
    }
    command += " -c " + shell_quote(list);
  } else if (fs::is_directory(options_.resource)) {
    command += " -c . ";
  } else {
    command += " -c " + shell_quote(options_.resource);
  }
  // A parallelism of 1 adds no -p.
  if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
  add_krfd_options_to_command(command);
  // The master key and the secret key PEM are always excluded. Each local restriction line is
  // appended after a comma, so restriction lines /a and /b give "<master key>,<pem>,/a,/b".
  std::string excluded = krevanto::paths::master_key() + "," + krevanto::paths::secret_key_pem();
  if (options_.local_restrictions) {
    std::string restricted;
    for (const auto& line : read_local_restrictions()) {
      if (!restricted.empty()) restricted += ",";
      restricted += line;
    }
    excluded += "," + restricted;
  }
  command += " -x " + shell_quote(excluded);
  if (numeric_owner) command += " --numeric-owner";
  // Type 1 (full) needs no reference. Type 2 (incremental) needs the -s reference meta file unless
  // incremental_without_reference is set. Type 3 (differential) always needs it. Any other value
  // fails.
  switch (options_.backup_type) {
    case 1:
      break;
    case 2:
      if (incremental_without_reference) break;
      [[fallthrough]];
    case 3:
      if (options_.reference_meta_file.empty()) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": you must define reference snapshot name (-s option)" << std::endl;
        return false;
      }
      command += " -S " + shell_quote(options_.reference_meta_file);
      break;
    default:
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": wrong backup type: " << options_.backup_type << std::endl;
      return false;
  }
  // A compress_type of 0 adds no -z, and a memory_threshold of 0 adds no --memory-threshold.
  if (options_.compress_type != 0)
    command += " -z " + shell_quote(compress_mode_str(options_.compress_type));
  if (options_.memory_threshold != 0)
    command += " --memory-threshold " + std::to_string(options_.memory_threshold);
  return true;
}

bool KrModuleUniversal::make_backup_locally() {
  static const char* const kSignature = "bool KrModuleUniversal::make_backup_locally()";
  try {
    // Reset first, so that every early return or exception leaves backup_done false.
    backup_done = false;
    std::string command;
    if (!make_backup_cmd_common(command)) return false;
    // An autonomous backup writes the archive and meta file locally with -n and -m. Otherwise the
    // destination server is checked first, and the archive goes to the media server with the
    // archive name, task id and task secret, while the meta file is still written locally.
    if (options_.autonomous) {
      command += " -n " + shell_quote(archive_filename()) + " -m " + shell_quote(meta_filename());
    } else {
      if (!check_server_destination()) return false;
      command += " -M " + shell_quote(options_.media_server) + " -N " +
                 shell_quote(options_.archive_name) + " -T " + shell_quote(options_.task_id) +
                 " -s " + shell_quote(get_task_secret()) + " -m " + shell_quote(meta_filename());
    }
    if (options_.dgst) append_signing(command);
    if (options_.local_restrictions && fs::exists(options_.restriction_list_path))
      command += " -X " + shell_quote(options_.restriction_list_path);
    if (!append_crypto(command)) return false;
    // Merges stderr into the captured output, so that a failure log shows krfd's messages too.
    command += " 2>&1";
    std::string output;
    std::string last_result;
    // The archive is written readable for the product; everything after it stays private.
    umask(022);
    const bool ok = run_krfd_command(command, output, krfd_pid, last_result);
    umask(077);
    if (!ok) {
      KrLogStream(KrLogLvl::Error) << kSignature << ": " << command << std::endl;
      KrLogStream(KrLogLvl::Error) << "krfd out: " << output << std::endl;
    }
    backup_done = ok;
    return ok;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": filesystem error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": exception: " << e.what() << std::endl;
  }
  return false;
}

// Each step runs only if every step before it succeeded: the LevelDB directory is removed, the
// snapshot is packed, the result lines are printed, the file listing is made, and the work
// directories are removed. Archiving and the success log come last. Any failure returns false at
// once and leaves the later steps undone.
bool KrModuleUniversal::close_backup(const bool& replica) {
  static const char* const kSignature = "bool KrModuleUniversal::close_backup(const bool&)";
  try {
    fs::remove_all(leveldb_directory_path());
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": filesystem error: " << e.what() << std::endl;
    return false;
  }
  // From here on the packed snapshot may exist, if only in part.
  snapshot_file_packed = true;
  if (pack_snapshot_file() != 0) {
    KrLogStream(KrLogLvl::Error) << kSignature
                                 << ": can't create the main snapshot file: " << std::endl;
    return false;
  }
  // Set only once packing has succeeded and just before the file names are printed.
  backup_files_named = true;
  std::string main_archive;
  if (options_.autonomous) {
    main_archive = archive_filename();
    static const char* const kStorages[] = {"local-directory", "s3", "default"};
    // Storage types 1 to 3 are printed by name, so type 2 with id 7 prints "CLIENT DEFINED
    // STORAGE:s3@7". Any other type prints nothing.
    if (client_defined_storage_type >= 1 && client_defined_storage_type <= 3)
      std::cout << "CLIENT DEFINED STORAGE:" << kStorages[client_defined_storage_type - 1] << "@"
                << client_defined_storage_id << std::endl;
  } else {
    // For a backup sent to the server, the archive line names the snapshot file, so the first two
    // result lines show the same name.
    main_archive = snapshot_filename();
  }
  std::cout << "MAIN ARCHIVE FILENAME:" << main_archive << std::endl;
  std::cout << "MAIN SNAPSHOT FILENAME:" << snapshot_filename() << std::endl;
  std::cout << "MAIN ARCHIVE SIGN FILENAME:" << archive_sign_filename() << std::endl;

  // The listing is made only for a non-replica backup with file_list set, and only when the main
  // archive exists on this host. krfd reads the meta file with -v 1. If the listing fails, closing
  // fails even though the result lines are already printed.
  if (!replica && file_list && fs::exists(main_archive)) {
    const std::string command =
        shell_quote(krevanto::paths::krfd()) + " -l " + shell_quote(meta_filename()) + " -v 1";
    std::string output;
    if (kr_utils_common::execute_command(command, output) == 0) {
      std::cout << "FILE LISTING START:" << std::endl;
      std::cout << output;
      std::cout << "FILE LISTING END" << std::endl;
    } else {
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": command produced error: " << command << std::endl;
      KrLogStream(KrLogLvl::Error)
          << "Command output start: ---------------------------------------------- " << std::endl;
      KrLogStream(KrLogLvl::Error) << output << std::endl;
      KrLogStream(KrLogLvl::Error)
          << "Command output end ------------------------------------------------- " << std::endl;
      return false;
    }
  }
  try {
    // The work directories are removed only after packing and listing, which come first. The
    // reference snapshot's directory is removed only when it exists.
    fs::remove_all(snapshot_directory_path());
    const std::string reference_directory = reference_snapshot_directory_path();
    if (fs::exists(reference_directory)) {
      KrLogStream(KrLogLvl::Info) << "Remove obsolete file: " << reference_directory << std::endl;
      fs::remove_all(reference_directory);
    }
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": filesystem error: " << e.what() << std::endl;
    return false;
  }
  // A copy with defect_flag set is never archived. The warning alone does not fail closing; only a
  // failing make_archiving does.
  if (options_.archiving_supported && options_.archiving) {
    // Archiving removes the resource itself: only a copy that the archiver vouches for may
    // take its place.
    if (defect_flag)
      KrLogStream(KrLogLvl::Warning)
          << "The resource '" << options_.resource
          << "' is not archived (deleted): its copy carries no guarantee of completeness and "
             "consistency of the data"
          << std::endl;
    else if (!make_archiving())
      return false;
  }
  static const char* const kKinds[] = {"a full", "an incremental", "a differential"};
  // A type outside 1 to 3 is logged as "a backup".
  const int type = options_.backup_type;
  KrLogStream(KrLogLvl::Info) << "The task to make "
                              << (type >= 1 && type <= 3 ? kKinds[type - 1] : "a")
                              << " backup of resource '" << options_.resource
                              << "' completed successfully" << std::endl
                              << std::endl;
  return true;
}
