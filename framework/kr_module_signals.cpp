// What the module does for the signals that its handler hands over
// (framework/kr_module_signal_handler.h): pause and continue, with the archiver, and the clean-up
// of a terminating signal.
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <iostream>

#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_utils_common.h"
#include "framework/kr_modules_common.h"

bool KrModuleUniversal::send_signal_to_krfd(int signal) {
  if (krfd_pid == 0) return false;
  return kr_utils_common::send_signal(krfd_pid, signal);
}

void KrModuleUniversal::set_to_pause() {
  KrLogStream(KrLogLvl::Info) << "Module pid: " << getpid() << " put on pause" << std::endl;
  paused = true;
  // The client sees the pause while it lasts, not when the output is flushed next.
  std::cout.flush();
  // Each sleep is a safe point: SIGCONT clears the pause there and a terminating signal ends the
  // process there. Where the process may not end yet (a release that is running), the pause ends
  // and the ending follows as soon as it may.
  while (is_paused() && !KrModuleSignalHandler::termination_waits())
    krevanto::sleep_seconds_or_until_signal(1);
}

bool KrModuleUniversal::is_paused() const { return paused; }

void KrModuleUniversal::continue_working() {
  KrLogStream(KrLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
  paused = false;
  std::cout.flush();
}

bool KrModuleUniversal::release_after_backup_guarded() {
  if (release_running) return false;
  release_running = true;
  bool released = false;
  {
    krevanto::interruption::DeferEnding finish_first;
    released = release_resource_after_backup();
    release_running = false;
    release_done = true;
  }  // a terminating signal that came meanwhile ends the process here
  return released;
}

void KrModuleUniversal::handle_shutdown_signal() {
  static const char* const kSignature = "virtual void KrModuleUniversal::handle_shutdown_signal()";
  shutdown_signal_received = true;
  switch (options_.operation) {
    case Backup:
    case BackupList:
    case CreateReplica:
      // The task secret must not stay on another host.
      if (!remote_copies_prefix.empty()) cleanup_remote_host(remote_copies_prefix);
      if (!release_done) release_after_backup_guarded();
      remove_unfinished_backup_files();
      break;
    case Restore:
      remove_reference_snapshot_directory();
      // Only the restore directory that this task made goes: never the work directory (-d),
      // which is all there is before the directory is chosen, nor the client's -i directory.
      if (!remove_tmp_operation_directory || own_restore_directory.empty()) break;
      KrLogStream(KrLogLvl::Info) << "Remove temporary operation directory: "
                                  << own_restore_directory << std::endl;
      try {
        boost::filesystem::remove_all(own_restore_directory);
        own_restore_directory.clear();
      } catch (const std::exception& e) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": boost::filesystem: " << e.what() << std::endl;
      }
      break;
    case ApplyReplica:
    case DeleteFromClientDefinedStorage:
      remove_reference_snapshot_directory();
      break;
    case VerifyInClientDefinedStorage:
      remove_esign_files();
      remove_reference_snapshot_directory();
      break;
    default:
      break;
  }
}

void KrModuleUniversal::remove_unfinished_backup_files() {
  static const char* const kSignature = "void KrModuleUniversal::remove_unfinished_backup_files()";
  // Without a work directory and an archive name the backup has made nothing, and the names
  // below would point elsewhere.
  if (options_.tmp_operation_directory.empty() || options_.archive_name.empty()) return;
  std::vector<std::string> paths = {snapshot_directory_path()};
  // Once the result lines have named the packed snapshot, it holds the records of a backup that
  // the client may keep (the archive is written, and archiving may have deleted the resource).
  if (snapshot_file_packed && !backup_files_named) paths.push_back(snapshot_filename());
  const std::string reference = reference_snapshot_directory_path();
  if (!reference.empty()) paths.push_back(reference);
  for (const auto& path : paths) {
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error)) continue;
    KrLogStream(KrLogLvl::Info) << "Remove obsolete file: " << path << std::endl;
    boost::filesystem::remove_all(path, error);
    if (error)
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": boost::filesystem: " << error.message() << ": " << path << std::endl;
  }
}
