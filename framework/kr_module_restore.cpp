// The restore and the replica application: from the held resource lock to the exit status.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_validators.h"
#include "framework/kr_modules_common.h"

namespace fs = boost::filesystem;
using krevanto::shell_quote;

namespace {

// Logged as a warning when defect_flag is set; both the restore and the replica application then
// return 100 instead of 0, after their cleanup has already run.
const char* const kCompletedWithoutGuarantee =
    "The work of the module is completed without a guarantee of completeness and consistency of "
    "the data";

// The restore directory's name for an archive file of an autonomous restore: the text between the
// first "_full_" (in any case) and the next one, or the whole stem when there is none, so that
// every archive of one chain restores into the same directory.
std::string restore_name_of_archive(const std::string& archive_name) {
  static const std::string kSeparator = "_full_";
  const std::string stem = fs::path(archive_name).filename().stem().string();
  const std::string lower = boost::algorithm::to_lower_copy(stem);
  // Only the lowered copy is searched; the result is cut from the original stem, so the case of
  // the kept text survives. For example, "Backup_FULL_db1_full_x.tar" has the stem
  // "Backup_FULL_db1_full_x": the first separator ends at 12, the next starts at 15, so the name
  // is "db1".
  const auto first = lower.find(kSeparator);
  if (first == std::string::npos) return stem;
  const auto begin = first + kSeparator.size();
  const auto next = lower.find(kSeparator, begin);
  return stem.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
}

}  // namespace

// Returns 2 when the configuration or the meta snapshot cannot be loaded, 7 when the restore
// directory or any later step fails, 100 when the data came through with a defect, and 0
// otherwise.
unsigned int KrModuleUniversal::run_restore_operation() {
  if (!load_module_config()) {
    KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return 2;
  }
  // Runs before anything is unpacked: a failure here returns 7 without close_restore, since no
  // directory of ours exists yet.
  if (define_restore_directory() != 0) return 7;
  // The meta file is optional for a restore; without one no snapshot is unpacked.
  if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
    KrLogStream(KrLogLvl::Error) << "Unable to unpack snapshot file: "
                                 << krevanto::as_quoted(options_.meta_file) << "." << std::endl;
    return 2;
  }
  // A failed call ends the whole task, so its restore directory goes as after the last file.
  auto fail = [this] {
    // Forcing last lets close_restore pass its own check and remove the restore directory, even
    // when this was not the last file of the task.
    last = true;
    close_restore();
    return 7u;
  };
  if (!before_restore()) return fail();
  const bool unpacked = make_restore(false);
  // The module looks at what arrived even when the archiver failed, to clean up after it.
  const bool looked = after_restore();
  if (!looked || !unpacked) return fail();
  // Only the last file of a task finishes the restore and deploys it.
  if (last) {
    if (!after_restore_last_file()) return fail();
    if (!without_deployment_restore && !deployment(false)) return fail();
  }
  // Without deployment, only the reference snapshot goes and the restore directory stays;
  // otherwise close_restore removes both when the conditions it checks hold.
  if (without_deployment_restore)
    remove_reference_snapshot_directory();
  else
    close_restore();
  // The defect is reported only after the cleanup, so a result of 100 still leaves the same state
  // as success.
  if (defect_flag) {
    KrLogStream(KrLogLvl::Warning) << kCompletedWithoutGuarantee << std::endl;
    return 100;
  }
  return 0;
}

// Unlike a restore, no restore directory is defined and the meta file is required. The last-file
// step and deployment(true) always run, with no check of last.
unsigned int KrModuleUniversal::run_apply_replica_operation() {
  if (!load_module_config()) {
    KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return 2;
  }
  // The replica lands in the client's destination directory itself: only the unpacked meta
  // snapshot is ours to remove.
  if (unpack_snapshot_file(options_.meta_file) != 0) {
    KrLogStream(KrLogLvl::Error) << "Unable to unpack snapshot file: "
                                 << krevanto::as_quoted(options_.meta_file) << "." << std::endl;
    remove_reference_snapshot_directory();
    return 2;
  }
  auto fail = [this] {
    remove_reference_snapshot_directory();
    return 7u;
  };
  if (!before_restore()) return fail();
  // The same archiver run as a restore, with -E added.
  const bool applied = apply_replica();
  const bool looked = after_restore();
  if (!looked || !applied) return fail();
  if (!after_restore_last_file()) return fail();
  if (!deployment(true)) return fail();
  remove_reference_snapshot_directory();
  if (defect_flag) {
    KrLogStream(KrLogLvl::Warning) << kCompletedWithoutGuarantee << std::endl;
    return 100;
  }
  return 0;
}

// Appends the restore directory to options_.tmp_operation_directory in place, so the -d that
// make_restore passes later points into it. For example, "/var/tmp/op" with record id "42" becomes
// "/var/tmp/op/42.rest". Returns 0 on success and 1 on any failure, including a thrown exception.
int KrModuleUniversal::define_restore_directory() {
  static const char* const kSignature = "virtual int KrModuleUniversal::define_restore_directory()";
  try {
    // Cleared first, so that a directory left from an earlier call is not removed by close_restore
    // when this call ends without one of its own.
    own_restore_directory.clear();
    std::string& directory = options_.tmp_operation_directory;
    // An archive to patch must already have its directory; it is never created and
    // own_restore_directory stays empty, so close_restore keeps it.
    if (!options_.archive_to_patch.empty()) {
      directory += "/" + options_.archive_to_patch + ".rest";
      if (!fs::exists(directory)) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": catalog 'archive to patch' doesn't exist: " << directory
            << std::endl;
        return 1;
      }
      return 0;
    }
    std::string name;
    // An autonomous restore without client defined storages takes its name from the archive file;
    // every other case uses the record id.
    if (options_.autonomous && client_defined_storages.empty()) {
      name = restore_name_of_archive(options_.archive_name);
    } else {
      // The record id comes from the client and names a directory that the restore removes.
      if (!is_safe_path_component(options_.record_id)) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": wrong record ID " << krevanto::as_quoted(options_.record_id)
            << ": it must not be empty or contain '/' or '..'." << std::endl;
        return 1;
      }
      name = options_.record_id;
    }
    directory += "/" + name + ".rest";
    // Throws when something other than a directory holds the name: that is not ours to fill
    // and remove.
    fs::create_directories(directory);
    // Set only after the directory exists: close_restore removes just what this assignment names.
    own_restore_directory = directory;
    return 0;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": filesystem error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": exception: " << e.what() << std::endl;
  }
  return 1;
}

// Builds one archiver command line and runs it; the hash length 256 selects -2, any other length
// selects -5. Returns false on a bad option, a failed run or any exception.
bool KrModuleUniversal::make_restore(const bool& replica) {
  static const char* const kSignature = "bool KrModuleUniversal::make_restore(const bool&)";
  try {
    std::string command =
        shell_quote(krevanto::paths::krfd()) + " -a " + shell_quote(krd_hash_algorithm) +
        (krd_hash_length == 256 ? " -2 " : " -5 ") + " -b " + std::to_string(krd_block_size);
    if (options_.autonomous) {
      // Only methods 1 and 3 are accepted. Method 3 returns success without running the archiver,
      // and method 1 replaces options_.archive_name with the name taken from the client defined
      // archive name before it goes into -r.
      if (!client_defined_storages.empty()) {
        ClientDefinedArchiveInfo archive;
        if (!split_client_defined_archive_name(options_.archive_name, archive) ||
            (archive.method != 1 && archive.method != 3)) {
          KrLogStream(KrLogLvl::Error)
              << kSignature
              << ": unsupported client defined storage here: " << options_.archive_name
              << std::endl;
          return false;
        }
        if (archive.method == 3) {
          KrLogStream(KrLogLvl::Info) << "Module default storage. Skipping krfd run." << std::endl;
          return true;
        }
        options_.archive_name = archive.name;
        KrLogStream(KrLogLvl::Info)
            << "Rename restored object to: " << options_.archive_name << std::endl;
      }
      command += " -r " + shell_quote(options_.archive_name);
    } else {
      command += " -R " + shell_quote(options_.record_id) + " -M " +
                 shell_quote(options_.media_server) + " -T " + shell_quote(options_.task_id) +
                 " -s " + shell_quote(get_task_secret()) + " -m " +
                 shell_quote(options_.reference_meta_file);
    }
    // For a restore this is the .rest directory from define_restore_directory; a replica gets the
    // directory unchanged.
    command += " -d " + shell_quote(options_.tmp_operation_directory);
    // Any algorithm other than "nocrypt" needs a key file that is named and exists; otherwise
    // nothing is run.
    if (options_.crypto_algorithm != "nocrypt") {
      if (options_.key_file.empty()) {
        KrLogStream(KrLogLvl::Error) << kSignature << ": you must define key file" << std::endl;
        return false;
      }
      if (!fs::exists(options_.key_file)) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": there is no key file: " << options_.key_file << std::endl;
        return false;
      }
      command +=
          " -C " + shell_quote(options_.crypto_algorithm) + " -k " + shell_quote(options_.key_file);
    }
    if (replica) command += " -E ";
    // The default of 1 adds no option.
    if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
    if (!options_.granular_list.empty()) command += " -f " + shell_quote(options_.granular_list);
    if (options_.set_to_numeric) command += " --set-to-numeric";
    add_krfd_options_to_command(command);
    // Stderr joins the captured output, so the archiver's errors appear in the "krfd out" log
    // line.
    command += " 2>&1";
    std::string output;
    std::string last_result;
    // The archiver runs with krfd_pid, the process id that the pause and continue handling sends
    // its signals to.
    const bool ok = run_krfd_command(command, output, krfd_pid, last_result);
    if (!ok) {
      KrLogStream(KrLogLvl::Error) << kSignature << ": " << command << std::endl;
      KrLogStream(KrLogLvl::Error) << "krfd out: " << output << std::endl;
    } else if (!replica) {
      KrLogStream(KrLogLvl::Info) << "The archive '" << options_.record_id
                                  << "' has been unpacked successfully" << std::endl;
    }
    return ok;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": filesystem error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": std exception: " << e.what() << std::endl;
    KrLogStream(KrLogLvl::Error) << kSignature << ": " << e.what() << std::endl;
  }
  return false;
}

bool KrModuleUniversal::apply_replica() { return make_restore(true); }

// Does nothing when no reference snapshot path is known or nothing is a directory there. Errors
// are only logged, so the fail paths that call it still return their own code.
void KrModuleUniversal::remove_reference_snapshot_directory() {
  static const char* const kSignature =
      "void KrModuleUniversal::remove_reference_snapshot_directory()";
  try {
    const std::string directory = reference_snapshot_directory_path();
    if (directory.empty() || !fs::is_directory(directory)) return;
    KrLogStream(KrLogLvl::Info) << "Remove obsolete snapshot directory: " << directory << std::endl;
    fs::remove_all(directory);
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": boost::filesystem: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": exception: " << e.what() << std::endl;
  }
}

// The reference snapshot always goes. The restore directory goes only for a restore, after the
// last file and when removal is configured.
void KrModuleUniversal::close_restore() {
  static const char* const kSignature = "virtual void KrModuleUniversal::close_restore()";
  remove_reference_snapshot_directory();
  if (options_.operation != Restore || !last || !remove_tmp_operation_directory) return;
  try {
    if (own_restore_directory.empty()) {
      // The work directory (-d) or the directory of an archive to patch (-i) is the client's.
      KrLogStream(KrLogLvl::Info) << "Keep operation directory: "
                                  << options_.tmp_operation_directory << std::endl;
      return;
    }
    KrLogStream(KrLogLvl::Info) << "Remove temporary operation directory: " << own_restore_directory
                                << std::endl;
    fs::remove_all(own_restore_directory);
    // Cleared after removal, so a second call finds nothing to remove.
    own_restore_directory.clear();
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": boost::filesystem: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": exception: " << e.what() << std::endl;
  }
}

// Returns 0 when the file is not sparse or its state cannot be checked, and 7 when it is sparse,
// logging the free share of the work directory's file system.
int KrModuleUniversal::check_file_to_restore_for_sparse(const std::string& path) const {
  static const char* const kSignature =
      "int KrModuleUniversal::check_file_to_restore_for_sparse(const string&) const";
  bool sparse = false;
  std::string error;
  if (!kr_utils_common::is_sparse_file(path, sparse, error)) {
    KrLogStream(KrLogLvl::Warning)
        << kSignature << ": unable to check sparse status of " << krevanto::as_quoted(path)
        << " file, error: " << error << std::endl;
    return 0;
  }
  if (!sparse) return 0;
  const std::string& directory = options_.tmp_operation_directory;
  boost::system::error_code code;
  fs::space_info space = fs::space(directory, code);
  if (code) {
    KrLogStream(KrLogLvl::Warning)
        << kSignature << ": unable to get space info of " << krevanto::as_quoted(directory)
        << ", error: " << code << std::endl;
    const auto unknown = std::numeric_limits<std::uintmax_t>::max();
    // With every field set to the same maximum, the share below comes out as 100%.
    space.capacity = space.free = space.available = unknown;
  }
  std::string share = "Unknown";
  // For example, 50 free of a capacity of 200 gives "25.000000%"; a capacity of 0 leaves
  // "Unknown".
  if (space.capacity != 0) {
    const float percent =
        static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100.0f;
    std::ostringstream text;
    text << std::fixed << std::setprecision(6) << percent << "%";
    share = text.str();
  }
  KrLogStream(KrLogLvl::Error) << kSignature << ": file " << krevanto::as_quoted(path)
                               << " is a sparse file, i.e. it doesn't contain all the data "
                                  "required for restore."
                               << " Probably it is not enough free space in a "
                               << krevanto::as_quoted(directory)
                               << " folder. Free space is: " << share << std::endl;
  return 7;
}
