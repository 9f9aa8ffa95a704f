#include "session/launch_text.h"

#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "session/discovery.h"
#include "session/safe_mode.h"

namespace tv::session {

std::string launchInstructionText(const std::string& sid, const agent::Profile& profile,
                                  const std::vector<std::string>& extras, bool safe) {
  std::vector<std::string> pieces;
  if (safe && !profile.SystemPromptArg.empty()) pieces.push_back(safeModeLaunchBlock());
  if (profile.Name == "codex" && !trimSpace(sid).empty()) pieces.push_back(codexSessionTag(sid));
  for (const auto& x : extras)
    if (auto t = trimSpace(x); !t.empty()) pieces.emplace_back(t);
  return joinStrings(pieces, " ");
}

std::vector<std::string> launchInstructionArgs(const std::string& sid, const agent::Profile& profile,
                                               const std::vector<std::string>& extras, bool safe) {
  return profile.InstructionArgs(launchInstructionText(sid, profile, extras, safe));
}

std::string briefPath(const std::string& home, const std::string& sid) {
  return (std::filesystem::path(home) / "brief" / (sid + ".md")).string();
}

Result<std::string> writeBriefFile(const std::string& home, const std::string& sid, const std::string& intro,
                                   const std::vector<std::string>& texts) {
  std::string body(trimSpace(intro));
  for (const auto& t : texts) {
    auto piece = trimSpace(t);
    if (piece.empty()) continue;
    if (!body.empty()) body += "\n\n";
    body += piece;
  }
  if (body.empty()) return std::string();
  const std::string dir = (std::filesystem::path(home) / "brief").string();
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(wrap(e, "dựng thư mục brief"));
  const std::string path = briefPath(home, sid);
  if (Error e = writeFileAtomic(path, body, 0600); !e.ok()) return fail(wrap(e, "ghi {}", path));
  return path;
}

void removeBriefFile(const std::string& home, const std::string& sid) { (void)::unlink(briefPath(home, sid).c_str()); }

bool takesBriefFile(const agent::Profile& profile) {
  return profile.HasInstructionFile() && profile.SystemPromptArg.empty() &&
         (profile.DeveloperInstructionsArg.empty() || profile.DeveloperInstructionsKey.empty());
}

Result<std::string> briefEnvEntry(const std::string& home, const std::string& sid, const std::string& intro,
                                  const std::vector<std::string>& texts, const agent::Profile& profile) {
  if (!takesBriefFile(profile)) return std::string();
  auto path = writeBriefFile(home, sid, intro, texts);
  if (!path) return fail(path.error());
  if (path->empty()) return std::string();
  return profile.InstructionFileEnvEntry(*path);
}

}  // namespace tv::session
