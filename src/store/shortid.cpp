#include "store/shortid.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/random.h"
#include "store/store.h"

namespace tv::store {

const Error ErrShortIDsExhausted = Error::sentinel("hết chỗ");

Error systemRandom(unsigned char* buf, size_t n) { return secureRandom(buf, n); }

namespace {

// A uniform integer in 0..span-1 by rejection, so no value is favoured.
Result<uint64_t> uniform(uint64_t span, const RandomSource& random) {
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
  for (;;) {
    unsigned char b[8];
    if (auto err = random(b, sizeof b); !err.ok()) return fail(err);
    uint64_t v = 0;
    for (unsigned char x : b) v = (v << 8) | x;
    if (v < limit) return v % span;
  }
}

}  // namespace

Result<std::string> newShortID(int64_t lo, int64_t hi, const ShortIDTaken& taken, const RandomSource& random) {
  if (hi < lo) return fail(errorf("đúc id ngắn: khoảng {}..{} rỗng", lo, hi));
  const auto span = static_cast<uint64_t>(hi - lo) + 1;
  for (int i = 0; i < kShortIDDraws; ++i) {
    auto v = uniform(span, random);
    if (!v) return fail(wrap(v.error(), "đúc id ngắn"));
    std::string candidate = std::to_string(lo + static_cast<int64_t>(*v));
    if (!taken) return candidate;
    auto used = taken(candidate);
    if (!used) return fail(wrap(used.error(), "đúc id ngắn"));
    if (!*used) return candidate;
  }
  // Random draws only find the last free ids by luck: walk the range.
  auto start = uniform(span, random);
  if (!start) return fail(wrap(start.error(), "đúc id ngắn"));
  for (uint64_t k = 0; k < span; ++k) {
    std::string candidate = std::to_string(lo + static_cast<int64_t>((*start + k) % span));
    auto used = taken(candidate);
    if (!used) return fail(wrap(used.error(), "đúc id ngắn"));
    if (!*used) return candidate;
  }
  return fail(Error::withCause(
      fmt::format("đúc id ngắn: cả {} id trong khoảng {}..{} đều đã dùng — hết chỗ", span, lo, hi),
      ErrShortIDsExhausted));
}

// ---- store side

Result<std::string> newProjectIDLocked(Sql& db) {
  return newShortID(100, 999, [&db](const std::string& id) -> Result<bool> {
    auto st = db.queryRow("SELECT 1 FROM projects WHERE id = ? LIMIT 1", id);
    if (st) return true;
    if (st.error().is(ErrNoRows)) return false;
    return fail(wrap(st.error(), "read project id {}", id));
  });
}

Result<bool> convIDTakenLocked(Sql& db, std::string_view id) {
  auto st = db.queryRow(
      "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1) OR EXISTS(SELECT 1 FROM scheduler_job WHERE target_sid = ?1)",
      id);
  if (!st) return fail(wrap(st.error(), "read session id {}", id));
  bool taken = false;
  if (auto err = st->scan(taken); !err.ok()) return fail(wrap(err, "read session id {}", id));
  return taken;
}

Result<std::string> newConvIDLocked(Sql& db, const std::string& logs_dir) {
  auto byRow = [&db](const std::string& id) { return convIDTakenLocked(db, id); };
  if (logs_dir.empty()) return newShortID(1000, 9999, byRow);
  auto fresh = newShortID(1000, 9999, [&](const std::string& id) -> Result<bool> {
    auto used = byRow(id);
    if (!used || *used) return used;
    std::error_code ec;
    bool left = std::filesystem::symlink_status(std::filesystem::path(logs_dir) / (id + ".log"), ec).type() !=
                std::filesystem::file_type::not_found;
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(wrap(Error(ec.message()), "look for transcript of {}", id));
    return left;
  });
  if (fresh || !fresh.error().is(ErrShortIDsExhausted)) return fresh;
  return newShortID(1000, 9999, byRow);
}

Result<std::string> ShortIds::NewProjectID() {
  auto c = st_.lock();
  return newProjectIDLocked(c);
}

Result<std::string> ShortIds::NewConvID(const std::string& logs_dir) {
  auto c = st_.lock();
  return newConvIDLocked(c, logs_dir);
}

Result<bool> ShortIds::convIDTaken(std::string_view id) {
  auto c = st_.lock();
  return convIDTakenLocked(c, id);
}

Error Store::backfillProjectIDs() {
  auto c = lock();
  std::vector<std::string> names;
  {
    auto st = c.query("SELECT name FROM projects WHERE id = '' ORDER BY fixed_ts(created_at) ASC, rowid ASC");
    if (!st) return wrap(st.error(), "tìm dự án chưa có id");
    // Read every name and close the cursor before the first write.
    auto found = st->all<std::string>(
        [](const Row& row) -> Result<std::string> {
          auto name = scanColumn<std::string>(row);
          if (!name) return fail(wrap(name.error(), "đọc tên dự án"));
          return name;
        },
        "duyệt dự án chưa có id");
    if (!found) return found.error();
    names = std::move(*found);
  }
  for (const auto& name : names) {
    auto id = newProjectIDLocked(c);
    if (!id) return id.error();
    auto r = c.exec("UPDATE projects SET id = ? WHERE name = ?", *id, name);
    if (!r) return wrap(r.error(), "cấp id cho dự án {}", name);
  }
  return {};
}

std::string newMemBatchID(std::string_view prefix, int64_t number, const RandomSource& random) {
  std::string id = fmt::format("{}-{}", prefix, number);
  if (auto hex = randomHex(4, random)) id += "-" + *hex;
  return id;
}

}  // namespace tv::store
