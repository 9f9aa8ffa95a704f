// OpenSSL's libcrypto and libssl, opened on first use (platform/dynlib.h):
// the executable does not link them, so a command that never hashes,
// encrypts or signs (`--version`, `ls`) starts without binding their several
// thousand symbols. Only the functions this program calls are forwarded.
// Without the library there is no sound answer to give (a digest not
// written, random bytes not drawn), so a call then ends the process with
// the loader's reason instead of returning a failure its caller might not
// check.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "platform/dynlib.h"


namespace {

tv::platform::LazyLibrary& cryptoLibrary() {
  static tv::platform::LazyLibrary lib("libcrypto.so.3");
  return lib;
}

tv::platform::LazyLibrary& sslLibrary() {
  static tv::platform::LazyLibrary lib("libssl.so.3");
  return lib;
}

// The forwarder's answer when the library or the function cannot be had.
template <class T>
[[noreturn]] T opensslMissing(const char* name) {
  std::fprintf(stderr, "tellvane: %s is needed and OpenSSL cannot be loaded\n", name);
  std::abort();
}

}  // namespace

// SHA256 is deprecated in OpenSSL 3, and still what the callers use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define TV_CRYPTO(ret, name, params, args) \
  TV_LAZY_FORWARD(cryptoLibrary(), ret, name, params, args, (opensslMissing<ret>(#name)))

TV_CRYPTO(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
TV_CRYPTO(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
TV_CRYPTO(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
TV_CRYPTO(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
TV_CRYPTO(unsigned char*, HMAC,
          (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
           unsigned char* md, unsigned int* md_len),
          (evp_md, key, key_len, data, data_len, md, md_len))
TV_CRYPTO(const EVP_MD*, EVP_sha256, (void), ())
TV_CRYPTO(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
TV_CRYPTO(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
TV_CRYPTO(int, EVP_Digest,
          (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),
          (data, count, md, size, type, impl))
TV_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
TV_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
TV_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
TV_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
TV_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
TV_CRYPTO(int, EVP_DigestVerifyInit,
          (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
          (ctx, pctx, type, e, pkey))
TV_CRYPTO(int, EVP_DigestVerify,
          (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs, size_t tbslen),
          (ctx, sigret, siglen, tbs, tbslen))
TV_CRYPTO(EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* e, const unsigned char* pub, size_t len),
          (type, e, pub, len))
TV_CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
TV_CRYPTO(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
TV_CRYPTO(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
TV_CRYPTO(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr), (ctx, type, arg, ptr))
TV_CRYPTO(int, EVP_EncryptInit_ex,
          (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
           const unsigned char* iv),
          (ctx, cipher, impl, key, iv))
TV_CRYPTO(int, EVP_EncryptUpdate,
          (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
          (ctx, out, outl, in, inl))
TV_CRYPTO(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl), (ctx, out, outl))
TV_CRYPTO(int, EVP_DecryptInit_ex,
          (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
           const unsigned char* iv),
          (ctx, cipher, impl, key, iv))
TV_CRYPTO(int, EVP_DecryptUpdate,
          (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
          (ctx, out, outl, in, inl))
TV_CRYPTO(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl), (ctx, outm, outl))
TV_CRYPTO(X509*, PEM_read_X509, (FILE * out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u))
TV_CRYPTO(void, X509_free, (X509 * a), (a))
TV_CRYPTO(int, X509_STORE_add_cert, (X509_STORE * xs, X509* x), (xs, x))

TV_LAZY_FORWARD(sslLibrary(), X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx),
                (opensslMissing<X509_STORE*>("SSL_CTX_get_cert_store")))

#pragma GCC diagnostic pop
