#include "common/kr_utils_common.h"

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
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "common/kr_clock.h"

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
    char buffer[1024];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;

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

void kill_childs(int pid) {
  try {
    std::string output;
    // pid is a number, so the line holds nothing that the shell could read differently.
    const int status = execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), output);
    if (status == 0) {
      std::vector<std::string> pieces;
      boost::algorithm::split(pieces, output, [](char c) { return c == '\n'; });
      for (auto& piece : pieces) {
        boost::algorithm::trim_all(piece);
        if (piece.empty()) continue;
        kill_childs(std::stoi(piece));
      }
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

std::string get_nodename() {
  struct utsname name {};
  if (uname(&name) != 0) return {};
  return name.nodename;
}

}  // namespace kr_utils_common
