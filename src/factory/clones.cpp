/*
 * Keeps each voice clone as a folder holding a sample and a JSON record, and measures WAV data by
 * walking its chunks. AddClone checks the input, then writes the sample and after it the record;
 * ListClones and FindClone go by the record, so a folder counts as a clone once that is readable.
 * Ids that arrive from outside pass cloneIDShape before FindClone or RemoveClone builds a path.
 * checkWAV and wavSeconds share one chunk walker, and RefAudioTooLong applies the duration limit
 * to a stored file.
 */
#include "factory/clones.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "factory/wire.h"
#include "session/names.h"

namespace tv::factory {

namespace {

constexpr std::size_t kCloneRecordMax = 1u << 20;

std::string clonesDir(const std::string& home) { return (std::filesystem::path(home) / "voice-clones").string(); }
std::string cloneDir(const std::string& home, std::string_view id) {
  return (std::filesystem::path(clonesDir(home)) / std::string(id)).string();
}

// Ids name a folder below voice-clones: nothing that could climb or nest.
bool cloneIDShape(std::string_view id) { return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos; }

// Reads four bytes as little-endian whatever the host's byte order. The caller must make sure that
// off + 4 lies within the data.
uint32_t le32(std::string_view b, uint64_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// 44 bytes is the 12-byte RIFF header, a 24-byte fmt chunk and an 8-byte data header. The size
// test comes first so that both substr calls stay in range.
bool riffWave(std::string_view s) { return s.size() >= 44 && s.substr(0, 4) == "RIFF" && s.substr(8, 4) == "WAVE"; }

// Walks the chunks from offset 12 while a whole header fits; `visit` gets the
// header's offset, id and declared size and returns true to stop. Offsets are
// 64-bit so that a declared size near 4 GiB cannot wrap around.
template <class F>
void walkChunks(std::string_view s, F visit) {
  for (uint64_t off = 12; off + 8 <= s.size();) {
    const uint32_t size = le32(s, off + 4);
    if (visit(off, s.substr(off, 4), size)) return;
    // Chunks are padded to an even length and the pad byte is not in the declared size: a size of
    // 5 advances by 8 + 5 + 1 = 14 bytes.
    off += 8 + uint64_t(size) + (size & 1u);
  }
}

}  // namespace

Result<std::vector<Clone>> ListClones(const std::string& home) {
  std::vector<Clone> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(clonesDir(home), ec);
  if (ec) {
    // Before the first clone is added the folder does not exist, which is an empty list and not a
    // failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(errorf("read {}: {}", clonesDir(home), ec.message()));
  }
  for (const auto& entry : it) {
    std::error_code dec;
    if (!entry.is_directory(dec)) continue;
    auto raw = readFileLimited((entry.path() / "clone.json").string(), kCloneRecordMax);
    // One unreadable or undecodable record drops that entry, not the whole list.
    if (!raw) continue;
    auto c = ipc::decode<Clone>(*raw);
    if (!c || c->id.empty()) continue;
    out.push_back(std::move(*c));
  }
  std::sort(out.begin(), out.end(), [](const Clone& a, const Clone& b) { return a.at > b.at; });
  return out;
}

Result<Clone> FindClone(const std::string& home, std::string_view id) {
  if (!cloneIDShape(id)) return fail(Error("không có giọng clone " + quote(id)));
  auto raw = readFileLimited((std::filesystem::path(cloneDir(home, id)) / "clone.json").string(), kCloneRecordMax);
  if (!raw) return fail(Error("không có giọng clone " + quote(id)));
  auto c = ipc::decode<Clone>(*raw);
  // A missing record reads as an unknown voice, while one that is there but cannot be decoded is
  // reported as damaged.
  if (!c) return fail(Error("bản ghi giọng " + quote(id) + " hỏng"));
  return std::move(*c);
}

std::string CloneSamplePath(const std::string& home, std::string_view id) {
  return (std::filesystem::path(cloneDir(home, id)) / "mau.wav").string();
}

Result<Clone> AddClone(const std::string& home, std::string_view name, std::string_view ref_text,
                       std::string_view sample) {
  const std::string_view clean = trimSpace(name);
  if (clean.empty()) return fail(Error("giọng chưa có tên"));
  if (sample.size() > kCloneSampleMax)
    return fail(errorf("mẫu giọng nặng {} MB, vượt trần {} MB", sample.size() / 1048576, kCloneSampleMax >> 20));
  if (Error e = checkWAV(sample); !e.ok()) return fail(e);
  Clone c;
  c.id = "c" + std::to_string(Time::now().unixNano());
  const std::string dir = cloneDir(home, c.id);
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(wrap(e, "dựng thư mục giọng"));
  // The sample is written before the record, so a failure between the two leaves a folder that
  // ListClones skips.
  if (Error e = writeFileAtomic((std::filesystem::path(dir) / "mau.wav").string(), sample, 0600); !e.ok())
    return fail(wrap(e, "ghi mẫu giọng"));
  // A cut inside a character leaves a broken byte sequence; the JSON writer
  // stores it as U+FFFD.
  c.name = std::string(clean.substr(0, 60));
  c.ref_text = trimmed(ref_text);
  c.at = session::localNow();
  const std::string text = ipc::encode(c);
  if (Error e = writeFileAtomic((std::filesystem::path(dir) / "clone.json").string(), text, 0600); !e.ok())
    return fail(wrap(e, "ghi bản ghi giọng"));
  // The record as stored, its name as the JSON writer mended it.
  auto stored = ipc::decode<Clone>(text);
  if (!stored) return fail(stored.error());
  return std::move(*stored);
}

Error RemoveClone(const std::string& home, std::string_view id) {
  if (!cloneIDShape(id)) return Error("mã giọng không hợp lệ");
  const std::string dir = cloneDir(home, id);
  struct stat st {};
  // lstat does not follow links, so a link is found even when its target is gone. remove_all then
  // removes the link itself, not what it points to.
  if (::lstat(dir.c_str(), &st) != 0) return Error("không có giọng clone " + quote(id));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return errorf("remove {}: {}", dir, ec.message());
  return Error();
}

Error checkWAV(std::string_view sample) {
  if (sample.size() < 44) return Error("mẫu giọng quá ngắn để là một tệp WAV");
  if (!riffWave(sample)) return Error("mẫu giọng phải là tệp WAV (engine đọc wav)");
  bool fmt_seen = false, data_seen = false;
  walkChunks(sample, [&](uint64_t, std::string_view id, uint32_t) {
    if (id == "fmt ") fmt_seen = true;
    if (id == "data") data_seen = true;
    return fmt_seen && data_seen;
  });
  if (fmt_seen && data_seen) return Error();
  return Error(fmt_seen ? "tệp WAV thiếu khối data" : "tệp WAV thiếu khối fmt");
}

double wavSeconds(std::string_view sample) {
  if (!riffWave(sample)) return 0;
  uint32_t byte_rate = 0;
  double seconds = 0;
  walkChunks(sample, [&](uint64_t off, std::string_view id, uint32_t size) {
    // The byte rate sits 16 bytes past the chunk's start: 8 of header, then 2 + 2 + 4 of format
    // fields. The bound keeps a cut-off fmt chunk from being read past the end.
    if (id == "fmt " && off + 20 <= sample.size()) byte_rate = le32(sample, off + 16);
    // A data chunk met before a usable byte rate is passed over. With 1,440,000 declared bytes at
    // 48,000 bytes a second the result is 30 seconds; the declared size counts, not the bytes
    // present.
    if (id == "data" && byte_rate != 0) {
      seconds = double(size) / double(byte_rate);
      return true;
    }
    return false;
  });
  return seconds;
}

std::string RefAudioTooLong(const std::string& path) {
  // Stored samples are at most 20 MiB; a bigger file is not refused here.
  auto raw = readFileLimited(path, kCloneSampleMax + (4u << 20));
  // An unreadable file gives no refusal here, and neither does an unknown duration, which
  // wavSeconds reports as 0. Exactly 15 seconds passes too.
  if (!raw) return "";
  const double s = wavSeconds(*raw);
  if (s <= kRefAudioMaxSeconds) return "";
  return fmt::format(
      "đoạn mẫu giọng dài {:.1f} giây, quá dài cho engine tại máy (đo được: mẫu 93 giây làm engine chết hẳn, mẫu 15 "
      "giây thì không). Cắt đoạn mẫu còn dưới {} giây rồi thêm lại giọng.",
      s, static_cast<int>(kRefAudioMaxSeconds));
}

}  // namespace tv::factory
