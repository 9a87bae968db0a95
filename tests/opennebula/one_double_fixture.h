#pragma once
// A fixture for the OpenNebula functions: a temporary test root with the stand-in of
// tests/doubles/opennebula installed as every outside program they run, the scenario that the
// case writes through answer(), the calls it logged, and the log lines of the case. After every
// case it fails the case when a program was called with a command line that no answer expects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cloud/log_capture.h"

class OneDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The stand-in answers the argument vector `argv` (program base name first; for ssh
  // "root@HOST" and the words the host's shell sees) with `out` on standard output and `status`.
  // Answers given again for the same vector serve its later calls in turn.
  void answer(const std::vector<std::string>& argv, const std::string& out, int status = 0,
              const std::string& err = std::string());

  struct Call {
    std::vector<std::string> argv;  // as matched against the answers
    std::vector<std::string> raw;   // program base name and the arguments as received
    std::string lang;               // LANG of the call, empty when unset
    bool unexpected = false;
  };
  std::vector<Call> calls() const;
  std::vector<std::vector<std::string>> call_vectors() const;
  // A case that checks how a function copes with a refused program allows unexpected calls.
  void allow_unexpected_calls() { allow_unexpected_ = true; }

  // The test root, and `absolute` below it.
  const std::string& root() const { return root_; }
  std::string under_root(const std::string& absolute) const { return root_ + absolute; }
  // A file (directories created) with `content`, below the test root; returns its path.
  std::string write_file(const std::string& absolute, const std::string& content) const;
  // A symbolic link `absolute` (directories created) to `to`, below the test root; returns its
  // path.
  std::string link(const std::string& absolute, const std::string& to) const;

  LogCapture log;

 private:
  void write_scenario() const;

  std::string root_;
  std::string scenario_;  // the "calls" array as JSON text
  std::string old_path_;
  bool had_root_ = false;
  std::string old_root_;
  bool allow_unexpected_ = false;
};
