/*
 * Keeps immutable copies of a task's output files and packs them into a ZIP for the customer. A
 * submitted result becomes a version: the project files are copied under random ids into a private
 * folder, hashed one by one, and then the result and file list are hashed together. Reading a copy
 * back checks its size and digest again, and the bundle is built only from copies that passed. The
 * ledger holds the version records while this code holds the bytes, so a caller that fails to save
 * a version must call the cleanup. The store limits are measured on disk before each copy, with no
 * separate counter to keep in step.
 */
#include "coord/handoff_versions.h"

#include <fcntl.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentsetup/release.h"
#include "base/json.h"
#include "base/random.h"
#include "http/project_paths.h"
#include "kb/paths.h"
#include "store/projects.h"
#include "store/store.h"

namespace tv::coord {

namespace {

constexpr std::string_view kVersionTooLarge = "Tối đa 16 MiB/phiên bản; kho dùng chung tối đa 256 MiB, không tự xóa bản cũ";

struct StoreUse {
  // Starts at one, so the root takes up a place in the entry limit.
  size_t entries = 1;  // the root itself
  int64_t bytes = 0;
};

// Counts the entries below `rel` and the bytes of its regular files; a
// link or a special file is refused.
Error walkStore(const platform::Root& root, const std::string& rel, StoreUse& use) {
  // Asks for one entry more than the limit, so that a folder that is too full shows up as an
  // excess and is not silently cut short.
  auto dir = root.openRead(rel);
  if (!dir) return dir.error();
  auto entries = platform::readDirEntries(*dir, kHandoffStoreEntriesMax + 1);
  if (!entries) return entries.error();
  for (const platform::DirEntry& e : *entries) {
    if (++use.entries > kHandoffStoreEntriesMax) return Error("Kho phiên bản đạt giới hạn số mục");
    const std::string path = http::joinRel(rel, e.name);
    // `lstat` describes a link itself, not what it points to, so the link test below can work and
    // the walk stays inside the root.
    auto st = root.lstat(path);
    if (!st) return st.error();
    if (S_ISLNK(st->st_mode)) return Error("Kho phiên bản có symlink");
    if (S_ISDIR(st->st_mode)) {
      if (Error err = walkStore(root, path, use); !err.ok()) return err;
    } else if (S_ISREG(st->st_mode)) {
      use.bytes += st->st_size;
    } else {
      return Error("Kho có file không hợp lệ");
    }
  }
  return Error();
}

// Compares down to the nanosecond, since a rewrite within the same second would otherwise go
// unnoticed.
bool sameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// `ordered_json` keeps the insertion order, so Result precedes Files in the hashed text. Changing
// the order or the key names would give other hashes than those already stored in versions and
// bindings.
std::string handoffVersionHash(const std::string& result, const std::vector<HandoffArtifact>& files) {
  nlohmann::ordered_json j;
  j["Result"] = result;
  j["Files"] = ipc::toJSON(files);
  return agentsetup::sha256Hex(encodeJSON(j));
}

// Accepts exactly 32 hex digits of either case. Such an id holds no slash or dot, so it can be
// joined into a path without leaving its folder.
bool handoffSnapshotID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Opens the snapshot folder below the home, creating it only if `create` is set. Reading and
// cleanup pass false, so they fail on a missing folder instead of making one.
Result<platform::Root> HandoffArtifacts::handoffArtifactRoot(bool create) const {
  auto home = platform::Root::open(home_);
  if (!home) return fail(home.error());
  const std::string name(kHandoffArtifactsDir);
  if (create) {
    auto exists = platform::existsAt(home->dir(), name);
    if (!exists) return fail(exists.error());
    // Another process may create the folder between the test and the call, so EEXIST counts as
    // success; the checks below then apply to that folder too.
    if (!*exists)
      if (Error e = home->mkdir(name, 0700); !e.ok() && errnoOf(e) != EEXIST) return fail(e);
  }
  if (Error e = http::projectFileNoLinks(*home, name); !e.ok()) return fail(e);
  // The device and inode noted here are compared with those of the opened folder. Opening by path
  // could otherwise follow a link put there after the link check.
  auto before = home->lstat(name);
  if (!before) return fail(before.error());
  auto root = platform::Root::open(home_ + "/" + name);
  if (!root) return fail(root.error());
  // The folder opened is the one checked, not one swapped in since.
  auto after = platform::statFd(root->dir());
  if (!after) return fail(after.error());
  if (!S_ISDIR(after->st_mode) || after->st_dev != before->st_dev || after->st_ino != before->st_ino)
    return fail(Error("Không thao tác qua symlink"));
  return root;
}

// Builds a complete version but leaves `task` unchanged; the caller appends it. With no paths the
// version holds only the result text and nothing is written to disk.
Result<HandoffVersion> HandoffArtifacts::snapshotHandoffResult(const std::string& result,
                                                               const std::vector<std::string>& paths,
                                                               const std::string& actor,
                                                               const HandoffTask& task) const {
  if (task.versions.size() >= kHandoffVersionsMax || paths.size() > kHandoffFilesMax)
    return fail(Error("Tối đa 10 phiên bản/việc và 8 file/phiên bản"));
  HandoffVersion v;
  v.id = http::projectRandomID();
  if (v.id.empty()) return fail(Error("Không tạo được mã phiên bản"));
  // Numbers start at 1: a task with two versions gets number 3.
  v.number = static_cast<int64_t>(task.versions.size()) + 1;
  v.at = Time::now().utc();
  v.actor = actor;
  v.result = result;
  if (!paths.empty()) {
    auto copied = copyFiles(std::move(v), paths, task);
    if (!copied) return fail(copied.error());
    v = std::move(*copied);
  }
  // Must come after the copying, because the hash covers the ids, sizes and digests that
  // `copyFiles` fills in.
  v.hash = handoffVersionHash(v.result, v.files);
  return v;
}

// Takes the version by value and returns it with its file list. On failure the partial folder is
// removed and the caller gets only the error.
Result<HandoffVersion> HandoffArtifacts::copyFiles(HandoffVersion v, const std::vector<std::string>& paths,
                                                   const HandoffTask& task) const {
  auto project = store::Projects(st_).Project(task.project);
  if (!project) return fail(project.error());
  auto files = platform::Root::open(project->path);
  if (!files) return fail(files.error());
  auto root = handoffArtifactRoot(true);
  if (!root) return fail(root.error());
  StoreUse use;
  // Measures the store before the new folder exists, so `use.bytes` holds earlier versions only
  // and this version's bytes are added through `total`.
  if (Error e = walkStore(*root, ".", use); !e.ok()) return fail(e);
  // Stays outside `copy`, so a failure here returns without cleanup and cannot remove a folder
  // that this call did not create.
  if (Error e = root->mkdir(v.id, 0700); !e.ok()) return fail(e);

  auto copy = [&]() -> Error {
    std::set<std::string> seen;
    int64_t total = 0;
    for (const std::string& raw : paths) {
      auto clean = http::projectFilePath(raw, false);
      if (!clean) return clean.error();
      if (Error e = http::projectFileNoLinks(*files, *clean); !e.ok()) return e;
      // Compared in lower case, so "Out/A.txt" and "out/a.txt" count as one file. Both would
      // collide when the ZIP is unpacked on a file system that ignores case.
      if (!seen.insert(kb::lowerText(*clean)).second) return Error("File trùng trong phiên bản");
      auto f = files->openRead(*clean);
      if (!f) return Error("Không mở được file đầu ra: " + *clean);
      // Type and size come from the open descriptor, so they describe the file being read even if
      // the path is replaced meanwhile.
      auto first = platform::statFd(*f);
      if (!first || !S_ISREG(first->st_mode) || first->st_size > kHandoffFileMax)
        return Error("Chỉ nhận file thường tối đa 8 MiB: " + *clean);
      // Reading one byte past the limit tells a file of exactly the allowed size from one that
      // grew beyond it.
      auto bytes = platform::readUpTo(*f, kHandoffFileMax + 1);
      auto second = platform::statFd(*f);
      (void)f->close();
      // Equal time and size before and after, and a byte count equal to that size, rule out a file
      // that was visibly written or cut during the read. A mixed copy would otherwise get a valid
      // digest.
      if (!bytes || !second || static_cast<int64_t>(bytes->size()) > kHandoffFileMax || !sameTime(*first, *second) ||
          first->st_size != second->st_size || static_cast<int64_t>(bytes->size()) != first->st_size)
        return Error("File vừa đổi hoặc vượt giới hạn; nộp lại: " + *clean);
      total += static_cast<int64_t>(bytes->size());
      // Tested before the file is written, so the version that would exceed either limit fails
      // without adding these bytes to the store.
      if (total > kHandoffVersionBytesMax || use.bytes + total > kHandoffStoreBytesMax) return Error(std::string(kVersionTooLarge));
      HandoffArtifact a;
      a.id = http::projectRandomID();
      if (a.id.empty()) return Error("Không tạo được mã file");
      a.path = *clean;
      a.size = static_cast<int64_t>(bytes->size());
      a.sha256 = agentsetup::sha256Hex(*bytes);
      // The copy is named by its random id; the original path lives only in the record. Exclusive
      // creation refuses to overwrite an existing file.
      auto out = root->createExclusive(v.id + "/" + a.id, 0600);
      if (!out) return out.error();
      // Listed before its bytes are written, so that cleanup also finds a file whose write failed
      // halfway.
      v.files.push_back(a);
      if (Error e = platform::writeAll(*out, *bytes, true); !e.ok()) return e;
      if (Error e = out->close(); !e.ok()) return e;
    }
    return Error();
  };
  if (Error e = copy(); !e.ok()) {
    cleanupHandoffVersion(v);
    return fail(e);
  }
  return v;
}

// Best effort: failures are ignored and nothing is reported. Files go before the folder, since a
// folder must be empty to be removed, and ids that are not 32 hex digits are never turned into
// paths.
void HandoffArtifacts::cleanupHandoffVersion(const HandoffVersion& v) const {
  if (!handoffSnapshotID(v.id)) return;
  auto root = handoffArtifactRoot(false);
  if (!root) return;
  for (const HandoffArtifact& a : v.files)
    if (handoffSnapshotID(a.id)) (void)root->remove(v.id + "/" + a.id);
  (void)root->remove(v.id);
}

// Returns the bytes only if they match the record. The ids are checked first because they come
// from the version record and become part of the path.
Result<std::string> HandoffArtifacts::readHandoffArtifact(const HandoffVersion& v, const HandoffArtifact& a) const {
  if (!handoffSnapshotID(v.id) || !handoffSnapshotID(a.id)) return fail(Error("Mã snapshot không hợp lệ"));
  auto root = handoffArtifactRoot(false);
  if (!root) return fail(root.error());
  const std::string rel = v.id + "/" + a.id;
  if (Error e = http::projectFileNoLinks(*root, rel); !e.ok()) return fail(e);
  auto f = root->openRead(rel);
  if (!f) return fail(f.error());
  auto st = platform::statFd(*f);
  if (!st || !S_ISREG(st->st_mode)) return fail(Error("Snapshot không phải file thường"));
  auto bytes = platform::readUpTo(*f, kHandoffFileMax + 1);
  if (!bytes) return fail(bytes.error());
  // The size is compared before the digest, and the read stops one byte past the limit, so an
  // oversized file is refused without being read whole.
  if (static_cast<int64_t>(bytes->size()) != a.size || a.size > kHandoffFileMax ||
      agentsetup::sha256Hex(*bytes) != a.sha256)
    return fail(Error("Snapshot không khớp SHA-256; không gửi"));
  return std::move(*bytes);
}

std::string handoffBundleManifest(const HandoffVersion& v) {
  nlohmann::ordered_json j;
  j["files"] = ipc::toJSON(v.files);
  j["number"] = v.number;
  j["version"] = v.id;
  j["version_hash"] = v.hash;
  return encodeJSON(j, 2);
}

namespace {

// Sets the DOS time and date of every entry to 0 in its local and central
// headers. libzip keeps an entry's time as a local calendar time, so a DOS
// date of 0 (no month, no day) comes out of it as 30 November 1980; the
// fields are cleared in the written bytes instead (the checksums cover the
// data only). The archive has no comment and no Zip64 records.
Error zeroZipTimes(std::string& zip) {
  // ZIP fields are little-endian, so the bytes 16 00 in hex read as 22. The casts through unsigned
  // char keep bytes from 80 hex up from turning negative.
  auto u16 = [&zip](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto clear = [&zip](size_t at) { std::memset(zip.data() + at, 0, 4); };
  const Error bad("zip: the written archive has an unexpected layout");
  // The end record is 22 bytes when the archive has no comment, so it starts exactly that far from
  // the end.
  if (zip.size() < 22) return bad;
  const size_t end = zip.size() - 22;
  if (zip.compare(end, 4, "PK\x05\x06") != 0) return bad;
  // Offset 16 of the end record gives the start of the central directory, and offset 10 the number
  // of entries in it.
  size_t at = u32(end + 16);
  for (size_t i = 0, n = u16(end + 10); i < n; ++i) {
    // A central header has 46 fixed bytes and a local one 30. Each must fit before the part that
    // follows it, so a wrong offset ends in an error and not in a write outside the string.
    if (at + 46 > end || zip.compare(at, 4, "PK\x01\x02") != 0) return bad;
    const size_t local = u32(at + 42);
    if (local + 30 > at || zip.compare(local, 4, "PK\x03\x04") != 0) return bad;
    // Time and date are two bytes each and adjacent, so one clear of four bytes covers both; they
    // start at 12 in the central header and at 10 in the local one.
    clear(at + 12);
    clear(local + 10);
    // The name, extra field and comment follow the fixed part. A 22-byte name with neither of the
    // others moves on by 68 bytes.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return Error();
}

}  // namespace

// Builds the archive in memory through a libzip buffer source, reads it back and clears the entry
// times. Each early return has to release what libzip has not taken over by then.
Result<std::string> deflatedZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!buffer) {
    Error e(std::string("zip: ") + zip_error_strerror(&err));
    zip_error_fini(&err);
    return fail(e);
  }
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (!za) {
    Error e(std::string("zip: ") + zip_error_strerror(&err));
    zip_error_fini(&err);
    // When opening fails the archive has not taken over the source, so it is still ours to free.
    zip_source_free(buffer);
    return fail(e);
  }
  zip_error_fini(&err);
  // The written archive stays in `buffer` after the archive is closed.
  zip_source_keep(buffer);
  auto archiveError = [&](zip_t* z) { return Error(std::string("zip: ") + zip_error_strerror(zip_get_error(z))); };
  for (const ZipEntry& e : entries) {
    // The last argument 0 means libzip neither copies nor frees the data. It reads it during
    // `zip_close`, so `entries` must stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = s ? zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
    // A successful add hands the source to the archive; after a failed one it must be freed here.
    if (i < 0 && s) zip_source_free(s);
    if (i < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, static_cast<zip_uint64_t>(i), 0, 0, 0) != 0) {
      // The message is taken before the discard, because the error belongs to the archive that is
      // about to be freed.
      Error failed = archiveError(za);
      zip_discard(za);
      zip_source_free(buffer);
      return fail(failed);
    }
  }
  if (zip_close(za) != 0) {
    Error failed = archiveError(za);
    // A failed close leaves the archive open, so it still has to be discarded before our own
    // reference to the buffer is dropped.
    zip_discard(za);
    zip_source_free(buffer);
    return fail(failed);
  }
  std::string out;
  bool ok = zip_source_open(buffer) == 0;
  if (ok) {
    // Seeking to the end and asking for the position gives the archive's size; the second seek
    // returns to the start for reading.
    ok = zip_source_seek(buffer, 0, SEEK_END) == 0;
    const zip_int64_t size = ok ? zip_source_tell(buffer) : -1;
    ok = size >= 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0;
    if (ok) out.resize(static_cast<size_t>(size));
    size_t done = 0;
    // A read may return fewer bytes than asked for, so it repeats until the string is full. Zero
    // bytes before that point means a truncated archive and counts as failure.
    while (ok && done < out.size()) {
      const zip_int64_t n = zip_source_read(buffer, out.data() + done, out.size() - done);
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  if (!ok) return fail(Error("zip: the written archive cannot be read back"));
  if (Error e = zeroZipTimes(out); !e.ok()) return fail(e);
  return out;
}

// Reads and verifies all copies before packing, so one damaged file fails the whole bundle and no
// partial ZIP comes out.
Result<HandoffBundle> HandoffArtifacts::handoffOutputBundle(const HandoffVersion& v) const {
  std::vector<std::string> copies;
  copies.reserve(v.files.size());
  for (const HandoffArtifact& a : v.files) {
    auto bytes = readHandoffArtifact(v, a);
    if (!bytes) return fail(bytes.error());
    copies.push_back(std::move(*bytes));
  }
  const std::string manifest = handoffBundleManifest(v);
  std::vector<ZipEntry> entries;
  entries.reserve(copies.size() + 1);
  // The prefix keeps project files apart from the manifest: an output itself called
  // tellvane-manifest.json lands in files/ and does not clash with the entry added below.
  for (size_t i = 0; i < copies.size(); ++i) entries.push_back({"files/" + v.files[i].path, copies[i]});
  entries.push_back({"tellvane-manifest.json", manifest});
  auto zip = deflatedZip(entries);
  if (!zip) return fail(zip.error());
  HandoffBundle b;
  // The digest covers the finished ZIP. With the entry times cleared, it does not depend on when
  // the bundle was built.
  b.sha256 = agentsetup::sha256Hex(*zip);
  b.zip = std::move(*zip);
  return b;
}

}  // namespace tv::coord
