// A fresh Ed25519 key pair standing in for a release channel's key: signs
// release bytes and gives its public half as base64 (TELLVANE_UPDATE_KEY).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"

namespace tv::test {

// Makes an Ed25519 key pair in memory on construction, then exports its public half and signs
// whole byte strings with the private half. The key is not replaced afterwards, so a signature
// from one object verifies only against that same object's public key.
class ReleaseSigner {
 public:
  ReleaseSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                       &EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &k);
    key_.reset(k);
  }
  std::string publicKey() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return encodeBase64(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; it also needs the
    // one-shot EVP_DigestSign below rather than update and final calls.
    EVP_DigestSignInit(m.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(m.get(), sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return encodeBase64(std::string_view(reinterpret_cast<char*>(sig), n));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace tv::test
