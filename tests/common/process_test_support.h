#pragma once
// Shared pieces of the process, lock and validator tests: a private KREVANTO_ROOT per test and a
// log destination that keeps the lines for inspection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/kr_logger.h"

namespace kr_test {

// Keeps every finished log line (colour codes included) in a list that the test owns.
class CapturedLog : public KrDestination::KrLogger {
 public:
  explicit CapturedLog(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}

 protected:
  int write_log_impl(const std::string& text) override {
    lines_->push_back(text);
    return 0;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// A fresh directory as KREVANTO_ROOT for the test's lifetime, and every log line of the test
// (Debug included) captured.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KREVANTO_ROOT");
    had_old_root_ = old != nullptr;
    if (had_old_root_) old_root_ = old;
    char pattern[] = "/tmp/kr_common_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("KREVANTO_ROOT", root_.c_str(), 1);

    KrLogStream::reset_for_tests();
    log_ = std::make_shared<std::vector<std::string>>();
    KrLogStream::set_default_loggers(std::make_unique<CapturedLog>(log_));
    KrLogStream::set_global_log_level(KrLogLvl::Debug);
  }

  void TearDown() override {
    KrLogStream::reset_for_tests();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root_, ignored);
    if (had_old_root_)
      setenv("KREVANTO_ROOT", old_root_.c_str(), 1);
    else
      unsetenv("KREVANTO_ROOT");
  }

  // Whether some captured line holds `text`.
  bool logged(const std::string& text) const {
    for (const auto& line : *log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::string all_log() const {
    std::string text;
    for (const auto& line : *log_) text += line;
    return text;
  }

  std::string path_in_root(const std::string& absolute) const { return root_ + absolute; }

  static void write_file(const std::string& path, const std::string& content) {
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root_;
  std::shared_ptr<std::vector<std::string>> log_;

 private:
  bool had_old_root_ = false;
  std::string old_root_;
};

}  // namespace kr_test
