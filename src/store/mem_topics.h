// Effective settings of one branch of a memory tree. The tree is a flat list
// in display order: a topic's parent is the nearest earlier topic with a
// smaller depth, and depth 0 or less is a root. Unset settings are inherited
// along the chain topic, parent, grandparent, ... Pure functions; a position
// outside the list yields the setting's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

// One branch of a project's memory tree; a tree is a flat list in display
// order whose `depth` gives the nesting (see memtopic.h).
struct MemTopic {
  std::string id;
  std::string name;
  std::string mode;  // "raw", "distill", anything else inherits
  std::string desc;
  std::string read;
  std::string note;
  std::string note_conflict;
  int64_t depth = 0;
  bool snap_on = false;
  std::string snap_note;
  int64_t snap_max = 0;
  std::string snap_conflict;
  int64_t note_max = 0;
  bool agent_hidden = false;
};

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::MemTopic>();

}  // namespace tv::ipc

namespace tv::store {

constexpr int64_t kMaxSnapMax = 20000;
constexpr const char* kQuickNoteName = "quickNOTE";

// Position of the parent of topic i, or -1.
std::ptrdiff_t parentOf(const std::vector<MemTopic>& topics, std::ptrdiff_t i);

// The first value along the chain of i that `pick` accepts, or nullopt.
std::optional<int64_t> resolveUp(const std::vector<MemTopic>& topics, std::ptrdiff_t i,
                                 const std::function<std::optional<int64_t>(const MemTopic&)>& pick);
std::optional<std::string> resolveUpStr(const std::vector<MemTopic>& topics, std::ptrdiff_t i,
                                        const std::function<std::optional<std::string>(const MemTopic&)>& pick);

// "raw" or "distill" (exact, case-sensitive), inherited; default "distill".
std::string ResolveMemMode(const std::vector<MemTopic>& topics, std::ptrdiff_t i);
// True when any topic on the chain is hidden from agents.
bool ResolveMemAgentHidden(const std::vector<MemTopic>& topics, std::ptrdiff_t i);
// "ask", "keep" or "merge" after trimming white space, inherited; default "keep".
std::string ResolveMemSnapConflict(const std::vector<MemTopic>& topics, std::ptrdiff_t i);
// The first snap_max above 0 on the chain, at most kMaxSnapMax; default 0.
int64_t ResolveMemSnapMax(const std::vector<MemTopic>& topics, std::ptrdiff_t i);
// n limited to 0..kMaxSnapMax.
int64_t clampSnapMax(int64_t n);
// A topic's own snap_on; never inherited.
bool ResolveMemSnapOn(const MemTopic& topic);
bool MemTreeHasHidden(const std::vector<MemTopic>& topics);

// The built-in branch for the user's quick notes.
MemTopic QuickNoteBranch();
// The tree with the quick-note branch first, unless a topic already has that
// name (trimmed, any case); the given list is not changed.
std::vector<MemTopic> WithQuickNoteBranch(const std::vector<MemTopic>& topics);

}  // namespace tv::store
