// The work files of a task: archive, snapshot work directory, meta file and packed snapshot.
#include <boost/filesystem.hpp>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/kr_modules_common.h"

namespace fs = boost::filesystem;

// The archive sits in the task's temporary operation directory under the archive name and gets the
// ".krfd" extension only in autonomous mode: directory "/tmp/op" and name "a1" give
// "/tmp/op/a1.krfd" when autonomous and "/tmp/op/a1" otherwise.
std::string KrModuleUniversal::archive_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name +
         (options_.autonomous ? ".krfd" : "");
}

// pack_snapshot_file packs the contents of this directory into snapshot_filename(), so everything
// placed here, the meta file included, ends up in the packed snapshot; "/tmp/op" and "a1" give
// "/tmp/op/a1.snap_dir".
std::string KrModuleUniversal::snapshot_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string KrModuleUniversal::meta_filename() const {
  return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

// The path is spelled out rather than built from snapshot_directory_path(), so the two must be
// changed together.
std::string KrModuleUniversal::leveldb_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir/leveldb";
}

std::string KrModuleUniversal::snapshot_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

// Follows archive_filename, extension included: "/tmp/op/a1.krfd" in autonomous mode gives
// "/tmp/op/a1.krfd.signature".
std::string KrModuleUniversal::archive_sign_filename() { return archive_filename() + ".signature"; }

// Empty until unpack_snapshot_file has unpacked a ".snap" file.
std::string KrModuleUniversal::reference_snapshot_directory_path() const {
  KrLogStream(KrLogLvl::Debug)
      << "std::__cxx11::string KrModuleUniversal::reference_snapshot_directory_path() const"
      << " : " << reference_snapshot_directory << std::endl;
  return reference_snapshot_directory;
}

// Only the stem names the directory, and the directory always lies in the work directory, wherever
// the file itself is: "/in/b7.snap" gives "<tmp>/b7.snap_dir".
std::string KrModuleUniversal::reference_snapshot_directory_for(const std::string& file) const {
  return options_.tmp_operation_directory + "/" + fs::path(file).stem().string() + ".snap_dir";
}

// A ".meta" file becomes the reference meta file as it is; a ".snap" file is unpacked with tar and
// the first ".meta" file found in its top directory becomes the reference meta file. Returns 0 on
// success and 12 on every failure.
int KrModuleUniversal::unpack_snapshot_file(const std::string& file) {
  static const char* const kSignature =
      "int KrModuleUniversal::unpack_snapshot_file(const string&)";
  KrLogStream(KrLogLvl::Debug) << kSignature << " : "
                               << "unpacking: " << file << std::endl;
  const std::string extension = fs::path(file).extension().string();
  // A bare meta file needs no unpacking and leaves reference_snapshot_directory as it was.
  if (extension == ".meta") {
    options_.reference_meta_file = file;
    return 0;
  }
  if (extension != ".snap") {
    KrLogStream(KrLogLvl::Error) << "Invalid snapshot file extension: " << krevanto::as_quoted(file)
                                 << std::endl;
    return 12;
  }
  // Recorded before tar runs, so the directory stays known even when the unpacking fails.
  reference_snapshot_directory = reference_snapshot_directory_for(file);
  const std::string& directory = reference_snapshot_directory;
  // The directory is removed first so that files from an earlier run cannot mix with the new
  // snapshot's files.
  if (fs::exists(directory)) {
    KrLogStream(KrLogLvl::Warning)
        << kSignature << ": Removing already existing directory " << directory << std::endl;
    fs::remove_all(directory);
  }
  fs::create_directories(directory);
  // Each part is shell-quoted because the command string runs through a shell.
  const std::string command = krevanto::shell_quote(krevanto::paths::tar()) + " xzf " +
                              krevanto::shell_quote(file) + " -C " +
                              krevanto::shell_quote(directory);
  std::string output;
  const int status = kr_utils_common::execute_command(command, output);
  auto describe = [&] {
    return std::string(": command: '") + command + "' returned code: " + std::to_string(status) +
           " result: " + output;
  };
  if (status != 0) {
    KrLogStream(KrLogLvl::Error) << kSignature << describe() << std::endl;
    return 12;
  }
  // In autonomous mode the file is never removed; a verification sets keep_unpacked_snapshot_file
  // so the file it checks stays.
  if (!options_.autonomous && !keep_unpacked_snapshot_file) {
    // In server mode the media server keeps the snapshot; the local copy has served its purpose.
    KrLogStream(KrLogLvl::Info) << "Removing obsolete snapshot file: " << file << std::endl;
    try {
      fs::remove(file);
    } catch (const fs::filesystem_error& e) {
      KrLogStream(KrLogLvl::Error) << kSignature << ": filesystem error: " << e.what() << std::endl;
      return 12;
    }
  }
  // directory_iterator does not recurse, so a meta file in a subdirectory is not found; with
  // several meta files, the one that comes first in the filesystem's order wins.
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() != ".meta") continue;
    options_.reference_meta_file = entry.path().string();
    return 0;
  }
  KrLogStream(KrLogLvl::Debug) << kSignature << describe() << std::endl;
  KrLogStream(KrLogLvl::Error) << kSignature << "Snapshot doesn't contain any metafile!"
                               << std::endl;
  return 12;
}

// After the cd, "." packs the directory's contents with relative paths, so unpack_snapshot_file
// extracts them straight into the reference directory. Returns 0 on success and 12 on failure.
int KrModuleUniversal::pack_snapshot_file() const {
  const std::string command = "cd " + krevanto::shell_quote(snapshot_directory_path()) + " && " +
                              krevanto::shell_quote(krevanto::paths::tar()) + " czf " +
                              krevanto::shell_quote(snapshot_filename()) + " .";
  std::string output;
  const int status = kr_utils_common::execute_command(command, output);
  if (status == 0) return 0;
  KrLogStream(KrLogLvl::Debug) << "int KrModuleUniversal::pack_snapshot_file() const"
                               << ": command: '" << command << "' returned code: " << status
                               << " result: " << output << std::endl;
  KrLogStream(KrLogLvl::Error) << "Unable to pack snapshot file: " << output << std::endl;
  return 12;
}
