#pragma once
// Log statements. Each KrLogStream collects one message and, when destroyed at the end of the
// full expression, hands the finished line to the destinations that serve its level:
//   KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": text " << value << std::endl;
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace KrLogLvl {

enum Level : unsigned {
  Error = 0x1,
  Warning = 0x2,
  Info = 0x4,
  Debug = 0x8,
  Debug1 = 0x10,
  Debug2 = 0x20,
  Debug3 = 0x40,
  Debug4 = 0x80,
  FuncBase = 0x100,
  FuncDetail = 0x200,
  FuncCycle = 0x400,
  FuncAny = 0x800,
  Measure = 0x10000,
  SqlReq = 0x20000,
};

enum MaskLevel : unsigned {
  ErrorMask = 0x1,
  WarningMask = 0x3,
  InfoMask = 0x7,
  DebugMask = 0xf,
  Debug1Mask = 0x1f,
  Debug2Mask = 0x3f,
  Debug3Mask = 0x7f,
  Debug4Mask = 0xff,
  FuncAll = 0xf00,
};

// Value -> name; the first name of a value wins, so 0x1 is "Error" and "ErrorMask" is unknown.
extern const std::map<unsigned, std::string> log_levels_info_;

unsigned get_mask(Level level);
std::string to_string(Level level);

template <class LevelType>
bool from_string(const std::string& name, LevelType& level) {
  for (const auto& entry : log_levels_info_) {
    if (entry.second == name) {
      level = static_cast<LevelType>(entry.first);
      return true;
    }
  }
  return false;
}

}  // namespace KrLogLvl

namespace KrDestination {

class KrLogger {
 public:
  KrLogger() : time_stamp_(true) {}
  virtual ~KrLogger() = default;
  // Prefixes the local time stamp and writes the line under this destination's mutex.
  int write_log(const std::string& line);

 protected:
  virtual int write_log_impl(const std::string& text) = 0;

 private:
  std::mutex mutex_;
  bool time_stamp_;
};

class StdoutLogger : public KrLogger {
 protected:
  int write_log_impl(const std::string& text) override;
};

class StderrLogger : public KrLogger {
 protected:
  int write_log_impl(const std::string& text) override;
};

class FileLogger : public KrLogger {
 public:
  explicit FileLogger(std::string path) : path_(std::move(path)) {}

  bool is_file_max_size_reached();
  int log_rotate();
  int change_file_access_mod();

  // Regular files of `directory` whose whole name matches `mask`, keyed by last write time.
  static std::multimap<long, boost::filesystem::path> get_files_by_mask(
      const boost::filesystem::path& directory, const std::string& mask);
  // The pattern of the rotated copies of the log file named `log_file_name` (no directory).
  static std::string rotated_files_mask(const std::string& log_file_name);

  static void set_max_size(unsigned long mebibytes);
  static void set_max_rotate(unsigned long count);
  static std::uint64_t max_size_;
  static std::uint64_t max_rotate_;

 protected:
  int write_log_impl(const std::string& text) override;

 private:
  std::string path_;
};

std::unique_ptr<KrLogger> Stdout();
std::unique_ptr<KrLogger> Stderr();
std::unique_ptr<KrLogger> File(const std::string& path);

}  // namespace KrDestination

std::ostream& kr_unicout();
std::ostream& kr_unicerr();

constexpr std::uint64_t operator""_KB(unsigned long long n) { return std::uint64_t(n) << 10; }
constexpr std::uint64_t operator""_MB(unsigned long long n) { return n * 1024_KB; }

class KrLogStream {
 public:
  using LoggerList = std::vector<std::unique_ptr<KrDestination::KrLogger>>;

  template <class... Destinations>
  explicit KrLogStream(unsigned level, Destinations&&... destinations) : level_(level) {
    (own_loggers_.push_back(std::forward<Destinations>(destinations)), ...);
    write_prefix();
  }
  ~KrLogStream();

  KrLogStream(const KrLogStream&) = delete;
  KrLogStream& operator=(const KrLogStream&) = delete;

  template <class T>
  KrLogStream& operator<<(const T& value) {
    text_ << value;
    return *this;
  }
  KrLogStream& operator<<(const std::string& value) {
    text_ << value.c_str();
    return *this;
  }
  KrLogStream& operator<<(const std::stringstream& value) {
    text_ << value.str().c_str();
    return *this;
  }
  KrLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    text_ << manipulator;
    return *this;
  }
  KrLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    text_ << manipulator;
    return *this;
  }

  template <class... Destinations>
  static void set_default_loggers(Destinations&&... destinations) {
    default_loggers_.clear();
    (default_loggers_.push_back(std::forward<Destinations>(destinations)), ...);
  }

  template <class... Destinations>
  static void set_log_level_logger(unsigned level, Destinations&&... destinations) {
    LoggerList& list = log_level_mask_default_loggers_[static_cast<KrLogLvl::MaskLevel>(level)];
    list.clear();
    (list.push_back(std::forward<Destinations>(destinations)), ...);
  }

  static void set_global_log_level(unsigned long level);

  // Log configuration: read on the first statement of the process.
  static bool load_properties();
  static void set_properties(KrLogLvl::Level level, unsigned long max_size_mib,
                             unsigned long max_rotate);

  // Forgets every destination and configuration state, file limits included; for tests.
  static void reset_for_tests();

  static std::uint32_t global_log_level_;
  static bool m_logging_enabled;
  static bool read_config_;
  static std::string tag_;
  static LoggerList default_loggers_;
  static std::map<KrLogLvl::MaskLevel, LoggerList> log_level_mask_default_loggers_;

 private:
  void write_prefix();
  std::string format_line() const;

  std::stringstream text_{std::ios_base::in | std::ios_base::out};
  unsigned level_;
  LoggerList own_loggers_;
};
