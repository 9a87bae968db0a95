#pragma once
// The Kuznyechik block cipher (GOST R 34.12-2015, 128-bit block, 256-bit key) in counter mode,
// from the GOST provider of OpenSSL 3 ("gostprov"), loaded into a library context of its own so
// that the process's default OpenSSL configuration is neither needed nor changed.
//
// There is no fallback: when the provider or the cipher cannot be had, the functions log an Error
// and throw, so that nothing is ever written or read unencrypted by mistake.
#include <array>
#include <stdexcept>
#include <string>

namespace krevanto::crypto {

// The provider or the cipher is not available, or the cipher failed.
class CipherUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kuznyechik_key_size = 32;
constexpr std::size_t kuznyechik_block_size = 16;

using counter_block = std::array<unsigned char, kuznyechik_block_size>;

// The text whose first two characters start the counter block of the product's encrypted strings
// and client-defined storage files. An initialisation vector, not a secret: peers must use the
// same one to read what the other wrote.
extern const char* const iv_text;

// The first counter block of the product's format: the first two bytes of iv_text, then zeros.
counter_block product_counter_block();

// `data` combined with the key stream of `key` (exactly 32 bytes) starting at `counter`; the
// counter block goes up as one 128-bit big-endian number after each block and the last block may
// be short. Encryption and decryption are the same operation. The counter's last 8 bytes must be
// zero (the provider's counter mode starts its lower half there); std::invalid_argument
// otherwise, and for a key of another size. CipherUnavailable when the cipher cannot run.
std::string kuznyechik_ctr(const std::string& key, const counter_block& counter,
                           const std::string& data);

}  // namespace krevanto::crypto
