#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/kr_quoting.h"
#include "common/kr_version.h"

namespace {

TEST(Version, PrintsItsParts) {
  EXPECT_EQ((krevanto::Version{2, 1, 0}).to_string(), "2.1.0");
  EXPECT_EQ((krevanto::Version{10, 0, 12}).to_string(), "10.0.12");
  EXPECT_EQ((krevanto::Version{10, 0, 12}).to_wstring(), L"10.0.12");
  EXPECT_EQ(krevanto::version_current_string, "2.1.0");
  EXPECT_EQ(krevanto::version_current_wstring, L"2.1.0");
  EXPECT_EQ(krevanto::version_unknown.to_string(), "0.0.0");
}

TEST(Version, IsAccessibleInOneStep) {
  struct Case {
    krevanto::Version to, from;
    bool accessible;
  };
  const Case cases[] = {
      {{2, 1, 1}, {2, 1, 0}, true},  {{2, 1, 0}, {2, 1, 0}, true},  {{2, 2, 0}, {2, 1, 7}, true},
      {{3, 0, 0}, {2, 9, 9}, true},  {{2, 1, 2}, {2, 1, 0}, false}, {{2, 2, 1}, {2, 1, 0}, false},
      {{3, 0, 1}, {2, 9, 9}, false}, {{2, 0, 0}, {2, 1, 0}, false}, {{4, 0, 0}, {2, 0, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.to.is_accessible_from(c.from), c.accessible)
        << c.to.to_string() << " from " << c.from.to_string();
}

TEST(Quoting, RendersAsStdQuotedDoes) {
  EXPECT_EQ(krevanto::as_quoted_single(""), "''");
  EXPECT_EQ(krevanto::as_quoted_single("C:\\dir"), "'C:\\\\dir'");
  EXPECT_EQ(krevanto::as_quoted_single("it's"), "'it\\'s'");
  EXPECT_EQ(krevanto::as_quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(krevanto::as_quoted(std::string("plain")), "\"plain\"");
  EXPECT_EQ(krevanto_common::single_quoted("/etc/x y"), "'/etc/x y'");
}

// The shell helper must give back every byte of the value as one word, and run nothing.
TEST(Quoting, ShellQuoteRoundTripsThroughSh) {
  const std::string values[] = {
      "",          "plain",          "two words", "it's",        "'",           "''",
      "\"dq\"",    "$(touch /tmp/kr_quote_pwned)", "`id`",    "a\\b",        "new\nline",
      "tab\there", "*?[a]{b,c}~#&;|<>!%", "-n",     "  spaces  ", "\xc3\xa9t\xc3\xa9",
  };
  for (const auto& value : values) {
    std::string command = "printf '%s' " + krevanto::shell_quote(value);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << value;
    EXPECT_EQ(out, value);
  }
  EXPECT_NE(std::system("test -e /tmp/kr_quote_pwned"), 0);
}

// A file name must reach a command as a file even when it looks like an option.
TEST(Quoting, ShellQuoteFileNeverMakesAnOption) {
  const struct {
    const char* path;
    const char* word;
  } cases[] = {
      {"/abs/-x", "'/abs/-x'"}, {"rel/x", "'rel/x'"}, {"-out=/tmp/v", "'./-out=/tmp/v'"},
      {"--", "'./--'"},         {"-", "'./-'"},       {"", "''"},
      {"it's", "'it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(krevanto::shell_quote_file(c.path), c.word) << c.path;
}

}  // namespace
