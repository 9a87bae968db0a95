/*
 * Supplies the program's keyed SHA-256 digests and their key. hmac_key chooses between the key
 * file and the built-in default, hmac_sha256 runs HMAC with SHA-256 through OpenSSL's EVP_MAC
 * interface, and to_string renders a digest as hexadecimal. Every call fetches its own MAC and
 * context, so no state is shared between calls.
 */
#include "common/kr_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/kr_logger.h"
#include "common/kr_paths.h"

namespace krevanto::hash {

const char* const default_hmac_key =
    "128548780781004774585110538734380120334368171902806875991102500880088100856278293513975269021";

// When the file does not exist, or its existence cannot be checked, the built-in default is used.
// An open failure or read error logs an Error and throws. Trailing CR, spaces and tabs are
// removed, so a file saved with CRLF endings gives the same key. A first line that is blank after
// this falls back to the default.
std::string hmac_key() {
  const std::string path = krevanto::paths::hmac_key_file();
  boost::system::error_code error;
  if (!boost::filesystem::exists(path, error)) return default_hmac_key;
  std::ifstream in(path);
  std::string line;
  if (!in || (!std::getline(in, line) && !in.eof())) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unable to read the key file "
                                 << boost::filesystem::path(path) << std::endl;
    throw std::runtime_error("unable to read the hash key file");
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line.empty() ? std::string(default_hmac_key) : line;
}

// Both unique_ptrs free their OpenSSL objects on every exit, including the throws below.
sha256_digest hmac_sha256(const std::string& key, const std::string& text) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) throw std::runtime_error("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(mac.get()),
                                                                    &EVP_MAC_CTX_free);
  if (!context) throw std::runtime_error("HMAC context allocation failed");

  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  sha256_digest result{};
  std::size_t length = 0;
  // The first failing step throws through short-circuit evaluation. A produced length other than
  // 32 also counts as failure, so a partly filled array is never returned.
  if (EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1 ||
      EVP_MAC_final(context.get(), result.data(), &length, result.size()) != 1 ||
      length != result.size())
    throw std::runtime_error("HMAC-SHA-256 computation failed");
  return result;
}

std::string to_string(const sha256_digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  // Walks from the last byte: a digest whose first byte is 0x01 and last is 0xab gives text
  // starting "ab" and ending "01". Each byte yields its high nibble, then its low nibble.
  for (auto it = digest.rbegin(); it != digest.rend(); ++it) {
    text += digits[*it >> 4];
    text += digits[*it & 0x0f];
  }
  return text;
}

}  // namespace krevanto::hash
