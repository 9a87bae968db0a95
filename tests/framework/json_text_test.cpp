// The shared JSON steps log each failure once, in the form each caller passes, and let no
// exception of the parser through.
#include "framework/json_text.h"

#include <gtest/gtest.h>

#include "tests/framework/framework_fixture.h"

namespace {

namespace json_text = krevanto::json_text;

// Every parse and check call is handed this signature, and each logged Error is expected to begin
// with it.
const char* const kSignature = "bool Reader::read(const string&)";

// Withholding callback for parse_value. It logs only the text's length, so a 10-character text
// appears as "[10 characters]" and its content never reaches the log.
std::string withheld(const std::string& text) {
  return "[" + std::to_string(text.size()) + " characters]";
}

class JsonTextTest : public FrameworkFixture {
 protected:
  // The text of the one line logged, an Error; "" when nothing was logged.
  std::string the_error() const {
    if (log_.empty()) return "";
    // Exactly one line must have been logged: the only newline is the log's last character.
    EXPECT_EQ(log_.find('\n'), log_.size() - 1) << log_;
    const auto start = log_.find("Error: ");
    const auto end = log_.rfind(" \x1B[0m");
    // If either marker is missing, the test fails and the whole log is returned, so the mismatch
    // shows it.
    if (start == std::string::npos || end == std::string::npos || end < start) {
      ADD_FAILURE() << log_;
      return log_;
    }
    // 7 is the length of "Error: ". The text stops before the escape sequence that closes the
    // logged line.
    return log_.substr(start + 7, end - start - 7);
  }

  // The one Error logged begins with the signature and `head` and ends with `tail`.
  void expect_one_error(const std::string& head, const std::string& tail) const {
    const std::string text = the_error();
    const std::string start = std::string(kSignature) + head;
    EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
    // The comparison is strict, so some parser message must sit between the caller's head and the
    // tail.
    EXPECT_GT(text.size(), start.size() + tail.size()) << text;
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
  }
};

// The head is the failure text the caller passed, whether ": " or ": exception: ". With a
// withholding callback, a parser part follows the head and the withheld length closes the line.
TEST_F(JsonTextTest, ParseFailuresAreLoggedInTheCallersForm) {
  const std::string secret = R"({"id":5,"method":{"s3":{"secret":"k3y")";
  struct Case {
    std::string text;
    const char* failure_text;
    bool withhold;
    std::string head, tail;
  } cases[] = {
      {"{\"a\":", ": ", false, ": ", ""},
      {"{\"a\":", ": exception: ", false, ": exception: ", ""},
      {"", ": exception: ", false, ": exception: ", ""},
      {"{} x", ": ", false, ": ", ""},
      {secret, ": ", true,
       ": boost::json: ", ": [" + std::to_string(secret.size()) + " characters]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    boost::json::value value;
    // Every case must fail, including text with trailing content after a complete value ("{} x")
    // and the empty string.
    EXPECT_FALSE(json_text::parse_value(c.text, kSignature, c.failure_text, value,
                                        c.withhold ? withheld : nullptr));
    expect_one_error(c.head, c.tail);
    // Only the withheld case contains k3y, but the check runs for every case.
    EXPECT_EQ(log_.find("k3y"), std::string::npos) << log_;
  }
}

TEST_F(JsonTextTest, ObjectChecks) {
  struct Case {
    std::string text;
    bool object, filled;
    std::string error;  // of check_filled_object; check_object logs only the first
  } cases[] = {
      {R"({"a":1})", true, true, ""},
      {"{}", true, false, ": json object value is empty"},
      {"[1]", false, false, ": json value is not an object"},
      {"\"text\"", false, false, ": json value is not an object"},
      {"null", false, false, ": json value is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boost::json::value value;
    log_.clear();
    // Every text here is valid JSON, so parsing succeeds without logging, and the checks alone
    // decide what is logged.
    ASSERT_TRUE(json_text::parse_value(c.text, kSignature, ": ", value));
    EXPECT_EQ(log_, "");
    EXPECT_EQ(json_text::check_object(value, kSignature), c.object);
    EXPECT_EQ(the_error(), c.object ? "" : std::string(kSignature) + c.error);
    // the_error accepts a single logged line, so the line from check_object must be cleared before
    // check_filled_object logs its own.
    log_.clear();
    // check_filled_object also rejects "{}", which check_object accepts.
    EXPECT_EQ(json_text::check_filled_object(value, kSignature), c.filled);
    EXPECT_EQ(the_error(), c.filled ? "" : std::string(kSignature) + c.error);
  }
}

}  // namespace
