/*
 * Keeps a map of finished outputs, keyed by job id, in step with a JSON index on disk. open fills
 * the map once; from then on saveCompleted and remove change it under the mutex, write the whole
 * index through writeLocked and undo the change when that fails. The available flag is written to
 * disk as false and worked out from the file system when records are listed or looked up. Paths
 * are checked twice, first as text and then after links are resolved.
 */
#include "factory/library.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace tv::factory {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIndexMax = 64u << 20;

std::string slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Lexical clean of a relative "/"-separated path ("." for nothing left).
std::string cleanRelative(std::string_view p) {
  std::vector<std::string> out;
  for (std::string_view part : split(p, "/")) {
    if (part.empty() || part == ".") continue;
    // A ".." cancels the last real part. With nothing left to cancel it is kept, so an escape
    // stays visible at the front: "a/../../b" becomes "../b".
    if (part == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out.empty() ? "." : joinStrings(out, "/");
}

// std::sort is not stable, so records with the same finished_at come in no fixed order.
void sortLatestFirst(std::vector<FactoryMediaRecord>& v) {
  std::sort(v.begin(), v.end(),
            [](const FactoryMediaRecord& a, const FactoryMediaRecord& b) { return a.finished_at > b.finished_at; });
}

// Asks the kernel what an open descriptor refers to, so the answer concerns the file already
// opened and not whatever its path names by now. Empty when the link cannot be read.
std::string fdRealPath(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : p.string();
}

}  // namespace

bool pathWithinFactory(std::string_view rel) {
  const std::string p = slashes(rel);
  // Has to come before the cleaning: cleanRelative drops empty parts and would turn "/a" into the
  // acceptable "a".
  if (p.empty() || p.front() == '/') return false;
  const std::string c = cleanRelative(p);
  // "a/.." cleans to ".", the folder itself, and is refused like "../x". A name that merely begins
  // with two dots, such as "..x", passes.
  return c != "." && c != ".." && c.rfind("../", 0) != 0;
}

std::optional<OpenedMedia> openBeneathFactory(const std::string& factory_dir, std::string_view rel) {
  if (!pathWithinFactory(rel)) return std::nullopt;
  auto root = platform::Root::open(factory_dir);
  if (!root) return std::nullopt;
  auto f = root->openRead(cleanRelative(slashes(rel)));
  if (!f) return std::nullopt;
  // Type, size and time are read from the descriptor, so they describe the very file that will be
  // served even if the path is replaced meanwhile.
  auto st = platform::statFd(*f);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  // The descriptor itself must lie inside the factory folder's real path.
  std::error_code ec;
  // The descriptor's path comes back with links resolved, so the root must be resolved too; a
  // factory folder reached through a link would otherwise never match.
  const fs::path real_root = fs::canonical(factory_dir, ec);
  if (ec) return std::nullopt;
  const fs::path real = fdRealPath(f->get());
  // A file outside the root gives a path that climbs: /h/x against /h/factory is "../x", which
  // pathWithinFactory refuses.
  const fs::path within = real.lexically_relative(real_root);
  if (real.empty() || within.empty() || !pathWithinFactory(within.string())) return std::nullopt;
  OpenedMedia m;
  m.fd = std::move(*f);
  m.size = static_cast<uint64_t>(st->st_size);
  m.mod_time = Time::fromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  return m;
}

FactoryMediaLibrary::FactoryMediaLibrary(std::string dir)
    : factory_dir_(dir), index_path_((fs::path(dir) / "media.json").string()) {}

Result<std::unique_ptr<FactoryMediaLibrary>> FactoryMediaLibrary::open(const std::string& dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return fail(errorf("đọc thư mục Factory: {}", ec.message()));
  if (Error e = ensureDir(abs.string(), 0700); !e.ok()) return fail(wrap(e, "tạo thư mục Factory"));
  // The path is fixed as absolute here, so a later change of working directory does not move the
  // library. The constructor is private, hence new in place of make_unique.
  std::unique_ptr<FactoryMediaLibrary> lib(new FactoryMediaLibrary(abs.lexically_normal().string()));
  auto raw = readFileLimited(lib->index_path_, kIndexMax);
  if (!raw) {
    // A missing index means an empty library. Any other failure must stop the opening, because the
    // next save would replace the unread index with a nearly empty one.
    if (raw.error().is(ErrNotExist)) return lib;
    return fail(wrap(raw.error(), "đọc media index"));
  }
  auto j = parseJSONStrict(*raw);
  if (!j) return fail(wrap(j.error(), "đọc media index"));
  if (!j->is_object()) return fail(Error("đọc media index: json: cannot unmarshal into factoryMediaDocument"));
  auto doc = ipc::fromJSON<FactoryMediaDocument>(*j);
  if (!doc) return fail(wrap(doc.error(), "đọc media index"));
  if (doc->version != 1) return fail(errorf("phiên bản media index không hỗ trợ: {}", doc->version));
  for (FactoryMediaRecord& r : doc->records) {
    // Records with a blank id are skipped, and of several with the same id the first in the file
    // wins. The dropped ones vanish from disk at the next write.
    if (trimSpace(r.id).empty() || lib->records_.count(r.id)) continue;
    r.available = false;
    // The key needs its own copy, since the record holding it is itself moved into the map.
    std::string id = r.id;
    lib->records_.emplace(std::move(id), std::move(r));
  }
  return lib;
}

std::optional<std::pair<std::string, uint64_t>> FactoryMediaLibrary::safeRelativeOutput(const std::string& path) const {
  std::error_code ec;
  const fs::path root = fs::canonical(factory_dir_, ec);
  if (ec) return std::nullopt;
  // canonical follows every link and fails for a missing file, so a link inside the folder that
  // leads out of it ends up as a climbing path and is refused below.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const std::string rel = real.lexically_relative(root).string();
  if (rel.empty() || !pathWithinFactory(rel)) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a link put at the resolved path in the meantime is refused as
  // not being a regular file.
  if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(rel, static_cast<uint64_t>(st.st_size));
}

// Works from the stored text to a path usable now: the text is checked first, then resolved on
// disk. The result is rebuilt from the resolved part, so it names the link's target and not the
// link.
std::optional<std::string> FactoryMediaLibrary::safeExistingFile(const FactoryMediaRecord& rec) const {
  const std::string r = slashes(trimSpace(rec.relative_file));
  if (!pathWithinFactory(r)) return std::nullopt;
  auto ok = safeRelativeOutput((fs::path(factory_dir_) / r).string());
  if (!ok) return std::nullopt;
  return (fs::path(factory_dir_) / ok->first).string();
}

Result<FactoryMediaRecord> FactoryMediaLibrary::saveCompleted(const FactoryJob& job, const std::string& output,
                                                              std::string_view origin) {
  if (job.kind != "voice" && job.kind != "video") return fail(Error("loại job không có media: " + job.kind));
  auto safe = safeRelativeOutput(output);
  if (!safe) return fail(Error("tệp output không nằm an toàn trong thư mục Factory"));
  FactoryMediaRecord rec;
  rec.id = job.id;
  rec.kind = job.kind;
  rec.title = job.title;
  // The listing is ordered by finished_at, so a job without a time takes the present one.
  rec.finished_at = job.at.isZero() ? Time::now() : job.at;
  rec.bytes = static_cast<int64_t>(safe->second);
  rec.relative_file = safe->first;
  rec.warn = job.warn;
  rec.origin = trimmed(origin);
  rec.available = true;
  if (trimSpace(job.id).empty()) return fail(Error("job không có id"));
  std::lock_guard lk(mu_);
  // Holds the record being replaced, if there is one. When the index cannot be written, memory
  // returns to what it was: the old record comes back, or the new one is erased.
  std::optional<FactoryMediaRecord> before;
  if (auto it = records_.find(rec.id); it != records_.end()) before = it->second;
  records_[rec.id] = rec;
  if (Error e = writeLocked(); !e.ok()) {
    if (before)
      records_[rec.id] = *before;
    else
      records_.erase(rec.id);
    return fail(e);
  }
  return rec;
}

std::vector<FactoryMediaRecord> FactoryMediaLibrary::list() {
  std::vector<FactoryMediaRecord> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : records_) {
      FactoryMediaRecord c = r;
      // Overwrites whatever flag the stored record carries; saveCompleted leaves true in the map,
      // which says nothing about the file now.
      c.available = safeExistingFile(c).has_value();
      out.push_back(std::move(c));
    }
  }
  sortLatestFirst(out);
  return out;
}

std::optional<std::pair<std::string, FactoryMediaRecord>> FactoryMediaLibrary::findFile(const std::string& id) {
  // The record is copied out so that the disk lookups run without the mutex. If it is removed
  // meanwhile, the answer still describes it as it was.
  FactoryMediaRecord rec;
  {
    std::lock_guard lk(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    rec = it->second;
  }
  auto path = safeExistingFile(rec);
  if (!path) return std::nullopt;
  rec.available = true;
  return std::make_pair(*path, rec);
}

Result<bool> FactoryMediaLibrary::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  // Kept until the index is written, so that a failed write can put the record back.
  FactoryMediaRecord kept = it->second;
  records_.erase(it);
  if (Error e = writeLocked(); !e.ok()) {
    records_.emplace(id, std::move(kept));
    return fail(e);
  }
  return true;
}

// The caller must hold mu_. The new index is built in a temporary file in the same folder and
// renamed over the old one as the last step, so a failure on the way leaves the old index in
// place.
Error FactoryMediaLibrary::writeLocked() {
  FactoryMediaDocument doc;
  doc.version = 1;
  for (const auto& [id, r] : records_) {
    doc.records.push_back(r);
    doc.records.back().available = false;
  }
  sortLatestFirst(doc.records);
  const std::string text = encodeJSON(ipc::toJSON(doc), 2) + "\n";
  std::string tmpl = (fs::path(factory_dir_) / "media-XXXXXX.json").string();
  // The 5 is the length of ".json", the suffix after the X's. The chosen name is written back into
  // tmpl, which the cleanup below and the rename both use.
  int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
  if (fd < 0) return wrap(errnoError(), "tạo media index tạm");
  struct TempGone {
    const std::string& path;
    // Runs on every return from here on. After a successful rename the temporary name is gone and
    // the unlink simply fails.
    ~TempGone() { (void)::unlink(path.c_str()); }
  } gone{tmpl};
  if (::fchmod(fd, 0600) != 0) {
    // Taken before the close, which may overwrite errno.
    Error e = errnoError();
    ::close(fd);
    return wrap(e, "đặt quyền media index tạm");
  }
  // write may accept only part of the text or be interrupted by a signal, so the loop carries on
  // from the bytes already taken.
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = errnoError();
      ::close(fd);
      return wrap(e, "ghi media index tạm");
    }
    off += static_cast<std::size_t>(n);
  }
  // The content has to reach the disk before the rename; otherwise a crash could leave the index
  // name on an incomplete file.
  if (::fsync(fd) != 0) {
    Error e = errnoError();
    ::close(fd);
    return wrap(e, "đồng bộ media index tạm");
  }
  if (::close(fd) != 0) return wrap(errnoError(), "đóng media index tạm");
  if (::rename(tmpl.c_str(), index_path_.c_str()) != 0) return wrap(errnoError(), "thay media index");
  return Error();
}

}  // namespace tv::factory
