/*
 * Turns the stored text of a topic tree into the list that agents and editors work with, cleans
 * edited trees for storing, and answers which branches a chat may see or write. Nearly everything
 * rests on parentOf, which reads nesting from list order and depth, so reordering or dropping
 * entries can change parents and inherited settings. Reading goes from the settings text through
 * decoding and id filling to the quick-note branch in front. An edited tree should pass
 * adoptMemTopicIDs before cleanMemTopics, since the latter gives a new id to each branch it keeps
 * that still lacks one. No state is kept between calls; the store is read only by memTopicsErr and
 * memTopicsRev.
 */
#include "store/mem_topics.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/text.h"
#include "store/mem_snapshots.h"
#include "store/settings.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<store::MemTopic>() {
  using R = store::MemTopic;
  // Built once, on the first call. The strings are the keys of the stored trees that memTopicsErr
  // decodes, so renaming one would cut existing trees off from that field.
  static const RecordDesc d("MemTopic", {
                                            field<&R::id>("id", kOmitEmpty),
                                            field<&R::name>("name"),
                                            field<&R::mode>("mode"),
                                            field<&R::desc>("desc", kOmitEmpty),
                                            field<&R::read>("read", kOmitEmpty),
                                            field<&R::note>("note", kOmitEmpty),
                                            field<&R::note_conflict>("note_conflict", kOmitEmpty),
                                            field<&R::depth>("depth", kOmitEmpty),
                                            field<&R::snap_on>("snap_on", kOmitEmpty),
                                            field<&R::snap_note>("snap_note", kOmitEmpty),
                                            field<&R::snap_max>("snap_max", kOmitEmpty),
                                            field<&R::snap_conflict>("snap_conflict", kOmitEmpty),
                                            field<&R::note_max>("note_max", kOmitEmpty),
                                            field<&R::agent_hidden>("agent_hidden", kOmitEmpty),
                                        });
  return d;
}

template <>
const RecordDesc& describe<store::MemChatBranch>() {
  using R = store::MemChatBranch;
  static const RecordDesc d("MemChatBranch", {
                                                 field<&R::id>("id"),
                                                 field<&R::names>("names"),
                                                 field<&R::path>("path"),
                                                 field<&R::mode>("mode", kOmitEmpty),
                                             });
  return d;
}

}  // namespace tv::ipc

namespace tv::store {
namespace {

// The sign is tested first, because a negative position cast to size_t would turn into a huge
// index.
bool inRange(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  return i >= 0 && static_cast<size_t>(i) < topics.size();
}

// Walks the chain of i and returns the first value `pick` accepts.
template <class T, class Pick>
std::optional<T> walkUp(const std::vector<MemTopic>& topics, std::ptrdiff_t i, const Pick& pick) {
  // Parents always lie earlier, so the walk ends within topics.size() steps.
  while (inRange(topics, i)) {
    // The topic itself is asked before its ancestors, so its own setting wins over an inherited
    // one.
    if (std::optional<T> v = pick(topics[static_cast<size_t>(i)])) return v;
    i = parentOf(topics, i);
  }
  return std::nullopt;
}

}  // namespace

// Scans backwards for the first smaller depth. With depths 0, 1, 2, 1 the parent of position 3 is
// position 0, as positions 2 and 1 are not shallower. A skipped level still works: in 0, 2 the
// second hangs under the first.
std::ptrdiff_t parentOf(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  if (!inRange(topics, i)) return -1;
  int64_t depth = topics[static_cast<size_t>(i)].depth;
  if (depth <= 0) return -1;
  for (std::ptrdiff_t j = i - 1; j >= 0; --j) {
    if (topics[static_cast<size_t>(j)].depth < depth) return j;
  }
  return -1;
}

std::optional<int64_t> resolveUp(const std::vector<MemTopic>& topics, std::ptrdiff_t i,
                                 const std::function<std::optional<int64_t>(const MemTopic&)>& pick) {
  return walkUp<int64_t>(topics, i, pick);
}

std::optional<std::string> resolveUpStr(const std::vector<MemTopic>& topics, std::ptrdiff_t i,
                                        const std::function<std::optional<std::string>(const MemTopic&)>& pick) {
  return walkUp<std::string>(topics, i, pick);
}

// The comparison is exact and untrimmed, so "inherit", "Raw" or an empty mode all pass the
// question on to the parent.
std::string ResolveMemMode(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  auto mode = resolveUpStr(topics, i, [](const MemTopic& t) -> std::optional<std::string> {
    if (t.mode == "raw" || t.mode == "distill") return t.mode;
    return std::nullopt;
  });
  return mode.value_or("distill");
}

// False counts as unset, so a branch cannot undo the flag of an ancestor. Only the presence of a
// value matters; the 1 itself is not read.
bool ResolveMemAgentHidden(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  return resolveUp(topics, i, [](const MemTopic& t) -> std::optional<int64_t> {
           if (t.agent_hidden) return 1;
           return std::nullopt;
         }).has_value();
}

std::string ResolveMemSnapConflict(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  auto policy = resolveUpStr(topics, i, [](const MemTopic& t) -> std::optional<std::string> {
    // An unknown word counts as unset and the search goes on with the parent.
    std::string_view v = trimSpace(t.snap_conflict);
    if (v == "ask" || v == "keep" || v == "merge") return std::string(v);
    return std::nullopt;
  });
  return policy.value_or("keep");
}

int64_t ResolveMemSnapMax(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  auto limit = resolveUp(topics, i, [](const MemTopic& t) -> std::optional<int64_t> {
    // Zero or less means unset. A leaf with 0 under a parent with 500 gets 500, while a leaf with
    // 30000 gets 20000 whatever its parent says.
    if (t.snap_max > 0) return clampSnapMax(t.snap_max);
    return std::nullopt;
  });
  return limit.value_or(0);
}

int64_t clampSnapMax(int64_t n) { return n < 0 ? 0 : (n > kMaxSnapMax ? kMaxSnapMax : n); }

bool ResolveMemSnapOn(const MemTopic& topic) { return topic.snap_on; }

bool MemTreeHasHidden(const std::vector<MemTopic>& topics) {
  for (const auto& t : topics) {
    if (t.agent_hidden) return true;
  }
  return false;
}

// The id must stay equal to kQuickNoteID, which newMemTopicID and cleanMemTopicID both refuse to
// hand out. Depth keeps its default 0, so the branch is a root.
MemTopic QuickNoteBranch() {
  MemTopic t;
  t.id = "quicknote";
  t.name = kQuickNoteName;
  t.mode = "raw";
  t.desc =
      "Ghi chú nhanh của người dùng. Mỗi bản ghi là một câu họ tự gõ, kèm dấu @note trong một lượt chat bất kỳ.";
  t.note =
      "CHÉP NGUYÊN VĂN, không tóm tắt, không sửa chữ. Đây là lời của chính người dùng chứ không phải kết luận của "
      "agent. Khi họ hỏi lại — \"tuần rồi tôi note gì\", \"còn việc gì chưa làm\" — thì đọc nhánh này và nhắc đúng "
      "những gì đã ghi, kèm thời gian; đừng suy diễn thêm và đừng bỏ sót bản nào.";
  return t;
}

// The new first entry has depth 0, so a following topic of depth 1 would become its child.
// cleanMemTopics rules that out by storing the first branch at depth 0.
std::vector<MemTopic> WithQuickNoteBranch(const std::vector<MemTopic>& topics) {
  for (const auto& t : topics) {
    if (isQuickNoteName(t.name)) return topics;
  }
  std::vector<MemTopic> out;
  out.reserve(topics.size() + 1);
  out.push_back(QuickNoteBranch());
  out.insert(out.end(), topics.begin(), topics.end());
  return out;
}

namespace {

// The first `bytes` bytes of the SHA-256 of `text`, as lower-case hex.
std::string memTopicDigestHex(std::string_view text, size_t bytes) {
  // `bytes` must not exceed the 32 bytes of the digest. Each byte gives two digits, so 5 bytes
  // make a 10-digit id.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), bytes));
}

// Trimming first keeps leading blanks from using up the limit; trimming again removes a blank the
// cut may have left at the end.
std::string cutTrimmed(std::string_view s, size_t n) { return trimmed(firstRunes(trimSpace(s), n)); }

int64_t clampTopicNumber(int64_t n, int64_t hi) { return std::clamp<int64_t>(n, 0, hi); }

// An id without an entry gives the same empty string as an entry with an empty value, so the
// permission checks refuse both alike.
std::string permEntry(const std::map<std::string, std::string>& table, std::string_view id) {
  auto it = table.find(std::string(id));
  return it == table.end() ? std::string() : it->second;
}

bool noTable(const MemPermTable& table) { return !table || table->empty(); }

}  // namespace

bool isQuickNoteName(std::string_view name) { return foldText(trimSpace(name)) == "quicknote"; }

// Depends on the name alone, so a tree stored without ids gets the same name ids on every read.
// Changing the digest or its length would change them all.
std::string memTopicNameID(std::string_view name) { return memTopicDigestHex(trimSpace(name), 5); }

std::string newMemTopicID(const MemTopicIDs& taken, const RandomSource& source) {
  for (int draw = 0; draw < 8; ++draw) {
    auto id = randomHex(5, source);
    // A failing source is not retried; the counted ids below need no randomness.
    if (!id) break;
    if (*id != kQuickNoteID && !taken.contains(*id)) return *id;
  }
  // Ends because `taken` is finite. These ids use only characters that cleanMemTopicID keeps, so
  // they survive a later edit.
  for (int64_t n = 1;; ++n) {
    std::string id = fmt::format("n{}", n);
    if (!taken.contains(id)) return id;
  }
}

std::string cleanMemTopicID(std::string_view id, const MemTopicIDs& taken) {
  std::string out;
  for (char c : trimSpace(id)) {
    // Counts kept characters, not those read, so dropped ones do not use up the limit: " Ab-12 "
    // gives "ab12".
    if (out.size() == kMemTopicIDMax) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  // The reserved id is tested after cleaning, so "Quick-Note" is refused too. The empty result
  // tells cleanMemTopics to draw a fresh id.
  if (out.empty() || out == kQuickNoteID || taken.contains(out)) return "";
  return out;
}

std::vector<MemTopic> fillMemTopicIDs(std::vector<MemTopic> topics, const RandomSource& source) {
  MemTopicIDs taken;
  // All present ids are collected before any is made, so a branch early in the list cannot be
  // given an id that a later one already holds.
  for (const MemTopic& t : topics)
    if (std::string id = trimmed(t.id); !id.empty()) taken.insert(id);
  for (MemTopic& t : topics) {
    if (!trimSpace(t.id).empty()) continue;
    std::string id = memTopicNameID(t.name);
    if (taken.contains(id)) id = newMemTopicID(taken, source);
    taken.insert(id);
    t.id = id;
  }
  return topics;
}

std::vector<MemTopic> adoptMemTopicIDs(const std::vector<MemTopic>& edited, const std::vector<MemTopic>& current) {
  if (edited.empty()) return edited;
  // For a name that occurs twice in the current tree, emplace keeps the id of the first.
  std::map<std::string, std::string> by_name;
  for (const MemTopic& t : current) {
    std::string name = trimmed(t.name), id = trimmed(t.id);
    if (!name.empty() && !id.empty()) by_name.emplace(name, id);
  }
  // Guards against a rename: if the branch with id "a1" is renamed from X to Y and a new X without
  // an id is added, the new X must not take "a1". It stays without an id until cleanMemTopics
  // gives it one.
  MemTopicIDs carried;
  for (const MemTopic& t : edited) {
    std::string_view name = trimSpace(t.name);
    // cleanMemTopics drops these branches, so an id they carry does not block another branch from
    // adopting it.
    if (name.empty() || isQuickNoteName(name)) continue;
    if (std::string id = trimmed(t.id); !id.empty()) carried.insert(id);
  }
  std::vector<MemTopic> out = edited;
  for (MemTopic& t : out) {
    if (!trimSpace(t.id).empty()) continue;
    auto it = by_name.find(trimmed(t.name));
    if (it != by_name.end() && !carried.contains(it->second)) t.id = it->second;
  }
  return out;
}

Result<std::vector<MemTopic>> cleanMemTopics(const std::vector<MemTopic>& topics, const RandomSource& source) {
  std::vector<MemTopic> out;
  MemTopicIDs taken;
  std::set<std::string> names;
  int64_t prev_depth = -1;
  for (const MemTopic& in : topics) {
    MemTopic t;
    // Cut before the duplicate test, so two names that differ only after their 80th character
    // count as the same name.
    t.name = cutTrimmed(in.name, kMemTopicNameMax);
    if (t.name.empty() || isQuickNoteName(t.name)) continue;
    if (!names.insert(t.name).second)
      return fail(errorf("nhánh {} bị trùng tên; tên nhánh là khoá mà bản ghi nối vào, nên hai nhánh cùng tên sẽ "
                         "dùng chung một rổ",
                         quote(t.name)));
    // A branch may be at most one level deeper than the last one kept, and the first must be a
    // root: depths 2, 3, 9 become 0, 1, 2. Skipped branches leave prev_depth alone, so their
    // children are fitted under what was kept before them.
    t.depth = std::min(clampTopicNumber(in.depth, kMaxMemTopicDepth), prev_depth + 1);
    prev_depth = t.depth;
    std::string mode = trimmed(in.mode);
    // Unlike ResolveMemMode, which treats an unknown mode as inherited, this stores it as
    // "distill"; only the word "inherit" keeps inheritance.
    t.mode = (mode == "raw" || mode == "distill" || mode == "inherit") ? mode : "distill";
    // An id repeated within the edited tree stays with its first branch; the later one gets a new
    // id.
    t.id = cleanMemTopicID(in.id, taken);
    if (t.id.empty()) t.id = newMemTopicID(taken, source);
    taken.insert(t.id);
    t.desc = cutTrimmed(in.desc, kMemTopicTextMax);
    t.read = cutTrimmed(in.read, kMemTopicTextMax);
    t.note = cutTrimmed(in.note, kMemTopicTextMax);
    t.note_conflict = trimmed(in.note_conflict);
    t.snap_on = in.snap_on;
    t.snap_note = cutTrimmed(in.snap_note, kMemTopicTextMax);
    t.snap_max = clampSnapMax(in.snap_max);
    // Stored without checking the word; ResolveMemSnapConflict skips unknown ones when it reads
    // them.
    t.snap_conflict = trimmed(in.snap_conflict);
    t.note_max = clampTopicNumber(in.note_max, kMaxSnapMax);
    t.agent_hidden = in.agent_hidden;
    out.push_back(std::move(t));
  }
  // Counted after dropping, so nameless entries and quickNOTE do not use up the limit.
  if (static_cast<int64_t>(out.size()) > kMaxMemTopics)
    return fail(errorf("tối đa {} nhánh, nhận được {}", kMaxMemTopics, out.size()));
  return out;
}

// Blankness is judged on the trimmed text but the digest covers the text as stored, so even a
// change of white space gives a new revision.
std::string memTopicsRevOf(std::string_view stored) {
  if (trimSpace(stored).empty()) return "";
  return memTopicDigestHex(stored, 8);
}

Result<std::vector<MemTopic>> memTopicsErr(Store& st, std::string_view project, Logger& log) {
  std::string key = memTopicsKey(project);
  auto value = Settings(st).Setting(key, "");
  if (!value) return fail(wrap(value.error(), "đọc cây trụ cột"));
  std::string text = std::move(*value);
  // Only a blank text falls back to the shared tree; a stored "[]" is a tree of its own with no
  // branches. The key test saves a second read when the project is the shared tree itself.
  if (trimSpace(text).empty() && key != memTopicsKey("")) {
    auto shared = Settings(st).Setting(memTopicsKey(""), "");
    if (!shared) return fail(wrap(shared.error(), "đọc cây trụ cột dùng chung"));
    text = std::move(*shared);
  }
  std::vector<MemTopic> topics;
  if (!trimSpace(text).empty()) {
    // A broken project text does not fall back to the shared tree: the list stays empty and the
    // caller gets only quickNOTE.
    if (auto list = ipc::decodeList<MemTopic>(text)) topics = std::move(*list);
    else log.warn("cây chủ đề hỏng định dạng", {kv("err", list.error().message())});
  }
  // Filled ids live only in the returned list and are not written back here.
  return WithQuickNoteBranch(fillMemTopicIDs(std::move(topics)));
}

// Looks at the project's own key alone, so a project that reads the shared tree through
// memTopicsErr still has the revision "".
std::string memTopicsRev(Store& st, std::string_view project) {
  auto value = Settings(st).Setting(memTopicsKey(project), "");
  return value ? memTopicsRevOf(*value) : std::string();
}

bool isMemTopicLeaf(const std::vector<MemTopic>& topics, size_t i) {
  // The size test comes first, so the last branch does not read past the end.
  return i + 1 >= topics.size() || topics[i + 1].depth <= topics[i].depth;
}

bool memPermCanRead(const MemPermTable& table, std::string_view id) {
  std::string_view key = trimSpace(id);
  if (noTable(table) || key.empty()) return true;
  // Any non-empty value allows reading. Once a table has entries, a branch it does not list is
  // refused.
  return !permEntry(*table, key).empty();
}

bool memPermCanWrite(const MemPermTable& table, std::string_view id) {
  std::string_view key = trimSpace(id);
  if (noTable(table) || key.empty()) return true;
  return permEntry(*table, key) == "rw";
}

std::vector<MemTopic> memTopicsForChat(const std::vector<MemTopic>& topics, const MemPermTable& table, bool write) {
  // With nothing hidden and no table there is nothing to filter, so the list is returned as it is.
  if (topics.empty() || (!MemTreeHasHidden(topics) && noTable(table))) return topics;
  std::vector<bool> keep(topics.size(), false);
  for (size_t i = 0; i < topics.size(); ++i) {
    if (!isMemTopicLeaf(topics, i)) continue;
    auto at = static_cast<std::ptrdiff_t>(i);
    // Tested apart from the table, so an "rw" entry does not bring back a hidden branch.
    if (ResolveMemAgentHidden(topics, at)) continue;
    if (!(write ? memPermCanWrite(table, topics[i].id) : memPermCanRead(table, topics[i].id))) continue;
    // Stops at the first ancestor already kept, because the climb that marked it went on to the
    // root. With A over B and C and only B allowed, A and B remain. A parent whose leaves are all
    // refused goes too, else it would look like a leaf.
    for (std::ptrdiff_t j = at; j >= 0 && !keep[static_cast<size_t>(j)]; j = parentOf(topics, j))
      keep[static_cast<size_t>(j)] = true;
  }
  std::vector<MemTopic> out;
  for (size_t i = 0; i < topics.size(); ++i)
    if (keep[i]) out.push_back(topics[i]);
  return out;
}

// Nullopt and an empty set are opposites: the first sets no limit, the second allows no name. Each
// branch is judged by its own entry, so "rw" on a parent does not extend to its children.
std::optional<std::set<std::string>> memChatWritable(const std::vector<MemTopic>& topics, const MemPermTable& table) {
  if (noTable(table)) return std::nullopt;
  std::set<std::string> names;
  for (const MemTopic& t : topics) {
    std::string_view id = trimSpace(t.id);
    if (id.empty() || permEntry(*table, id) == "rw") names.insert(t.name);
  }
  return names;
}

std::vector<MemChatBranch> memChatBranchList(const std::vector<MemTopic>& topics) {
  std::vector<MemChatBranch> out;
  for (size_t i = 0; i < topics.size(); ++i) {
    std::string id = trimmed(topics[i].id);
    if (id.empty() || !isMemTopicLeaf(topics, i)) continue;
    MemChatBranch b;
    b.id = id;
    auto at = static_cast<std::ptrdiff_t>(i);
    // Climbs from the leaf to its root, which collects the names backwards; the reverse below must
    // come before the join to give "A -> B" for B under A.
    for (std::ptrdiff_t j = at; j >= 0; j = parentOf(topics, j)) b.names.push_back(topics[static_cast<size_t>(j)].name);
    std::reverse(b.names.begin(), b.names.end());
    b.path = joinStrings(b.names, " -> ");
    b.mode = ResolveMemMode(topics, at) == "raw" ? "nguyên văn" : "chắt lọc";
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace tv::store
