// Claude Code's conversations as it keeps them: one JSON-lines transcript per
// conversation in a folder of its data folder named after the working
// folder. Read only: whether a conversation still exists, and the
// conversations of a folder that an operator may pick for a session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::session {

// One conversation offered to the operator.
struct ClaudeCandidate {
  std::string id;  // the transcript's name without ".jsonl"
  Time mod_time;
  std::string preview;  // the opening of the first user message
  bool current = false;  // the session's own conversation
  std::string claimed;   // another session that holds it
};

// The body of POST /sessions/{sid}/claude-session.
struct ClaudeAdoptRequest {
  std::string id;
};

// The transcript folder's name: the cleaned folder with every character but
// ASCII letters, digits and "-" replaced by one "-" ("/home/an/proj" gives
// "-home-an-proj"; invalid UTF-8 counts one per byte).
std::string claudeTranscriptDir(std::string_view cwd);

// True when `id` can stand as one file-name element: not empty, no "/" or
// NUL, not "." or "..".
bool plainPathElement(std::string_view id);

// Whether the transcript of `id` exists in the working folder's transcript
// folder under `root` (the Claude data folder when empty) and is not empty.
// With no data folder known, the conversation is taken to exist.
bool hasClaudeTranscript(const std::string& root, const std::string& cwd, const std::string& id);

// The conversations of the working folder, newest first (`root` as above;
// none without a data folder): those of its transcript folder whose first
// recorded working folder (claudeTranscriptCwd) is this one, both with their
// links resolved. `injected`: the prompt prefix and suffix texts the daemon
// may have typed around the operator's words (see withoutDaemonText), left
// out of the previews.
std::vector<ClaudeCandidate> claudeSessionCandidates(const std::string& root, const std::string& cwd,
                                                     const std::vector<std::string>& injected = {});
// The non-empty *.jsonl files of one folder, newest first.
std::vector<ClaudeCandidate> claudeSessionCandidatesIn(const std::string& dir,
                                                       const std::vector<std::string>& injected = {});

// The working folder the first of a transcript's lines that records one
// ("cwd") names, among its first 1,000 lines; empty when none does.
std::string claudeTranscriptCwd(const std::string& file);

// The first real user message of a transcript (at most 60 lines read), cut
// to 90 characters with "…", white space runs folded to one blank; what the
// daemon itself typed around the operator's words is not part of it.
std::string claudeTranscriptPreview(const std::string& file, const std::vector<std::string>& injected = {});

// A typed prompt without the texts the daemon wraps around the operator's
// words: a rule in full ("---\nRule ID: text" then a blank line) or in short
// ("(Follow Rule ID)") before or after them, and a plain prefix or suffix
// of `injected` set off by a blank line. A full rule whose text is not in
// `injected` is taken to end at its first blank line.
std::string withoutDaemonText(std::string_view typed, const std::vector<std::string>& injected = {});
// A message's content text: a JSON string as it is, else the first
// non-blank "text" item of a list.
std::string claudeContentText(const nlohmann::json& content);

}  // namespace tv::session

namespace tv::ipc {
template <>
const RecordDesc& describe<session::ClaudeCandidate>();
template <>
const RecordDesc& describe<session::ClaudeAdoptRequest>();
}  // namespace tv::ipc
