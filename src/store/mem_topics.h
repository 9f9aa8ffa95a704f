// Effective settings of one branch of a memory tree. The tree is a flat list
// in display order: a topic's parent is the nearest earlier topic with a
// smaller depth, and depth 0 or less is a root. Unset settings are inherited
// along the chain topic, parent, grandparent, ... Pure functions; a position
// outside the list yields the setting's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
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

// One leaf of a tree as the per-chat permission editor lists it.
struct MemChatBranch {
  std::string id;
  std::vector<std::string> names;  // from the top-level branch down to this one
  std::string path;                // the names joined by " -> "
  std::string mode;                // "nguyên văn" or "chắt lọc"
};

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::MemTopic>();
template <>
const RecordDesc& describe<store::MemChatBranch>();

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

// ---- Names, ids and the edited tree.

class Store;

constexpr const char* kQuickNoteID = "quicknote";
constexpr size_t kMemTopicIDMax = 10;   // characters of a branch id
constexpr int64_t kMaxMemTopics = 40;   // branches of a stored tree
constexpr int64_t kMaxMemTopicDepth = 3;
constexpr size_t kMemTopicNameMax = 80;
constexpr size_t kMemTopicTextMax = 400;

using MemTopicIDs = std::set<std::string>;

// The trimmed name is the built-in branch's, ignoring case (foldText).
bool isQuickNoteName(std::string_view name);

// The name id: the first 10 hex digits of the SHA-256 of the trimmed name.
std::string memTopicNameID(std::string_view name);
// A fresh id: up to 8 random ones (5 bytes, 10 hex digits) until one is free;
// when the source fails, or all 8 were taken, "n1", "n2", ... the first free.
std::string newMemTopicID(const MemTopicIDs& taken, const RandomSource& source = secureRandom);
// The id kept of an edited one: trimmed, a-z and 0-9 only (capitals
// lowered, anything else dropped), at most 10; "" when that is empty,
// "quicknote" or taken.
std::string cleanMemTopicID(std::string_view id, const MemTopicIDs& taken);
// Branches without an id get their name id (a fresh one when taken); ids
// already present stay as they are.
std::vector<MemTopic> fillMemTopicIDs(std::vector<MemTopic> topics,
                                      const RandomSource& source = secureRandom);
// An edited branch without an id takes the id the current tree gives its
// trimmed name, unless another edited branch already carries that id.
std::vector<MemTopic> adoptMemTopicIDs(const std::vector<MemTopic>& edited, const std::vector<MemTopic>& current);
// The stored form of an edited tree: names trimmed and cut, quickNOTE
// dropped, depths bounded, modes and ids checked, texts and numbers
// bounded. Refuses a repeated name and more than 40 branches.
Result<std::vector<MemTopic>> cleanMemTopics(const std::vector<MemTopic>& topics,
                                             const RandomSource& source = secureRandom);

// The revision of a stored tree text: the first 16 hex digits of its
// SHA-256; "" for a blank text.
std::string memTopicsRevOf(std::string_view stored);
// The project's tree as agents and editors see it: its own key, else the
// shared tree; ids filled, quickNOTE in front. A text that does not parse
// reads as empty with a warning on `log`; only a store failure is an error
// ("đọc cây trụ cột: ...", "đọc cây trụ cột dùng chung: ...").
Result<std::vector<MemTopic>> memTopicsErr(Store& st, std::string_view project, Logger& log);
// The revision of the project's own stored tree ("" when it has none or the
// store cannot be read; the empty project is the shared tree).
std::string memTopicsRev(Store& st, std::string_view project);

// ---- A chat's view through its permission table (branch id to "r" or "rw").
// An absent or empty table allows everything; a branch without an id is
// always allowed.

using MemPermTable = std::optional<std::map<std::string, std::string>>;

// (The stored form of a table that allows no branch is memPermsDenyAll(),
// mem_jobs.h: its only key names no branch.)

// A leaf: the last branch, or one the next branch does not nest under.
bool isMemTopicLeaf(const std::vector<MemTopic>& topics, size_t i);

bool memPermCanRead(const MemPermTable& table, std::string_view id);
bool memPermCanWrite(const MemPermTable& table, std::string_view id);
// What the chat may read (write false) or write (write true): every leaf
// that is not hidden and that the table allows, with its ancestors, in tree
// order. Inner branches are never tested themselves.
std::vector<MemTopic> memTopicsForChat(const std::vector<MemTopic>& topics, const MemPermTable& table, bool write);
// The names the chat may write records under, inner branches included;
// nullopt (everything) without a table. Hidden flags are not looked at.
std::optional<std::set<std::string>> memChatWritable(const std::vector<MemTopic>& topics, const MemPermTable& table);
// Every leaf with an id, hidden ones and quickNOTE included.
std::vector<MemChatBranch> memChatBranchList(const std::vector<MemTopic>& topics);

// ---- The tree as agents read it (mem_topic_text.cpp).

// One block per branch in list order, indented two blanks per depth: a
// parent (the next branch is deeper) as "- name  (nhánh cha — ...)" with its
// GOM, LUẬT ĐỌC, LUẬT GHI and (snap_on) LUẬT VIẾT SNAP notes; a leaf as
// "- \"name\"  [NGUYÊN VĂN]|[CHẮT LỌC]  [SNAP]" with GOM, LUẬT ĐỌC and LUẬT
// GHI. An empty tree gives "".
std::string memTopicTree(const std::vector<MemTopic>& topics);
// The note lines of one label: the trimmed non-empty lines of `note`; one on
// the label's line, several each on a line of its own below it.
void writeTopicNote(std::string& out, int64_t depth, std::string_view label, std::string_view note);
// The paragraph telling an agent how the user's @note lines are kept and read.
std::string quickNoteBrief();
// The list of memory doors for `base` (trailing "/" dropped) and the session
// id: 23 lines; "" when either is blank.
std::string memDoorsText(std::string_view base, std::string_view sid);

}  // namespace tv::store
