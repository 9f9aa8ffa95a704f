/*
 * Seals secrets into printable text and opens them again with AES-256-GCM, under a key file that
 * lies in the home folder. Sealing goes through installKey(), which may create the key; opening
 * goes straight to readKey(), which cannot. Both directions use the same byte layout and feed
 * `purpose` to the cipher as associated data, so they must change together. The key is read from
 * disk on each call and nothing is kept between calls. installKey() uses the scan for sealed files
 * to tell a fresh home from one whose key went missing.
 */
#include "platform/protect.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/ownfile.h"
#include "base/text.h"

namespace tv::platform {

namespace {

// The two sizes fix every offset in protectText() and unprotectText(); changing either makes texts
// already sealed unreadable.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// The cipher calls count in int; secrets are far smaller than this.
constexpr size_t kMaxSealedBytes = 64 << 20;

// Key bytes wiped when they go out of scope.
struct KeyBytes {
  std::string bytes;
  ~KeyBytes() {
    // An ordinary overwrite of memory about to be freed may be optimized away; OPENSSL_cleanse is
    // not.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string keyPath(const std::string& home) { return home + "/" + std::string(kProtectKeyFile); }

// The existing key file; ErrNotExist (through wrapping) when there is none.
Result<std::string> readKey(const std::string& path) {
  auto fd = openOwnFile(path, O_RDONLY);
  if (!fd) {
    // Absence gets its own error because installKey() creates a key on ErrNotExist alone; no other
    // failure may lead to a new key.
    if (errnoOf(fd.error()) == ENOENT) return fail(wrap(ErrNotExist, "read {}", path));
    return fail(fd.error());
  }
  // One spare byte shows a file that is too long: a 40-byte file ends the loop at have = 33 and is
  // reported as "more than 32", a 20-byte one ends at the read of 0 with have = 20.
  std::string key(kProtectKeyBytes + 1, '\0');
  size_t have = 0;
  while (have < key.size()) {
    ssize_t n = ::read(*fd, key.data() + have, key.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which could change errno.
      Error e = errnoError();
      ::close(*fd);
      OPENSSL_cleanse(key.data(), key.size());
      return fail(wrap(e, "read {}", path));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(*fd);
  if (have != kProtectKeyBytes) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(errorf("{} holds {} bytes, not {}: it is not this install's key and is left as it is", path,
                       have > kProtectKeyBytes ? "more than " + std::to_string(kProtectKeyBytes)
                                               : std::to_string(have),
                       kProtectKeyBytes));
  }
  key.resize(kProtectKeyBytes);
  return key;
}

// A new key written beside `path` and linked into place; ErrExist when a key
// appeared there meanwhile.
Error createKey(const std::string& home, const std::string& path) {
  // KeyBytes wipes the drawn bytes on every return below; the caller gets the key by reading the
  // file back.
  KeyBytes key;
  key.bytes.assign(kProtectKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes.data()), static_cast<int>(kProtectKeyBytes)) != 1)
    return errorf("draw a new install key: no random bytes");
  // The temporary file lies in `home` itself, as link() cannot cross file systems. mkostemp()
  // writes the final name into `tmp`.
  std::string tmp = home + "/.protect.key.tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return wrap(errnoError(), "create temporary key file in {}", home);
  // Common exit once the temporary file exists: closes it if still open and removes it. The
  // caller's errno is already captured in `cause`, so this cleanup cannot disturb it.
  auto failed = [&](Error cause, std::string_view op) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return wrap(cause, "{} {}", op, tmp);
  };
  if (::fchmod(fd, 0600) != 0) return failed(errnoError(), "chmod");
  size_t done = 0;
  while (done < key.bytes.size()) {
    ssize_t n = ::write(fd, key.bytes.data() + done, key.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errnoError(), "write");
    done += static_cast<size_t>(n);
  }
  // The bytes must reach the disk before the name does; otherwise a crash could leave a
  // protect.key that is empty or short, which readKey() refuses.
  if (::fsync(fd) != 0) return failed(errnoError(), "sync");
  int rc = ::close(fd);
  // Marked closed even when close() failed, so that failed() does not close a number another
  // thread may have been given since.
  fd = -1;
  if (rc != 0) return failed(errnoError(), "close");
  // link() never replaces: of two daemons racing here, one key wins whole.
  int linked = ::link(tmp.c_str(), path.c_str());
  // Saved because the unlink() that follows may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return ErrExist;
    return wrap(errnoError(err), "link {} to {}", tmp, path);
  }
  // Syncing the folder makes the new name itself durable. It is best effort: the key is already in
  // place and usable.
  int dfd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

Error cryptoError(std::string_view what) { return errorf("{}: the cipher failed", what); }

}  // namespace

const Error ErrInstallKeyLost = Error::sentinel("install key protect.key is lost");

bool isProtected(std::string_view content) { return content.starts_with(kProtectedPrefix); }

std::vector<std::string> protectedFilesIn(const std::string& home) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(home.c_str());
  if (!dir) return out;
  int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    // Some file systems report no type, so DT_UNKNOWN passes here and fstat() decides below.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    std::string_view name(e->d_name);
    if (name == kProtectKeyFile || !(name.ends_with(".key") || name.ends_with(".keys"))) continue;
    // O_NONBLOCK keeps a named pipe from holding up the open until a writer comes.
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st{};
    char head[kProtectedPrefix.size()];
    // Anything but a regular file gives -1 and a file shorter than the prefix gives a smaller
    // count; neither equals sizeof head, so both are passed over.
    ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, head, sizeof head, 0) : -1;
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof head) && isProtected(std::string_view(head, sizeof head)))
      out.push_back(home + "/" + e->d_name);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

bool hasInstallKey(const std::string& home) {
  struct stat st{};
  // lstat() counts a link of that name too, even one whose target is missing.
  return ::lstat(keyPath(home).c_str(), &st) == 0;
}

Result<std::string> installKey(const std::string& home) {
  const std::string path = keyPath(home);
  auto key = readKey(path);
  // Only a missing file goes on from here. A key of the wrong size or one that cannot be read is
  // returned as the error it is.
  if (key || !key.error().is(ErrNotExist)) return key;
  if (std::vector<std::string> sealed = protectedFilesIn(home); !sealed.empty())
    return fail(Error::withCause(fmt::format("{} is missing while {} stay sealed under it: no new install key is "
                                             "made; put the saved protect.key back, or delete those files",
                                             path, joinStrings(sealed, ", ")),
                                 ErrInstallKeyLost));
  // ErrExist means another process linked its key first; the read below returns that one, so both
  // use the same key.
  if (Error e = createKey(home, path); !e.ok() && !e.is(ErrExist)) return fail(e);
  return readKey(path);
}

Result<std::string> protectText(const std::string& home, std::string_view purpose, std::string_view plain) {
  // Checked before installKey(), so an oversized text creates no key. The bound of 67108864 bytes
  // also keeps the cast of the text size to int in range.
  if (plain.size() > kMaxSealedBytes) return fail(errorf("protect: {} bytes is more than a protected file holds", plain.size()));
  auto k = installKey(home);
  if (!k) return fail(k.error());
  KeyBytes key{std::move(*k)};
  // A 5-byte text takes 12 + 5 + 16 = 33 bytes: nonce at 0, ciphertext at 12, tag at 17.
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh nonce for each seal: GCM loses its protection when one repeats under the same key.
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) return fail(errorf("protect: no random bytes"));
  CipherPtr c(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: key and nonce, then the associated data (a null output), then the text,
  // then the final step, and only after that is the tag available. The final step adds no bytes in
  // GCM, so the ciphertext is as long as the text.
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.bytes.data()), out) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), out + kNonceBytes, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out + kNonceBytes + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + kNonceBytes + plain.size()) != 1)
    return fail(cryptoError("protect"));
  std::string text(kProtectedPrefix);
  text += encodeBase64(sealed);
  text += '\n';
  return text;
}

Result<std::string> unprotectText(const std::string& home, std::string_view purpose, std::string_view content) {
  if (!isProtected(content)) return fail(errorf("not a protected text"));
  auto raw = decodeBase64(trimSpace(content.substr(kProtectedPrefix.size())));
  if (!raw) return fail(wrap(raw.error(), "protected text damaged"));
  // 28 bytes is a sealed empty text, so it passes; anything less would make `body` below wrap
  // around.
  if (raw->size() < kNonceBytes + kTagBytes) return fail(errorf("protected text damaged: too short"));
  if (raw->size() > kMaxSealedBytes + kNonceBytes + kTagBytes) return fail(errorf("protected text too large"));
  // readKey() and not installKey(): a newly drawn key could never open this content.
  auto k = readKey(keyPath(home));
  if (!k) return fail(k.error());
  KeyBytes key{std::move(*k)};
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t body = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  std::string tag = raw->substr(kNonceBytes + body);
  CipherPtr c(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.bytes.data()), in) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, in + kNonceBytes,
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
    return fail(cryptoError("unprotect"));
  int fin = 0;
  // The tag is compared here. Until that succeeds `plain` holds unverified bytes, so a mismatch
  // wipes them. The cipher cannot tell the possible reasons apart, hence the message names them
  // all.
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(errorf("protected text does not open: another install's key, another purpose or damaged"));
  }
  return plain;
}

}  // namespace tv::platform
