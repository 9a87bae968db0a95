#include "common/kr_utils_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/kr_clock.h"
#include "common/kr_interruption.h"

namespace kr_utils_common {

namespace {

// Closes the pipe if reading is interrupted, so no shell is left behind unreaped.
class PipeGuard {
 public:
  explicit PipeGuard(FILE* pipe) : pipe_(pipe) {}
  ~PipeGuard() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

  int close() {
    FILE* pipe = pipe_;
    pipe_ = nullptr;
    return pclose(pipe);
  }

 private:
  FILE* pipe_;
};

bool free_space(std::string const& path, unsigned long long& result) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) {
    perror(("Can't call statfs for: " + path).c_str());
    return false;
  }
  result = static_cast<unsigned long long>(info.f_bavail) *
           static_cast<unsigned long long>(info.f_bsize);
  return true;
}

// The processes whose parent is `pid`, from /proc.
std::vector<int> child_processes(int pid) {
  std::vector<int> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long candidate = std::strtol(entry->d_name, &end, 10);
    if (candidate <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses; the last ')' ends it.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent && parent == pid) children.push_back(static_cast<int>(candidate));
  }
  closedir(proc);
  return children;
}

}  // namespace

int execute_command(std::string command, std::string& output) {
  try {
    const std::string line = command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
      std::cerr << "Couldn't start OS command: " << line << std::endl;
      return 1;
    }
    PipeGuard guard(pipe);
    // The output arrives in the pieces that fgets with a 1024-byte buffer would give (a line, or
    // 1023 characters), each taken up to its first NUL character. The pipe is read directly so
    // that the wait for more output is a safe point of the program.
    const int fd = fileno(pipe);
    std::string piece;
    char buffer[4096];
    for (;;) {
      krevanto::interruption::wait_readable(fd);
      const ssize_t count = read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      for (ssize_t i = 0; i < count; ++i) {
        piece += buffer[i];
        if (buffer[i] != '\n' && piece.size() < 1023) continue;
        output += piece.c_str();
        piece.clear();
      }
    }
    output += piece.c_str();

    const int status = guard.close();
    // A status that cannot be collected, or a command ended by a signal, must never read as
    // success: callers take 0 as "the command did its work".
    if (status == -1) {
      std::cerr << "Couldn't get the exit status of OS command: " << line << " ("
                << std::strerror(errno) << ")" << std::endl;
      return 1;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::execute_command: error: " << e.what() << std::endl;
    return -1;
  }
}

bool send_signal(int pid, int signal) {
  if (pid == 0) return true;
  if (kill(pid, 0) != 0) return false;
  if (kill(pid, signal) == 0) {
    std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
    return true;
  }
  std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
  return false;
}

bool synchronous_terminate(int const& pid) {
  if (pid == 0) return false;
  if (kill(pid, 0) != 0) {
    std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
    return false;
  }
  if (kill(pid, SIGTERM) != 0) {
    std::cerr << " Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid
              << std::endl;
    return false;
  }
  if (kill(pid, 0) == 0) {
    krevanto::sleep_seconds(1);
    if (kill(pid, SIGKILL) == 0) return true;
    const int error = errno;
    // It ended on its own during the wait: that is what was asked for.
    if (error == ESRCH) {
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    }
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid
              << ", :" << std::strerror(error) << std::endl;
    return false;
  }
  const int error = errno;
  if (error == ESRCH) {
    std::cerr << "Process with pid:" << pid << " exited" << std::endl;
    return true;
  }
  std::cerr << "Error calling kill for process with pid:" << pid << ", :" << std::strerror(error)
            << std::endl;
  return false;
}

bool read_pid_lines(std::string const& output, std::vector<int>& pids) {
  std::vector<int> found;
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, output, [](char c) { return c == '\n'; });
  for (auto& piece : pieces) {
    boost::algorithm::trim_all(piece);
    if (piece.empty()) continue;
    if (piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const int pid = std::stoi(piece);
    if (pid <= 0) return false;
    found.push_back(pid);
  }
  pids = std::move(found);
  return true;
}

void kill_childs(int pid) {
  try {
    std::string output;
    // pid is a number, so the line holds nothing that the shell could read differently.
    const int status = execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), output);
    std::vector<int> children;
    if (status != 0 || !read_pid_lines(output, children)) {
      // ps also fails when it cannot run at all; the kernel's own table then tells the truth.
      children = child_processes(pid);
    }
    if (!children.empty()) {
      for (int child : children) kill_childs(child);
      return;
    }
    // The caller is never terminated by its own clean-up: that needs a listing that shows at
    // least the shell that ran it, and a failed listing must not end the caller before it has
    // cleaned up.
    if (pid == getpid()) {
      std::cerr << "kr_utils_common::kill_childs: no child processes of " << pid
                << " were found; the calling process is not terminated" << std::endl;
      return;
    }
    if (synchronous_terminate(pid))
      std::cout << "PID was terminated: " << pid << std::endl;
    else
      std::cout << "Error terminate PID: " << pid << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::kill_childs: error: " << e.what() << std::endl;
  }
}

bool check_free_space(std::string const& path, unsigned long long const& needed) {
  try {
    unsigned long long available = 0;
    if (!free_space(path, available)) return false;
    return available >= needed;
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

bool check_free_space(std::string const& path, std::string const& file) {
  try {
    unsigned long long available = 0;
    if (!free_space(path, available)) return false;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror(("Can't open: " + file).c_str());
      return false;
    }
    const off_t size = lseek(fd, 0, SEEK_END);
    const int error = errno;
    close(fd);
    if (size == static_cast<off_t>(-1)) {
      errno = error;
      perror(("Can't lseek: " + file).c_str());
      return false;
    }
    return available >= static_cast<unsigned long long>(size);
  } catch (const std::exception& e) {
    std::cerr << "kr_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

BoundedRead read_bounded_file(const std::string& path, std::size_t max_bytes, std::string& text) {
  text.clear();
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return BoundedRead::CannotOpen;
  char buffer[65536];
  while (file) {
    file.read(buffer, sizeof(buffer));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (text.size() + got > max_bytes) {
      text.clear();
      return BoundedRead::TooLarge;
    }
    text.append(buffer, got);
  }
  if (file.bad()) {
    text.clear();
    return BoundedRead::ReadError;
  }
  return BoundedRead::Read;
}

std::string get_nodename() {
  struct utsname name {};
  if (uname(&name) != 0) return {};
  return name.nodename;
}

}  // namespace kr_utils_common
