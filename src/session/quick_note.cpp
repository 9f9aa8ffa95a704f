/*
 * Cuts the quick-note marker out of a prompt and stores note texts as memory records.
 * splitQuickNote repeats the search and cut until no marker is left, then tidies the blanks the
 * cuts left behind. recordQuickNote stores the text it is given without splitting it again.
 */
#include "session/quick_note.h"

#include "base/text.h"
#include "store/mem_records.h"
#include "store/mem_topics.h"

namespace tv::session {

namespace {

// Bytes of a multi-byte UTF-8 character do not count, so a marker right after an accented letter
// is accepted.
bool quickNoteWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The offsets of the markers of `s`, left to right, each judged against `s`
// as it stands (neighbouring markers share the byte between them).
std::vector<size_t> quickNoteMarkers(std::string_view s) {
  std::vector<size_t> at;
  const size_t n = kQuickNoteMarker.size();
  for (size_t i = 0; i + n <= s.size(); ++i) {
    if (!equalFoldASCII(s.substr(i, n), kQuickNoteMarker)) continue;
    if (i > 0 && (quickNoteWordByte(s[i - 1]) || s[i - 1] == '@')) continue;
    if (i + n < s.size() && quickNoteWordByte(s[i + n])) continue;
    at.push_back(i);
    // Together with the loop's ++i this resumes at the byte just after the marker.
    i += n - 1;
  }
  return at;
}

bool quickNoteBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

}  // namespace

QuickNote splitQuickNote(std::string_view text) {
  QuickNote out;
  std::string s(text);
  // "@note@note" needs two passes: the second marker is refused at first because 'e' stands before
  // it, and stands alone once the first is cut. Each pass shortens the text, so the loop ends.
  for (;;) {
    auto at = quickNoteMarkers(s);
    if (at.empty()) break;
    out.found = true;
    std::string kept;
    size_t from = 0;
    for (size_t i : at) {
      kept.append(s, from, i - from);
      from = i + kQuickNoteMarker.size();
    }
    kept.append(s, from);
    s = std::move(kept);
  }
  if (!out.found) {
    out.prompt = std::string(text);
    return out;
  }
  std::string squeezed;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && quickNoteBlank(s[j])) ++j;
    // Only runs of two or more shrink, so a single tab stays a tab. "fix @note this" leaves two
    // spaces after the cut and becomes "fix this".
    if (j - i >= 2) {
      squeezed += ' ';
      i = j;
    } else {
      squeezed += s[i++];
    }
  }
  std::vector<std::string> lines;
  for (std::string_view line : split(squeezed, "\n")) lines.emplace_back(trimSpace(line));
  out.note = std::string(trimSpace(joinStrings(lines, "\n")));
  out.prompt = out.note;
  return out;
}

Error recordQuickNote(store::Store& st, std::string_view sid, std::string_view project, std::string_view note) {
  if (trimSpace(note).empty())
    return Error(fmt::format("ghi chú rỗng: {} đứng một mình thì không có gì để ghi", kQuickNoteMarker));
  store::MemRecord rec;
  rec.topic = store::kQuickNoteName;
  rec.tags = "quicknote";
  rec.prompt = std::string(note);
  rec.sid = std::string(sid);
  rec.project = std::string(project);
  auto added = store::MemRecords(st).AddProjectMemRecord(rec);
  if (!added) return wrap(added.error(), "không lưu được ghi chú nhanh");
  return Error();
}

}  // namespace tv::session
