// A backup whose archiver runs on another host: what the archiver needs is copied there with
// scp, the archiver runs there through ssh, and the meta file it writes comes back.
//
// Every value enters a command line through shell_quote. A remote command goes through two
// shells, the local one that starts ssh and the remote one that ssh hands the command to, so its
// values are quoted for the remote shell and the whole command once more for the local one.
#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <string>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/kr_modules_common.h"

namespace fs = boost::filesystem;
using krevanto::shell_quote;

namespace {

const char* const kRemoteSignature = "bool KrModuleUniversal::make_backup_remotely()";
const char* const kCleanupSignature = "bool KrModuleUniversal::cleanup_remote_host(const string&)";

void log_command_error(const std::string& command, const std::string& output) {
  KrLogStream(KrLogLvl::Error) << kRemoteSignature
                               << ": the following command produced an error: " << command << "\n"
                               << "command output: " << output << std::endl;
}

// ssh and scp would read a login or host name that begins with '-' as one of their options.
bool usable_remote_name(const char* what, const std::string& name) {
  if (!name.empty() && name[0] != '-') return true;
  KrLogStream(KrLogLvl::Error) << kRemoteSignature << ": the remote backup " << what << " "
                               << krevanto::as_quoted(name)
                               << (name.empty() ? " is empty" : " must not begin with '-'")
                               << std::endl;
  return false;
}

}  // namespace

bool KrModuleUniversal::make_backup_remotely() {
  backup_done = false;
  const std::string& host = options_.remote_backup_host;
  if (!usable_remote_name("host", host) || !usable_remote_name("user", options_.remote_user))
    return false;
  // The remote host has the copies from the first scp on; from then on every failure removes
  // them again.
  bool copies_made = false;
  const std::string prefix = shell_quote(krevanto::paths::ssh()) + " -q -l " +
                             shell_quote(options_.remote_user) + " " + shell_quote(host) + " ";
  try {
    std::string command;
    if (!make_backup_cmd_common(command)) return false;
    if (options_.autonomous) {
      KrLogStream(KrLogLvl::Error)
          << kRemoteSignature << ": Autonomous mode is not supported for remote backup krfd mode"
          << std::endl;
      return false;
    }
    if (!check_server_destination()) return false;
    command += " -M " + shell_quote(options_.media_server) + " -N " +
               shell_quote(options_.archive_name) + " -T " + shell_quote(options_.task_id);
    command += " -s " + shell_quote(get_task_secret());
    command += " -m " + shell_quote(meta_filename());
    if (options_.dgst) {
      KrLogStream(KrLogLvl::Error)
          << kRemoteSignature << ": Digital signature is not supported for remote backup krfd mode"
          << std::endl;
      return false;
    }
    const bool restriction_list = fs::exists(options_.restriction_list_path);
    const std::string remote_restriction_list =
        snapshot_directory_path() + "/" +
        fs::path(options_.restriction_list_path).filename().string();
    if (options_.local_restrictions && restriction_list)
      command += " -X " + shell_quote(remote_restriction_list);
    if (options_.crypto_algorithm != "nocrypt") {
      KrLogStream(KrLogLvl::Error)
          << kRemoteSignature
          << ": Encrytping signature is not supported for remote backup krfd mode" << std::endl;
      return false;
    }
    command += " 2>&1";

    std::string output;
    KrLogStream(KrLogLvl::Info) << "Testing connection to remote host: " << host << std::endl;
    std::string step = prefix +
                       " -o ConnectTimeout=5 -o PasswordAuthentication=no -o "
                       "PubkeyAuthentication=yes -o BatchMode=yes 'exit 0'";
    if (kr_utils_common::execute_command(step, output) != 0) {
      KrLogStream(KrLogLvl::Error)
          << kRemoteSignature << ": the ssh unable to connect. command output: " << output << "\n"
          << "ssh connection failed to: " << host << std::endl;
      return false;
    }

    const std::string& work = options_.tmp_operation_directory;
    step = prefix + shell_quote("test -d " + shell_quote(work));
    if (kr_utils_common::execute_command(step, output) != 0) {
      KrLogStream(KrLogLvl::Error)
          << kRemoteSignature << "command output: " << output << "\n"
          << "folder: " << work << " does not exist on remote host: " << host << std::endl;
      return false;
    }

    KrLogStream(KrLogLvl::Info) << "Creating directories on remote host: " << host << std::endl;
    step = prefix + shell_quote("mkdir -p -- " + shell_quote(snapshot_directory_path()) + " " +
                                shell_quote(krevanto::paths::tasks_dir() + "/"));
    if (kr_utils_common::execute_command(step, output) != 0) {
      log_command_error(step, output);
      return false;
    }

    // Fails the run after a failed step that left copies behind.
    auto give_up = [&](const std::string& failed) {
      log_command_error(failed, output);
      cleanup_remote_host(prefix);
      return false;
    };
    const std::string scp = shell_quote(krevanto::paths::scp()) + " -- ";
    const std::string target = options_.remote_user + "@" + host + ":";
    KrLogStream(KrLogLvl::Info) << "Coping files to remote host: " << host << std::endl;
    copies_made = true;
    // A terminating signal from here on removes the copies too.
    remote_copies_prefix = prefix;
    for (const std::string& path : {get_task_secret(), options_.resource_list_file}) {
      step = scp + shell_quote(path) + " " + shell_quote(target + path);
      if (kr_utils_common::execute_command(step, output) != 0) return give_up(step);
    }
    if (restriction_list) {
      step = scp + shell_quote(options_.restriction_list_path) + " " +
             shell_quote(target + snapshot_directory_path());
      if (kr_utils_common::execute_command(step, output) != 0) return give_up(step);
    }

    KrLogStream(KrLogLvl::Info) << "Starting remote KRFD execution on remote host: " << host
                                << std::endl;
    command = prefix + shell_quote(command);
    std::string last_result;
    // The archiver's process id is one of the remote host; a pause or continue signal sent to
    // it here would reach whatever local process has that number, so krfd_pid stays 0.
    pid_t remote_pid = 0;
    if (!run_krfd_command(command, output, remote_pid, last_result)) {
      KrLogStream(KrLogLvl::Error)
          << kRemoteSignature << ": remote KRFD command " << command << "\n"
          << " produced an error, "
          << "krfd out: " << output << std::endl;
      cleanup_remote_host(prefix);
      return false;
    }
    KrLogStream(KrLogLvl::Info) << "Remote KRFD execution finished successfully" << std::endl;

    step = prefix + shell_quote("test -f " + shell_quote(meta_filename()));
    if (kr_utils_common::execute_command(step, output) != 0) {
      KrLogStream(KrLogLvl::Error)
          << kRemoteSignature << ": the following command produced an error: " << step << "\n"
          << "command output: " << output << "\n"
          << "metafile: " << meta_filename() << " does not exist on remote host: " << host
          << std::endl;
      cleanup_remote_host(prefix);
      return false;
    }

    KrLogStream(KrLogLvl::Info) << "Coping resulting files from remote host: " << host << std::endl;
    step = scp + shell_quote(target + meta_filename()) + " " + shell_quote(meta_filename());
    if (kr_utils_common::execute_command(step, output) != 0) return give_up(step);

    if (!cleanup_remote_host(prefix))
      KrLogStream(KrLogLvl::Warning)
          << kRemoteSignature << ": unable to cleanup remote host: " << host << std::endl;
    backup_done = true;
    return true;
  } catch (const std::exception& e) {
    // Caught here, as on the local road, so that the backup still releases its resource.
    KrLogStream(KrLogLvl::Error) << kRemoteSignature << ": exception: " << e.what() << std::endl;
    if (copies_made) cleanup_remote_host(prefix);
    return false;
  }
}

bool KrModuleUniversal::cleanup_remote_host(const std::string& prefix) {
  KrLogStream(KrLogLvl::Info) << "Cleaning remote host" << std::endl;
  bool result = true;
  std::string output;
  std::string files = shell_quote(options_.resource_list_file) + " " +
                      shell_quote(get_task_secret()) + " " + shell_quote(meta_filename());
  boost::system::error_code ec;
  if (fs::exists(options_.restriction_list_path, ec))
    files += " " + shell_quote(snapshot_directory_path() + "/" +
                               fs::path(options_.restriction_list_path).filename().string());
  for (const std::string& command :
       {prefix + shell_quote("rm -- " + files),
        prefix + shell_quote("rmdir -- " + shell_quote(snapshot_directory_path()))}) {
    if (kr_utils_common::execute_command(command, output) == 0) continue;
    KrLogStream(KrLogLvl::Warning)
        << kCleanupSignature << ": the following command produced an error: " << command << "\n"
        << "command output: " << output << std::endl;
    result = false;
  }
  remote_copies_prefix.clear();
  return result;
}
