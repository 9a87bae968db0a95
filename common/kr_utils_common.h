#pragma once
// Operating-system helpers of the common runtime: shell commands, process signalling, free space,
// host and login names, environment variables and the terminal. These functions write their own
// diagnostics straight to the standard streams; they do not go through the logger.
#include <termios.h>

#include <string>
#include <vector>

namespace kr_utils_common {

// Runs `command` through /bin/sh with its standard error merged into its standard output and
// appends that output to `output` (which is never cleared); the wait for output is a safe point
// (common/kr_interruption.h). Returns the command's exit code;
// 128 + the signal number when the command was killed by a signal; 1 when the shell cannot be
// started or its status cannot be collected; -1 on an exception (output read so far stays).
int execute_command(std::string command, std::string& output);

// Sends `signal` to `pid` after probing that it exists; pid 0 is a no-op that succeeds.
bool send_signal(int pid, int signal);
// SIGTERM, then SIGKILL one second later if the process is still there.
bool synchronous_terminate(int const& pid);
// Terminates the leaves of the process tree below `pid` (pid itself only when it has no children,
// and never when it is the calling process). The children come from ps; when ps fails, from /proc.
void kill_childs(int pid);
// The process ids that `ps -o pid -h` printed, one a line with blanks around it. False when a
// line holds anything else or a number that is no process id (0 or less, or too large): such a
// listing is not used, since kill(0) or kill(-1) would reach far more than the children.
bool read_pid_lines(std::string const& output, std::vector<int>& pids);

bool check_free_space(std::string const& path, unsigned long long const& needed);
bool check_free_space(std::string const& path, std::string const& file);

std::string get_nodename();

// What read_bounded_file found.
enum class BoundedRead { Read, CannotOpen, TooLarge, ReadError };

// Reads the whole file at `path` into `text` (replaced), but never more than `max_bytes + 1`
// bytes of it: a file that another party wrote must not decide how much memory the program takes.
BoundedRead read_bounded_file(const std::string& path, std::size_t max_bytes, std::string& text);

void get_client_secret_input(std::string& text);
void echo_off(int fd, termios* saved);
int echo_on(int fd, termios* saved);
int getkey();
std::string get_loginname();
// The "logfile" of the product's main configuration file; ends the process when the file is
// missing.
std::string get_logfile();

}  // namespace kr_utils_common

namespace kr_details_linux {

void set_env_var(std::string const& name, std::string const& value, bool overwrite);
void unset_env_var(std::string const& name);
std::string get_env_var(std::string const& name);

}  // namespace kr_details_linux

// One environment variable that lives as long as the object: set on construction, unset on
// destruction.
class EnvironmentVariable {
 public:
  EnvironmentVariable(std::string name, std::string const& value);
  explicit EnvironmentVariable(std::string name);
  ~EnvironmentVariable();

  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  std::string getName() const;
  std::string getValue() const;
  void setValue(std::string const& value);
  void unset();

  static std::string getValue(std::string const& name);
  static void setValue(std::string const& name, std::string const& value);
  static void unset(std::string const& name);

 private:
  std::string name_;
};

#include "common/kr_validators.h"
