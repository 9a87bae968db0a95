/*
 * Tests the logger's level arithmetic and routing. It checks how level values map to masks and
 * names, and how the statement's level, the global level, per-level and default destinations and
 * the enable switch decide which sinks get a line and in what form. The logger's state is static,
 * and the routing tests read output captured in strings through text sinks.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>

#include "common/kr_logger.h"
#include "tests/support/text_sink.h"

namespace {

using namespace KrLogLvl;

// Severity levels give a mask of their own bit and every lower one; for example, Info (0x4) gives
// 0x7. All Func levels give the 0xf00 group, and values like 0x7 or 0x5 come back unchanged.
TEST(LogLevels, Masks) {
  const std::pair<unsigned, unsigned> cases[] = {
      {Error, 0x1},     {Warning, 0x3},     {Info, 0x7},       {Debug, 0xf},
      {Debug1, 0x1f},   {Debug4, 0xff},     {FuncBase, 0xf00}, {FuncCycle, 0xf00},
      {FuncAny, 0xf00}, {Measure, 0x10000}, {SqlReq, 0x20000}, {0x7, 0x7},
      {0x5, 0x5},
  };
  for (auto [level, mask] : cases)
    EXPECT_EQ(get_mask(static_cast<Level>(level)), mask) << std::hex << level;
}

// to_string answers "Unknown" for a value that is neither a level nor a named mask. from_string
// accepts only exact, case-sensitive names, rejects "ErrorMask", and on failure leaves the output
// at 42.
TEST(LogLevels, Names) {
  EXPECT_EQ(to_string(Error), "Error");
  EXPECT_EQ(to_string(static_cast<Level>(0x3)), "WarningMask");
  EXPECT_EQ(to_string(static_cast<Level>(0x5)), "Unknown");
  EXPECT_EQ(to_string(static_cast<Level>(0xf00)), "FuncAll");

  const std::pair<const char*, unsigned> known[] = {
      {"Info", 0x4}, {"InfoMask", 0x7}, {"SqlReq", 0x20000}, {"FuncAll", 0xf00}};
  for (auto [name, value] : known) {
    unsigned level = 0;
    EXPECT_TRUE(from_string(name, level)) << name;
    EXPECT_EQ(level, value) << name;
  }
  for (const char* unknown : {"ErrorMask", "info", " Info", "Nothing"}) {
    unsigned level = 42;
    EXPECT_FALSE(from_string(unknown, level)) << unknown;
    EXPECT_EQ(level, 42u);
  }
}

class LogRoutingTest : public ::testing::Test {
 protected:
  // The static configuration is reset on both sides of each test, so routing set by one test
  // cannot reach another.
  void SetUp() override { KrLogStream::reset_for_tests(); }
  void TearDown() override { KrLogStream::reset_for_tests(); }

  // The entry point's arrangement, with sinks standing for the file and the two consoles.
  void install_program_routing() {
    KrLogStream::set_default_loggers(std::make_unique<TextSink>(&file_),
                                     std::make_unique<TextSink>(&out_));
    // Error goes to the file and err_, Warning to the file only, and every other level to the
    // defaults, the file and out_.
    KrLogStream::set_log_level_logger(Error, std::make_unique<TextSink>(&file_),
                                      std::make_unique<TextSink>(&err_));
    KrLogStream::set_log_level_logger(Warning, std::make_unique<TextSink>(&file_));
    KrLogStream::set_global_log_level(Info);
  }

  static std::string strip_stamps(const std::string& text) {
    // Each stamp of the form [YYYY-MM-DD HH:MM:SS] becomes "[T] ", so the expectations do not
    // depend on the clock.
    static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
    return std::regex_replace(text, stamp, "[T] ");
  }

  std::string file_, out_, err_;
};

TEST_F(LogRoutingTest, EachLevelReachesItsDestinations) {
  install_program_routing();
  KrLogStream(Error) << "e" << std::endl;
  KrLogStream(Warning) << "w" << std::endl;
  KrLogStream(Info) << "i" << std::endl;
  KrLogStream(Debug) << "d" << std::endl;  // below the configured Info level
  EXPECT_EQ(strip_stamps(file_),
            "[T] \x1b[1;31mError: e \x1b[0m\n[T] \x1b[1;33mWarning: w \x1b[0m\n[T] Info: i\n");
  EXPECT_EQ(strip_stamps(err_), "[T] \x1b[1;31mError: e \x1b[0m\n");
  EXPECT_EQ(strip_stamps(out_), "[T] Info: i\n");

  KrLogStream::set_global_log_level(Debug);
  KrLogStream(Debug) << "d" << std::endl;
  EXPECT_EQ(strip_stamps(out_), "[T] Info: i\n[T] \x1b[1;97mDebug: d \x1b[0m\n");
}

TEST_F(LogRoutingTest, ColouredLinesAreNormalisedOthersKeptAsStreamed) {
  install_program_routing();
  // Coloured levels drop leading blanks, collapse runs of blanks, keep tabs, and split at a
  // newline into a second coloured piece with no stamp. Info keeps its spacing, and a statement
  // without std::endl is still written, with no newline.
  KrLogStream(Error) << "  two  blanks\tand\nnewline  " << std::endl;
  KrLogStream(Info) << "keep  my   spacing" << std::endl;
  KrLogStream(Info) << "no newline";
  EXPECT_EQ(strip_stamps(err_),
            "[T] \x1b[1;31mError: two blanks\tand \x1b[0m\n\x1b[1;31mnewline \x1b[0m\n");
  EXPECT_EQ(strip_stamps(out_), "[T] Info: keep  my   spacing\n[T] Info: no newline");
}

TEST_F(LogRoutingTest, ValuesAreWrittenAsTheTableSays) {
  install_program_routing();
  std::string with_nul("ab\0cd", 5);
  std::stringstream stream;
  stream << "from stream";
  unsigned char bytes[] = {'u', 'c', 0};
  // The text stops at the embedded NUL, so "ab\0cd" shows as "ab". The stream is written as its
  // content, hex turns 255 into ff, and std::quoted and the path both come out quoted.
  KrLogStream(Info) << with_nul << '|' << stream << '|' << 42 << '|' << std::hex << 255 << std::dec
                    << '|' << -7L << '|' << 7ul << '|' << bytes << '|' << std::quoted("q\"x") << '|'
                    << boost::filesystem::path("/a b/c") << std::endl;
  EXPECT_EQ(strip_stamps(out_), "[T] Info: ab|from stream|42|ff|-7|7|uc|\"q\\\"x\"|\"/a b/c\"\n");
}

TEST_F(LogRoutingTest, WithNothingSetUpStatementsGoToStandardOutput) {
  testing::internal::CaptureStdout();
  KrLogStream(Error) << "plain" << std::endl;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(strip_stamps(out), "[T] \x1b[1;31mError: plain \x1b[0m\n");
}

TEST_F(LogRoutingTest, FilteredLevelsReachNoDestinationNotEvenTheirOwn) {
  std::string own;
  KrLogStream::set_global_log_level(Error);
  // A statement filtered out by the global level is dropped even when it brings its own sink.
  KrLogStream(Info, std::make_unique<TextSink>(&own)) << "dropped" << std::endl;
  KrLogStream(Error, std::make_unique<TextSink>(&own)) << "kept" << std::endl;
  EXPECT_EQ(strip_stamps(own), "[T] \x1b[1;31mError: kept \x1b[0m\n");

  KrLogStream::m_logging_enabled = false;
  KrLogStream(Error, std::make_unique<TextSink>(&own)) << "off" << std::endl;
  EXPECT_EQ(own.find("off"), std::string::npos);
}

TEST_F(LogRoutingTest, UnknownLevelsAndTags) {
  std::string own;
  KrLogStream::set_global_log_level(0xffffffff);
  KrLogStream::tag_ = "tag";
  // With every bit allowed, 0x5 is written as "Unknown", after the tag and the process id.
  KrLogStream(0x5, std::make_unique<TextSink>(&own)) << "x" << std::endl;
  EXPECT_EQ(strip_stamps(own), "[T] tag[" + std::to_string(getpid()) + "] Unknown: x\n");
}

TEST_F(LogRoutingTest, FileInAMissingDirectoryLosesOnlyTheFileLine) {
  const std::string path = "/nonexistent-dir-for-test/x.log";
  // The file cannot be opened, but the console line still comes out and no file is created.
  KrLogStream::set_default_loggers(KrDestination::File(path), std::make_unique<TextSink>(&out_));
  KrLogStream(Info) << "still shown" << std::endl;
  EXPECT_EQ(strip_stamps(out_), "[T] Info: still shown\n");
  EXPECT_FALSE(boost::filesystem::exists(path));
}

TEST_F(LogRoutingTest, FileDestinationAppends) {
  // unique_path fills %%%% with random characters, so separate runs do not share a file.
  auto path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("%%%%.log");
  KrLogStream::set_default_loggers(KrDestination::File(path.string()));
  KrLogStream(Info) << "one" << std::endl;
  KrLogStream(Warning) << "two" << std::endl;
  std::ifstream in(path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::filesystem::remove(path);
  EXPECT_EQ(strip_stamps(text), "[T] Info: one\n[T] \x1b[1;33mWarning: two \x1b[0m\n");
}

}  // namespace
