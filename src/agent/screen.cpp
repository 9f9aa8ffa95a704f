#include "agent/screen.h"

#include <algorithm>
#include <thread>

#include <re2/re2.h>
#include <utf8proc.h>

#include "agent/terminal_text.h"
#include "base/text.h"

namespace tv::agent {

namespace {

// Byte-wise (Latin-1) so that a sequence is found whatever bytes surround it,
// invalid UTF-8 included.
const RE2& ansiSequencePattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2("\\x1b\\[[0-?]*[ -/]*[@-~]|\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)", opts);
  }();
  return *re;
}

void foldInto(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t cp = decodeRune(s, i, len);
    i += len;
    if (isSpaceRune(cp)) continue;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
}

bool allMatch(const std::vector<Pattern>& pats, std::string_view text) {
  for (const auto& p : pats)
    if (!matches(p, text)) return false;
  return true;
}

}  // namespace

std::string StripANSI(std::string_view raw) {
  if (raw.find('\x1b') == std::string_view::npos) return std::string(raw);
  std::string out(raw);
  RE2::GlobalReplace(&out, ansiSequencePattern(), "");
  return out;
}

std::string NormalizeForMatch(std::string_view raw) {
  std::string out;
  if (raw.find('\x1b') == std::string_view::npos) {
    foldInto(out, raw);  // no copy of the input on the common path
  } else {
    foldInto(out, StripANSI(raw));
  }
  return out;
}

std::string EncodePrompt(std::string_view text, const Profile& p) {
  std::string out;
  out.reserve(text.size() + 12);
  if (p.BracketedPaste) out += "\x1b[200~";
  for (char c : text)
    if (c != '\x1b') out += c;
  if (p.BracketedPaste) out += "\x1b[201~";
  return out;
}

Error Send(const Writer& w, std::string_view text, const Profile& p) {
  if (Error e = w(EncodePrompt(text, p)); !e.ok()) return wrap(e, "write prompt");
  if (p.SubmitDelay.count() > 0) std::this_thread::sleep_for(p.SubmitDelay);
  if (Error e = w("\r"); !e.ok()) return wrap(e, "submit prompt");
  return Error();
}

std::string trimNote(std::string_view line) {
  std::string s;
  s.reserve(line.size());
  for (char c : line)
    if (c != '\r') s += c;
  return limitRunes(trimSpace(s), 240);
}

namespace {

// Frame and logo glyphs: box drawing, block elements and braille patterns,
// and the corner Claude Code draws before a turn's result ("⎿").
bool drawingGlyph(char32_t cp) {
  return (cp >= 0x2500 && cp <= 0x259F) || (cp >= 0x2800 && cp <= 0x28FF) || cp == 0x23BF;
}

// The line with its drawing glyphs turned into blanks and its ends trimmed.
std::string readableLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(line, i, len);
    if (drawingGlyph(cp)) {
      out += ' ';
    } else {
      out.append(line.substr(i, len));
    }
    i += len;
  }
  return std::string(trimSpace(out));
}

}  // namespace

namespace {

// The line of `screen` that makes a verdict of `pats`: the last line that
// matches every pattern, else the first that matches the first one.
std::string credentialNote(const std::string& screen, const std::vector<Pattern>& pats) {
  std::string note, first_partial;
  for (std::string_view raw : split(screen, "\n")) {
    std::string line = readableLine(raw);
    if (!carriesWords(line)) continue;
    std::string folded = NormalizeForMatch(line);
    if (allMatch(pats, folded)) {
      note = trimNote(line);
    } else if (first_partial.empty() && matches(pats.front(), folded)) {
      first_partial = trimNote(line);
    }
  }
  return note.empty() ? first_partial : note;
}

}  // namespace

CredentialVerdict CredentialFailure(std::string_view output, const Profile& p) {
  const auto& pats = p.CredentialFailurePatterns;
  const auto& retry = p.CredentialRetryPatterns;
  if (pats.empty() && retry.empty()) return {};
  const std::string folded = NormalizeForMatch(output);
  // The screen laid out as a terminal shows it: an agent that places its
  // text with cursor moves prints one long line otherwise, led by its logo,
  // and one that redraws only the cells that change (Claude Code's retry
  // line) has its words only there. Rendered when the bytes give a hint.
  std::string screen;
  bool rendered = false;
  auto shown = [&]() -> const std::string& {
    if (!rendered) screen = renderFinalScreen(output);
    rendered = true;
    return screen;
  };
  if (!pats.empty()) {
    bool failed = allMatch(pats, folded);
    if (!failed && std::any_of(pats.begin(), pats.end(), [&](const Pattern& pat) { return matches(pat, folded); }))
      failed = allMatch(pats, NormalizeForMatch(shown()));
    if (failed) return CredentialVerdict{true, credentialNote(shown(), pats), false};
  }
  // Retries are read from the screen alone: the bytes of a retry line stay
  // in the tail after the agent has drawn its answer over it.
  if (retry.empty() || std::none_of(retry.begin(), retry.end(), [&](const Pattern& pat) { return matches(pat, folded); }))
    return {};
  if (!allMatch(retry, NormalizeForMatch(shown()))) return {};
  return CredentialVerdict{true, credentialNote(shown(), retry), true};
}

bool carriesWords(std::string_view line) {
  for (std::string_view part : fields(line)) {
    if (part.find("://") != std::string_view::npos || part.starts_with("www.")) continue;
    int letters = 0;
    for (size_t i = 0; i < part.size();) {
      size_t len = 0;
      char32_t cp = decodeRune(part, i, len);
      i += len;
      switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
          ++letters;
          break;
        default:
          break;
      }
    }
    if (letters >= 2) return true;
  }
  return false;
}

namespace {

const StartupDialog* dialogOnFolded(std::string_view folded, const Profile& p) {
  if (p.StartupDialogs.empty() || folded.empty()) return nullptr;
  // A sign-in menu waits for a choice too, but its verdict is that the agent
  // is not signed in.
  if (!p.CredentialFailurePatterns.empty() && allMatch(p.CredentialFailurePatterns, folded)) return nullptr;
  if (!p.CredentialRetryPatterns.empty() && allMatch(p.CredentialRetryPatterns, folded)) return nullptr;
  for (const StartupDialog& d : p.StartupDialogs)
    if (!d.patterns.empty() && allMatch(d.patterns, folded)) return &d;
  return nullptr;
}

}  // namespace

const StartupDialog* StartupDialogOn(std::string_view output, const Profile& p) {
  if (p.StartupDialogs.empty() || output.empty()) return nullptr;
  return dialogOnFolded(NormalizeForMatch(output), p);
}

std::string ShownLast(std::string_view output, const Profile& p) {
  std::string folded = NormalizeForMatch(output);
  if (!p.ReadyScreenPattern) return folded;
  const re2::StringPiece text(folded.data(), folded.size());
  size_t after = 0;
  for (size_t at = 0; at <= folded.size();) {
    re2::StringPiece m;
    if (!p.ReadyScreenPattern->Match(text, at, folded.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t end = static_cast<size_t>(m.data() - folded.data()) + m.size();
    after = end;
    at = m.empty() ? end + 1 : end;
  }
  folded.erase(0, after);
  return folded;
}

const StartupDialog* StartupDialogShown(std::string_view output, const Profile& p) {
  if (p.StartupDialogs.empty() || output.empty()) return nullptr;
  return dialogOnFolded(ShownLast(output, p), p);
}

bool AsksShown(std::string_view output, const Profile& p) {
  const std::string shown = ShownLast(output, p);
  for (const Pattern& q : p.PromptPatterns)
    if (matches(q, shown)) return true;
  return false;
}

bool TrustPrompt(std::string_view output, const Profile& p) {
  const StartupDialog* d = StartupDialogShown(output, p);
  return d && d->folderTrust;
}

}  // namespace tv::agent
