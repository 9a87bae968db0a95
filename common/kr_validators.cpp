/*
 * Checks user-given strings and converts numbers, sizes, Base64 and digests, with a few file and
 * hardware queries. The pattern validators go through matches, which requires the whole text to
 * fit the pattern. The others lean on standard library or Boost parsers and turn their exceptions
 * or error codes into false. Failures come back as false, 0 or an empty string.
 */
#include "common/kr_validators.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <locale>
#include <regex>
#include <sstream>
#include <vector>

#include "common/kr_logger.h"
#include "common/kr_utils_common.h"

namespace kr_utils_common {

namespace {

// Uses regex_match, so the whole text must fit. The pattern is compiled anew on every call, and a
// pattern that fails to compile counts as no match.
bool matches(std::string const& text, char const* pattern) {
  try {
    return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    return false;
  }
}

// Thresholds of check_password_complexity, which also states them in its message.
constexpr unsigned password_min_length = 12;
constexpr unsigned password_min_upper = 1;
constexpr unsigned password_min_special = 1;
constexpr unsigned password_min_digit = 1;

}  // namespace

// The round trip through std::to_string rejects every spelling but the plain decimal one. "007",
// "+7", " 7", "7x" and "-1" all fail because they differ from the number printed back. A number
// too large for unsigned long makes stoul throw.
bool is_uint(std::string const& text) {
  if (text.empty()) return false;
  try {
    return text == std::to_string(std::stoul(text, nullptr, 10));
  } catch (const std::exception&) {
    return false;
  }
}

bool is_time(std::string const& text) {
  // The parser stops quietly when the text ends before the format does ("12:30"); a non-digit
  // after the text turns that into a parse failure without touching what a full time accepts.
  std::istringstream in(text + '\x01');
  std::tm time{};
  in >> std::get_time(&time, "%H:%M:%S");
  return !in.fail();
}

// Dot-separated labels of 1 to 63 letters, digits and inner hyphens, each beginning and ending
// with a letter or digit. "a-b.example" passes; "-a.example", "a..b" and a trailing dot do not.
bool is_hostname(std::string const& text) {
  return matches(
      text,
      R"(^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*$)");
}

bool is_email(std::string const& text) {
  return matches(text, R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,6}$)");
}

// The scheme is optional, so "example.com/path" passes as well. The part after the required dot is
// 2 to 6 lower-case letters.
bool is_https_url_strict(std::string const& text) {
  return matches(
      text,
      R"((https://)?[a-zA-Z0-9@:%._\-\+~#?&//=]{2,256}\.[a-z]{2,6}\b([-a-zA-Z0-9@%._\-\//=]*))");
}

bool is_https_ip_strict(std::string const& text) {
  return matches(
             text,
             R"(https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]))") ||
         matches(text, R"(https://((([0-9a-fA-F]){1,4})\:){7}([0-9a-fA-F]){1,4})");
}

bool is_ip_address(std::string const& text) {
  // make_address takes IPv4 or IPv6 text and reports bad text through `error` instead of throwing.
  boost::system::error_code error;
  boost::asio::ip::make_address(text, error);
  return !error;
}

bool is_valid_uuid(std::string const& text) {
  try {
    // string_generator throws on malformed text. A UUID that parses but whose version is outside 1
    // to 5 is refused.
    const boost::uuids::uuid id = boost::uuids::string_generator()(text);
    const int version = static_cast<int>(id.version());
    return version >= 1 && version <= 5;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_utf8(std::string const& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    // Each lead byte fixes the sequence length and the allowed range of the second byte; later
    // bytes must be continuation bytes 0x80 to 0xBF. E0 80 80 fails because after E0 the second
    // byte must be at least 0xA0. ED A0 80 fails because after ED it may be at most 0x9F.
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrowed where the lead allows
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      // Reached by bytes 0x80 to 0xC1 (stray continuation bytes and overlong two-byte leads) and
      // by 0xF5 to 0xFF.
      return false;
    }
    // A sequence cut off by the end of the text.
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    i += length;
  }
  return true;
}

bool check_password_complexity(std::string const& password, std::string& message,
                               bool requirements_only) {
  // Built from the thresholds, so the message states whatever they are set to.
  const std::string requirements =
      "Password minimum length must be no shorter than " + std::to_string(password_min_length) +
      " symbols and must contain at least " + std::to_string(password_min_upper) +
      " upper case letter, " + std::to_string(password_min_special) + " special character, " +
      std::to_string(password_min_digit) + " digit";
  if (requirements_only) {
    message = requirements;
    return false;
  }
  // Classified in the classic locale, so the result does not depend on the global one.
  // "Abcdefghijk1!" has 13 characters, one upper-case letter, one digit and one punctuation
  // character, so it passes; without the "!" it fails for want of a special character.
  const std::locale& classic = std::locale::classic();
  unsigned upper = 0, special = 0, digit = 0;
  for (char c : password) {
    if (std::isupper(c, classic)) ++upper;
    if (std::ispunct(c, classic)) ++special;
    if (std::isdigit(c, classic)) ++digit;
  }
  if (password.size() >= password_min_length && upper >= password_min_upper &&
      special >= password_min_special && digit >= password_min_digit)
    return true;
  // Only a failure writes the message; on success it keeps what it held.
  message = requirements;
  return false;
}

bool string_to_uint(std::string const& text, unsigned int& value) {
  if (!is_uint(text)) return false;
  // Cannot throw here, since is_uint has already parsed the same text.
  const unsigned long parsed = std::stoul(text);
  // Storing a larger number would silently keep only its low bits.
  if (parsed > UINT_MAX) return false;
  value = static_cast<unsigned int>(parsed);
  return true;
}

std::string size_to_human(float size, unsigned precision) {
  static const std::vector<std::string> units = {"B",  "kB", "MB", "GB", "TB",
                                                 "PB", "EB", "ZB", "YB"};
  // Divides by 1024 until the value is below it, so 1536 with precision 2 becomes "1.50 kB". A
  // value past the last unit is labelled "Unknown".
  std::size_t unit = 0;
  while (size >= 1024.0) {
    size /= 1024;
    ++unit;
  }
  std::ostringstream out;
  // The classic locale keeps the decimal point a dot, which the zero-stripping below searches for.
  out.imbue(std::locale::classic());
  out << std::fixed << std::setprecision(precision) << size;
  std::string number = out.str();
  // Drops an all-zero fraction: 2048 prints as "2.00" and ends as "2 kB".
  if (precision > 0) {
    const std::string zeros = "." + std::string(precision, '0');
    for (std::size_t at = number.find(zeros); at != std::string::npos; at = number.find(zeros))
      number.erase(at, zeros.size());
  }
  return number + " " + (unit < units.size() ? units[unit] : std::string("Unknown"));
}

std::string base64_encode(std::string const& text) {
  using namespace boost::archive::iterators;
  using Encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
  try {
    std::string result(Encoder(text.begin()), Encoder(text.end()));
    // The encoder fills the last group with zero bits but writes no '='. One '=' is added per byte
    // missing from the last three, so 4 bytes (4 % 3 = 1) get two.
    result.append((3 - text.size() % 3) % 3, '=');
    return result;
  } catch (const std::exception&) {
    return {};
  }
}

std::string base64_decode(std::string const& text) {
  using namespace boost::archive::iterators;
  using Decoder = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;
  // Trailing '=' are dropped first, so "QQ==" decodes its 2 remaining characters into one byte. A
  // character outside the Base64 alphabet makes the decoder throw, which gives the empty result.
  std::size_t length = text.size();
  while (length > 0 && text[length - 1] == '=') --length;
  // A single character past the last full group holds less than a byte; the decoder would read
  // beyond the text to complete it.
  if (length % 4 == 1) return {};
  try {
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(length);
    return std::string(Decoder(text.begin()), Decoder(end));
  } catch (const std::exception&) {
    return {};
  }
}

std::string digest_as_string(unsigned char const* bytes, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string result;
  result.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // Two lower-case hex digits per byte, high nibble first: 0xAB gives "ab".
    result += digits[bytes[i] >> 4];
    result += digits[bytes[i] & 0x0f];
  }
  return result;
}

void print_digest(unsigned char* bytes, unsigned bits) {
  // Prints bits / 8 bytes, each as two digits followed by a space; the bits of a partial last byte
  // are not printed.
  for (unsigned i = 0; i < bits / 8; ++i) std::cout << digest_as_string(bytes + i, 1) << ' ';
  std::cout << std::endl;
}

bool is_sparse_file(std::string const& path, bool& sparse, std::string& error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // st_blocks counts 512-byte units. A file of 1048576 bytes with 8 allocated blocks (4096 bytes)
  // is sparse. `sparse` is written only when stat succeeds.
  sparse = static_cast<long long>(info.st_blocks) * 512 < static_cast<long long>(info.st_size);
  return true;
}

long get_file_size(std::string const& path) {
  // Returns 0 when the path cannot be opened, is neither a regular file nor a block device, or the
  // device size cannot be read. Callers cannot tell these cases from an empty file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(("get_file_size: open input_file: " + path + ": ").c_str());
    return 0;
  }
  long size = 0;
  struct stat info {};
  const bool known = stat(path.c_str(), &info) == 0;
  if (known && S_ISREG(info.st_mode)) {
    size = static_cast<long>(info.st_size);
  } else if (known && S_ISBLK(info.st_mode)) {
    unsigned long sectors = 0;
    // BLKGETSIZE reports the size in 512-byte sectors.
    if (ioctl(fd, BLKGETSIZE, &sectors) == 0) size = static_cast<long>(sectors) * 512;
  } else {
    std::cerr << "get_file_size: wrong input file type" << path << std::endl;
  }
  close(fd);
  return size;
}

long get_symlink_size(std::string const& path) {
  // lstat examines the link itself; its st_size is the length of the path the link holds, not the
  // size of its target.
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    return static_cast<long>(info.st_size);
  std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!" << std::endl;
  return 0;
}

bool get_hw_platform(std::string& output) {
  const std::string command = "dmidecode -t system|grep 'Manufacturer\\|Product'";
  // The pipeline's exit status is grep's, so output with no matching line also counts as failure.
  // execute_command appends to `output`, which is logged on failure.
  if (execute_command(command, output) == 0) return true;
  // Spelled out: the compiler's own spelling of the signature differs between versions.
  static const char* const signature =
      "bool kr_utils_common::get_hw_platform(std::__cxx11::string&)";
  KrLogStream(KrLogLvl::Error) << signature
                               << ": the following command produced an error: " << command
                               << std::endl;
  KrLogStream(KrLogLvl::Error) << "command output: " << output << std::endl;
  return false;
}

}  // namespace kr_utils_common
