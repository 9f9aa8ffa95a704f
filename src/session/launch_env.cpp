/*
 * Prepares the environment and the identifiers an agent child starts with. newSessionLaunch draws
 * the capability and tidies the host URL, and ChildEnv of the value it returns swaps these into a
 * given environment. interactiveChildEnvWithTellVanePath does the separate PATH step. Both
 * environment functions build a new list and leave the one passed in as it was. newUUID and
 * parseUUID give the same lower-case hyphenated form, so their results can be compared as plain
 * strings.
 */
#include "session/launch_env.h"

#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/text.h"
#include "store/shortid.h"

namespace tv::session {

namespace {

// Compares only what stands before the first "=", so "Path=/bin" matches "PATH"; an entry without
// "=" counts as a name in full.
bool nameIs(std::string_view entry, std::string_view name) {
  auto eq = entry.find('=');
  std::string_view n = eq == std::string_view::npos ? entry : entry.substr(0, eq);
  if (n.size() != name.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  // Works on the text alone: symlinks are not followed and the path need not exist.
  // "/opt/x/../bin/" becomes "/opt/bin/", then the loop drops the last slash; its size check keeps
  // "/" whole.
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

std::vector<std::string> SessionLaunch::ChildEnv(const std::vector<std::string>& env) const {
  std::vector<std::string> out;
  out.reserve(env.size() + 3);
  for (const auto& e : env) {
    // Inherited values go even when this launch has no sid or host URL to put in their place, so a
    // child can't pick up those of another session.
    if (nameIs(e, "TELLVANE_STOP_HOOK_TOKEN") || nameIs(e, "TELLVANE_HOST_URL") || nameIs(e, "TELLVANE_SESSION_ID"))
      continue;
    out.push_back(e);
  }
  out.push_back("TELLVANE_STOP_HOOK_TOKEN=" + capability);
  if (!sid.empty()) out.push_back("TELLVANE_SESSION_ID=" + sid);
  if (!hostURL.empty()) out.push_back("TELLVANE_HOST_URL=" + hostURL);
  return out;
}

Result<SessionLaunch> newSessionLaunch(std::string_view hostURL, std::string_view sid) {
  std::array<unsigned char, 32> raw{};
  // A failed draw ends the launch here; otherwise the zeroed buffer would become the capability.
  if (Error e = store::systemRandom(raw.data(), raw.size()); !e.ok())
    return fail(wrap(e, "generate session capability"));
  SessionLaunch l;
  l.capability = hexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  l.hostURL = std::string(hostURL);
  while (!l.hostURL.empty() && l.hostURL.back() == '/') l.hostURL.pop_back();
  l.sid = std::string(sid);
  return l;
}

std::vector<std::string> interactiveChildEnvWithTellVanePath(const std::vector<std::string>& env,
                                                             std::string_view exe) {
  std::string trimmed(trimSpace(exe));
  auto slash = trimmed.rfind('/');
  // "/opt/tv/tellvane" gives "/opt/tv", "/tellvane" gives "/" because one character is kept when
  // the slash comes first, and a bare "tellvane" gives "".
  std::string dir = slash == std::string::npos ? "" : std::string(trimSpace(trimmed.substr(0, slash == 0 ? 1 : slash)));
  if (dir.empty() || dir == ".") return env;
  dir = cleanPath(dir);

  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool seen = false;
  for (const auto& e : env) {
    // nameIs would also accept a bare "PATH" without "="; that entry has no value to rewrite, so
    // it passes through and does not count as seen.
    if (e.find('=') == std::string::npos || !nameIs(e, "PATH")) {
      out.push_back(e);
      continue;
    }
    seen = true;
    std::string value = e.substr(e.find('=') + 1);
    std::string path = "PATH=" + dir;
    for (std::string_view el : split(value, ":")) {
      // Elements are compared in cleaned form but kept as written. With "/opt/tv" as the folder,
      // "PATH=/usr/bin:/opt/tv/::/bin" becomes "PATH=/opt/tv:/usr/bin:/bin".
      if (el.empty() || cleanPath(el) == dir) continue;
      path += ":";
      path += el;
    }
    out.push_back(std::move(path));
  }
  if (!seen) out.push_back("PATH=" + dir);
  return out;
}

Result<std::string> selfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(wrap(errnoError(ec.value()), "read /proc/self/exe"));
  return p.string();
}

Result<std::string> newUUID() {
  std::array<unsigned char, 16> b{};
  if (Error e = store::systemRandom(b.data(), b.size()); !e.ok()) return fail(wrap(e, "generate uuid"));
  // Sets the version and variant bits: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become 10, so 0xd7 turns into 0x47 in the first and 0x97 in the second. The other 122
  // bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = hexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<std::string> parseUUID(std::string_view text) {
  std::string_view s = text;
  // 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces. Either wrapper therefore
  // leaves 36 characters, and the hyphenated form is the only one accepted inside it.
  if (s.size() == 45 && equalFoldASCII(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? s[i] != '-' : !hex(s[i])) return std::nullopt;
      if (!dash) digits += s[i];
    }
  } else if (s.size() == 32 && s.data() == text.data()) {
    for (char c : s)
      if (!hex(c)) return std::nullopt;
    digits = std::string(s);
  } else {
    return std::nullopt;
  }
  // Version and variant are not checked, so a UUID of all zeros is accepted too.
  for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace tv::session
