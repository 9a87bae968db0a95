/*
 * Derives a host identity from the node name, the machine-id file and the kernel's system name,
 * and uses it to key a reversible Kuznyechik counter-mode string encryption. hardware_id_of hashes
 * the three names with the product's HMAC key into 64 hex digits, and cipher_key takes the first
 * 32 of them as the cipher key. encrypt_string pads, encrypts and hex-encodes; decrypt_string
 * hex-decodes, decrypts with the same counter block and cuts at the first NUL. The identity is
 * recomputed on every call, so a changed name or key file changes what decrypts.
 */
#include "common/kr_host_identity.h"

#include <sys/utsname.h>

#include <fstream>

#include "common/kr_hash.h"
#include "common/kr_kuznyechik.h"
#include "common/kr_paths.h"
#include "common/kr_utils_common.h"

namespace kr_utils_common::server {

namespace {

// Only the first line is used, without its newline. The result is empty when the file cannot be
// opened.
std::string machine_id() {
  std::ifstream file(krevanto::paths::machine_id());
  std::string line;
  if (file.is_open()) std::getline(file, line);
  return line;
}

// An empty string when uname fails.
std::string sysname() {
  struct utsname name {};
  if (uname(&name) != 0) return {};
  return name.sysname;
}

// The key is 32 ASCII hex characters, which come from the first 16 digest bytes.
std::string cipher_key() { return hardware_id().substr(0, krevanto::crypto::kuznyechik_key_size); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The three names are joined without a separator, so ("ab", "c", "") and ("a", "bc", "") give the
// same identity. Bytes are written first to last, unlike krevanto::hash::to_string.
std::string hardware_id_of(const std::string& nodename, const std::string& machine_id,
                           const std::string& sysname) {
  static const char digits[] = "0123456789abcdef";
  const auto digest =
      krevanto::hash::hmac_sha256(krevanto::hash::hmac_key(), nodename + machine_id + sysname);
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

std::string hardware_id() { return hardware_id_of(get_nodename(), machine_id(), sysname()); }

void encrypt_string(std::string& text) {
  const std::size_t block = krevanto::crypto::kuznyechik_block_size;
  std::string padded = text;
  // At least one NUL is always added: 16 characters grow to 32 bytes, and an empty text becomes 16
  // NULs. decrypt_string relies on these NULs to find the end.
  padded.resize((text.size() / block + 1) * block, '\0');
  const std::string encrypted = krevanto::crypto::kuznyechik_ctr(
      cipher_key(), krevanto::crypto::product_counter_block(), padded);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(encrypted.size() * 2);
  for (unsigned char byte : encrypted) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  text.swap(hex);
}

void decrypt_string(std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // The loop needs two characters, so an odd final digit is skipped. "4g" gives 4 because only the
  // high digit is valid; "g4" gives 0.
  for (std::size_t p = 0; p + 1 < text.size(); p += 2) {
    // As a hexadecimal stream extraction reads two characters: the leading digits count.
    const int high = hex_digit(text[p]);
    const int low = hex_digit(text[p + 1]);
    int value = 0;
    if (high >= 0) value = low >= 0 ? high * 16 + low : high;
    bytes += static_cast<char>(value);
  }
  std::string plain = krevanto::crypto::kuznyechik_ctr(
      cipher_key(), krevanto::crypto::product_counter_block(), bytes);
  // Cutting at the first NUL removes the padding. A text that itself held a NUL comes back
  // shortened to that point.
  const auto end = plain.find('\0');
  if (end != std::string::npos) plain.resize(end);
  text.swap(plain);
}

}  // namespace kr_utils_common::server
