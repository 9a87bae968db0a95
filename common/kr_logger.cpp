#include "common/kr_logger.h"

#include <unistd.h>

#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <locale>

namespace KrLogLvl {
namespace {

std::map<unsigned, std::string> build_name_table() {
  static const char* const names =
      "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, "
      "FuncCycle, FuncAny, Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, "
      "Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll";
  static const unsigned values[] = {
      Error,    Warning,    Info,       Debug,      Debug1,     Debug2,     Debug3,    Debug4,
      FuncBase, FuncDetail, FuncCycle,  FuncAny,    Measure,    SqlReq,     ErrorMask, WarningMask,
      InfoMask, DebugMask,  Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll};
  std::map<unsigned, std::string> table;
  std::istringstream words(names);
  std::string word;
  for (unsigned value : values) {
    if (!(words >> word)) break;
    std::string name;
    for (char c : word)
      if (c != ',') name += c;
    table.emplace(value, name);  // keeps the first name of a value
  }
  return table;
}

bool is_single_level(unsigned value) {
  return (value >= Error && value <= FuncAny && (value & (value - 1)) == 0) || value == Measure ||
         value == SqlReq;
}

}  // namespace

const std::map<unsigned, std::string> log_levels_info_ = build_name_table();

unsigned get_mask(Level level) {
  if (!is_single_level(level)) return level;
  static const unsigned masks[] = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                                   Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};
  for (unsigned mask : masks)
    if (mask & level) return mask;
  return level;
}

std::string to_string(Level level) {
  auto it = log_levels_info_.find(level);
  return it == log_levels_info_.end() ? "Unknown" : it->second;
}

}  // namespace KrLogLvl

std::ostream& kr_unicout() { return std::cout; }
std::ostream& kr_unicerr() { return std::cerr; }

namespace KrDestination {

int KrLogger::write_log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  if (time_stamp_) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    out.imbue(std::locale::classic());
    out << "[" << std::put_time(&local, "%Y-%m-%d %X") << "] ";
  }
  out << line;
  return write_log_impl(out.str());
}

int StdoutLogger::write_log_impl(const std::string& text) {
  kr_unicout() << text;
  return 0;
}

int StderrLogger::write_log_impl(const std::string& text) {
  kr_unicerr() << text;
  return 0;
}

std::uint64_t FileLogger::max_size_ = 1_MB;
std::uint64_t FileLogger::max_rotate_ = 10;

void FileLogger::set_max_size(unsigned long mebibytes) { max_size_ = mebibytes * 1_MB; }
void FileLogger::set_max_rotate(unsigned long count) { max_rotate_ = count; }

bool FileLogger::is_file_max_size_reached() {
  // Size-triggered rotation comes with the log configuration; until then files only grow.
  return false;
}

int FileLogger::log_rotate() { return 0; }

int FileLogger::change_file_access_mod() { return 0; }

int FileLogger::write_log_impl(const std::string& text) {
  boost::system::error_code ec;
  bool is_new = !boost::filesystem::exists(path_, ec);
  if (!is_new && is_file_max_size_reached()) {
    int result = log_rotate();
    if (result != 0) return result;
    is_new = true;
  }
  std::ofstream file(path_, std::ios::app | std::ios::binary);
  if (!file.is_open()) return 1;
  file << text;
  file.close();
  if (is_new) change_file_access_mod();
  return 0;
}

std::unique_ptr<KrLogger> Stdout() { return std::make_unique<StdoutLogger>(); }
std::unique_ptr<KrLogger> Stderr() { return std::make_unique<StderrLogger>(); }
std::unique_ptr<KrLogger> File(const std::string& path) {
  return std::make_unique<FileLogger>(path);
}

}  // namespace KrDestination

std::uint32_t KrLogStream::global_log_level_ = KrLogLvl::InfoMask;
bool KrLogStream::m_logging_enabled = true;
bool KrLogStream::read_config_ = true;
std::string KrLogStream::tag_;
KrLogStream::LoggerList KrLogStream::default_loggers_;
std::map<KrLogLvl::MaskLevel, KrLogStream::LoggerList> KrLogStream::log_level_mask_default_loggers_;

void KrLogStream::set_global_log_level(unsigned long level) {
  global_log_level_ = KrLogLvl::get_mask(static_cast<KrLogLvl::Level>(level));
}

bool KrLogStream::load_properties() {
  // The log configuration file is not read yet: every process starts with the defaults.
  return false;
}

void KrLogStream::set_properties(KrLogLvl::Level level, unsigned long max_size_mib,
                                 unsigned long max_rotate) {
  global_log_level_ = KrLogLvl::get_mask(level);
  KrDestination::FileLogger::set_max_size(max_size_mib);
  KrDestination::FileLogger::set_max_rotate(max_rotate);
}

void KrLogStream::reset_for_tests() {
  global_log_level_ = KrLogLvl::InfoMask;
  m_logging_enabled = true;
  read_config_ = false;
  tag_.clear();
  default_loggers_.clear();
  log_level_mask_default_loggers_.clear();
}

void KrLogStream::write_prefix() {
  if (read_config_) {
    if (!load_properties()) set_properties(KrLogLvl::Info, 1, 10);
    read_config_ = false;
  }
  if (!tag_.empty()) text_ << tag_ << "[" << getpid() << "] ";
  text_ << KrLogLvl::to_string(static_cast<KrLogLvl::Level>(level_)) << ": ";
}

std::string KrLogStream::format_line() const {
  static const std::map<unsigned, std::string> level_to_color = {
      {KrLogLvl::Error, "\x1b[1;31m"},
      {KrLogLvl::Warning, "\x1b[1;33m"},
      {KrLogLvl::Debug, "\x1b[1;97m"},
  };
  static const std::string reset = "\x1b[0m";
  std::string text = text_.str();
  auto color = level_to_color.find(level_);
  if (color == level_to_color.end()) return text;
  boost::algorithm::trim_all(text);
  std::string body;
  for (char c : text) {
    if (c == '\n')
      body += " " + reset + "\n" + color->second;
    else
      body += c;
  }
  return color->second + body + " " + reset + "\n";
}

KrLogStream::~KrLogStream() {
  try {
    if ((level_ & global_log_level_) == 0 || !m_logging_enabled) return;

    const LoggerList* keyed = nullptr;
    for (const auto& entry : log_level_mask_default_loggers_) {
      if (entry.first & level_) {
        keyed = &entry.second;
        break;
      }
    }
    const bool use_default = keyed == nullptr || keyed->empty();
    if (own_loggers_.empty() && default_loggers_.empty() && use_default)
      own_loggers_.push_back(KrDestination::Stdout());

    std::vector<KrDestination::KrLogger*> chosen;
    if (!own_loggers_.empty()) {
      for (auto& logger : own_loggers_) chosen.push_back(logger.get());
    } else if (use_default) {
      for (auto& logger : default_loggers_) chosen.push_back(logger.get());
    } else {
      for (auto& entry : log_level_mask_default_loggers_) {
        if ((entry.first & level_) == 0) continue;
        for (auto& logger : entry.second) chosen.push_back(logger.get());
      }
    }
    const std::string line = format_line();
    for (auto* logger : chosen) logger->write_log(line);
  } catch (...) {
    // A log statement never throws.
  }
}
