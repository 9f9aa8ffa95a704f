// Short ids that people type: three digits for projects, four for sessions,
// drawn uniformly from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::store {

class Sql;
class Store;

inline constexpr int kShortIDDraws = 500;

// Every id of the range is in use. Wrapped so the text names the range; the
// routes answer it 409.
extern const Error ErrShortIDsExhausted;

// Answers whether a candidate is already in use; an error fails the draw, so
// that an unreadable table never passes a used id off as free.
using ShortIDTaken = std::function<Result<bool>(const std::string& candidate)>;
// Fills the buffer with random bytes.
using RandomSource = std::function<Error(unsigned char* buf, size_t n)>;

// The kernel's secure random source (getrandom).
Error systemRandom(unsigned char* buf, size_t n);

// Up to 500 independent draws from lo..hi (decimal text); the first candidate
// that `taken` calls free, or the first at all when `taken` is empty. When
// every draw hits a used id the range is walked from a random point, so an
// id is found while any is free.
// Errors: "đúc id ngắn: %w" for a failing random source or taken test, and
// ErrShortIDsExhausted as "đúc id ngắn: cả %d id trong khoảng %d..%d đều đã
// dùng — hết chỗ".
Result<std::string> newShortID(int64_t lo, int64_t hi, const ShortIDTaken& taken,
                               const RandomSource& random = systemRandom);

// The table group of the short project and session ids: a light view over a
// store's connection that holds only the store, made where it is used
// (`store::ShortIds(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class ShortIds {
 public:
  explicit ShortIds(Store& st) : st_(st) {}

  // A free project id, 100..999.
  Result<std::string> NewProjectID();
  // A free session id, 1000..9999: neither a session nor a schedule target,
  // nor (when `logs_dir` is given) the name of a transcript left in it, so a
  // new session never inherits a removed one's output. When only ids with a
  // leftover transcript remain, one of those is given: the caller starts its
  // transcript afresh.
  Result<std::string> NewConvID(const std::string& logs_dir = "");
  // Whether a session has the id or a schedule names it as target.
  Result<bool> convIDTaken(std::string_view id);

 private:
  Store& st_;
};

// Draws on a connection the caller holds (or a transaction on it): a free
// project id, a free session id, and whether a session id is taken.
Result<std::string> newProjectIDLocked(Sql& db);
Result<std::string> newConvIDLocked(Sql& db, const std::string& logs_dir = "");
Result<bool> convIDTakenLocked(Sql& db, std::string_view id);

// The id of a memory write batch: the prefix (a session id, or the source
// of a batch that has none), "-", the number, "-" and 8 lower-case hex
// digits from 4 random bytes; without random bytes only the prefix, "-" and
// the number.
std::string newMemBatchID(std::string_view prefix, int64_t number, const RandomSource& random = systemRandom);

}  // namespace tv::store
