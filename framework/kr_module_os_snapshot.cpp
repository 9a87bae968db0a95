// File-system snapshots of the module host: a module that backs up the host's own files asks for
// a frozen copy of the block device under them, optionally mounted read-only in the work
// directory, with the client's hook scripts around it. Until a snapshot is made the defect flag
// stays set, so that a backup of the live file system ends with the "no guarantee" status.
#include <boost/filesystem.hpp>
#include <cmath>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/host_mounts.h"
#include "framework/kr_modules_common.h"

using krevanto::shell_quote;
namespace fs = boost::filesystem;

namespace {

// The mount command for `options`, a text of blank-separated option words built by the
// framework; each word, the device and the directory are single shell words.
std::string mount_command(const std::string& options, const std::string& device,
                          const std::string& directory) {
  std::string command = shell_quote(krevanto::paths::mount_program());
  std::string::size_type begin = 0;
  // Splits on single blanks. Two blanks in a row, or a leading blank, give an empty word that the
  // end > begin test skips, so "-o  ro,norecovery" still yields just -o and ro,norecovery.
  while (begin < options.size()) {
    std::string::size_type end = options.find(' ', begin);
    if (end == std::string::npos) end = options.size();
    if (end > begin) command += " " + shell_quote(options.substr(begin, end - begin));
    begin = end + 1;
  }
  return command + " " + krevanto::shell_quote_file(device) + " " +
         krevanto::shell_quote_file(directory);
}

}  // namespace

// Unmounts the file system at directory, then removes the directory. A directory that does not
// exist, or that has no device mounted, counts as done. A failing umount, a mount still listed
// afterwards, or any filesystem_error (from canonical or remove_all) returns false.
bool KrModuleUniversal::unmount_snapshot_directory(const char* signature,
                                                   const std::string& directory) const {
  try {
    if (!fs::exists(directory)) return true;
    // The mount table holds the directory as mount resolved it: absolute, without links.
    const std::string mounted_at = fs::canonical(directory).string();
    const std::string device = get_block_device(mounted_at, true);
    if (device.empty()) return true;
    // -l detaches lazily, even while files are open, and -f forces the unmount; umount is given
    // the device, not the directory.
    const std::string command = shell_quote(krevanto::paths::umount_program()) + " -lf " +
                                krevanto::shell_quote_file(device);
    std::string output;
    if (kr_utils_common::execute_command(command, output) != 0) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": command: " << command << "; result: " << output << std::endl;
      return false;
    }
    // Removing the directory's content while a file system is still mounted there would delete
    // that file system's files.
    std::string still;
    // Any answer other than NotFound, a failed lookup included, keeps the directory.
    if (krevanto::host_mounts::find_device(mounted_at, still) !=
        krevanto::host_mounts::Lookup::NotFound) {
      KrLogStream(KrLogLvl::Error) << signature << ": " << directory << " is still a mount point ("
                                   << still << "), it is not removed" << std::endl;
      return false;
    }
    fs::remove_all(directory);
    KrLogStream(KrLogLvl::Info) << "Unmount successful: " << directory
                                << ", block device: " << device
                                << "; remove obsoleted: " << directory << std::endl;
    return true;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": " << e.what() << std::endl;
    return false;
  }
}

// Takes snapshot_size hundredths of the device, rounded to whole bytes and then to the nearest
// multiple of 512. For example, 10 of 1,000,000 bytes is 100,000, which is 195.3 blocks, so 195 ×
// 512 = 99,840 bytes. And 10 of 2,000 bytes is 200, which is 0.39 blocks, so 0, which
// make_OS_snapshot refuses.
uintmax_t KrModuleUniversal::calculate_OS_snapshot_size(uintmax_t device_size) const {
  const double share =
      std::round(static_cast<double>(snapshot_size) * static_cast<double>(device_size) / 100.0);
  const double blocks = std::round(share / 512.0);
  return static_cast<uintmax_t>(blocks) * 512;
}

// An empty result means the task has no mount directory: either no work directory is set, or the
// task id is empty or holds '/' or '..'.
std::string KrModuleUniversal::default_OS_snapshot_directory() const {
  if (options_.tmp_operation_directory.empty() || !is_safe_path_component(options_.task_id))
    return "";
  return options_.tmp_operation_directory + "/" + options_.task_id;
}

// Makes the single snapshot of options_.resource and keeps it in os_snapshot. On success, device
// names the snapshot device, mount_directory names its mount if one was asked for, mount_point
// names the origin's mount point, and the defect flag is cleared.
bool KrModuleUniversal::create_OS_snapshot(std::string& device, bool mount,
                                           std::string& mount_directory, std::string& mount_point) {
  static const char* const kSignature =
      "bool KrModuleUniversal::create_OS_snapshot(std::__cxx11::string&, bool, "
      "std::__cxx11::string&, std::__cxx11::string&)";
  // A non-empty device is used as the origin block device as it is. An empty one makes
  // start_OS_snapshot look it up from the resource, and only then is point replaced; mount_point
  // is written back only on success.
  std::string point = mount_point;
  std::string origin = device;
  if (!start_OS_snapshot(options_.resource, point, origin)) return false;
  if (!make_OS_snapshot(kSignature, point, origin, os_snapshot, device, mount, mount_directory,
                        false))
    return false;
  mount_point = point;
  // Only a made snapshot, mounted if asked and with its after script passed, clears the flag that
  // start_OS_snapshot set.
  defect_flag = false;
  return true;
}

// Works like create_OS_snapshot for any given resource, but keeps the snapshot in os_snapshots
// with its mount directory and origin, so several can exist at once. A mount_directory given by
// the caller is used instead of the task's default.
bool KrModuleUniversal::create_OS_snapshot_multiple(const std::string& resource,
                                                    std::string& device, bool mount,
                                                    std::string& mount_directory,
                                                    std::string& mount_point) {
  static const char* const kSignature =
      "bool KrModuleUniversal::create_OS_snapshot_multiple(const string&, std::__cxx11::string&, "
      "bool, std::__cxx11::string&, std::__cxx11::string&)";
  std::string point = mount_point;
  std::string origin = device;
  if (!start_OS_snapshot(resource, point, origin)) return false;
  std::unique_ptr<Snapshot> snapshot;
  if (!make_OS_snapshot(kSignature, point, origin, snapshot, device, mount, mount_directory, true))
    return false;
  // An entry is added here only on success; after a failure past creation, drop_OS_snapshot adds
  // one only when the snapshot cannot be removed.
  os_snapshots.emplace_back(std::move(snapshot), mount_directory, origin);
  mount_point = point;
  defect_flag = false;
  return true;
}

bool KrModuleUniversal::start_OS_snapshot(const std::string& resource, std::string& point,
                                          std::string& origin) {
  // When snapshots are off, this returns false before the defect flag is touched.
  if (!use_snapshot) {
    KrLogStream(KrLogLvl::Info) << "Snapshots are not used " << std::endl;
    return false;
  }
  // Set before any step can fail, so every failure from here on leaves the defect flag set.
  defect_flag = true;
  // point is looked up from the resource only when origin is empty; a caller that gives an origin
  // keeps its own mount point.
  if (origin.empty()) {
    point = get_mountpoint(resource);
    origin = get_block_device(point, true);
  }
  return true;
}

// Runs the steps in this order: device info and size, the task id check, choosing and checking the
// strategy, the before script, creation, the mount, and the after script. A failure before
// creation frees the strategy and leaves no snapshot. A failure after creation goes through
// drop_OS_snapshot, which unmounts and removes the snapshot.
bool KrModuleUniversal::make_OS_snapshot(const char* signature, const std::string& mount_point,
                                         const std::string& origin,
                                         std::unique_ptr<Snapshot>& snapshot, std::string& device,
                                         bool mount, std::string& mount_directory, bool multiple) {
  KrLogStream(KrLogLvl::Info) << "Resource mountpoint: " << mount_point << std::endl;
  KrLogStream(KrLogLvl::Info) << "Resource is located at the block device: " << origin << std::endl;
  block_device_info info;
  if (!get_block_device_info(origin, info)) {
    KrLogStream(KrLogLvl::Error) << "Can't get block device info: " << origin << std::endl;
    return false;
  }
  const uintmax_t size = calculate_OS_snapshot_size(info.size);
  KrLogStream(KrLogLvl::Info) << "Block device " << origin << ", name: " << info.name
                              << ", size: " << info.size << " bytes" << std::endl;
  KrLogStream(KrLogLvl::Info) << "Expected OS snapshot size: " << size << " bytes" << std::endl;
  KrLogStream(KrLogLvl::Info) << "Try to use snapshot to make a backup: " << snapshot_type
                              << std::endl;
  if (size == 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": unable to create a snapshot with a size of zero"
                                 << std::endl;
    return false;
  }
  // The task id names the snapshot, its copy-on-write file and its mount directory.
  if (!is_safe_path_component(options_.task_id)) {
    KrLogStream(KrLogLvl::Error) << signature << ": the task id can't name a snapshot: "
                                 << krevanto::as_quoted(options_.task_id) << std::endl;
    return false;
  }
  // The strategy depends on the device type and the configured snapshot_type. A null strategy or a
  // failed check ends the run before any script starts.
  snapshot = SnapshotFactory().createSnapshot(info.type, snapshot_type);
  if (!snapshot || !snapshot->check(origin)) {
    snapshot.reset();
    return false;
  }
  if (!before_snapshot_script.empty()) {
    KrLogStream(KrLogLvl::Info) << "Run script '" << before_snapshot_script
                                << "' before snapshot creation" << std::endl;
    if (!run_script(before_snapshot_script, "before")) {
      // Nothing was made: a strategy kept now would only make the removal fail.
      snapshot.reset();
      return false;
    }
  }
  // Kept so that a failed create gives the caller back the device value it passed in.
  const std::string given_device = device;
  if (!snapshot->create(origin, info.name, mount_point, options_.task_id, size, device)) {
    snapshot.reset();
    device = given_device;
    // The error script runs only when creation fails, and its own result does not change the false
    // return.
    if (!error_snapshot_script.empty()) {
      KrLogStream(KrLogLvl::Info) << "Run script '" << error_snapshot_script
                                  << "' after snapshot creation failed" << std::endl;
      run_script(error_snapshot_script, "error");
    }
    return false;
  }
  // Only the single snapshot keeps its origin here, for remove_OS_snapshot; one of several keeps
  // it in its os_snapshots entry.
  if (!multiple) os_snapshot_origin = origin;

  bool mounted = false;
  if (mount) {
    // ro with norecovery keeps the mount from writing to the snapshot or replaying its journal.
    // XFS also needs nouuid, because the snapshot carries the same file system UUID as its
    // still-mounted origin.
    std::string options = "-o ro,norecovery";
    if (info.fstype == "xfs") options += ",nouuid";
    // A filesystem_error from creating or resolving the directory counts as a failed mount; other
    // exceptions pass through.
    try {
      mounted = multiple ? mount_OS_snapshot_multiple(device, mount_directory, options)
                         : mount_OS_snapshot(device, mount_directory, options);
    } catch (const fs::filesystem_error& e) {
      KrLogStream(KrLogLvl::Error) << signature << ": " << e.what() << std::endl;
    }
    if (!mounted) {
      // Nothing was mounted, so only the snapshot is removed.
      drop_OS_snapshot(snapshot, origin, false, mount_directory, multiple);
      return false;
    }
  }
  if (!after_snapshot_script.empty()) {
    KrLogStream(KrLogLvl::Info) << "Run script '" << after_snapshot_script
                                << "' after snapshot creation" << std::endl;
    if (!run_script(after_snapshot_script, "after")) {
      // The mount, if there is one, is undone before the snapshot under it is removed.
      drop_OS_snapshot(snapshot, origin, mounted, mount_directory, multiple);
      return false;
    }
  }
  return true;
}

// Undoes a snapshot that make_OS_snapshot created, after a later step failed. snapshot must be
// non-null, since its remove is called unconditionally.
void KrModuleUniversal::drop_OS_snapshot(std::unique_ptr<Snapshot>& snapshot,
                                         const std::string& origin, bool mounted,
                                         const std::string& mount_directory, bool multiple) {
  if (mounted) {
    if (multiple)
      umount_OS_snapshot_multiple(mount_directory);
    else
      umount_OS_snapshot();
  }
  if (snapshot->remove(origin)) {
    KrLogStream(KrLogLvl::Warning)
        << "The snapshot of " << origin << " could not be used and was removed" << std::endl;
    snapshot.reset();
    if (!multiple) os_snapshot_origin.clear();
    return;
  }
  KrLogStream(KrLogLvl::Error) << "The snapshot of " << origin
                               << " could not be used and could not be removed; it stays for the "
                                  "removal of the snapshots"
                               << std::endl;
  // The single snapshot stays in os_snapshot; one of several is recorded so that
  // remove_all_OS_snapshots tries again (with its mount directory only when it was mounted,
  // since an existing directory that the mount refused is not the task's to remove).
  if (multiple)
    os_snapshots.emplace_back(std::move(snapshot), mounted ? mount_directory : "", origin);
}

// Always mounts on the task's default directory and overwrites whatever mount_directory held.
// create_directory only reports an existing directory instead of failing, so a leftover directory
// is reused; a real creation error throws filesystem_error, which make_OS_snapshot catches.
bool KrModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_directory,
                                          const std::string& options) const {
  static const char* const kSignature =
      "bool KrModuleUniversal::mount_OS_snapshot(const string&, std::__cxx11::string&, const "
      "string&) const";
  mount_directory = default_OS_snapshot_directory();
  if (mount_directory.empty()) {
    KrLogStream(KrLogLvl::Error) << kSignature
                                 << ": the work directory and the task id give no mount directory"
                                 << std::endl;
    return false;
  }
  fs::create_directory(mount_directory);
  const std::string command = mount_command(options, device, mount_directory);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "Mount: " << mount_directory << ", block device: " << device
                              << std::endl;
  return true;
}

bool KrModuleUniversal::mount_OS_snapshot_multiple(const std::string& device,
                                                   std::string& mount_directory,
                                                   const std::string& options) const {
  static const char* const kSignature =
      "bool KrModuleUniversal::mount_OS_snapshot_multiple(const string&, std::__cxx11::string&, "
      "const string&) const";
  if (mount_directory.empty()) mount_directory = default_OS_snapshot_directory();
  if (mount_directory.empty()) {
    KrLogStream(KrLogLvl::Error) << kSignature
                                 << ": the work directory and the task id give no mount directory"
                                 << std::endl;
    return false;
  }
  // A directory of its own, so that nothing else is hidden by the mount or removed with it.
  if (!fs::create_directories(mount_directory)) {
    // create_directories returns false when the directory already exists, so an existing
    // directory, whether the caller's or a leftover, is refused rather than mounted over.
    KrLogStream(KrLogLvl::Error) << kSignature << ": Create directory failed: " << mount_directory
                                 << std::endl;
    return false;
  }
  const std::string command = mount_command(options, device, mount_directory);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": command: " << command << "; result: " << output
                                 << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "Mount: " << mount_directory << ", block device: " << device
                              << std::endl;
  return true;
}

bool KrModuleUniversal::umount_OS_snapshot() const {
  const std::string directory = default_OS_snapshot_directory();
  // Without a directory of the task nothing can have been mounted by it.
  if (directory.empty()) return true;
  return unmount_snapshot_directory("bool KrModuleUniversal::umount_OS_snapshot() const",
                                    directory);
}

bool KrModuleUniversal::umount_OS_snapshot_multiple(const std::string& mount_directory) const {
  return unmount_snapshot_directory(
      "bool KrModuleUniversal::umount_OS_snapshot_multiple(const string&) const", mount_directory);
}

// Unmounts the task's directory first, then removes the single snapshot from its origin. With
// snapshots off, or with none made, it returns true. An origin that was not remembered is looked
// up again from the resource.
bool KrModuleUniversal::remove_OS_snapshot() {
  if (!use_snapshot) return true;
  umount_OS_snapshot();
  if (!os_snapshot) return true;
  std::string origin = os_snapshot_origin;
  if (origin.empty()) origin = get_block_device(get_mountpoint(options_.resource), true);
  return os_snapshot->remove(origin);
}

// The single snapshot is removed first. Then every os_snapshots entry is unmounted and removed,
// even after an earlier failure, and the result is false if any entry's step failed.
bool KrModuleUniversal::remove_all_OS_snapshots() {
  if (os_snapshot) remove_OS_snapshot();
  if (!use_snapshot) return true;
  bool result = true;
  for (auto& entry : os_snapshots) {
    if (!umount_OS_snapshot_multiple(entry.mount_directory)) result = false;
    if (!entry.snapshot->remove(entry.block_device)) result = false;
  }
  return result;
}

bool KrModuleUniversal::run_script(const std::string& path, const std::string& word) {
  const std::string scripts = krevanto::paths::host_scripts_dir();
  std::string script = path;
  // Scripts run only from the host scripts directory: any other directory is replaced and the file
  // name kept, so /tmp/x/pre.sh becomes the scripts directory plus /pre.sh. The comparison is
  // textual, so a path that names the same directory another way is rewritten too.
  if (fs::path(script).parent_path().string() != scripts) {
    KrLogStream(KrLogLvl::Warning) << "Change script path to: " << scripts << std::endl;
    script = scripts + "/" + fs::path(script).filename().string();
  }
  // The error_code overloads turn a status error into a false answer, so an unreadable path is
  // reported as missing instead of throwing.
  boost::system::error_code ec;
  if (!fs::exists(script, ec)) {
    KrLogStream(KrLogLvl::Error) << "Script doesn't exist: " << krevanto::as_quoted(script)
                                 << std::endl;
    return false;
  }
  if (!fs::is_regular_file(script, ec)) {
    KrLogStream(KrLogLvl::Error) << krevanto::as_quoted(script) << " is not a regular file"
                                 << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "Run script. Script name: " << script << " " << word << std::endl;
  std::string output;
  // word (before, after or error) is the script's only argument, and any non-zero status fails the
  // step.
  const int status = kr_utils_common::execute_command(shell_quote(script) + " " + word, output);
  KrLogStream(KrLogLvl::Info) << output << std::endl;
  KrLogStream(KrLogLvl::Info) << "Script returned code: " << status << std::endl;
  if (status != 0) {
    KrLogStream(KrLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
    return false;
  }
  return true;
}
