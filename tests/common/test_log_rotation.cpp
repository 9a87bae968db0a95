/*
 * Tests the file logger's size-triggered rotation, the pruning of rotated copies by count, and the
 * logger configuration file that the first log statement reads and completes. LoggerRootTest
 * points KREVANTO_ROOT at a fresh temporary directory, creates the etc and log directories under
 * it, and calls KrLogStream::reset_for_tests before and after each test. This matters because
 * FileLogger::max_size_, max_rotate_ and KrLogStream's level and read_config_ are static and would
 * otherwise carry over between tests. Rotation tests create rotated copies with chosen names and
 * modification times, then call write_log or log_rotate and inspect the directory listing.
 * Configuration tests write the file and then call load_properties or emit a first statement.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/kr_logger.h"
#include "common/kr_paths.h"

namespace fs = boost::filesystem;
using KrDestination::FileLogger;

namespace {

// A test root for the logger: KREVANTO_ROOT points at it, its etc and log directories exist.
class LoggerRootTest : public ::testing::Test {
 protected:
  // KREVANTO_ROOT is set before the directories are made, since etc_dir and log_dir lie under that
  // root. The earlier value, if any, is saved so TearDown can restore it or unset the variable.
  void SetUp() override {
    const char* previous = std::getenv("KREVANTO_ROOT");
    had_root_ = previous != nullptr;
    if (had_root_) previous_root_ = previous;
    // unique_path replaces each % with a random hex digit, so concurrent runs get separate roots.
    root_ = fs::temp_directory_path() / fs::unique_path("kr-logger-%%%%-%%%%");
    setenv("KREVANTO_ROOT", root_.c_str(), 1);
    fs::create_directories(krevanto::paths::etc_dir());
    fs::create_directories(krevanto::paths::log_dir());
    KrLogStream::reset_for_tests();
  }
  // remove_all takes an error_code so a failed cleanup does not throw out of TearDown.
  void TearDown() override {
    KrLogStream::reset_for_tests();
    if (had_root_)
      setenv("KREVANTO_ROOT", previous_root_.c_str(), 1);
    else
      unsetenv("KREVANTO_ROOT");
    boost::system::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path.string(), std::ios::binary);
    out << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.insert(entry.path().filename().string());
    return names;
  }
  // The name a rotation at local time `when` gives: fields in decimal without leading zeros.
  static std::string rotated_name(const std::string& log_name, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::ostringstream name;
    name << log_name << "." << local.tm_year + 1900 << "-" << local.tm_mon + 1 << "-"
         << local.tm_mday << "H" << local.tm_hour << "-" << local.tm_min << "-" << local.tm_sec;
    return name.str();
  }
  // Pruning tests give each rotated copy a known modification time so it is clear which copies are
  // oldest.
  static void set_time(const fs::path& path, std::time_t when) { fs::last_write_time(path, when); }

  fs::path log_dir() const { return krevanto::paths::log_dir(); }

  fs::path root_;
  bool had_root_ = false;
  std::string previous_root_;
};

using LogRotationTest = LoggerRootTest;

// max_size_ is in bytes here (64). A file of exactly 64 bytes is not over the limit, so "first\n"
// is appended and the file grows to 70 bytes. The next write_log then rotates first: the 70 bytes
// move to a dated copy and "second\n" starts a new x.log. set_max_size takes megabytes: 5 becomes
// 5 * 1048576.
TEST_F(LogRotationTest, RotatesOnlyAboveTheSizeLimit) {
  const fs::path log = log_dir() / "x.log";
  FileLogger logger(log.string());
  FileLogger::max_size_ = 64;

  write(log, std::string(64, 'a'));
  EXPECT_FALSE(logger.is_file_max_size_reached());
  logger.write_log("first\n");  // the file held exactly the limit: no rotation
  EXPECT_EQ(names_in(log_dir()), std::set<std::string>{"x.log"});
  const std::string before = read(log);
  EXPECT_EQ(before.substr(0, 64), std::string(64, 'a'));
  EXPECT_TRUE(logger.is_file_max_size_reached());

  logger.write_log("second\n");
  const auto names = names_in(log_dir());
  ASSERT_EQ(names.size(), 2u);
  std::string rotated;
  for (const auto& name : names)
    if (name != "x.log") rotated = name;
  EXPECT_TRUE(boost::regex_match(rotated, boost::regex(FileLogger::rotated_files_mask("x.log"))))
      << rotated;
  EXPECT_EQ(read(log_dir() / rotated), before);
  EXPECT_NE(read(log).find("second\n"), std::string::npos);
  EXPECT_EQ(read(log).find("first"), std::string::npos);

  write(log, std::string(65, 'a'));
  EXPECT_TRUE(logger.is_file_max_size_reached());
  FileLogger::set_max_size(5);
  EXPECT_EQ(FileLogger::max_size_, 5u * 1048576u);
}

// Twelve copies an hour apart exist before rotation. log_rotate adds a thirteenth from x.log, then
// keeps max_rotate_ = 10: the three oldest (i = 0..2) go, and nine old copies plus the new one
// remain. x.log itself is gone until the next write.
TEST_F(LogRotationTest, KeepsTheNewestRotatedFiles) {
  const fs::path log = log_dir() / "x.log";
  const std::time_t base = 1700000000;
  std::vector<std::string> old_names;
  for (int i = 0; i < 12; ++i) {
    old_names.push_back(rotated_name("x.log", base + i * 3600));
    write(log_dir() / old_names.back(), "old " + std::to_string(i));
    set_time(log_dir() / old_names.back(), base + i * 3600);
  }
  write(log, "current\n");
  FileLogger logger(log.string());
  FileLogger::max_size_ = 1;
  FileLogger::max_rotate_ = 10;
  ASSERT_EQ(logger.log_rotate(), 0);

  const auto names = names_in(log_dir());
  EXPECT_EQ(names.size(), 10u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(names.count(old_names[i]), 0u) << old_names[i];
  for (int i = 3; i < 12; ++i) EXPECT_EQ(names.count(old_names[i]), 1u) << old_names[i];
  EXPECT_EQ(names.count("x.log"), 0u) << "the next line makes a new log file";
}

struct ForeignCase {
  const char* title;
  std::string log_name;
  std::vector<std::string> foreign;
};

// The second case's name contains "+", "[", "]" and ".". Its first foreign name would match if
// those were read as regular-expression syntax, so the rotation mask must quote them. Names with a
// prefix, a suffix or a different separator must also stay untouched.
TEST_F(LogRotationTest, LeavesFilesOfOtherNamesAlone) {
  const std::time_t old = 1600000000;
  const std::vector<ForeignCase> cases = {
      {"plain log name",
       "x.log",
       {"xXlog.2020-9-13H14-26-40", "x-log.2020-9-13H14-26-40.1", "other.log.2020-9-13H14-26-40",
        "x.log.2020-9-13H14-26-40.old", "x.log.bak", "ax.log.2020-9-13H14-26-40"}},
      {"name with regular-expression characters",
       "kr_module+zurozo[1].log",
       {"kr_moduleezurozo1Xlog.2020-9-13H14-26-40", "kr_moduleeezurozo1.log.2020-9-13H14-26-40",
        "kr_module+zurozo[1].log.2020-9-13H14-26-40.x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(log_dir());
    fs::create_directories(log_dir());
    for (const auto& name : c.foreign) {
      write(log_dir() / name, "foreign");
      set_time(log_dir() / name, old);
    }
    const std::string own_old = rotated_name(c.log_name, old + 10);
    write(log_dir() / own_old, "own");
    set_time(log_dir() / own_old, old + 10);
    // A directory of the rotated-file pattern is neither counted nor removed.
    fs::create_directories(log_dir() / rotated_name(c.log_name, old + 20));

    // The live log is named log_name + ".live", so own_old, which is dated under log_name, counts
    // as another log's copy. With max_rotate_ 0, the copy this rotation makes is removed too. That
    // leaves the foreign files, own_old and the directory, which is foreign.size() + 2.
    const fs::path log = log_dir() / (c.log_name + ".live");
    write(log, "current\n");
    FileLogger logger(log.string());
    FileLogger::max_rotate_ = 0;
    ASSERT_EQ(logger.log_rotate(), 0);
    // With no copies to keep, the own rotated files of the live log go, the new one included.
    for (const auto& name : c.foreign) EXPECT_EQ(read(log_dir() / name), "foreign") << name;
    EXPECT_TRUE(fs::exists(log_dir() / own_old)) << "belongs to another log name";
    EXPECT_TRUE(fs::is_directory(log_dir() / rotated_name(c.log_name, old + 20)));
    EXPECT_EQ(names_in(log_dir()).size(), c.foreign.size() + 2);

    // This logger uses log_name exactly, so own_old is now its own copy. With max_rotate_ 1, the
    // rotation's new copy is kept and the older own_old is removed. The directory again stays and
    // is not counted toward the limit.
    FileLogger own(log_dir().string() + "/" + c.log_name);
    write(log_dir() / c.log_name, "current\n");
    FileLogger::max_rotate_ = 1;
    ASSERT_EQ(own.log_rotate(), 0);
    EXPECT_FALSE(fs::exists(log_dir() / own_old)) << "the oldest own copy goes";
    for (const auto& name : c.foreign) EXPECT_EQ(read(log_dir() / name), "foreign") << name;
    EXPECT_EQ(names_in(log_dir()).size(), c.foreign.size() + 2);
  }
}

// Names are taken for now, now + 1 and now + 2. Both rotations below fall in one of those seconds
// as long as the test runs in under two seconds, so each must pick a free name instead of
// overwriting. The result is 3 old files plus 2 new ones. At least one new name is a taken name
// with ".1" appended, and the mask also matches that numbered form.
TEST_F(LogRotationTest, RotationsWithinOneSecondKeepEveryFile) {
  const fs::path log = log_dir() / "x.log";
  // Taken names for this second and the next two, so the rotations below meet one.
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(rotated_name("x.log", now + i));
    write(log_dir() / taken.back(), "earlier " + std::to_string(i));
  }
  FileLogger logger(log.string());
  FileLogger::max_rotate_ = 10;
  write(log, "generation 1\n");
  ASSERT_EQ(logger.log_rotate(), 0);
  write(log, "generation 2\n");
  ASSERT_EQ(logger.log_rotate(), 0);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(log_dir() / taken[i]), "earlier " + std::to_string(i));
  const auto names = names_in(log_dir());
  ASSERT_EQ(names.size(), 5u);
  std::set<std::string> contents;
  bool numbered = false;
  for (const auto& name : names) {
    contents.insert(read(log_dir() / name));
    for (const auto& t : taken) numbered = numbered || name == t + ".1";
  }
  EXPECT_TRUE(contents.count("generation 1\n"));
  EXPECT_TRUE(contents.count("generation 2\n"));
  EXPECT_TRUE(numbered) << "a taken name gets a number";
  EXPECT_EQ(
      FileLogger::get_files_by_mask(log_dir(), FileLogger::rotated_files_mask("x.log")).size(), 5u);
}

// A missing directory, a path that is a regular file and an invalid expression such as "(" all
// give an empty list instead of an exception. "fi.e" is used as a regular expression and matches
// "file".
TEST_F(LogRotationTest, ListingToleratesMissingDirectoriesAndBadMasks) {
  EXPECT_TRUE(FileLogger::get_files_by_mask(root_ / "missing", ".*").empty());
  write(log_dir() / "file", "x");
  EXPECT_TRUE(FileLogger::get_files_by_mask(log_dir() / "file", ".*").empty());
  EXPECT_TRUE(FileLogger::get_files_by_mask(log_dir(), "(").empty());
  EXPECT_EQ(FileLogger::get_files_by_mask(log_dir(), "fi.e").size(), 1u);
}

// The directory was never created, so renaming the log fails and log_rotate returns nonzero.
TEST_F(LogRotationTest, FailedRenameReturnsItsError) {
  // The log's directory is gone: the rename fails and its error comes back to the statement.
  FileLogger logger((root_ / "gone" / "x.log").string());
  EXPECT_NE(logger.log_rotate(), 0);
}

// ---- log configuration file ----

using LogConfigTest = LoggerRootTest;

// This is the file text written when no configuration exists: level Info, 1 MB size limit, 10
// rotated copies.
const char* const kDefaultConfig =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n";

// Setting read_config_ makes the next statement load the configuration before it is filtered. The
// loaded default Info (mask 0x7) therefore drops the Debug statement even though Debug was set
// globally. max_rotate_ is preset to 3 to show the file's 10 replaces it. read_config_ is cleared
// afterwards, so only the first statement reads the file.
TEST_F(LogConfigTest, FirstStatementWritesTheDefaultsWhenTheFileIsMissing) {
  const fs::path log = log_dir() / "x.log";
  KrLogStream::set_default_loggers(KrDestination::File(log.string()));
  KrLogStream::set_global_log_level(KrLogLvl::Debug);
  KrLogStream::read_config_ = true;
  FileLogger::max_rotate_ = 3;

  KrLogStream(KrLogLvl::Debug) << "dropped under the default level" << std::endl;
  KrLogStream(KrLogLvl::Info) << "kept" << std::endl;

  EXPECT_EQ(read(krevanto::paths::logger_config()), kDefaultConfig);
  EXPECT_EQ(KrLogStream::global_log_level_, 0x7u);
  EXPECT_EQ(FileLogger::max_size_, 1048576u);
  EXPECT_EQ(FileLogger::max_rotate_, 10u);
  const std::string text = read(log);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("Info: kept\n"), std::string::npos);
  EXPECT_FALSE(KrLogStream::read_config_);
}

// Keys that are present keep their values: Debug gives mask 0xf and size 3 gives 3 MB. The absent
// rotate key is appended with its comment and default. Other lines, including comments, stay where
// they were.
TEST_F(LogConfigTest, MissingKeysAreAddedAndPresentValuesKept) {
  const std::string path = krevanto::paths::logger_config();
  const std::string mine = "# my own note\nlog_level Debug\nlog_file_max_size 3\n";
  write(path, mine);
  EXPECT_TRUE(KrLogStream::load_properties());
  EXPECT_EQ(KrLogStream::global_log_level_, 0xfu);
  EXPECT_EQ(FileLogger::max_size_, 3u * 1048576u);
  EXPECT_EQ(FileLogger::max_rotate_, 10u);
  EXPECT_EQ(read(path), mine +
                            "#Number of stored log file rotations, log file itself is not "
                            "included\nlog_file_max_rotate 10\n");

  // A complete file is read and left as it is.
  write(path, "log_file_max_rotate 4\nlog_level Warning\nlog_file_max_size 2\n");
  EXPECT_TRUE(KrLogStream::load_properties());
  EXPECT_EQ(KrLogStream::global_log_level_, 0x3u);
  EXPECT_EQ(FileLogger::max_size_, 2u * 1048576u);
  EXPECT_EQ(FileLogger::max_rotate_, 4u);
  EXPECT_EQ(read(path), "log_file_max_rotate 4\nlog_level Warning\nlog_file_max_size 2\n");

  // A file that has lost every key keeps its comments once; the keys come with their defaults.
  write(path, "#Maximum size of log file in Mb\n");
  EXPECT_TRUE(KrLogStream::load_properties());
  EXPECT_EQ(read(path),
            "#Maximum size of log file in Mb\n"
            "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
            "log_level Info\n"
            "log_file_max_size 1\n"
            "#Number of stored log file rotations, log file itself is not included\n"
            "log_file_max_rotate 10\n");
}

// What the first statement of a run does to the file it reads: a missing file is written with
// the defaults, a missing key is added to what is there, a complete file is not written.
TEST_F(LogConfigTest, FirstStatementCompletesTheFileAndKeepsWhatWasThere) {
  // rotate_added is the text appended whenever log_file_max_rotate is missing.
  const std::string rotate_added =
      "#Number of stored log file rotations, log file itself is not included\n"
      "log_file_max_rotate 10\n";
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    std::string after;
    std::vector<std::string> warnings;
  };
  // When a file is rewritten, blank lines are dropped and a key and value are joined by one blank.
  // A complete file is not rewritten, so its blank lines and double blank survive. A duplicate
  // name keeps its first position and its last value.
  const std::vector<Case> cases = {
      {"no file", nullptr, kDefaultConfig, {"config file is absent: Can't open file '"}},
      {"one key missing",
       "# mine\nlog_level Debug\nlog_file_max_size 3\n",
       std::string("# mine\nlog_level Debug\nlog_file_max_size 3\n") + rotate_added,
       {"config variable is absent: log_file_max_rotate"}},
      {"blank lines, blanks and an unknown key",
       "\n  log_level \t Warning  \n\nmy_key my value\nlog_file_max_size\t2\n",
       std::string("log_level Warning\nmy_key my value\nlog_file_max_size 2\n") + rotate_added,
       {"config variable is absent: log_file_max_rotate"}},
      {"a name given twice is written once, where it first stood, with its last value",
       "log_level Warning\nmy_key a\nlog_file_max_size 2\nmy_key b\nlog_level Debug\n",
       std::string("log_level Debug\nmy_key b\nlog_file_max_size 2\n") + rotate_added,
       {"config variable is absent: log_file_max_rotate"}},
      {"an unknown level name stays",
       "log_level Verbose\n",
       "log_level Verbose\n"
       "#Maximum size of log file in Mb\nlog_file_max_size 1\n" +
           rotate_added,
       {"config variable is absent: log_file_max_size",
        "config variable is absent: log_file_max_rotate"}},
      {"complete, not written",
       "\nlog_level  Debug\n\nlog_file_max_size 2\nlog_file_max_rotate 3\n",
       "\nlog_level  Debug\n\nlog_file_max_size 2\nlog_file_max_rotate 3\n",
       {}},
  };
  const std::string path = krevanto::paths::logger_config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KrLogStream::reset_for_tests();
    fs::remove(path);
    if (c.before) {
      write(path, c.before);
      // The mode is set to 0640 before the statement, and 0640 is expected after it, so a rewrite
      // must leave the file's permissions as they were.
      fs::permissions(path, fs::owner_read | fs::owner_write | fs::group_read);
    }
    KrLogStream::read_config_ = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KrLogStream(KrLogLvl::Error) << "first" << std::endl;
    // Standard output is captured only to keep it out of the test log; just standard error is
    // checked.
    testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read(path), c.after);
    if (c.before) {
      EXPECT_EQ(fs::status(path).permissions(), 0640);
    }
    // One Warning a missing thing, in this order, on standard error.
    std::vector<std::string> shown;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Warning") != std::string::npos) shown.push_back(line);
    ASSERT_EQ(shown.size(), c.warnings.size()) << errors;
    for (std::size_t i = 0; i < shown.size(); ++i)
      EXPECT_EQ(shown[i].rfind("Warning: KrLogStream " + c.warnings[i], 0), 0u) << shown[i];
  }
}

struct ValueCase {
  std::string level;
  std::string size;
  std::string rotate;
  unsigned mask;
  std::uint64_t max_size;
  std::uint64_t max_rotate;
};

TEST_F(LogConfigTest, ValuesAreInterpreted) {
  // Level names map to masks: Error 0x1, Info 0x7, Debug 0xf, and "InfoMask" 0x7. "FuncAll" gives
  // 0xf00, "ErrorMask" 0x7, and unknown or wrongly cased names give Info's 0x7. A size of "7MiB"
  // is read as 7 MB, and a rotate value of "x" gives 0.
  const std::vector<ValueCase> cases = {
      {"Info", "5", "10", 0x7, 5 * 1048576ull, 10},
      {"Debug", "1", "0", 0xf, 1048576, 0},
      {"Error", "2", "3", 0x1, 2 * 1048576ull, 3},
      {"InfoMask", "1", "1", 0x7, 1048576, 1},
      {"FuncAll", "1", "1", 0xf00, 1048576, 1},
      {"info", "1", "1", 0x7, 1048576, 1},  // names are case-sensitive: unknown -> Info
      {"ErrorMask", "1", "1", 0x7, 1048576, 1},
      {"Verbose", "7MiB", "x", 0x7, 7 * 1048576ull, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + " " + c.size + " " + c.rotate);
    // The level is preset to 0xff, which no row expects, so every row must store its own mask.
    KrLogStream::global_log_level_ = 0xff;
    write(krevanto::paths::logger_config(), "log_level " + c.level + "\nlog_file_max_size " +
                                                c.size + "\nlog_file_max_rotate " + c.rotate +
                                                "\n");
    EXPECT_TRUE(KrLogStream::load_properties());
    EXPECT_EQ(KrLogStream::global_log_level_, c.mask);
    EXPECT_EQ(FileLogger::max_size_, c.max_size);
    EXPECT_EQ(FileLogger::max_rotate_, c.max_rotate);
  }
}

// With the etc directory removed, the configuration cannot be written. The first statement still
// applies the defaults (level 0x7) and is still logged to standard output.
TEST_F(LogConfigTest, UnwritableConfigurationStillAppliesTheDefaults) {
  fs::remove_all(krevanto::paths::etc_dir());
  KrLogStream::read_config_ = true;
  KrLogStream::global_log_level_ = 0xff;
  testing::internal::CaptureStdout();
  KrLogStream(KrLogLvl::Info) << "still logged" << std::endl;
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Info: still logged"), std::string::npos);
  EXPECT_EQ(KrLogStream::global_log_level_, 0x7u);
  EXPECT_FALSE(fs::exists(krevanto::paths::logger_config()));
}

}  // namespace
