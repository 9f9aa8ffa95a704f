/*
 * Expands variables and cleans paths for recipes, and reduces raw command output to short readable
 * text. The output writer splits incoming bytes into lines while keeping a raw tail that is
 * cleaned only when read. Lines are collected under one lock and handed to the callback under
 * another, so a slow callback does not hold up someone reading the tail. The free functions keep
 * no state besides the compiled escape pattern.
 */
#include "agentsetup/output.h"

#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"

namespace tv::agentsetup {

namespace {

const RE2& terminalEscapePattern() {
  // Takes a whole CSI sequence, final byte included, so "\x1b[31mred" becomes "red". Static,
  // because the pattern is needed for every line and compiling it is costly.
  static const RE2 re("\\x1b\\[[0-?]*[ -/]*[@-~]");
  return re;
}

bool nameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

void keepLast(std::string& s, size_t n) {
  if (s.size() > n) s.erase(0, s.size() - n);
}

}  // namespace

// ${NAME} takes any name up to the brace (Windows names such as
// ProgramFiles(x86) hold parentheses); $NAME takes letters, digits and '_'.
Result<std::string> expandNativeValue(std::string_view text) {
  std::string out;
  std::string missing;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "$" at the end, or before a character that cannot start a name, stays literal: "5$" and
    // "$1" come back unchanged.
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    std::string name;
    size_t end;
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace the rest is copied as it stands and the scan ends, so "a${B" is
        // returned unchanged.
        out.append(text.substr(i));
        break;
      }
      name = std::string(text.substr(i + 2, close - i - 2));
      end = close;
    } else if (nameStart(text[i + 1])) {
      size_t j = i + 1;
      while (j < text.size() && nameChar(text[j])) ++j;
      name = std::string(text.substr(i + 1, j - i - 1));
      end = j - 1;
    } else {
      out.push_back(text[i]);
      continue;
    }
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    // An empty value counts as missing; otherwise "$DIR/bin" would quietly become "/bin".
    if (!v || !*v) missing = name;
    else out += v;
    // end is the last index consumed, and the loop's ++i steps past it. In "$HOME/bin", j stops at
    // 5, end is 4 and the scan resumes at "/".
    i = end;
  }
  if (!missing.empty()) return fail(errorf("biến môi trường {} chưa được đặt", missing));
  return out;
}

// Each argument is expanded by itself, so a value with spaces stays one argument.
Result<NativeCommand> expandNativeCommand(NativeCommand cmd) {
  auto p = expandNativeValue(cmd.program);
  if (!p) return fail(p.error());
  cmd.program = std::move(*p);
  for (auto& a : cmd.args) {
    auto v = expandNativeValue(a);
    if (!v) return fail(v.error());
    a = std::move(*v);
  }
  return cmd;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  for (auto el : split(p, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // At the root ".." has nowhere to go and is dropped, but a relative path keeps leading ones:
      // "/../a" gives "/a", "../a" stays, "a/.." gives ".". Symbolic links are not followed.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> expandNativeDir(std::string_view dir) {
  auto v = expandNativeValue(dir);
  if (!v || trimSpace(*v).empty()) return std::nullopt;
  return cleanPath(*v);
}

std::string cleanNativeText(std::string_view s) {
  // Each run of invalid bytes becomes one U+FFFD.
  std::string text;
  text.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = decodeRune(s, i, len);
    // A genuine U+FFFD in the input takes three bytes, so a length of 1 marks a decoding failure.
    const bool bad = cp == kRuneError && len == 1;
    if (!bad) text.append(s, i, len);
    else if (!inBad) appendRune(text, kRuneError);
    inBad = bad;
    i += len;
  }
  // Must come before the control filter, which would remove only the ESC and leave "[31m" behind
  // as text.
  RE2::GlobalReplace(&text, terminalEscapePattern(), "");
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = decodeRune(text, i, len);
    bool control = (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) && cp != '\t' && cp != '\n' && cp != '\r';
    if (!control) kept.append(text, i, len);
    i += len;
  }
  std::string_view t = trimSpace(kept);
  size_t n = runeCount(t);
  if (n <= kCleanRunes) return std::string(t);
  // Skips whole code points from the front, so no character is cut: of 620, the first 120 go.
  size_t skip = 0, i = 0;
  while (skip < n - kCleanRunes) {
    size_t len = 1;
    (void)decodeRune(t, i, len);
    i += len;
    ++skip;
  }
  return std::string(t.substr(i));
}

std::string nativeOutputNote(std::string_view output) {
  const std::string clean = cleanNativeText(output);
  auto words = fields(clean);
  if (words.empty()) return "";
  std::string out = "; trình cài báo: ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += " ";
    out += words[i];
  }
  return out;
}

// The caller holds mu_. A blank line leaves last_line_ alone, so "a\n\na\n" reports "a" once.
std::optional<std::string> NativeOutput::takeLineLocked() {
  std::string line = cleanNativeText(pending_);
  pending_.clear();
  if (line.empty() || line == last_line_) return std::nullopt;
  last_line_ = line;
  return line;
}

void NativeOutput::Write(std::string_view bytes) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu_);
    if (bytes.size() >= kOutputTail) {
      tail_.assign(bytes.substr(bytes.size() - kOutputTail));
    } else {
      tail_.append(bytes);
      keepLast(tail_, kOutputTail);
    }
    for (char c : bytes) {
      if (c == '\r' || c == '\n') {
        if (auto l = takeLineLocked()) lines.push_back(std::move(*l));
        continue;
      }
      pending_.push_back(c);
      // Trimming only beyond 16384 bytes, down to 8192, spreads the cost of shifting the buffer
      // over many bytes of an endless line.
      if (pending_.size() > 2 * kOutputTail) keepLast(pending_, kOutputTail);
    }
    keepLast(pending_, kOutputTail);
  }
  // Called after mu_ is released, because publish locks it again and would otherwise deadlock.
  publish(lines);
}

void NativeOutput::flush() {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu_);
    if (auto l = takeLineLocked()) lines.push_back(std::move(*l));
  }
  publish(lines);
}

void NativeOutput::publish(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // Held through the callbacks, which keeps batches apart and makes detachProgress wait. A
  // callback must therefore not call detachProgress on the same object. The callback is fetched
  // under this lock, so lines arriving after a detach are dropped.
  std::lock_guard emit(emit_mu_);
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu_);
    cb = progress_;
  }
  if (!cb) return;
  for (const auto& l : lines) cb(l);
}

void NativeOutput::detachProgress() {
  std::lock_guard emit(emit_mu_);
  std::lock_guard lk(mu_);
  progress_ = nullptr;
}

std::string NativeOutput::String() const {
  std::lock_guard lk(mu_);
  return cleanNativeText(tail_);
}

}  // namespace tv::agentsetup
