/*
 * Encrypts and decrypts whole blocks with DES-ECB through one cipher object that the first call
 * builds and the process then shares. If building it fails, the reason is kept and thrown by each
 * run with valid lengths; there is no second attempt. Each run creates its own OpenSSL cipher
 * context, so concurrent calls share only the fetched cipher, which they do not change.
 */
#include "recognition/des_cipher.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace halvora {
namespace {

std::string openssl_error_text() {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report a
  // leftover.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// DES lives in OpenSSL's legacy provider. It is loaded into a library context of its own, so
// that the providers of the rest of the process (TLS in the HTTP and mail clients) stay as
// they are.
class DesCipher {
 public:
  DesCipher() {
    context_ = OSSL_LIB_CTX_new();
    if (context_ == nullptr) return;
    legacy_ = OSSL_PROVIDER_load(context_, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer supplies the default one to that
    // context by itself.
    default_ = OSSL_PROVIDER_load(context_, "default");
    if (legacy_ != nullptr && default_ != nullptr) {
      cipher_ = EVP_CIPHER_fetch(context_, "DES-ECB", nullptr);
    }
    // Read now because OpenSSL's error queue belongs to the thread, and a later run may be on
    // another one.
    if (cipher_ == nullptr) error_ = openssl_error_text();
  }
  ~DesCipher() {
    // Released in reverse order of creation: the cipher comes from a provider, and the providers
    // live in the context.
    EVP_CIPHER_free(cipher_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    OSSL_LIB_CTX_free(context_);
  }
  DesCipher(const DesCipher&) = delete;
  DesCipher& operator=(const DesCipher&) = delete;

  std::string run(std::string_view bytes, std::string_view key, bool encrypt) const {
    // OpenSSL gets only a pointer to the key and would read past the end of a shorter one.
    if (key.size() != DES_BLOCK_SIZE) {
      throw DesError("DES key must be 8 bytes long, not " + std::to_string(key.size()));
    }
    // Without padding a partial block cannot be finished: 13 bytes are refused, while 16 and 0
    // pass.
    if (bytes.size() % DES_BLOCK_SIZE != 0) {
      throw DesError("DES data length must be a multiple of 8 bytes, not " +
                     std::to_string(bytes.size()));
    }
    if (cipher_ == nullptr) throw DesError("DES-ECB is not available: " + error_);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) throw DesError("Cannot create a cipher context: " + openssl_error_text());
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    // ECB takes no initialisation vector, hence the null. With padding left on, 16 bytes would
    // encrypt to 24, and decryption would expect padding to strip.
    if (EVP_CipherInit_ex2(ctx.get(), cipher_, key_bytes, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
      throw DesError("Cannot set up DES-ECB: " + openssl_error_text());
    }
    // One spare block, since an update may in general write up to a block more than it is given.
    // Here 16 bytes yield 16, and the resize below removes the spare.
    std::string out(bytes.size() + DES_BLOCK_SIZE, '\0');
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int final_written = 0;
    if (EVP_CipherUpdate(ctx.get(), out_bytes, &written,
                         reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1) {
      throw DesError("DES-ECB failed: " + openssl_error_text());
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
  }

 private:
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
  std::string error_;
};

// Never destroyed: threads that are never joined may still decrypt while the process ends.
const DesCipher& des_cipher() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const DesCipher* cipher = new DesCipher;
  return *cipher;
}

}  // namespace

std::string des_ecb_encrypt(std::string_view bytes, std::string_view key) {
  return des_cipher().run(bytes, key, true);
}

std::string des_ecb_decrypt(std::string_view bytes, std::string_view key) {
  return des_cipher().run(bytes, key, false);
}

}  // namespace halvora
