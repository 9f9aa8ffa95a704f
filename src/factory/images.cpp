/*
 * Accepts a picture by its leading bytes. AddImage first bounds the size, then takes the extension
 * from checkImage, and only then touches the disk, so a refused upload leaves neither folder nor
 * file behind.
 */
#include "factory/images.h"

#include <filesystem>

#include "base/files.h"
#include "base/random.h"

namespace tv::factory {

namespace {

constexpr std::size_t kImageMax = 8u << 20;

struct Signature {
  std::string_view ext;
  std::string_view head;
  bool webp = false;  // also "WEBP" at bytes 8 to 11
};

constexpr Signature kSignatures[] = {
    {".png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {".jpg", "\xff\xd8\xff"},
    {".gif", "GIF87a"},
    {".gif", "GIF89a"},
    {".webp", "RIFF", true},
};

}  // namespace

Result<std::string> checkImage(std::string_view data) {
  // Twelve bytes reach to the end of "WEBP" at offset 8, so the substr below can never start past
  // the end and throw.
  if (data.size() < 12) return fail(Error("tệp quá ngắn để là một tấm ảnh"));
  for (const Signature& s : kSignatures) {
    if (!data.starts_with(s.head)) continue;
    // "RIFF" also opens other formats such as WAV, so the head alone does not settle it.
    if (s.webp && data.substr(8, 4) != "WEBP") continue;
    return std::string(s.ext);
  }
  return fail(Error("chỉ nhận ảnh PNG, JPG, GIF hoặc WEBP"));
}

Result<std::string> AddImage(const std::string& home, std::string_view data) {
  if (data.empty()) return fail(Error("chưa chọn ảnh nào"));
  // The shift gives whole MiB, rounded down: 9,500,000 bytes are reported as 9.
  if (data.size() > kImageMax) return fail(errorf("ảnh {} MB, vượt trần {} MB", data.size() >> 20, kImageMax >> 20));
  auto ext = checkImage(data);
  if (!ext) return fail(ext.error());
  const std::string dir = (std::filesystem::path(home) / "factory" / "images").string();
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(wrap(e, "dựng thư mục ảnh"));
  auto name = randomHex(16);
  if (!name) return fail(wrap(name.error(), "sinh tên tệp"));
  const std::string path = dir + "/" + *name + *ext;
  if (Error e = writeFileAtomic(path, data, 0600); !e.ok()) return fail(wrap(e, "ghi ảnh"));
  return path;
}

}  // namespace tv::factory
