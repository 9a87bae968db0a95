/*
 * Runs the Kuznyechik cipher in counter mode through a GOST provider of OpenSSL 3, loaded into a
 * private library context. Each kuznyechik_ctr call checks its arguments and builds a
 * LibraryContext: context, provider and fetched cipher, with the key and IV sizes checked. It then
 * encrypts in one update and one final step and tears everything down again. OpenSSL failures go
 * through fail, which logs an Error with the queued OpenSSL messages and throws CipherUnavailable;
 * bad arguments throw std::invalid_argument instead.
 */
#include "common/kr_kuznyechik.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <limits>
#include <memory>

#include "common/kr_logger.h"

namespace krevanto::crypto {

const char* const iv_text = "Tq8vr03%&*2zmpk";

namespace {

const char* const kProvider = "gostprov";
const char* const kCipher = "kuznyechik-ctr";
// The provider's counter mode takes half a block as its initialisation vector.
constexpr int kProviderIvSize = 8;

// Pops every queued error and joins them with "; ". This empties the queue, so a later failure
// does not report these messages again.
std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("no details") : text;
}

// Every path logs and then throws, which makes [[noreturn]] hold. The logged function name is
// kuznyechik_ctr even when the failure comes from LibraryContext's constructor.
[[noreturn]] void fail(const std::string& text) {
  const std::string message = text + " (" + openssl_errors() + ")";
  KrLogStream(KrLogLvl::Error) << "std::string krevanto::crypto::kuznyechik_ctr(const string&, "
                                  "const counter_block&, const string&): "
                               << message << std::endl;
  throw CipherUnavailable(message);
}

// When the constructor throws partway, the members already set are released by their deleters.
struct LibraryContext {
  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> context{OSSL_LIB_CTX_new(),
                                                                      &OSSL_LIB_CTX_free};
  std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> provider{nullptr,
                                                                           &OSSL_PROVIDER_unload};
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher{nullptr, &EVP_CIPHER_free};

  LibraryContext() {
    if (!context) fail("unable to create an OpenSSL library context");
    provider.reset(OSSL_PROVIDER_load(context.get(), kProvider));
    if (!provider)
      fail(std::string("unable to load the OpenSSL provider \"") + kProvider +
           "\" (Debian package libengine-gost-openssl)");
    cipher.reset(EVP_CIPHER_fetch(context.get(), kCipher, nullptr));
    if (!cipher)
      fail(std::string("the cipher \"") + kCipher + "\" is not available from \"" + kProvider +
           "\"");
    // The code depends on a 32-byte key and an 8-byte IV. Any other size means the fetched cipher
    // is not the one this format is built for.
    if (EVP_CIPHER_get_key_length(cipher.get()) != static_cast<int>(kuznyechik_key_size) ||
        EVP_CIPHER_get_iv_length(cipher.get()) != kProviderIvSize)
      fail(std::string("the cipher \"") + kCipher + "\" has an unexpected key or IV size");
  }
  // The cipher holds a reference to the provider: release it first.
  ~LibraryContext() {
    cipher.reset();
    provider.reset();
    context.reset();
  }
};

}  // namespace

// Bytes 2 to 15 stay zero, which meets the zero-tail rule that kuznyechik_ctr enforces.
counter_block product_counter_block() {
  counter_block block{};
  block[0] = static_cast<unsigned char>(iv_text[0]);
  block[1] = static_cast<unsigned char>(iv_text[1]);
  return block;
}

std::string kuznyechik_ctr(const std::string& key, const counter_block& counter,
                           const std::string& data) {
  if (key.size() != kuznyechik_key_size)
    throw std::invalid_argument("the Kuznyechik key must have 32 bytes");
  // Bytes 8 to 15 must be zero. Only the first kProviderIvSize bytes serve as the provider's IV,
  // because the cipher's IV length was checked to be 8.
  for (std::size_t i = kProviderIvSize; i < counter.size(); ++i)
    if (counter[i] != 0)
      throw std::invalid_argument("the counter block must end with 8 zero bytes");
  // The bound keeps the data size, and the totals that include up to two blocks of headroom,
  // within int. Those values go into OpenSSL's int parameters.
  if (data.size() >
      static_cast<std::size_t>(std::numeric_limits<int>::max()) - 2 * kuznyechik_block_size)
    throw std::invalid_argument("the data is too large for one cipher call");

  // A context per call: the calls are rare, and nothing stays loaded between them.
  LibraryContext library;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
  if (!cipher) fail("unable to create a cipher context");
  if (EVP_EncryptInit_ex2(cipher.get(), library.cipher.get(),
                          reinterpret_cast<const unsigned char*>(key.data()), counter.data(),
                          nullptr) != 1)
    fail("unable to set up the cipher");
  // Leaves one extra block of room in case the final step writes output. The size is trimmed back
  // to the input length after the length check.
  std::string result(data.size() + kuznyechik_block_size, '\0');
  int written = 0;
  int total = 0;
  // For empty data the update is skipped. The final step still runs, and an empty string comes
  // back.
  if (!data.empty()) {
    if (EVP_EncryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(&result[0]), &written,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1)
      fail("the cipher failed");
    total = written;
  }
  if (EVP_EncryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(&result[0]) + total,
                          &written) != 1)
    fail("the cipher failed to finish");
  total += written;
  // Counter mode keeps the length, so 5 bytes in give 5 bytes out. Any other total is treated as a
  // cipher failure.
  if (static_cast<std::size_t>(total) != data.size()) fail("the cipher changed the data's length");
  result.resize(data.size());
  return result;
}

}  // namespace krevanto::crypto
