// Environment variables, the terminal, the login name and the product's main log file name.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/trim_all.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"

namespace kr_details_linux {

// setenv with overwrite 0 leaves an existing value in place and still succeeds. Any failure
// becomes std::runtime_error naming the variable in quotes.
void set_env_var(std::string const& name, std::string const& value, bool overwrite) {
  if (setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) != 0)
    throw std::runtime_error("environment variable " + krevanto::as_quoted(name) + " set failure");
}

void unset_env_var(std::string const& name) {
  if (unsetenv(name.c_str()) != 0)
    throw std::runtime_error("environment variable " + krevanto::as_quoted(name) +
                             " unset failure");
}

// An unset variable and one set to the empty string both come back as "", so callers cannot tell
// them apart.
std::string get_env_var(std::string const& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

}  // namespace kr_details_linux

// setValue is given name_, not the moved-from parameter, and always overwrites, so constructing
// replaces any value already in the environment.
EnvironmentVariable::EnvironmentVariable(std::string name, std::string const& value)
    : name_(std::move(name)) {
  setValue(name_, value);
}

// The variable exists, with an empty value, for the object's lifetime rather than being left
// unset.
EnvironmentVariable::EnvironmentVariable(std::string name)
    : EnvironmentVariable(std::move(name), "") {}

// The variable is removed on destruction even if it existed before construction; no earlier value
// is restored. Exceptions are swallowed because a destructor must not throw.
EnvironmentVariable::~EnvironmentVariable() {
  try {
    unset(name_);
  } catch (const std::exception&) {
    // unsetenv fails only for a malformed name, which setenv refused already.
  }
}

std::string EnvironmentVariable::getName() const { return name_; }
std::string EnvironmentVariable::getValue() const { return getValue(name_); }
void EnvironmentVariable::setValue(std::string const& value) { setValue(name_, value); }
void EnvironmentVariable::unset() { unset(name_); }

// The static forms work on any name without an object; the member forms pass name_ to them.
std::string EnvironmentVariable::getValue(std::string const& name) {
  return kr_details_linux::get_env_var(name);
}
void EnvironmentVariable::setValue(std::string const& name, std::string const& value) {
  kr_details_linux::set_env_var(name, value, true);
}
void EnvironmentVariable::unset(std::string const& name) { kr_details_linux::unset_env_var(name); }

namespace kr_utils_common {

// The caller must hand the same `saved` to echo_on, or echo is not restored to what it was.
void echo_off(int fd, termios* saved) {
  tcgetattr(fd, saved);
  termios changed = *saved;
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(fd, TCSANOW, &changed);
}

int echo_on(int fd, termios* saved) { return tcsetattr(fd, TCSANOW, saved); }

// The typed newline is not echoed while echo is off, so the explicit endl moves the cursor to the
// next line before echo comes back.
void get_client_secret_input(std::string& text) {
  termios saved{};
  echo_off(STDIN_FILENO, &saved);
  std::getline(std::cin, text);
  std::cout << std::endl;
  echo_on(STDIN_FILENO, &saved);
}

// Non-canonical mode with VMIN 1 and VTIME 0 makes fgetc return after a single byte, without Enter
// and without echo. The saved settings are restored before returning, and EOF comes back as fgetc
// gives it.
int getkey() {
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  const int c = fgetc(stdin);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return c;
}

// getlogin is tried first. A null or empty name falls back to the passwd entry of the effective
// user id, and an empty string comes back when both fail.
std::string get_loginname() {
  const char* login = getlogin();
  if (login != nullptr && *login != '\0') return login;
  const passwd* user = getpwuid(geteuid());
  if (user != nullptr && user->pw_name != nullptr) return user->pw_name;
  return {};
}

// Exits the process with status 1 when the config file cannot be opened. Tabs become spaces and
// trim_all collapses inner runs, so "logfile\t\t/x" matches the key "logfile ". Lines starting
// with # are skipped.
std::string get_logfile() {
  const std::string config = krevanto::paths::main_config();
  std::ifstream in(config);
  if (!in) {
    std::cerr << "Can't open config file: " << config << std::endl;
    exit(1);
  }
  // getline fails with eof set only on an empty file, which is not an error: the line stays empty
  // and the default key applies.
  std::string result;
  std::string line;
  static const std::string key = "logfile ";
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), '\t', ' ');
    boost::algorithm::trim_all(line);
    if (line.empty() || line[0] == '#') continue;
    // Each match overwrites result, so the last logfile line of the file wins.
    if (line.compare(0, key.size(), key) == 0) result = line.substr(key.size());
  }
  if (result.empty()) result = krevanto::paths::default_main_logfile();
  return result;
}

}  // namespace kr_utils_common
