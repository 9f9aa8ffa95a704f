// The wire records of the knowledge routes for chats: a chat's own source
// policy (stored as JSON in settings), the catalogue of choosable sources,
// the knowledge check's body and the context preview's body. Field lists in
// wire.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/codec.h"

namespace tv::knowledge {

inline constexpr std::string_view kModeDefault = "default";
inline constexpr std::string_view kModeCustom = "custom";
inline constexpr std::string_view kKindCompany = "company";
inline constexpr std::string_view kKindProject = "project";

// One chosen source: a folder or page of a vault, by its path relative to
// the vault root ("/" separators) and the vault root it was chosen in.
struct SessionKBSource {
  std::string kind;  // "company" or "project"
  std::string path;
  std::string vault;  // the vault root, cleaned
  bool operator==(const SessionKBSource&) const = default;
};

// A chat's source policy; a chat without one reads mode "default".
struct SessionKBPolicy {
  std::string mode = std::string(kModeDefault);
  std::string project;  // the chat's project when saved
  std::optional<std::vector<SessionKBSource>> sources;  // null for "default"
};

struct ContextSourceChoice {
  SessionKBSource source;
  std::string label;
};

struct KBCheckRequest {
  std::string sid;
  std::string question;
  std::string expected;
  std::vector<std::string> scopes;
};

// A page an agent proposes; with an operation, `evidence` quotes it verbatim.
struct KBProposeHookRequest {
  std::string operation_id;
  std::string evidence;
  std::string name;
  std::string kind;
  std::string short_text;  // key "short"
  std::string body;
  std::vector<std::string> tags;
};

// How a reviewer settles a proposal, quoting the revisions seen.
struct KBReviewRequest {
  std::string id;
  std::string revision;
  std::string action;  // "append", "replace" or "keep_both"
  std::string target_id;
  std::string target_revision;
  std::vector<std::string> scopes;
};

// One learning source: task_id with version_id, or operation_id (sid, when
// given, must match), or sid alone.
struct KBLearnRequest {
  std::string sid;
  std::string operation_id;
  std::string task_id;
  std::string version_id;
};

struct MemoryPreviewRequest {
  std::string project;
  std::string kind;  // "snap", "records" or "kb"
  std::string topic;
  std::string find;
  int64_t limit = 0;
};

}  // namespace tv::knowledge

namespace tv::ipc {

template <>
const RecordDesc& describe<knowledge::SessionKBSource>();
template <>
const RecordDesc& describe<knowledge::SessionKBPolicy>();
template <>
const RecordDesc& describe<knowledge::ContextSourceChoice>();
template <>
const RecordDesc& describe<knowledge::KBCheckRequest>();
template <>
const RecordDesc& describe<knowledge::MemoryPreviewRequest>();
template <>
const RecordDesc& describe<knowledge::KBProposeHookRequest>();
template <>
const RecordDesc& describe<knowledge::KBReviewRequest>();
template <>
const RecordDesc& describe<knowledge::KBLearnRequest>();

}  // namespace tv::ipc
