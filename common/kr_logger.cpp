/*
 * Names log levels, formats log lines and writes them to stdout, stderr or rotating files. A
 * KrLogStream collects one line. Its destructor drops the line when the level is outside the
 * global mask, colours Error, Warning and Debug lines, and hands the line to its own loggers, the
 * default loggers or the loggers registered for matching masks. It falls back to stdout when none
 * exist. write_prefix loads the logger config once and adds the tag, pid and level name.
 * FileLogger appends to its file and, past the size limit, renames it with a time stamp, then
 * deletes the oldest rotated files beyond the count limit.
 */
#include "common/kr_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>

#include "common/config_file.h"
#include "common/kr_paths.h"

namespace KrLogLvl {
namespace {

// Names and values are paired by position: words are split on whitespace with commas stripped, and
// pairing stops when the names run out.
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

// A single level is either one power-of-two bit between Error and FuncAny, or exactly Measure or
// SqlReq. value & (value - 1) is zero only when one bit is set.
bool is_single_level(unsigned value) {
  return (value >= Error && value <= FuncAny && (value & (value - 1)) == 0) || value == Measure ||
         value == SqlReq;
}

}  // namespace

const std::map<unsigned, std::string> log_levels_info_ = build_name_table();

// Combined values and masks pass through unchanged. A single level becomes the first mask in the
// list that contains its bit, so the list's order decides which mask is chosen.
unsigned get_mask(Level level) {
  if (!is_single_level(level)) return level;
  static const unsigned masks[] = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                                   Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};
  for (unsigned mask : masks)
    if (mask & level) return mask;
  return level;
}

// "Unknown" is returned for any value without an entry in the table.
std::string to_string(Level level) {
  auto it = log_levels_info_.find(level);
  return it == log_levels_info_.end() ? "Unknown" : it->second;
}

}  // namespace KrLogLvl

std::ostream& kr_unicout() { return std::cout; }
std::ostream& kr_unicerr() { return std::cerr; }

namespace KrDestination {

// The time stamp and the write happen under the same mutex, so concurrent lines do not interleave
// within one logger. The classic locale makes %X a fixed HH:MM:SS, whatever the user's locale is.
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

// These limits are static, so they are shared by every FileLogger. set_max_size takes mebibytes.
std::uint64_t FileLogger::max_size_ = 1_MB;
std::uint64_t FileLogger::max_rotate_ = 10;

void FileLogger::set_max_size(unsigned long mebibytes) { max_size_ = mebibytes * 1_MB; }
void FileLogger::set_max_rotate(unsigned long count) { max_rotate_ = count; }

// A size that cannot be read, for example because the file has been removed, counts as over the
// limit and triggers rotation. A file exactly at the limit is not rotated.
bool FileLogger::is_file_max_size_reached() {
  boost::system::error_code ec;
  std::uintmax_t size = boost::filesystem::file_size(path_, ec);
  if (ec) size = std::numeric_limits<std::uintmax_t>::max();
  return size > max_size_;
}

namespace {

// Regex special characters are backslash-escaped, so the dots of a file name like x.log match only
// themselves.
std::string regex_escaped(const std::string& text) {
  static const std::string special = ".^$|()[]{}*+?\\";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Moves `from` to `to` unless `to` exists; EEXIST when it does.
int rename_no_replace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the kernel refuse a taken name. EINVAL or ENOSYS means the flag is
  // unsupported here, so the exists-then-rename path below is used. The errno value is returned,
  // so EEXIST drives the numbering in log_rotate.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse a replacement by itself: check first.
  boost::system::error_code ec;
  if (boost::filesystem::exists(boost::filesystem::symlink_status(to, ec))) return EEXIST;
  boost::filesystem::rename(from, to, ec);
  return ec.value();
}

}  // namespace

std::string FileLogger::rotated_files_mask(const std::string& log_file_name) {
  // A rotation that finds its time-stamped name taken adds a number: x.log.2024-3-7H9-5-3.1
  return regex_escaped(log_file_name) +
         "\\.[0-9]+\\-[0-9]+\\-[0-9]+H[0-9]+\\-[0-9]+\\-[0-9]+(\\.[0-9]+)?";
}

// The fields are not zero-padded, so 7 March 2024 at 09:05:03 gives x.log.2024-3-7H9-5-3. Rotated
// files are then keyed by modification time, and walking the multimap from its end keeps the
// newest max_rotate_ files. For example, with a limit of 10 and 12 files, the 2 oldest are
// removed.
int FileLogger::log_rotate() {
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  const boost::gregorian::date day = now.date();
  const boost::posix_time::time_duration time = now.time_of_day();
  std::ostringstream name;
  name << path_ << "." << static_cast<int>(day.year()) << "-" << static_cast<int>(day.month())
       << "-" << static_cast<int>(day.day()) << "H" << time.hours() << "-" << time.minutes() << "-"
       << time.seconds();
  const std::string stamped = name.str();

  // An earlier rotation of the same second keeps its file: the new one takes the next number.
  int result = rename_no_replace(path_, stamped);
  // Numbers .1 to .9999 are tried in turn. Any error other than EEXIST, or running out of numbers,
  // is returned, and the line is not written.
  for (unsigned number = 1; result == EEXIST && number < 10000; ++number)
    result = rename_no_replace(path_, stamped + "." + std::to_string(number));
  if (result != 0) return result;

  const boost::filesystem::path log_path(path_);
  // A bare file name with no directory part is rotated, but old rotations are never pruned.
  if (!log_path.has_parent_path()) return 0;
  auto rotated =
      get_files_by_mask(log_path.parent_path(), rotated_files_mask(log_path.filename().string()));
  // With max_rotate_ 0 nothing counts as kept, so every rotated file is removed.
  if (rotated.size() <= max_rotate_) return 0;
  std::uint64_t kept = 0;
  for (auto it = rotated.rbegin(); it != rotated.rend(); ++it) {
    if (kept < max_rotate_) {
      ++kept;
      continue;
    }
    boost::system::error_code ec;
    boost::filesystem::remove(it->second, ec);
  }
  return 0;
}

// Files are keyed by last write time in seconds. A multimap keeps equal keys in insertion order,
// which here is the sorted order, so files of one second stay in creation order.
std::multimap<long, boost::filesystem::path> FileLogger::get_files_by_mask(
    const boost::filesystem::path& directory, const std::string& mask) {
  std::multimap<long, boost::filesystem::path> result;
  try {
    const boost::regex pattern(mask);
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(directory, ec)) return result;
    std::vector<boost::filesystem::path> matching;
    boost::filesystem::directory_iterator it(directory, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      boost::system::error_code entry_ec;
      if (!boost::filesystem::is_regular_file(it->status(entry_ec)) || entry_ec) continue;
      if (!boost::regex_match(it->path().filename().string(), pattern)) continue;
      matching.push_back(it->path());
    }
    // Files of one second are listed in the order they were made (x.log.T, x.log.T.1, ...,
    // x.log.T.10), so that keeping the last ones keeps the newest.
    std::sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) {
      const std::string& left = a.native();
      const std::string& right = b.native();
      // Shorter names sort first, so "T.10" comes after "T.9". Names of equal length sort as plain
      // text.
      return left.size() != right.size() ? left.size() < right.size() : left < right;
    });
    for (const auto& file : matching) {
      boost::system::error_code time_ec;
      std::time_t written = boost::filesystem::last_write_time(file, time_ec);
      if (time_ec) continue;  // removed by another process meanwhile
      result.emplace(static_cast<long>(written), file);
    }
  } catch (const std::exception&) {
    // An unusable mask or directory lists nothing; the log line itself is not lost.
  }
  return result;
}

int FileLogger::change_file_access_mod() { return 0; }

// A missing file counts as new. A file over the limit is rotated first, and the line goes to a
// fresh file. A rotation error is returned without writing, and 1 is returned when the file cannot
// be opened.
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

// These statics are shared by every stream. The mask starts at InfoMask, and the config file is
// read on the first prefix written.
std::uint32_t KrLogStream::global_log_level_ = KrLogLvl::InfoMask;
bool KrLogStream::m_logging_enabled = true;
bool KrLogStream::read_config_ = true;
std::string KrLogStream::tag_;
KrLogStream::LoggerList KrLogStream::default_loggers_;
std::map<KrLogLvl::MaskLevel, KrLogStream::LoggerList> KrLogStream::log_level_mask_default_loggers_;

// The value goes through get_mask, so a single level widens to its whole mask.
void KrLogStream::set_global_log_level(unsigned long level) {
  global_log_level_ = KrLogLvl::get_mask(static_cast<KrLogLvl::Level>(level));
}

namespace {

const char* const kLevelKey = "log_level";
const char* const kMaxSizeKey = "log_file_max_size";
const char* const kMaxRotateKey = "log_file_max_rotate";
const char* const kLevelComment =
    "Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4";
const char* const kMaxSizeComment = "Maximum size of log file in Mb";
const char* const kMaxRotateComment =
    "Number of stored log file rotations, log file itself is not included";

const unsigned long kDefaultMaxSize = 1;
const unsigned long kDefaultMaxRotate = 10;

// strtoumax in base 10 reads the leading digits ("5MB" gives 5) and returns 0 for text without
// them.
std::uintmax_t to_number(const std::string& value) {
  return std::strtoumax(value.c_str(), nullptr, 10);
}

}  // namespace

// Returns false only when the file cannot be read as a ConfigFile. The file is saved back only
// when a missing key was added.
bool KrLogStream::load_properties() {
  const std::string path = krevanto::paths::logger_config();
  kr_config::ConfigFile config;
  try {
    config = kr_config::ConfigFile(path);
  } catch (const kr_config::WrongConfigException& e) {
    kr_unicerr() << "Warning: KrLogStream config file is absent: " << e.what() << std::endl;
    return false;
  }

  // A key that is missing gets its default and is added to the file; the keys that are there
  // keep their values.
  struct Key {
    const char* name;
    const char* comment;
    std::string default_value;
  };
  const Key keys[] = {
      {kLevelKey, kLevelComment, KrLogLvl::to_string(KrLogLvl::Info)},
      {kMaxSizeKey, kMaxSizeComment, std::to_string(kDefaultMaxSize)},
      {kMaxRotateKey, kMaxRotateComment, std::to_string(kDefaultMaxRotate)},
  };
  bool completed = false;
  for (const Key& key : keys) {
    if (config.variableExists(key.name)) continue;
    kr_unicerr() << "Warning: KrLogStream config variable is absent: " << key.name << std::endl;
    const std::string comment = std::string(1, kr_config::commentSign) + key.comment;
    // The comment is added only when it is absent, so repeated runs do not duplicate it.
    if (!config.commentExists(comment)) config.addComment(key.comment);
    config.addVariable(key.name, key.default_value);
    completed = true;
  }

  std::string level_name = config[kLevelKey];
  boost::algorithm::trim_all(level_name);
  // The level stays Info unless from_string sets it from the configured name.
  KrLogLvl::Level level = KrLogLvl::Info;
  KrLogLvl::from_string(level_name, level);
  const std::uintmax_t max_size = to_number(config[kMaxSizeKey]);
  const std::uintmax_t max_rotate = to_number(config[kMaxRotateKey]);

  global_log_level_ = KrLogLvl::get_mask(level);
  // A size of 0 makes any non-empty file exceed the limit, so it is rotated before each write.
  KrDestination::FileLogger::set_max_size(max_size);
  KrDestination::FileLogger::set_max_rotate(max_rotate);

  if (completed) config.save(path);
  return true;
}

// The settings are applied in memory, and the config file is rewritten from scratch with only
// these three keys and their comments. Anything else the file held is replaced.
void KrLogStream::set_properties(KrLogLvl::Level level, unsigned long max_size_mib,
                                 unsigned long max_rotate) {
  global_log_level_ = KrLogLvl::get_mask(level);
  KrDestination::FileLogger::set_max_size(max_size_mib);
  KrDestination::FileLogger::set_max_rotate(max_rotate);

  kr_config::ConfigFile config;
  config.addComment(kLevelComment);
  config.addVariable(kLevelKey, KrLogLvl::to_string(level));
  config.addComment(kMaxSizeComment);
  config.addVariable(kMaxSizeKey, std::to_string(max_size_mib));
  config.addComment(kMaxRotateComment);
  config.addVariable(kMaxRotateKey, std::to_string(max_rotate));
  config.save(krevanto::paths::logger_config());
}

void KrLogStream::reset_for_tests() {
  global_log_level_ = KrLogLvl::InfoMask;
  m_logging_enabled = true;
  // Tests then never read or write the real logger config.
  read_config_ = false;
  tag_.clear();
  default_loggers_.clear();
  log_level_mask_default_loggers_.clear();
  KrDestination::FileLogger::max_size_ = 1_MB;
  KrDestination::FileLogger::max_rotate_ = 10;
}

// If the config is absent, the defaults (Info, 1 MiB, 10 rotations) are written to a new file.
// read_config_ is cleared on both paths, so this happens once per process unless reset_for_tests
// runs. The tag and pid appear only when a tag is set.
void KrLogStream::write_prefix() {
  if (read_config_) {
    if (!load_properties()) set_properties(KrLogLvl::Info, 1, 10);
    read_config_ = false;
  }
  if (!tag_.empty()) text_ << tag_ << "[" << getpid() << "] ";
  text_ << KrLogLvl::to_string(static_cast<KrLogLvl::Level>(level_)) << ": ";
}

// Only Error, Warning and Debug lines are coloured; other lines are returned untouched. A coloured
// text is trimmed with trim_all. Each inner newline closes the colour and reopens it on the next
// line, and the line ends with a reset and a single newline.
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

// The mask test comes first, so a filtered line costs nothing more. The first mask entry that
// overlaps the level decides whether the default loggers are used. If not, every overlapping entry
// contributes its loggers. The stream's own loggers take precedence over both.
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
    // Stdout is used only when there are no own loggers, no default loggers and no non-empty list
    // for a matching mask.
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
