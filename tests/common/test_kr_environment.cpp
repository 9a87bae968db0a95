// Environment variables, the terminal, login name and the main log file name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/kr_utils_common.h"
#include "tests/common/process_test_support.h"

namespace {

const char* const variable = "KR_TEST_ENVIRONMENT_VARIABLE";

// The object sets the variable when built and removes it when destroyed. Afterwards getenv finds
// nothing, and the static getValue gives "" for an unset name.
TEST(EnvironmentVariableTest, LivesAsLongAsTheObject) {
  unsetenv(variable);
  {
    EnvironmentVariable guard(variable, "first");
    EXPECT_EQ(guard.getName(), variable);
    EXPECT_STREQ(getenv(variable), "first");
    guard.setValue("second");
    EXPECT_EQ(guard.getValue(), "second");
    // The static getValue reads the process environment, so it sees what the object set.
    EXPECT_EQ(EnvironmentVariable::getValue(variable), "second");
  }
  EXPECT_EQ(getenv(variable), nullptr);
  EXPECT_EQ(EnvironmentVariable::getValue(variable), "");
}

TEST(EnvironmentVariableTest, OverwritesAnExistingValueAndUnsets) {
  setenv(variable, "old", 1);
  // Built with a name only, the object replaces "old" with an empty value rather than keeping it.
  EnvironmentVariable guard(variable);
  EXPECT_STREQ(getenv(variable), "");
  guard.unset();
  EXPECT_EQ(getenv(variable), nullptr);
  // guard.getValue reads the current environment, so a change made through the static setter shows
  // through the object.
  EnvironmentVariable::setValue(variable, "again");
  EXPECT_EQ(guard.getValue(), "again");
}

// setenv refuses a name containing '='. The message quotes the name, and an empty name fails the
// same way on unset.
TEST(EnvironmentVariableTest, InvalidNameThrowsAndSetsNothing) {
  try {
    EnvironmentVariable guard("KR=BAD", "x");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "environment variable \"KR=BAD\" set failure");
  }
  EXPECT_THROW(EnvironmentVariable::unset(""), std::runtime_error);
}

// A pseudo-terminal gives a real terminal device whatever the test's own stdin is. echo_off stores
// the old attributes in saved, and echo_on puts them back.
TEST(Terminal, EchoOffAndOnOnAPseudoTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  termios saved{}, now{};
  kr_utils_common::echo_off(slave, &saved);
  EXPECT_TRUE(saved.c_lflag & ECHO);
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  EXPECT_FALSE(now.c_lflag & ECHO);
  EXPECT_EQ(kr_utils_common::echo_on(slave, &saved), 0);
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  EXPECT_TRUE(now.c_lflag & ECHO);
  close(slave);
  close(master);
}

TEST(LoginName, IsNeverEmptyForAKnownUser) {
  EXPECT_FALSE(kr_utils_common::get_loginname().empty());
}

// name becomes the test's suffix through the naming lambda of the instantiation.
struct LogfileCase {
  const char* name;
  const char* config;
  const char* expected;  // empty: the default under the root
};

class Logfile : public kr_test::TempRootTest, public ::testing::WithParamInterface<LogfileCase> {};

TEST_P(Logfile, TakesTheLastLogfileLine) {
  // get_logfile reads config.file below KREVANTO_ROOT, here the fixture's temporary root.
  write_file(path_in_root("/opt/krevanto/etc/config.file"), GetParam().config);
  const std::string expected = *GetParam().expected
                                   ? std::string(GetParam().expected)
                                   : path_in_root("/opt/krevanto/log/Krevanto.log");
  EXPECT_EQ(kr_utils_common::get_logfile(), expected);
}

// The rules shown: blanks and tabs separate, trailing blanks are trimmed, and the last logfile
// line wins. The key must be lowercase and followed by a blank. Otherwise the default path below
// the root is returned.
INSTANTIATE_TEST_SUITE_P(
    Table, Logfile,
    ::testing::Values(LogfileCase{"ExtraBlanks", "logfile   /var/log/a.log\n", "/var/log/a.log"},
                      LogfileCase{"Tabs", "\tlogfile\t/var/log/b.log  \n", "/var/log/b.log"},
                      LogfileCase{"CommentedOut", "#logfile /var/log/c.log\n", ""},
                      LogfileCase{"LastWins", "logfile /one\nother x\nlogfile /two\n", "/two"},
                      LogfileCase{"CaseSensitiveKey", "LOGFILE /upper\n", ""},
                      LogfileCase{"KeyNeedsABlank", "logfile\n", ""}, LogfileCase{"Empty", "", ""},
                      LogfileCase{"NoFinalNewline", "logfile /last", "/last"}),
    [](const ::testing::TestParamInfo<LogfileCase>& info) { return info.param.name; });

class LogfileMissing : public kr_test::TempRootTest {};

// get_logfile ends the process with status 1 when config.file is missing; EXPECT_EXIT runs it in a
// child so the test run survives.
TEST_F(LogfileMissing, EndsTheProcess) {
  EXPECT_EXIT(kr_utils_common::get_logfile(), ::testing::ExitedWithCode(1),
              "Can't open config file: .*/opt/krevanto/etc/config.file");
}

}  // namespace
