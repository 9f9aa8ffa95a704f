// Text and id-list helpers shared by the Zalo tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tv::store {

// `s` without surrounding Unicode white space, as an owned string.
std::string trimmed(std::string_view s);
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
