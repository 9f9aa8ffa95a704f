// Screen matching over raw terminal output: escape stripping, the folding
// for matches, the tail a turn judges, and every built-in profile's prompt,
// credential-failure and trust patterns over the result, and the input box
// read from the screen the output draws.
//
// Input: one byte that sets the tail's size, then output chunks separated by
// NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/input_box.h"
#include "agent/profile.h"
#include "agent/screen.h"
#include "agent/turn.h"
#include "base/text.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tv;
using namespace tv::agent;

const std::map<std::string, Profile>& profiles() {
  static const auto* p = new std::map<std::string, Profile>(BuiltIn());
  return *p;
}

void checkFolded(std::string_view raw, const std::string& folded) {
  TV_FUZZ_EXPECT(validUTF8(folded), folded);
  for (size_t i = 0; i < folded.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(folded, i, len);
    TV_FUZZ_EXPECT(!isSpaceRune(cp), folded);
    TV_FUZZ_EXPECT(!(cp >= 'A' && cp <= 'Z'), folded);
    i += len;
  }
  // Folding settles after one pass unless an ESC is left, whose removal
  // could close a sequence the dropped white space had split.
  if (folded.find('\x1b') == std::string::npos)
    TV_FUZZ_EXPECT(NormalizeForMatch(folded) == folded, std::string(raw));
}

void checkNote(const std::string& note) {
  TV_FUZZ_EXPECT(note.find('\r') == std::string::npos, note);
  TV_FUZZ_EXPECT(runeCount(note) <= 241, note);
}

void checkProfile(const Profile& p, std::string_view tail, const std::string& folded) {
  for (const Pattern& pat : p.PromptPatterns) (void)matches(pat, folded);
  CredentialVerdict v = CredentialFailure(tail, p);
  if (v.failed) checkNote(v.note);
  const StartupDialog* dialog = StartupDialogOn(tail, p);
  const StartupDialog* shown = StartupDialogShown(tail, p);
  TV_FUZZ_EXPECT(TrustPrompt(tail, p) == (shown && shown->folderTrust), p.Name);
  if (p.StartupDialogs.empty()) TV_FUZZ_EXPECT(!dialog, p.Name);
  if (dialog) TV_FUZZ_EXPECT(!v.failed, p.Name);
  // What the agent shows last is a part of what it showed.
  TV_FUZZ_EXPECT(folded.ends_with(ShownLast(tail, p)), p.Name);
  // The input box holds text only where the profile reads one, and then
  // text that is no placeholder of it.
  const InputBoxReading box = InputBoxOn(tail, p, p.Cols, p.Rows);
  if (!p.Input.readable()) TV_FUZZ_EXPECT(box.state == InputBoxReading::State::kUnread, p.Name);
  TV_FUZZ_EXPECT(box.holdsText() == !box.text.empty(), p.Name);
  for (const std::string& placeholder : p.Input.placeholders) TV_FUZZ_EXPECT(box.text != placeholder, p.Name);

  // A prompt reaches the agent without ESC bytes of its own.
  std::string typed = EncodePrompt(tail, p);
  std::string_view body = typed;
  if (p.BracketedPaste) {
    TV_FUZZ_EXPECT(body.starts_with("\x1b[200~") && body.ends_with("\x1b[201~"), p.Name);
    body = body.substr(6, body.size() - 12);
  }
  TV_FUZZ_EXPECT(body.find('\x1b') == std::string_view::npos, p.Name);
  TV_FUZZ_EXPECT(body.size() <= tail.size(), p.Name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = 1 + static_cast<size_t>(data[0]) * 16;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string all, tail;
  for (;;) {
    size_t nul = rest.find('\0');
    std::string_view chunk = rest.substr(0, nul);
    all.append(chunk);
    appendTail(tail, chunk, limit);
    TV_FUZZ_EXPECT(tail.size() <= limit, std::to_string(tail.size()));
    TV_FUZZ_EXPECT(std::string_view(all).ends_with(tail), tail);
    // A cut tail starts on a character: it gives up at most a character's
    // three continuation bytes of the limit.
    if (all.size() <= limit) TV_FUZZ_EXPECT(tail.size() == all.size(), tail);
    else TV_FUZZ_EXPECT(tail.size() + 3 >= limit, tail);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  std::string stripped = StripANSI(all);
  TV_FUZZ_EXPECT(stripped.size() <= all.size(), all);
  if (all.find('\x1b') == std::string::npos) TV_FUZZ_EXPECT(stripped == all, all);

  std::string folded = NormalizeForMatch(tail);
  checkFolded(tail, folded);
  for (const auto& [name, p] : profiles()) checkProfile(p, tail, folded);
  checkNote(trimNote(all));
  return 0;
}
