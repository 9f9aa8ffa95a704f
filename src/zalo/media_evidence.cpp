/*
 * Keeps a private copy of a message's media file and reports where it went and its SHA-256.
 * saveZcaDeleteEvidence settles whether there is a file to copy, examines it with lstat, prepares
 * the folder and name, and passes the stat result on. copyZcaEvidence reopens the source, compares
 * its identity with that result, and hashes the bytes while writing them to a temporary file that
 * gets its final name last. A file that is already gone counts as success with an empty path, so a
 * caller must look at the path as well as the error.
 */
#include "zalo/media_evidence.h"

#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/random.h"
#include "base/text.h"
#include "platform/rooted.h"
#include "zalo/media_cache.h"

namespace tv::zalo {

namespace fs = std::filesystem;

namespace {

// Both limits count output bytes, so the longest name is 80 + 1 + 10 = 91 bytes, without the row
// id prefix.
constexpr size_t kEvidenceStemMax = 80;
constexpr size_t kEvidenceExtMax = 10;

bool evidenceStemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string evidenceHex(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// `path` split into its folder and last element.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  fs::path p(path);
  std::string dir = p.parent_path().string();
  // A bare file name has no parent; "." makes the root open on the current directory.
  return {dir.empty() ? "." : dir, p.filename().string()};
}

}  // namespace

std::string zcaEvidenceName(std::string_view msg_id, std::string_view media_path) {
  std::string stem;
  // Steps by whole characters, so a multi-byte one leaves a single underscore: "a/é1" becomes
  // "a__1".
  for (size_t i = 0; i < msg_id.size() && stem.size() < kEvidenceStemMax;) {
    size_t len = 1;
    (void)decodeRune(msg_id, i, len);
    stem += len == 1 && evidenceStemChar(msg_id[i]) ? msg_id[i] : '_';
    i += len;
  }
  if (stem.empty()) stem = "tin";
  std::string ext;
  // The dot must come after the last separator: "/a.b/file" has no extension and gets "bin", while
  // "/a/x.JPG" gives "jpg".
  size_t sep = media_path.find_last_of("/\\");
  size_t dot = media_path.rfind('.');
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    for (char c : toLowerASCII(media_path.substr(dot + 1))) {
      if (ext.size() >= kEvidenceExtMax) break;
      ext += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
    }
  }
  if (ext.empty()) ext = "bin";
  return stem + "." + ext;
}

Result<ZcaEvidence> copyZcaEvidence(const std::string& source, const struct stat& examined, const std::string& dest,
                                    int64_t limit) {
  auto [src_dir, src_name] = splitPath(source);
  auto src_root = platform::Root::open(src_dir);
  if (!src_root) return fail(wrap(src_root.error(), "mở tệp media"));
  auto src = src_root->openRead(src_name);  // a link at the name is refused
  if (!src) return fail(wrap(src.error(), "mở tệp media"));
  // Identity is read from the open descriptor, not the path, so a file swapped in after the
  // caller's lstat shows another device or inode and is refused.
  auto opened = platform::statFd(*src);
  if (!opened || opened->st_dev != examined.st_dev || opened->st_ino != examined.st_ino)
    return fail(errorf("tệp media {} đổi giữa lúc kiểm và lúc mở", source));

  auto [dest_dir, dest_name] = splitPath(dest);
  auto out_root = platform::Root::open(dest_dir);
  if (!out_root) return fail(wrap(out_root.error(), "tạo tệp bằng chứng tạm"));
  auto suffix = randomHex(8);
  if (!suffix) return fail(wrap(suffix.error(), "tạo tệp bằng chứng tạm"));
  // The temporary file sits in the destination folder so that the final rename stays within one
  // directory; the random suffix keeps parallel copies apart.
  const std::string tmp = ".part-" + *suffix;
  auto out = out_root->createExclusive(tmp, 0600);
  if (!out) return fail(wrap(out.error(), "tạo tệp bằng chứng tạm"));
  // For failures while the temporary file is still open. Once close() has been called, the later
  // error paths remove the file themselves.
  auto discard = [&](Error e) -> Result<ZcaEvidence> {
    (void)out->close();
    (void)out_root->remove(tmp);
    return fail(std::move(e));
  };

  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return discard(wrap(Error("sha256 unavailable"), "chép tệp bằng chứng"));
  // One byte above the limit separates an exact fit from an excess: with a limit of 100, a
  // 100-byte file passes, a longer one reaches 101 and is refused. The limit must not be negative,
  // since it is converted to unsigned.
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;
  uint64_t copied = 0;
  while (copied < cap) {
    auto chunk = platform::readUpTo(*src, static_cast<size_t>(std::min<uint64_t>(cap - copied, 64u << 10)));
    if (!chunk) return discard(wrap(chunk.error(), "chép tệp bằng chứng"));
    if (chunk->empty()) break;
    if (Error e = platform::writeAll(*out, *chunk, false); !e.ok()) return discard(wrap(e, "chép tệp bằng chứng"));
    EVP_DigestUpdate(md.get(), chunk->data(), chunk->size());
    copied += chunk->size();
  }
  if (copied > static_cast<uint64_t>(limit)) return discard(errorf("tệp media vượt trần {} byte", limit));
  // Flushing comes before the rename, so that the final name does not appear ahead of the data it
  // stands for.
  if (::fsync(out->get()) != 0) return discard(wrap(errnoError(), "đồng bộ tệp bằng chứng"));
  if (Error e = out->close(); !e.ok()) {
    (void)out_root->remove(tmp);
    return fail(wrap(e, "đóng tệp bằng chứng"));
  }
  if (Error e = out_root->rename(tmp, dest_name); !e.ok()) {
    (void)out_root->remove(tmp);
    return fail(wrap(e, "hoàn tất tệp bằng chứng"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return ZcaEvidence{dest, evidenceHex(digest, len)};
}

Result<ZcaEvidence> saveZcaDeleteEvidence(const std::string& home, Logger& log, int64_t row_id,
                                          const store::ZaloInboxMessage& target, int64_t max_bytes) {
  const std::string media(trimSpace(target.media_path));
  if (media.empty()) return ZcaEvidence{};
  struct stat st {};
  // lstat describes a link itself, so a link fails the regular-file test below instead of being
  // followed.
  if (::lstat(media.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log.warn("zca: tệp media của tin cần xoá không còn trên đĩa; sổ chỉ giữ siêu dữ liệu",
               {kv("msg", target.msg_id), kv("path", media)});
      return ZcaEvidence{};
    }
    return fail(wrap(errnoError(), "đọc tệp media {}", media));
  }
  if (!S_ISREG(st.st_mode)) return fail(errorf("tệp media {} không phải tệp thường", media));
  if (trimSpace(home).empty()) return fail(Error("chưa có thư mục cấu hình TellVane"));
  const fs::path folder =
      fs::path(home) / "zalo-deleted" / zcaMediaKey(target.account_id) / zcaMediaKey(target.thread_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) {
    // Each level made here, and the leaf in any case, is private.
    fs::path p = folder;
    // Climbs from the thread folder through the account folder to "zalo-deleted" and stops there;
    // home keeps its own permissions.
    for (int level = 0; level < 3 && !ec; ++level, p = p.parent_path())
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return fail(wrap(Error(ec.message()), "tạo thư mục bằng chứng"));
  const std::string dest = (folder / (std::to_string(row_id) + "-" + zcaEvidenceName(target.msg_id, media))).string();
  return copyZcaEvidence(media, st, dest, max_bytes);
}

}  // namespace tv::zalo
