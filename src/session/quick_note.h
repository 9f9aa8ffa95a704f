// Quick notes: a prompt (or an initial prompt) that carries the marker
// "@note" is also saved as a note in its project's long-term memory, and
// goes on to the agent without the marker.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::store {
class Store;
}

namespace tv::session {

inline constexpr std::string_view kQuickNoteMarker = "@note";

struct QuickNote {
  bool found = false;
  std::string note;    // the cleaned text, saved as the note
  std::string prompt;  // what is sent on: the same cleaned text, or the input unchanged without a marker
};

// The marker, in any case, stands alone: neither an ASCII letter, digit,
// underscore nor "@" right before it, and no letter, digit or underscore
// right after it. Every marker is removed (again until none is left), runs
// of blanks other than line feeds become one space, and each line and the
// whole are trimmed.
QuickNote splitQuickNote(std::string_view text);

// Saves the note as a memory record of the session's project (topic
// "quickNOTE", tags "quicknote"). A blank note is refused with "ghi chú rỗng:
// @note đứng một mình thì không có gì để ghi"; a failure to store it reads
// "không lưu được ghi chú nhanh: <cause>".
Error recordQuickNote(store::Store& st, std::string_view sid, std::string_view project, std::string_view note);

}  // namespace tv::session
