// Text and id-list helpers shared by the Zalo tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "store/sqlite.h"

namespace tv::store {

// Reads every row of a prepared query with `scan` (const Row& → Result<T>).
// A failing prepare is wrapped as "<query_phrase>: cause", a failing step as
// "<iter_phrase>: cause"; a scan error is returned as it is. No partial list.
template <class T, class Scan>
Result<std::vector<T>> collectRows(Result<Stmt> st, std::string_view query_phrase, std::string_view iter_phrase,
                                   Scan&& scan) {
  if (!st) return fail(wrap(st.error(), "{}", query_phrase));
  std::vector<T> out;
  Error scan_err;
  auto err = st->each([&](const Row& row) -> Error {
    Result<T> v = scan(row);
    if (!v) {
      scan_err = v.error();
      return scan_err;
    }
    out.push_back(std::move(*v));
    return {};
  });
  if (!scan_err.ok()) return fail(scan_err);
  if (!err.ok()) return fail(wrap(err, "{}", iter_phrase));
  return out;
}

// `s` unchanged (byte for byte) when it has at most `n` code points, else its
// first `n` code points with each invalid byte shown as U+FFFD. No mark is
// appended.
std::string cutRunes(std::string_view s, size_t n);
// trimmed() then cutRunes().
std::string trimCut(std::string_view s, size_t n);

// A batch's stored id list split at every ",": as stored (elements kept with
// their blanks, empty ones too) or cleaned (trimmed, empty ones dropped).
std::vector<std::string> splitMsgIDs(std::string_view joined);
std::vector<std::string> splitMsgIDsClean(std::string_view joined);

// SQL condition that holds when the row's msg_ids, a comma-joined id list,
// holds the bound id as one whole element (never as a part of another id).
inline constexpr std::string_view kMsgIDElementMatch = "instr(',' || msg_ids || ',', ',' || ? || ',') > 0";

}  // namespace tv::store
