#include "store/mem_topics.h"

#include "base/text.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<store::MemTopic>() {
  using R = store::MemTopic;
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

}  // namespace tv::ipc

namespace tv::store {
namespace {

bool inRange(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  return i >= 0 && static_cast<size_t>(i) < topics.size();
}

// Walks the chain of i and returns the first value `pick` accepts.
template <class T, class Pick>
std::optional<T> walkUp(const std::vector<MemTopic>& topics, std::ptrdiff_t i, const Pick& pick) {
  // Parents always lie earlier, so the walk ends within topics.size() steps.
  while (inRange(topics, i)) {
    if (std::optional<T> v = pick(topics[static_cast<size_t>(i)])) return v;
    i = parentOf(topics, i);
  }
  return std::nullopt;
}

}  // namespace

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

std::string ResolveMemMode(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  auto mode = resolveUpStr(topics, i, [](const MemTopic& t) -> std::optional<std::string> {
    if (t.mode == "raw" || t.mode == "distill") return t.mode;
    return std::nullopt;
  });
  return mode.value_or("distill");
}

bool ResolveMemAgentHidden(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  return resolveUp(topics, i, [](const MemTopic& t) -> std::optional<int64_t> {
           if (t.agent_hidden) return 1;
           return std::nullopt;
         }).has_value();
}

std::string ResolveMemSnapConflict(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  auto policy = resolveUpStr(topics, i, [](const MemTopic& t) -> std::optional<std::string> {
    std::string_view v = trimSpace(t.snap_conflict);
    if (v == "ask" || v == "keep" || v == "merge") return std::string(v);
    return std::nullopt;
  });
  return policy.value_or("keep");
}

int64_t ResolveMemSnapMax(const std::vector<MemTopic>& topics, std::ptrdiff_t i) {
  auto limit = resolveUp(topics, i, [](const MemTopic& t) -> std::optional<int64_t> {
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

std::vector<MemTopic> WithQuickNoteBranch(const std::vector<MemTopic>& topics) {
  for (const auto& t : topics) {
    if (equalFoldASCII(trimSpace(t.name), kQuickNoteName)) return topics;
  }
  std::vector<MemTopic> out;
  out.reserve(topics.size() + 1);
  out.push_back(QuickNoteBranch());
  out.insert(out.end(), topics.begin(), topics.end());
  return out;
}

}  // namespace tv::store
