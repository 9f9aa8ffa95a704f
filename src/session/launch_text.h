// The instruction text every agent gets at launch, in one place: the session
// tag Codex conversations are recognised by and the extra texts the launch
// passes (the memory, Zalo and safe-mode texts join this one function). The
// brief file carries such texts to an agent that takes no instruction
// argument (OpenCode), named by its instruction-file variable.
#pragma once

#include <string>
#include <vector>

#include "agent/profile.h"
#include "base/error.h"

namespace tv::session {

// The pieces joined by single blanks: the safe-mode block for a safe session
// of a profile with a system-prompt argument, for the codex profile the
// session tag, then each extra text trimmed, when not empty.
// The memory paragraph (for the base address `host`) stands right after the
// safe-mode block, and the Zalo instruction `zalo` right after it.
std::string launchInstructionText(const std::string& sid, const agent::Profile& profile,
                                  const std::vector<std::string>& extras, bool safe = false,
                                  const std::string& host = "", const std::string& zalo = "");
// That text as the profile's instruction arguments (none without a channel).
std::vector<std::string> launchInstructionArgs(const std::string& sid, const agent::Profile& profile,
                                               const std::vector<std::string>& extras, bool safe = false,
                                               const std::string& host = "", const std::string& zalo = "");

// The memory paragraph of the launch text, on one line; "" when the base
// address or the session id is blank.
std::string memIntroPrompt(const std::string& host, const std::string& sid);
// The memory introduction (13 lines, the door list last); "" when the door
// list is empty.
std::string memIntroTurn(const std::string& host, const std::string& sid);
// The introduction as the profile's seed-prompt arguments, for a profile
// that has them and no instruction argument; none otherwise.
std::vector<std::string> seedIntroArgs(const std::string& host, const std::string& sid,
                                       const agent::Profile& profile);
// A profile with no way at all to carry instructions at launch.
bool lacksLaunchChannel(const agent::Profile& profile);

// <home>/brief/<sid>.md
std::string briefPath(const std::string& home, const std::string& sid);
// Writes the brief: `intro` then each text, trimmed, empty ones skipped,
// joined by a blank line. An empty whole writes nothing and gives "". The
// folder is made 0700, the file replaced whole (atomically) with 0600.
// Errors: "dựng thư mục brief: ...", "ghi <path>: ...".
Result<std::string> writeBriefFile(const std::string& home, const std::string& sid, const std::string& intro,
                                   const std::vector<std::string>& texts);
// Removes the brief of a purged session; a missing file is fine.
void removeBriefFile(const std::string& home, const std::string& sid);
// Whether the profile takes its launch texts through a brief file: an
// instruction-file variable and no instruction argument.
bool takesBriefFile(const agent::Profile& profile);
// For such a profile, the environment entry naming the brief just written;
// "" (no error) for other profiles and when there was nothing to write.
Result<std::string> briefEnvEntry(const std::string& home, const std::string& sid, const std::string& intro,
                                  const std::vector<std::string>& texts, const agent::Profile& profile);

}  // namespace tv::session
