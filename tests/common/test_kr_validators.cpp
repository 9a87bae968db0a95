// Validators, conversions, Base64, digests and file queries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "common/kr_validators.h"
#include "tests/common/process_test_support.h"

namespace {

using namespace kr_utils_common;

struct ValidatorCase {
  const char* validator;
  std::function<bool(std::string const&)> check;
  std::string text;
  bool expected;
};

std::ostream& operator<<(std::ostream& out, const ValidatorCase& c) {
  return out << c.validator << "(\"" << c.text << "\")";
}

class Validators : public ::testing::TestWithParam<ValidatorCase> {};

TEST_P(Validators, AcceptExactlyTheWholeText) {
  EXPECT_EQ(GetParam().check(GetParam().text), GetParam().expected) << GetParam();
}

// label63 is the longest label the Hostname rows accept; label64, one character more, turns the
// same name into a rejected one.
const std::string label63(63, 'a');
const std::string label64(64, 'a');
// uuid_v4 has 4 as the first digit of its third group; it is reused below with one extra character
// appended to make a 37-character string that must fail.
const char* const uuid_v4 = "123e4567-e89b-42d3-a456-426614174000";

// A uint is accepted up to 18446744073709551615, which is 2^64 - 1; one more is rejected. A
// leading zero, a sign, a blank, a fraction and the empty string are also rejected.
INSTANTIATE_TEST_SUITE_P(
    Uint, Validators,
    ::testing::Values(ValidatorCase{"is_uint", is_uint, "0", true},
                      ValidatorCase{"is_uint", is_uint, "42", true},
                      ValidatorCase{"is_uint", is_uint, "18446744073709551615", true},
                      ValidatorCase{"is_uint", is_uint, "18446744073709551616", false},
                      ValidatorCase{"is_uint", is_uint, "042", false},
                      ValidatorCase{"is_uint", is_uint, "+1", false},
                      ValidatorCase{"is_uint", is_uint, "-1", false},
                      ValidatorCase{"is_uint", is_uint, " 1", false},
                      ValidatorCase{"is_uint", is_uint, "1.0", false},
                      ValidatorCase{"is_uint", is_uint, "", false}));

// An hour of 24 and a missing seconds field are rejected, while single-digit fields such as
// "1:2:3" pass.
INSTANTIATE_TEST_SUITE_P(Time, Validators,
                         ::testing::Values(ValidatorCase{"is_time", is_time, "12:30:45", true},
                                           ValidatorCase{"is_time", is_time, "00:00:00", true},
                                           ValidatorCase{"is_time", is_time, "23:59:59x", true},
                                           ValidatorCase{"is_time", is_time, "24:00:00", false},
                                           ValidatorCase{"is_time", is_time, "12:30", false},
                                           ValidatorCase{"is_time", is_time, "12:30:", false},
                                           ValidatorCase{"is_time", is_time, "1:2:3", true},
                                           ValidatorCase{"is_time", is_time, "noon", false},
                                           ValidatorCase{"is_time", is_time, "", false}));

// Labels may hold at most 63 characters. They may not start or end with a hyphen, may not be empty
// (as in "a..b") and may not contain a blank.
INSTANTIATE_TEST_SUITE_P(
    Hostname, Validators,
    ::testing::Values(ValidatorCase{"is_hostname", is_hostname, "localhost", true},
                      ValidatorCase{"is_hostname", is_hostname, "a-b.example.com", true},
                      ValidatorCase{"is_hostname", is_hostname, label63 + ".com", true},
                      ValidatorCase{"is_hostname", is_hostname, label64 + ".com", false},
                      ValidatorCase{"is_hostname", is_hostname, "host-.example", false},
                      ValidatorCase{"is_hostname", is_hostname, "-host", false},
                      ValidatorCase{"is_hostname", is_hostname, "a..b", false},
                      ValidatorCase{"is_hostname", is_hostname, "bad host", false},
                      ValidatorCase{"is_hostname", is_hostname, "", false}));

// The domain needs a dot: "user@localhost" fails. A one-letter and a seven-letter last label fail,
// a two-letter one passes, and a trailing blank fails.
INSTANTIATE_TEST_SUITE_P(
    Email, Validators,
    ::testing::Values(ValidatorCase{"is_email", is_email, "first.last+tag@example.co", true},
                      ValidatorCase{"is_email", is_email, "user@localhost", false},
                      ValidatorCase{"is_email", is_email, "@example.com", false},
                      ValidatorCase{"is_email", is_email, "a@b.c", false},
                      ValidatorCase{"is_email", is_email, "a@b.abcdefg", false},
                      ValidatorCase{"is_email", is_email, "a@b.com ", false}));

INSTANTIATE_TEST_SUITE_P(
    HttpsUrl, Validators,
    ::testing::Values(
        ValidatorCase{"is_https_url_strict", is_https_url_strict, "https://example.com", true},
        ValidatorCase{"is_https_url_strict", is_https_url_strict,
                      "https://backup.example.org/api/v1", true},
        ValidatorCase{"is_https_url_strict", is_https_url_strict, "example.com", true},
        ValidatorCase{"is_https_url_strict", is_https_url_strict, "https://localhost", false},
        ValidatorCase{"is_https_url_strict", is_https_url_strict, "https://exa mple.com", false},
        ValidatorCase{"is_https_url_strict", is_https_url_strict, "", false}));

// Each dotted-quad part must lie in 0..255 with no leading zero. The scheme is required, and a
// port or path after the address fails. For IPv6 these rows accept only the full eight-group form;
// the "::" shorthand is rejected.
INSTANTIATE_TEST_SUITE_P(
    HttpsIp, Validators,
    ::testing::Values(
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "https://192.168.0.1", true},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "https://255.255.255.255", true},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "https://192.168.00.1", false},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "https://192.168.0.1:443", false},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "https://192.168.0.1/x", false},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "https://256.1.1.1", false},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "192.168.0.1", false},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict,
                      "https://2001:0db8:0000:0000:0000:ff00:0042:8329", true},
        ValidatorCase{"is_https_ip_strict", is_https_ip_strict, "https://2001:db8::1", false}));

// Unlike HttpsIp, this accepts a bare address of either family, including compressed IPv6 forms. A
// leading blank, three dotted parts and a host name all fail.
INSTANTIATE_TEST_SUITE_P(
    IpAddress, Validators,
    ::testing::Values(ValidatorCase{"is_ip_address", is_ip_address, "10.0.0.1", true},
                      ValidatorCase{"is_ip_address", is_ip_address, "::1", true},
                      ValidatorCase{"is_ip_address", is_ip_address, "2001:db8::ff00:42:8329", true},
                      ValidatorCase{"is_ip_address", is_ip_address, "256.0.0.1", false},
                      ValidatorCase{"is_ip_address", is_ip_address, "1.2.3", false},
                      ValidatorCase{"is_ip_address", is_ip_address, " 10.0.0.1", false},
                      ValidatorCase{"is_ip_address", is_ip_address, "localhost", false},
                      ValidatorCase{"is_ip_address", is_ip_address, "", false}));

// The version digit (first digit of the third group) passes as 1, 4 or 5 and fails as 0 or 7, and
// hex digits of either case pass. The accepted layouts are hyphenated or 32 bare digits, each with
// or without a matching pair of braces. Hyphens in only some places, a lone brace, a wrong length
// and a non-hex digit fail.
INSTANTIATE_TEST_SUITE_P(
    Uuid, Validators,
    ::testing::Values(
        ValidatorCase{"is_valid_uuid", is_valid_uuid, uuid_v4, true},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123E4567-E89B-12D3-A456-426614174000", true},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567-e89b-52d3-a456-426614174000", true},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567-e89b-02d3-a456-426614174000",
                      false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567-e89b-72d3-a456-426614174000",
                      false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "{123e4567e89b42d3a456426614174000}", true},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567e89b42d3a456426614174000", true},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "{123e4567-e89b-42d3-a456-426614174000}",
                      true},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567-e89b42d3-a456-426614174000", false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567e89b-42d3-a456-426614174000", false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "{123e4567-e89b-42d3-a456-426614174000",
                      false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, std::string(uuid_v4) + "0", false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567-e89b-42d3-a456-42661417400", false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "123e4567-e89b-42d3-a456-42661417400g",
                      false},
        ValidatorCase{"is_valid_uuid", is_valid_uuid, "", false}));

// The empty string counts as valid. The embedded-NUL row builds its string with an explicit length
// of 3, because the const char* constructor would stop at the NUL and test only "a".
INSTANTIATE_TEST_SUITE_P(
    Utf8, Validators,
    ::testing::Values(ValidatorCase{"is_utf8", is_utf8, "", true},
                      ValidatorCase{"is_utf8", is_utf8, "copy \xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
                                    true},
                      ValidatorCase{"is_utf8", is_utf8, "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true},
                      ValidatorCase{"is_utf8", is_utf8, std::string("a\0b", 3), true},
                      ValidatorCase{"is_utf8", is_utf8, "caf\xe9", false},
                      ValidatorCase{"is_utf8", is_utf8, "copy\xe2\x82", false},
                      ValidatorCase{"is_utf8", is_utf8, "\xc0\xae", false},
                      ValidatorCase{"is_utf8", is_utf8, "\xe0\x80\xae", false},
                      ValidatorCase{"is_utf8", is_utf8, "\xed\xa0\x80", false},
                      ValidatorCase{"is_utf8", is_utf8, "\xf4\x90\x80\x80", false},
                      ValidatorCase{"is_utf8", is_utf8, "\x80", false},
                      ValidatorCase{"is_utf8", is_utf8, "\xe2\x28\xa1", false}));

struct PasswordCase {
  const char* password;
  bool expected;
};

std::ostream& operator<<(std::ostream& out, const PasswordCase& c) { return out << c.password; }

class Password : public ::testing::TestWithParam<PasswordCase> {};

// This is the exact text check_password_complexity stores in its message argument when it returns
// false.
const char* const password_rules =
    "Password minimum length must be no shorter than 12 symbols and must contain at least 1 "
    "upper case letter, 1 special character, 1 digit";

// message starts as "untouched". This shows that a passing password leaves it alone and a failing
// one overwrites it with password_rules.
TEST_P(Password, NeedsLengthUpperPunctuationAndDigit) {
  std::string message = "untouched";
  EXPECT_EQ(check_password_complexity(GetParam().password, message, false), GetParam().expected)
      << GetParam().password;
  EXPECT_EQ(message, GetParam().expected ? "untouched" : password_rules);
}

// The 13- and 12-character passwords pass and the 11-character one fails, so 12 is the minimum.
// The next three rows each lack one required class: upper case, digit, special character.
INSTANTIATE_TEST_SUITE_P(
    Table, Password,
    ::testing::Values(PasswordCase{"Abcdefghij1!x", true}, PasswordCase{"Abcdefghi1!x", true},
                      PasswordCase{"Abcdefgh1!x", false}, PasswordCase{"abcdefghij1!x", false},
                      PasswordCase{"Abcdefghijk!x", false}, PasswordCase{"Abcdefghij1xx", false},
                      PasswordCase{"", false}));

// With the third argument true, the call returns false even for a password the table accepts, and
// only fills message with the rules text.
TEST(PasswordRequirements, OnlyFillsInTheText) {
  std::string message;
  EXPECT_FALSE(check_password_complexity("Abcdefghij1!x", message, true));
  EXPECT_EQ(message, password_rules);
}

// value is preset to 7 so that the failed conversions after the reset can be seen to leave it
// unchanged. 4294967295 fits an unsigned int here, and 4294967296 does not.
TEST(StringToUint, StoresOnlyNumbersThatFit) {
  unsigned int value = 7;
  EXPECT_TRUE(string_to_uint("42", value));
  EXPECT_EQ(value, 42u);
  EXPECT_TRUE(string_to_uint("4294967295", value));
  EXPECT_EQ(value, 4294967295u);
  value = 7;
  EXPECT_FALSE(string_to_uint("4294967296", value));
  EXPECT_FALSE(string_to_uint("042", value));
  EXPECT_FALSE(string_to_uint("", value));
  EXPECT_EQ(value, 7u);
}

// Units step by 1024: 1023 stays "B", 1024 becomes "1 kB". The second argument is the digit count
// after the point, but an all-zero fraction is dropped: 2048 with 2 digits gives "2 kB", while
// 1536 gives "1.50 kB". Beyond YB the unit text is "Unknown".
TEST(SizeToHuman, PicksTheUnitAndDropsAZeroFraction) {
  EXPECT_EQ(size_to_human(0, 2), "0 B");
  EXPECT_EQ(size_to_human(1023, 0), "1023 B");
  EXPECT_EQ(size_to_human(1024, 0), "1 kB");
  EXPECT_EQ(size_to_human(1536, 2), "1.50 kB");
  EXPECT_EQ(size_to_human(2048, 2), "2 kB");
  EXPECT_EQ(size_to_human(1048576, 1), "1 MB");
  EXPECT_EQ(size_to_human(1.5f * 1024 * 1024 * 1024, 1), "1.5 GB");
  EXPECT_EQ(size_to_human(1208925819614629174706176.0f, 0), "1 YB");          // 2^80
  EXPECT_EQ(size_to_human(1237940039285380274899124224.0f, 0), "1 Unknown");  // 2^90
}

// Each pair is checked in both directions; input lengths 1, 2 and 0 modulo 3 give the "==", "="
// and unpadded endings.
TEST(Base64, KnownVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded) << plain;
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
  EXPECT_EQ(base64_decode("Zg"), "f");  // padding is optional
  // The input is built with an explicit length so its NUL byte and high bytes are encoded rather
  // than cut off at the NUL.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00\x80", 4)), "//4AgA==");
}

// Lengths 0 through 11 cover each remainder modulo 3 four times. The appended byte alternates
// between 0 (odd lengths) and 0xf0 + length (even lengths), so both NULs and high bytes go through
// the round trip.
TEST(Base64, RoundTripsBinaryOfEveryLengthRemainder) {
  std::string text;
  for (int length = 0; length < 12; ++length) {
    EXPECT_EQ(base64_decode(base64_encode(text)), text) << "length " << length;
    text += static_cast<char>(length % 2 ? 0 : 0xf0 + length);
  }
  // After the loop, text already ends in a NUL from length 11; this makes 13 bytes ending in two
  // NULs.
  text.push_back('\0');  // a trailing NUL byte is data too
  EXPECT_EQ(base64_decode(base64_encode(text)), text);
}

// A character outside the alphabet, including a newline or blank inside the text, makes the whole
// result empty instead of being skipped.
TEST(Base64, ForeignCharactersGiveNothing) {
  EXPECT_EQ(base64_decode("Zm9v\nYmFy"), "");
  EXPECT_EQ(base64_decode("Zm9v YmFy"), "");
  EXPECT_EQ(base64_decode("Zm9v*"), "");
  EXPECT_EQ(base64_decode("Zm9vY"), "");  // a lone character past the last group
  EXPECT_EQ(base64_decode("\xc3\xa9"), "");
}

// digest_as_string writes two lowercase hex digits per byte with no separator; a count of 0 gives
// "". With 32 as its argument, print_digest is expected to print these four bytes, each followed
// by a blank, then a newline.
TEST(Digest, HexadecimalForms) {
  unsigned char bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(digest_as_string(bytes, 4), "000fabff");
  EXPECT_EQ(digest_as_string(bytes, 0), "");
  testing::internal::CaptureStdout();
  print_digest(bytes, 32);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 0f ab ff \n");
}

// The fixture's root_ directory holds every file these tests create.
class FileQueries : public kr_test::TempRootTest {};

// holes.img is extended with ftruncate to 8 MiB (8 << 20) without writing data, so it has a size
// but no written blocks and should report sparse. full.img gets 64 KiB of real bytes.
TEST_F(FileQueries, SparseFlagFollowsAllocation) {
  const std::string holes = root_ + "/holes.img";
  const int fd = open(holes.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
  close(fd);
  const std::string full = root_ + "/full.img";
  write_file(full, std::string(64 << 10, 'z'));

  bool sparse = false;
  std::string error;
  ASSERT_TRUE(is_sparse_file(holes, sparse, error));
  EXPECT_TRUE(sparse);
  // sparse is still true from the call above, so this checks that a non-sparse answer actively
  // stores false.
  ASSERT_TRUE(is_sparse_file(full, sparse, error));
  EXPECT_FALSE(sparse);
  EXPECT_EQ(error, "");

  // A failing lookup returns false and puts strerror's text for the errno into error; here that is
  // ENOENT.
  EXPECT_FALSE(is_sparse_file(root_ + "/missing", sparse, error));
  EXPECT_EQ(error, std::strerror(ENOENT));
}

// A regular file reports its byte count. A directory and a missing path both give 0 and write a
// message starting "get_file_size:" to standard error.
TEST_F(FileQueries, FileSizeOfFilesOnly) {
  const std::string file = root_ + "/data";
  write_file(file, std::string(12345, 'd'));
  EXPECT_EQ(get_file_size(file), 12345);

  testing::internal::CaptureStderr();
  EXPECT_EQ(get_file_size(root_), 0);
  EXPECT_EQ(get_file_size(root_ + "/missing"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("get_file_size: wrong input file type" + root_ + "\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("get_file_size: open input_file: " + root_ + "/missing: "), std::string::npos)
      << err;
}

// The size is the length of the link's target text, 17 characters, not the size of any target
// file; the target does not exist. A regular file gives 0 and a message on standard error.
TEST_F(FileQueries, SymlinkSizeIsTheTargetLength) {
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink("target-of-17-char", link.c_str()), 0);
  EXPECT_EQ(get_symlink_size(link), 17);

  const std::string file = root_ + "/plain";
  write_file(file, "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_symlink_size(file), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "get_symlink_size: wrong input file type" + file + " is not a link!\n");
}

// Puts a stand-in dmidecode first on PATH for the test's lifetime.
class HwPlatform : public kr_test::TempRootTest {
 protected:
  // root_/bin is put first on PATH so a dmidecode written there is found before any other. The old
  // value (empty if PATH was unset) is kept for TearDown.
  void SetUp() override {
    TempRootTest::SetUp();
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    TempRootTest::TearDown();
  }
  // This writes the given shell text after a /bin/sh line into root_/bin/dmidecode and makes it
  // executable (0755), so get_hw_platform runs it.
  void stand_in(const std::string& script) {
    const std::string program = root_ + "/bin/dmidecode";
    write_file(program, "#!/bin/sh\n" + script);
    chmod(program.c_str(), 0755);
  }
  std::string old_path_;
};

// The script exits 9 unless called with "-t system", so success also proves those arguments were
// passed. Only the Manufacturer and Product Name lines remain, tabs included.
TEST_F(HwPlatform, KeepsManufacturerAndProductLines) {
  stand_in(
      "[ \"$1 $2\" = '-t system' ] || exit 9\n"
      "printf '# dmidecode\\nSystem Information\\n\\tManufacturer: Acme\\n"
      "\\tProduct Name: Box 9\\n\\tVersion: 1\\n'\n");
  std::string output;
  EXPECT_TRUE(get_hw_platform(output));
  EXPECT_EQ(output, "\tManufacturer: Acme\n\tProduct Name: Box 9\n");
}

// The script prints a line and exits 1, so the call fails. The log must hold the full function
// signature text and the command line, with its grep filter, plus a "command output:" line.
TEST_F(HwPlatform, FailureIsLoggedWithTheCommand) {
  stand_in("echo 'no system table'; exit 1\n");
  std::string output;
  EXPECT_FALSE(get_hw_platform(output));
  EXPECT_TRUE(
      logged("bool kr_utils_common::get_hw_platform(std::__cxx11::string&): the following "
             "command produced an error: dmidecode -t system|grep 'Manufacturer\\|Product'"))
      << all_log();
  EXPECT_TRUE(logged("command output: ")) << all_log();
}

}  // namespace
