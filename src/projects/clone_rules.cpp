// The pure parts of clone jobs: the URL rule, case folding, git's command
// line and environment, and the reading of git's progress lines.
#include <re2/re2.h>
#include <utf8proc.h>

#include <charconv>

#include "base/text.h"
#include "projects/clone.h"

namespace tv::projects {

namespace {

// One message serves all the URL refusals below. It takes no part of the input, so a password or
// token typed into the URL is not echoed back.
constexpr std::string_view kCloneURLRefusal = "Nhập URL clone HTTPS hoặc SSH của repo; không kèm mật khẩu/token";

Error cloneURLRefused() { return Error(std::string(kCloneURLRefusal)); }

// The cast matters: `std::isxdigit` on a negative `char` is undefined behaviour.
bool cloneHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts a two-digit escape.
bool cloneEscapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the string: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
    // "%41" has size 3 and goes on.
    if (i + 2 >= s.size()) return false;
    if (!cloneHexDigit(s[i + 1]) || !cloneHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The ASCII bytes a host name may hold (letters, digits and the characters
// URL hosts allow); bytes above 0x7f pass as they are.
bool cloneHostByte(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  // "/" and "@" are absent because the caller has already cut the authority at them. "%" is let
  // through here and its two digits are checked by `cloneEscapesValid`.
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host name of an authority's host part without its port, or nullopt
// when the host part is malformed (bad IPv6 brackets, a port of non-digits).
std::optional<std::string_view> cloneHostName(std::string_view hostport) {
  for (unsigned char c : hostport)
    if (!cloneHostByte(c)) return std::nullopt;
  if (!cloneEscapesValid(hostport)) return std::nullopt;
  std::string_view host = hostport, port;
  // An IPv6 literal holds colons itself, so its port is looked for only after the bracket:
  // "[::1]:22" gives host "::1" and port "22", while "[::1]22" is refused.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Without brackets one colon at most is allowed. "a:b:1" splits at the last colon into "a:b"
    // and "1", and the colon left in the host refuses it.
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  // An absent port and an empty one ("host:") both pass, since the loop then has nothing to test.
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  return host;
}

bool cloneSchemeValid(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

Result<std::string> cloneURLForm(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return fail(cloneURLRefused());
  std::string_view scheme = s.substr(0, colon);
  if (!cloneSchemeValid(scheme)) return fail(cloneURLRefused());
  const bool https = equalFoldASCII(scheme, "https"), ssh = equalFoldASCII(scheme, "ssh");
  if (!https && !ssh) return fail(cloneURLRefused());
  std::string_view rest = s.substr(colon + 1);
  // No query and no fragment at all, not even an empty one.
  if (rest.find_first_of("?#") != std::string_view::npos) return fail(cloneURLRefused());
  if (rest.substr(0, 2) != "//") return fail(cloneURLRefused());  // an opaque URL has no host
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  // With no slash, `slash` is npos and the authority takes the whole rest. The path is then empty
  // and the next test refuses it, since a bare host names no repo.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path.empty() || path == "/" || !cloneEscapesValid(path)) return fail(cloneURLRefused());
  // Splitting at the last "@" keeps the host as what follows all user text. An "@" in the path
  // cannot interfere, because the path is already cut off.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    // Only ssh may name a user, and never with a password.
    if (!ssh || user.empty() || user.find(':') != std::string_view::npos || !cloneEscapesValid(user))
      return fail(cloneURLRefused());
    authority = authority.substr(at + 1);
  }
  auto host = cloneHostName(authority);
  if (!host || host->empty()) return fail(cloneURLRefused());
  return std::string(s);
}

// The simple case fold of one code point: its own fold when that is a single
// code point, else its lower case.
char32_t cloneSimpleFold(char32_t cp) {
  utf8proc_int32_t out[4];
  int last = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), out, 4,
                                               static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD), &last);
  // A fold to several code points must not be cut to its first one: "ß" folds to "ss", so n is 2
  // and the lower case "ß" is used instead. It thus matches "ẞ" but not "ss". A negative n, an
  // error, takes the same way out.
  if (n == 1) return static_cast<char32_t>(out[0]);
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

}  // namespace

bool cloneJobActive(std::string_view state) {
  // "cleanup_needed" counts as active although the clone itself is no longer running, so callers
  // must not read true as "git is running".
  return state == "running" || state == "cancelling" || state == "cleanup_needed";
}

Result<std::string> cleanCloneURL(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty() || s.find('\\') != std::string_view::npos) return fail(cloneURLRefused());
  // Trimming removed only the outer blanks. This walk goes by code point, not byte, so that inner
  // Unicode spaces and control characters, line breaks among them, are refused too.
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = decodeRune(s, i, len);
    if (isSpaceRune(cp) || utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CC)
      return fail(cloneURLRefused());
    i += len;
  }
  // The short SSH form, as in "git@host:team/app", has no scheme and needs its own split. Only the
  // user "git" is taken: "bob@host:app" goes on to `cloneURLForm`, where "bob@host" fails as a
  // scheme.
  if (s.substr(0, 4) == "git@" && s.find("://") == std::string_view::npos) {
    std::string_view rest = s.substr(4);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return fail(cloneURLRefused());
    std::string_view host = rest.substr(0, colon), path = rest.substr(colon + 1);
    if (host.empty() || host.find_first_of("/@:") != std::string_view::npos) return fail(cloneURLRefused());
    // A leading "-" is refused because a command given this path could read it as an option.
    if (path.empty() || path.front() == '-') return fail(cloneURLRefused());
    return std::string(s);
  }
  return cloneURLForm(s);
}

// Compares code point by code point, each side stepping by its own byte length, as equal letters
// can differ in size: the Kelvin sign takes three bytes and matches the one-byte "k". If one
// string ends first, the final test returns false.
bool equalFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 1, lb = 1;
    char32_t ca = decodeRune(a, i, la), cb = decodeRune(b, j, lb);
    if (ca != cb && cloneSimpleFold(ca) != cloneSimpleFold(cb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

// The program name is not in the list. The `-c` settings must stand before `clone` to apply to git
// as a whole, and "--" keeps `url` and `target` from being read as options. `--progress` makes git
// report even when its output is no terminal, which `parseCloneProgress` depends on. `hooks_dir`
// doubles as the template, so its contents are copied into the new repo in place of git's default
// template.
std::vector<std::string> cloneGitArgs(const std::string& hooks_dir, const std::string& url, const std::string& target) {
  return {"-c",
          "core.hooksPath=" + hooks_dir,
          "-c",
          "protocol.file.allow=never",
          "-c",
          "protocol.ext.allow=never",
          "-c",
          "core.askPass=",
          "clone",
          "--progress",
          "--no-recurse-submodules",
          "--template=" + hooks_dir,
          "--",
          url,
          target};
}

std::vector<std::string> cloneGitEnv(const std::vector<std::string>& daemon_env) {
  std::vector<std::string> env;
  for (const std::string& e : daemon_env)
    if (toLowerASCII(std::string_view(e).substr(0, 4)) != "git_") env.push_back(e);
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GCM_INTERACTIVE=never");
  env.push_back("GIT_PAGER=cat");
  // No terminal answers here: batch mode makes ssh fail instead of asking for a password, and
  // strict checking makes it fail on an unknown host key.
  env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=yes");
  return env;
}

// Git redraws its progress line, so one tail may hold many steps, and the last readable one wins:
// 12% followed by 47% gives 47. Text without a known label gives nullopt.
std::optional<CloneProgressStep> parseCloneProgress(std::string_view tail) {
  static const RE2 kProgress(R"((?i)(Receiving objects|Resolving deltas|Updating files|Checking out files):\s*(\d+)%)");
  re2::StringPiece input(tail.data(), tail.size());
  std::string label, digits;
  std::optional<CloneProgressStep> last;
  // Each match moves `input` past itself, which is what ends the loop. `input` only views `tail`;
  // no text is copied but the two captures.
  while (RE2::FindAndConsume(&input, kProgress, &label, &digits)) {
    int64_t pct = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pct);
    // A number too large for 64 bits is skipped, and the step found before it stays in `last`.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    const std::string lower = toLowerASCII(label);
    CloneProgressStep step;
    step.percent = pct;
    // Git has used both labels for the checkout step, so they share one phase.
    if (lower == "updating files" || lower == "checking out files") {
      step.phase = "checkout";
      step.message = "Đang tạo file làm việc…";
    } else if (lower == "resolving deltas") {
      step.phase = "resolving";
      step.message = "Đang ghép dữ liệu…";
    } else {
      step.phase = "receiving";
      step.message = "Đang tải dữ liệu…";
    }
    last = std::move(step);
  }
  return last;
}

}  // namespace tv::projects

namespace tv::ipc {
template <>
const RecordDesc& describe<projects::ProjectCloneJob>() {
  using J = projects::ProjectCloneJob;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const RecordDesc d("projectCloneJob",
                            {field<&J::id>("id"), field<&J::name>("name"), field<&J::path>("path"),
                             field<&J::state>("state"), field<&J::phase>("phase"), field<&J::percent>("percent"),
                             field<&J::message>("message"), field<&J::created>("created"),
                             field<&J::updated>("updated"), field<&J::pid>("pid", kOmitEmpty),
                             field<&J::started>("started")});
  return d;
}
template <>
const RecordDesc& describe<projects::ProjectCloneRequest>() {
  using R = projects::ProjectCloneRequest;
  static const RecordDesc d("projectCloneRequest",
                            {field<&R::name>("name"), field<&R::url>("url"), field<&R::path>("path")});
  return d;
}
}  // namespace tv::ipc
