// The wire records of the memory routes that only the HTTP API carries; the records the
// store keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"
#include "ipc/records.h"
#include "store/mem_hot.h"
#include "store/mem_records.h"
#include "store/mem_topics.h"

namespace tv::memory {

struct MemRecordList {
  std::optional<std::vector<store::MemRecord>> records;
  std::optional<ipc::CountMap> counts;
  std::optional<std::vector<store::MemTopic>> topics;
  int64_t total = 0;
  ipc::CountMap unread;
  int64_t trash = 0;
};

// What a record was distilled from, as the raw trace answers it.
struct MemRawResponse {
  bool ok = false;
  std::string kind;  // "chat" or "zalo"
  std::string conv;
  int64_t first_event_id = 0;
  int64_t last_event_id = 0;
  std::string text;
  std::string reason;
};

struct MemRecordResponse {
  bool ok = false;
  std::optional<std::vector<int64_t>> ids;
  bool duplicate = false;
  std::string next;
};

// A project's memory configuration: its tree with the revision a save must
// quote, and the machine-wide settings (GET and PUT /memory-config).
struct MemConfig {
  std::string project;
  int64_t threshold = 0;
  std::optional<std::vector<store::MemTopic>> topics;
  std::string rev;
  bool on_context_full = false;
  bool on_close = false;
  std::string writer;
  std::string writer_agent;
  std::string llm_base_url;
  std::string llm_model;
  bool llm_key_set = false;
  std::string distill;
  std::vector<std::string> writer_agents;
  std::vector<std::string> material_agents;
  std::vector<std::string> context_agents;
  std::optional<store::MemReach> reach;
  int64_t max_topics = 0;
  int64_t max_threshold = 0;
};

// The machine-wide settings as one document: what a "memcfg" version holds.
// Never the writer's key.
struct MemConfigBundle {
  int64_t threshold = 0;
  bool on_context_full = false;
  bool on_close = false;
  std::string distill;
  std::string writer;
  std::string writer_agent;
  std::string llm_base_url;
  std::string llm_model;
};

struct MemCfgVersion {
  int64_t id = 0;
  Time at;
  std::string sum;
};

struct MemTreeVersion {
  int64_t id = 0;
  Time at;
  int64_t topics = 0;  // branches of the saved tree
};

struct MemCfgRestoreRequest {
  int64_t id = 0;
  bool drop_llm_key = false;
};

struct MemTreeRestoreRequest {
  std::string project;
  int64_t id = 0;
};

// A starting tree offered to a new project.
struct MemTemplate {
  std::string name;
  std::string note;
  std::vector<store::MemTopic> topics;
};

struct MemDistillDefault {
  std::string text;
};

// The complete door's body.
struct MemCompleteRequest {
  std::string job_id;
};

// One chat's memory switch.
struct MemChatState {
  std::string sid;
  bool off = false;
};

// One chat's branch permissions: "default" (no table) or "custom".
struct MemChatPerms {
  std::string sid;
  std::string mode;
  std::vector<store::MemChatBranch> branches;
  std::map<std::string, std::string> perms;
};

struct MemLLMKeyRequest {
  std::string key;
};

struct MemLLMKeyState {
  bool llm_key_set = false;
};

// The snap door's body: one branch's whole summary. sid and project are
// read and ignored.
struct MemSnap {
  std::string topic;
  std::string body;
  std::string sid;
  std::string project;
};

struct MemSnapResponse {
  bool ok = false;
  std::string topic;  // as the agent sent it
  bool unchanged = false;
};

struct MemSnapView {
  std::string topic_id;
  std::string topic;
  std::string body;
  Time at;
  bool on = false;
};

struct MemSnapVersion {
  int64_t id = 0;
  Time at;
  int64_t chars = 0;
};

struct MemSnapRestoreRequest {
  std::string project;
  std::string topic_id;
  int64_t id = 0;
};

// The body of both hot-note adds.
struct HotMemoryInput {
  std::string project;
  std::string topic;
  std::string body;
  std::string scope;
};

struct HotMemoryList {
  std::vector<store::HotMemoryNote> notes;
  std::vector<store::MemTopic> topics;
};

struct MemOK {
  bool ok = false;
};

// The proposal door's reply: a new id, or pending for a name seen before.
struct MemProposeReply {
  bool ok = false;
  int64_t id = 0;
  bool pending = false;
  std::string note;
};

struct MemConflictResolveRequest {
  std::string resolution;
};

struct MemConflictResolved {
  bool ok = false;
  int64_t id = 0;
  std::string resolution;
};

}  // namespace tv::memory

namespace tv::ipc {

template <>
const RecordDesc& describe<memory::MemRecordList>();
template <>
const RecordDesc& describe<memory::MemRecordResponse>();

template <>
const RecordDesc& describe<store::MemReach>();
template <>
const RecordDesc& describe<memory::MemConfig>();
template <>
const RecordDesc& describe<memory::MemConfigBundle>();
template <>
const RecordDesc& describe<memory::MemCfgVersion>();
template <>
const RecordDesc& describe<memory::MemTreeVersion>();
template <>
const RecordDesc& describe<memory::MemCfgRestoreRequest>();
template <>
const RecordDesc& describe<memory::MemTreeRestoreRequest>();
template <>
const RecordDesc& describe<memory::MemTemplate>();
template <>
const RecordDesc& describe<memory::MemDistillDefault>();
template <>
const RecordDesc& describe<memory::MemChatState>();
template <>
const RecordDesc& describe<memory::MemCompleteRequest>();
template <>
const RecordDesc& describe<memory::MemChatPerms>();
template <>
const RecordDesc& describe<memory::MemLLMKeyRequest>();
template <>
const RecordDesc& describe<memory::MemLLMKeyState>();
template <>
const RecordDesc& describe<memory::MemSnap>();
template <>
const RecordDesc& describe<memory::MemSnapResponse>();
template <>
const RecordDesc& describe<memory::MemSnapView>();
template <>
const RecordDesc& describe<memory::MemSnapVersion>();
template <>
const RecordDesc& describe<memory::MemSnapRestoreRequest>();
template <>
const RecordDesc& describe<memory::HotMemoryInput>();
template <>
const RecordDesc& describe<memory::HotMemoryList>();
template <>
const RecordDesc& describe<memory::MemOK>();
template <>
const RecordDesc& describe<memory::MemProposeReply>();
template <>
const RecordDesc& describe<memory::MemConflictResolveRequest>();
template <>
const RecordDesc& describe<memory::MemConflictResolved>();

}  // namespace tv::ipc
