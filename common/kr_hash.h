#pragma once
// Keyed SHA-256 (HMAC) of a text, as used for resource lock file names and the host identity.
// The key is a setting: the first line of krevanto::paths::hmac_key_file() when that file exists,
// otherwise the product's built-in default. Every process of a host must use the same key, or
// they would derive different lock file names for one resource, so the setting lives in a file
// of the installation rather than in a process's environment.
#include <array>
#include <cstddef>
#include <string>

namespace krevanto::hash {

using sha256_digest = std::array<unsigned char, 32>;

extern const char* const default_hmac_key;

// The key in force; throws std::runtime_error when the key file exists but cannot be read.
std::string hmac_key();

// HMAC-SHA-256 of `text` under `key`; throws std::runtime_error when libcrypto fails.
sha256_digest hmac_sha256(const std::string& key, const std::string& text);

// The digest from its last byte to its first, two lower-case hexadecimal digits per byte.
std::string to_string(const sha256_digest& digest);

namespace sha {

template <class Result>
struct Hasher {
  static_assert(sizeof(Result) == sizeof(sha256_digest), "the digest has 32 bytes");
  Result operator()(const std::string& text) const {
    const sha256_digest digest = hmac_sha256(hmac_key(), text);
    Result result{};
    for (std::size_t i = 0; i < digest.size(); ++i) result[i] = digest[i];
    return result;
  }
};

template <class Result>
Result make_hash(const std::string& text) {
  return Hasher<Result>()(text);
}

}  // namespace sha
}  // namespace krevanto::hash
