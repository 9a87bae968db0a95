// Runs of the archiver and the command-line fragments that every archiver run shares.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/kr_modules_common.h"

extern char** environ;

namespace {

const char* const kRunSignature =
    "bool KrModuleUniversal::run_krfd_command(const string&, std::__cxx11::string&, pid_t&, "
    "std::__cxx11::string&)";

std::string hex(unsigned long value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// The parent process id of `pid`, or -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return -1;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, the last ')' ends it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return rest ? parent : -1;
}

// Every process below `root`, children before their parents' siblings' children.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> all;
  std::vector<std::pair<pid_t, pid_t>> table;  // (pid, parent)
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      table.emplace_back(static_cast<pid_t>(pid), parent_of(static_cast<pid_t>(pid)));
    }
    closedir(proc);
  }
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, ppid] : table) {
      if (ppid != parent) continue;
      all.push_back(pid);
      frontier.push_back(pid);
    }
  }
  return all;
}

// One command run through /bin/sh (as popen runs it) with its standard output on a pipe. Unlike
// popen it knows the child's process id, so a run that is given up on can be ended instead of
// being left behind.
class ShellChild {
 public:
  ShellChild() = default;
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;
  ~ShellChild() { abandon(); }

  bool start(const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string shell = "/bin/sh";  // the system shell, as popen uses it
    std::string dash_c = "-c";
    std::string line = command;
    char* argv[] = {shell.data(), dash_c.data(), line.data(), nullptr};
    std::cout.flush();
    const int error = posix_spawn(&pid_, shell.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    fd_ = fds[0];
    return true;
  }

  // Reads what is there; 0 at the end of the output. The wait for output is a safe point, so a
  // signal is acted upon while the archiver runs.
  ssize_t read_some(char* buffer, size_t size) {
    for (;;) {
      krevanto::interruption::wait_readable(fd_);
      const ssize_t count = read(fd_, buffer, size);
      if (count >= 0 || errno != EINTR) return count;
    }
  }

  // Closes the pipe and waits for the shell to end; returns its wait status, or -1.
  int finish() {
    close_pipe();
    int status = -1;
    if (pid_ > 0) {
      while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
          status = -1;
          break;
        }
        krevanto::interruption::safe_point();
      }
      pid_ = -1;
    }
    return status;
  }

  // Gives the run up: closes the pipe, asks the shell and everything it started to end, and
  // reaps the shell; what does not end within a few seconds is killed.
  void abandon() {
    close_pipe();
    if (pid_ <= 0) return;
    signal_tree(SIGTERM);
    for (int second = 0; second < 5; ++second) {
      if (reaped()) return;
      krevanto::sleep_seconds(1);
    }
    if (reaped()) return;
    signal_tree(SIGKILL);
    finish();
  }

 private:
  void close_pipe() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void signal_tree(int signal) {
    for (pid_t pid : descendants_of(pid_)) kill(pid, signal);
    kill(pid_, signal);
  }

  bool reaped() {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return false;
    pid_ = -1;  // ended (or no longer ours to wait for)
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace

bool KrModuleUniversal::run_krfd_command(const std::string& command, std::string& output,
                                         pid_t& pid, std::string& last_result) {
  KrLogStream(KrLogLvl::Info) << kRunSignature << ":krfd command: " << command << std::endl;
  ShellChild child;
  try {
    if (!child.start(command)) {
      KrLogStream(KrLogLvl::Error)
          << kRunSignature << ": couldn't start OS command: " << command << std::endl;
      return false;
    }
    static const std::string kPid = "KRFD PID: ";
    static const std::string kResults[] = {"Packed: ", "Unpacked: ", "Transferred: "};
    auto handle = [&](const std::string& line) {
      if (line.compare(0, kPid.size(), kPid) == 0) {
        pid = std::stoi(line.substr(kPid.size()));
        std::cout << line << std::endl;
        return;
      }
      for (const auto& prefix : kResults) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        last_result = line.substr(prefix.size());
        std::cout << line << std::endl;
        return;
      }
      output += line;
      output += '\n';
    };
    std::string line;
    char buffer[4096];
    for (;;) {
      const ssize_t count = child.read_some(buffer, sizeof buffer);
      if (count < 0) throw std::runtime_error(std::string("read error: ") + strerror(errno));
      if (count == 0) break;
      for (ssize_t i = 0; i < count; ++i) {
        const char c = buffer[i];
        if (c == '\n' || c == '\r') {
          handle(line);
          line.clear();
        } else {
          line += c;
        }
      }
    }
    // A line that the end of the output cuts off is incomplete and dropped.
    const int status = child.finish();
    // The archiver has ended, however it ended: its process id may now name any process, which
    // a later pause or continue must not reach.
    pid = 0;
    KrLogStream(KrLogLvl::Debug) << "krfd process status 0x" << hex(static_cast<unsigned>(status))
                                 << "." << std::endl;
    const int low = status & 0x7f;
    if (status == -1) {
      KrLogStream(KrLogLvl::Warning) << "krfd process unknown exit." << std::endl;
      return false;
    }
    if (low != 0 && low != 0x7f) {
      KrLogStream(KrLogLvl::Warning)
          << "krfd process terminates with 0x" << hex(low) << " signal." << std::endl;
      if (status & 0x80) KrLogStream(KrLogLvl::Warning) << "core dump occured." << std::endl;
      return false;
    }
    if ((status & 0xff) == 0x7f) {
      KrLogStream(KrLogLvl::Warning)
          << "krfd process stops with 0x" << hex((status >> 8) & 0xff) << " signal." << std::endl;
      return false;
    }
    if (low != 0) {
      KrLogStream(KrLogLvl::Warning) << "krfd process unknown exit." << std::endl;
      return false;
    }
    const int code = (status >> 8) & 0xff;
    KrLogStream(KrLogLvl::Debug) << "krfd process exits with 0x" << hex(code) << " status."
                                 << std::endl;
    switch (code) {
      case 0:
        return true;
      case 1:
        KrLogStream(KrLogLvl::Warning) << "krfd finished with an error flag" << std::endl;
        return false;
      case 100:
        defect_flag = true;
        KrLogStream(KrLogLvl::Warning) << "krfd finished with a defect flag" << std::endl;
        return true;
      default:
        return false;
    }
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kRunSignature << ": " << e.what() << std::endl;
    child.abandon();
    pid = 0;
    return false;
  }
}

std::string KrModuleUniversal::compress_mode_str(unsigned int compress_type) const {
  switch (compress_type) {
    case 1:
      return "None";
    case 2:
      return "fast";
    case 3:
      return "optimal";
    case 4:
      return "best";
    default:
      return "Wrong or deprecated compression type: " + std::to_string(compress_type);
  }
}

std::string KrModuleUniversal::get_task_secret() const {
  if (options_.task_id.empty()) KrLogStream(KrLogLvl::Error) << "Task ID is empty" << std::endl;
  return krevanto::paths::tasks_dir() + "//task_secret_" + options_.task_id;
}

void KrModuleUniversal::init_krfd_flags() {
  for (const char* name : {"worker_parallelism", "network_parallelism", "enable_multithreading",
                           "enable_flexible_dedup"})
    krfd_flag_names.emplace_back(name);
}

void KrModuleUniversal::add_krfd_options_to_command(std::string& command) const {
  std::string items;
  for (const auto& name : krfd_flag_names) {
    auto found = krfd_flags.find(name);
    if (found == krfd_flags.end()) continue;
    if (!items.empty()) items += ",";
    items += name + ":" + found->second;
  }
  // The values come from the client: one shell word, whatever they hold.
  if (!items.empty()) command += " -e " + krevanto::shell_quote(items);
}

bool KrModuleUniversal::add_to_krfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& entries,
                                              bool append) {
  static const char* const kSignature =
      "bool KrModuleUniversal::add_to_krfd_list_file(const string&, const "
      "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> >&, bool)";
  // A line break inside a path or a name would make the archiver read an entry of its own.
  for (const auto& [source, name] : entries) {
    if (source.find_first_of("\r\n") == std::string::npos &&
        name.find_first_of("\r\n") == std::string::npos)
      continue;
    KrLogStream(KrLogLvl::Error) << kSignature << ": line break in krfd list entry "
                                 << krevanto::as_quoted(source) << " : "
                                 << krevanto::as_quoted(name) << std::endl;
    return false;
  }
  std::ofstream file(path, append ? std::ios::app : std::ios::trunc);
  if (!file.is_open()) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": "
                                 << "can't create krfd list file" << std::endl;
    return false;
  }
  if (!append) {
    KrLogStream(KrLogLvl::Info) << "Adding record to krfd file list: "
                                << "KRFD file list:" << std::endl;
    file << "KRFD file list:"
         << "\n";
  }
  for (const auto& [source, name] : entries) {
    KrLogStream(KrLogLvl::Info) << "Adding record to krfd file list: " << source << " : " << name
                                << std::endl;
    file << "   " << source << " : " << name << "\n";
  }
  // A full disk shows only when the buffer is written out: a list cut short would make the
  // archiver leave sources out of a backup that still reports success.
  errno = 0;
  file.close();
  if (file.fail()) {
    const int error = errno;
    KrLogStream(KrLogLvl::Error) << kSignature << ": "
                                 << "can't write krfd list file " << krevanto::as_quoted(path)
                                 << (error != 0 ? std::string(": ") + std::strerror(error) : "")
                                 << std::endl;
    return false;
  }
  return true;
}

bool KrModuleUniversal::append_some_special() {
  static const char* const kSignature = "bool KrModuleUniversal::append_some_special()";
  using krevanto::shell_quote;
  if (special_files.empty()) return true;
  if (options_.resource_list_file.empty()) {
    KrLogStream(KrLogLvl::Debug) << kSignature << ": options_.resource_list_file is empty"
                                 << std::endl;
    return false;
  }
  if (!add_to_krfd_list_file(options_.resource_list_file, special_files, false)) return false;
  const std::string directory = boost::filesystem::path(archive_filename()).parent_path().string();
  std::string command =
      "cd " + shell_quote(directory) + " && " + shell_quote(krevanto::paths::krfd()) + " -a " +
      shell_quote(krd_hash_algorithm) + (krd_hash_length == 256 ? " -2 " : " -5 ") + " -b " +
      std::to_string(krd_block_size);
  if (options_.autonomous) {
    command += " -u " + shell_quote(archive_filename()) + " --add " +
               shell_quote(options_.resource_list_file);
  } else {
    if (!check_server_destination()) return false;
    command += " -U " + shell_quote(options_.archive_name) + " --add " +
               shell_quote(options_.resource_list_file) + " -M " +
               shell_quote(options_.media_server) + " -T " + shell_quote(options_.task_id) +
               " -s " + shell_quote(get_task_secret()) + " -m " + shell_quote(meta_filename());
  }
  if (options_.dgst) append_signing(command);
  if (options_.parallelism != 1) command += " -p " + std::to_string(options_.parallelism);
  if (!append_crypto(command)) return false;
  if (options_.compress_type != 0)
    command += " -z " + shell_quote(compress_mode_str(options_.compress_type));
  if (options_.memory_threshold != 0)
    command += " --memory-threshold " + std::to_string(options_.memory_threshold);
  KrLogStream(KrLogLvl::Info) << kSignature << ": "
                              << "Execute command:" << command << std::endl;
  std::string result;
  if (kr_utils_common::execute_command(command, result) != 0) {
    KrLogStream(KrLogLvl::Error) << "base_backup command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << "base_backup command result: " << result << std::endl;
    return false;
  }
  return true;
}

void KrModuleUniversal::append_signing(std::string& command) {
  command += " -g " + krevanto::shell_quote(archive_sign_filename()) + " --passin " +
             krevanto::shell_quote(krevanto::paths::master_key()) + " --sign " +
             krevanto::shell_quote(krevanto::paths::secret_key_pem());
}

bool KrModuleUniversal::append_crypto(std::string& command) const {
  if (options_.crypto_algorithm == "nocrypt") return true;
  if (options_.key_file.empty()) {
    KrLogStream(KrLogLvl::Error) << "you must define key file" << std::endl;
    return false;
  }
  if (!boost::filesystem::exists(options_.key_file)) {
    KrLogStream(KrLogLvl::Error) << "there is no key file: " << options_.key_file << std::endl;
    return false;
  }
  command += " -C " + krevanto::shell_quote(options_.crypto_algorithm) + " -k " +
             krevanto::shell_quote(options_.key_file);
  return true;
}

bool KrModuleUniversal::check_server_destination() const {
  // Without these the archiver's flags would shift or a path would leave the tasks directory.
  if (options_.media_server.empty()) {
    KrLogStream(KrLogLvl::Error) << "Backup module: you must define media server (-m option) "
                                    "for a backup in server mode."
                                 << std::endl;
    return false;
  }
  if (options_.task_id.empty()) {
    KrLogStream(KrLogLvl::Error) << "Backup module: you must define task ID (-T option) for a "
                                    "backup in server mode."
                                 << std::endl;
    return false;
  }
  if (!is_safe_path_component(options_.task_id)) {
    KrLogStream(KrLogLvl::Error) << "Backup module: wrong task ID "
                                 << krevanto::as_quoted(options_.task_id)
                                 << ": it must not contain '/' or '..'." << std::endl;
    return false;
  }
  return true;
}

bool is_safe_path_component(const std::string& text) {
  return !text.empty() && text.find('/') == std::string::npos &&
         text.find("..") == std::string::npos;
}
