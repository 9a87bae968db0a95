// The host identity and the string encryption keyed by it, checked against the openssl command
// line so that the cipher output is the one another program of the product can read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/kr_host_identity.h"
#include "common/kr_kuznyechik.h"
#include "common/kr_logger.h"
#include "common/kr_utils_common.h"
#include "tests/support/text_sink.h"

namespace {

namespace fs = boost::filesystem;
using krevanto::crypto::counter_block;
using krevanto::crypto::kuznyechik_ctr;

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

class HostIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::unique_path("kr-host-%%%%%%%%");
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "opt/krevanto/etc");
    setenv("KREVANTO_ROOT", root_.c_str(), 1);
    KrLogStream::reset_for_tests();
    KrLogStream::set_default_loggers(std::make_unique<TextSink>(&log_));
  }
  void TearDown() override {
    KrLogStream::reset_for_tests();
    unsetenv("KREVANTO_ROOT");
    boost::system::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const std::string& relative, const std::string& text) const {
    std::ofstream((root_ / relative).string(), std::ios::binary) << text;
  }
  std::string read(const std::string& relative) const {
    std::ifstream file((root_ / relative).string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // What "openssl <arguments>" writes to its -out file for `input` (given with -in, or as the
  // last word for the commands that take files that way).
  std::string openssl(const std::string& arguments, const std::string& input,
                      bool input_last = false) const {
    write("in", input);
    const std::string in = "'" + (root_ / "in").string() + "'";
    std::string output;
    const std::string command = "/usr/bin/openssl " + arguments + " -out '" +
                                (root_ / "out").string() + "' " + (input_last ? in : "-in " + in);
    EXPECT_EQ(kr_utils_common::execute_command(command, output), 0) << command << "\n" << output;
    return read("out");
  }

  std::string openssl_ctr(const std::string& key, const std::string& iv8,
                          const std::string& input) const {
    return openssl(
        "enc -provider gostprov -kuznyechik-ctr -K " + to_hex(key) + " -iv " + to_hex(iv8), input);
  }

  fs::path root_;
  std::string log_;
};

TEST_F(HostIdentity, CounterModeMatchesTheOpensslCommandLine) {
  const std::string key = "0123456789abcdefghijklmnopqrstuv";
  const counter_block product = krevanto::crypto::product_counter_block();
  EXPECT_EQ(std::string(product.begin(), product.end()), std::string("Tq") + std::string(14, '\0'));
  counter_block other{};
  other[0] = 0xfe;
  other[7] = 0x01;
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // Empty, shorter than a block, exactly one, a short last block, many blocks.
  for (const std::string& data : {std::string(), std::string("x"), std::string(16, 'a'),
                                  std::string("seventeen bytes!!"), all_bytes}) {
    for (const counter_block& counter : {product, other}) {
      const std::string iv8(counter.begin(), counter.begin() + 8);
      const std::string encrypted = kuznyechik_ctr(key, counter, data);
      EXPECT_EQ(encrypted.size(), data.size());
      if (!data.empty()) {
        EXPECT_NE(encrypted, data);
      }
      EXPECT_EQ(to_hex(encrypted), to_hex(openssl_ctr(key, iv8, data))) << data.size();
      EXPECT_EQ(kuznyechik_ctr(key, counter, encrypted), data);
    }
  }
}

TEST_F(HostIdentity, CounterModeRefusesWrongSizes) {
  const counter_block counter = krevanto::crypto::product_counter_block();
  EXPECT_THROW(kuznyechik_ctr(std::string(31, 'k'), counter, "x"), std::invalid_argument);
  EXPECT_THROW(kuznyechik_ctr(std::string(33, 'k'), counter, "x"), std::invalid_argument);
  counter_block high = counter;
  high[15] = 1;  // the provider would start its lower half at zero, not here
  EXPECT_THROW(kuznyechik_ctr(std::string(32, 'k'), high, "x"), std::invalid_argument);
}

TEST_F(HostIdentity, MissingProviderIsAnErrorNeverPlainText) {
  const char* saved = std::getenv("OPENSSL_MODULES");
  const std::string saved_value = saved ? saved : "";
  fs::create_directories(root_ / "no-modules");
  setenv("OPENSSL_MODULES", (root_ / "no-modules").c_str(), 1);
  std::string text = "secret";
  EXPECT_THROW(kr_utils_common::server::encrypt_string(text), krevanto::crypto::CipherUnavailable);
  EXPECT_EQ(text, "secret");
  if (saved)
    setenv("OPENSSL_MODULES", saved_value.c_str(), 1);
  else
    unsetenv("OPENSSL_MODULES");
  EXPECT_NE(log_.find("unable to load the OpenSSL provider \"gostprov\""), std::string::npos)
      << log_;
  // Loaded again once the provider can be found.
  EXPECT_NO_THROW(kr_utils_common::server::encrypt_string(text));
  EXPECT_EQ(text.size(), 32u);
}

TEST_F(HostIdentity, IdentityIsTheKeyedHashOfTheHostNames) {
  using kr_utils_common::server::hardware_id;
  using kr_utils_common::server::hardware_id_of;
  const std::string default_key =
      "128548780781004774585110538734380120334368171902806875991102500880088100856278293513975269"
      "021";
  // Independent of the program: the openssl command line's HMAC, printed first byte first.
  const std::string expected =
      to_hex(openssl("dgst -sha256 -binary -hmac " + default_key, "nodeMIDLinux", true));
  EXPECT_EQ(hardware_id_of("node", "MID", "Linux"), expected);
  EXPECT_EQ(hardware_id_of("node2", "MID", "Linux").size(), 64u);
  EXPECT_NE(hardware_id_of("node2", "MID", "Linux"), expected);

  // The machine id file: its first line only; a missing file only changes the identity.
  const std::string without = hardware_id();
  EXPECT_EQ(without.size(), 64u);
  EXPECT_EQ(without.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hardware_id(), without);
  write("etc/machine-id", "0f1e2d3c\nsecond line\n");
  const std::string with = hardware_id();
  EXPECT_NE(with, without);
  write("etc/machine-id", "0f1e2d3c\n");
  EXPECT_EQ(hardware_id(), with);

  // The key is a setting of the installation.
  write("opt/krevanto/etc/krevanto_hmac.key", "another key\n");
  EXPECT_NE(hardware_id(), with);
}

TEST_F(HostIdentity, EncryptedStringsComeBack) {
  using kr_utils_common::server::decrypt_string;
  using kr_utils_common::server::encrypt_string;
  const struct {
    std::string plain;
    std::size_t hex_length;
  } cases[] = {
      {"", 32},
      {"p", 32},
      {std::string(15, 'a'), 32},
      {std::string(16, 'b'), 64},
      {std::string(17, 'c'), 64},
      {"password with \xd0\xbf\xd1\x80 UTF-8 and\nnew lines", 96},
  };
  for (const auto& c : cases) {
    std::string text = c.plain;
    encrypt_string(text);
    EXPECT_EQ(text.size(), c.hex_length) << c.plain;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    decrypt_string(text);
    EXPECT_EQ(text, c.plain);
  }

  // The format: the padded text under the first 32 characters of the identity.
  const std::string key = kr_utils_common::server::hardware_id().substr(0, 32);
  const std::string iv8 = std::string("Tq") + std::string(6, '\0');
  std::string text = "abc";
  encrypt_string(text);
  EXPECT_EQ(text, to_hex(openssl_ctr(key, iv8, "abc" + std::string(13, '\0'))));

  // Upper case reads the same; a last unpaired digit is ignored.
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  decrypt_string(upper);
  EXPECT_EQ(upper, "abc");
  std::string odd = text + "7";
  decrypt_string(odd);
  EXPECT_EQ(odd, "abc");

  // A NUL inside cuts the text there.
  std::string with_nul = std::string("ab\0cd", 5);
  encrypt_string(with_nul);
  decrypt_string(with_nul);
  EXPECT_EQ(with_nul, "ab");

  // A pair reads as a hexadecimal stream extraction would: no leading digit gives 0, one leading
  // digit gives that digit.
  auto decrypted = [&](std::string hex) {
    decrypt_string(hex);
    return hex;
  };
  const std::string rest = to_hex("tail of the text");
  EXPECT_EQ(decrypted("zz" + rest), decrypted("00" + rest));
  EXPECT_EQ(decrypted("5z" + rest), decrypted("05" + rest));
  EXPECT_NE(decrypted("5z" + rest), decrypted("zz" + rest));

  // Another host reads unrelated bytes, without an error.
  std::string moved = "hello";
  encrypt_string(moved);
  write("etc/machine-id", "another machine\n");
  decrypt_string(moved);
  EXPECT_NE(moved, "hello");
}

}  // namespace
