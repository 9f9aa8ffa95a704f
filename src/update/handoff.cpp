/*
 * Turns hand-off records into JSON and back, publishes, reads and removes their file, and checks
 * that a path is a proper hand-off name for a given app. Writing stamps the time and goes through
 * publishFile; reading takes the whole file and decodes it. Both refuse a state outside the known
 * five, a check the decoder leaves to its caller. The path check stands apart: reading, writing
 * and removing do not call it, so a caller with a path from elsewhere has to run it first.
 */
#include "update/handoff.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "session/launch_env.h"
#include "session/names.h"
#include "update/publish.h"

namespace tv::update {

namespace {

// Whether `p` is already in its lexically cleaned form: no empty, "." or
// ".." element and no trailing separator (the root "/" aside).
bool cleanPath(std::string_view p) {
  // Needs its own case: without its slash the root leaves an empty element, which the loop
  // refuses. The same rule catches "/a//b" and "/a/", whose elements include an empty one.
  if (p == "/") return true;
  std::string_view rest = p.starts_with('/') ? p.substr(1) : p;
  for (std::string_view el : split(rest, "/"))
    if (el.empty() || el == "." || el == "..") return false;
  return true;
}

}  // namespace

bool validHandoffState(std::string_view state) {
  return state == kHandoffPrepared || state == kHandoffWaitingLock || state == kHandoffSwapping ||
         state == kHandoffReady || state == kHandoffFailed;
}

// The state and the time are written in every record, the other fields only when set, in this
// fixed order. The state is not checked here.
std::string encodeHandoff(const Handoff& h) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = h.State;
  if (!h.Step.empty()) j["step"] = h.Step;
  if (!h.Target.empty()) j["target"] = h.Target;
  if (!h.Error.empty()) j["error"] = h.Error;
  if (!h.ResumeSessions.empty()) j["resume_sessions"] = h.ResumeSessions;
  if (h.ReusePortal) j["reuse_portal"] = true;
  j["updated_at"] = formatRFC3339Nano(h.UpdatedAt);
  return encodeJSON(j);
}

// A missing or null field keeps its default and an unknown key is ignored, but a known key of the
// wrong type fails the whole record. A text without "state" therefore decodes to an empty state,
// which ReadHandoff then refuses.
Result<Handoff> decodeHandoff(std::string_view text) {
  auto parsed = parseJSONStrict(text);
  if (!parsed) return fail(parsed.error());
  const nlohmann::ordered_json& j = *parsed;
  if (!j.is_object()) return fail(Error("cannot read a JSON " + std::string(j.type_name()) + " into the record"));
  Handoff h;
  auto text_of = [&](const char* key, std::string& out) -> tv::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return tv::Error();
    if (!it->is_string()) return errorf("field {} must be a string", key);
    out = it->get<std::string>();
    return tv::Error();
  };
  for (auto [key, field] : {std::pair{"state", &h.State}, std::pair{"step", &h.Step}, std::pair{"target", &h.Target},
                            std::pair{"error", &h.Error}})
    if (tv::Error e = text_of(key, *field); !e.ok()) return fail(e);
  if (auto it = j.find("resume_sessions"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Error("field resume_sessions must be a list of strings"));
    for (const auto& s : *it) {
      // One element that is not a string fails the record; a shortened list would silently leave a
      // session out of the resume.
      if (!s.is_string()) return fail(Error("field resume_sessions must be a list of strings"));
      h.ResumeSessions.push_back(s.get<std::string>());
    }
  }
  if (auto it = j.find("reuse_portal"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(Error("field reuse_portal must be a boolean"));
    h.ReusePortal = it->get<bool>();
  }
  if (auto it = j.find("updated_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail(Error("field updated_at must be a string"));
    auto t = parseRFC3339(it->get<std::string>());
    if (!t) return fail(t.error());
    h.UpdatedAt = *t;
  }
  return h;
}

// The record is taken by value, so the time stamp never shows in the caller's copy. Both checks
// come before the file system is touched.
tv::Error WriteHandoff(const std::string& path, Handoff h) {
  if (path.empty()) return tv::Error("handoff path is empty");
  if (!validHandoffState(h.State)) return errorf("invalid handoff state {}", quote(h.State));
  h.UpdatedAt = session::localNow();
  return publishFile(path, ".tellvane-handoff-", encodeHandoff(h),
                     {"create handoff temp file", "chmod handoff", "write handoff", "sync handoff", "close handoff",
                      "publish handoff"});
}

Result<Handoff> ReadHandoff(const std::string& path) {
  // A plain read: a writer may rename a new file over this one meanwhile,
  // and this descriptor goes on reading the file it opened.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(pathError("open", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(pathError("read", path, EIO));
  auto h = decodeHandoff(buf.str());
  if (!h) return fail(wrap(h.error(), "decode handoff"));
  // A file that parses may still carry a state this program does not know, so the check made when
  // writing is repeated here.
  if (!validHandoffState(h->State)) return fail(errorf("invalid handoff state {}", quote(h->State)));
  return h;
}

tv::Error RemoveHandoff(const std::string& path) {
  // Removing twice is harmless, as a missing file counts as success.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return tv::Error();
  return pathError("remove", path);
}

tv::Error ValidateAppHandoffPath(const std::string& home, const std::string& path, int64_t pid) {
  if (home.empty() || path.empty()) return tv::Error("app handoff directory and path are required");
  if (pid <= 0) return errorf("app handoff pid must be positive: {}", pid);
  // Tested on the path as given, because absoluteClean could tidy it: "/h/x/../f" would otherwise
  // pass as a file directly in "/h".
  if (!cleanPath(path)) return errorf("app handoff path is not canonical: {}", path);
  auto abs_home = absoluteClean(home);
  if (!abs_home) return wrap(abs_home.error(), "resolve app handoff directory");
  auto abs_path = absoluteClean(path);
  if (!abs_path) return wrap(abs_path.error(), "resolve app handoff path");
  std::string name = baseOf(*abs_path);
  // The parent must be the home itself, so a file in a folder below it is refused too.
  if (folderOf(*abs_path) != *abs_home || name.empty() || name != baseOf(path))
    return errorf("app handoff path must be directly inside {}", home);
  std::string prefix = fmt::format("app-handoff-{}-", pid);
  constexpr std::string_view kSuffix = ".json";
  // For pid 42 the prefix "app-handoff-42-" has 15 characters and the suffix 5, so a name needs at
  // least 20. That keeps the subtraction below from wrapping; a 56-character name leaves the 36 of
  // a UUID.
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix) || name.size() < prefix.size() + kSuffix.size())
    return errorf("app handoff filename is not canonical for pid {}", pid);
  std::string uuid = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  // Parsing alone is not enough: a spelling that parses but differs from the canonical text is
  // refused, so one UUID has just one file name.
  if (auto canonical = session::parseUUID(uuid); !canonical || *canonical != uuid)
    return tv::Error("app handoff filename has a noncanonical UUID");
  return tv::Error();
}

}  // namespace tv::update
