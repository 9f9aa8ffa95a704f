/*
 * Compares two coordinator books task by task, turns the changes into office events, and shapes
 * the text those events carry. A task's new state selects the kind, the kind selects sender and
 * receiver, and a newly added review decision can replace all three. Speech goes through one path
 * that collapses white space, replaces control characters and cuts the length. Building events
 * from books touches no store, while the two recording functions write to it and only log when
 * adding an event fails. The validity checks compare a recorded session with its stored row, so an
 * id alone is not enough.
 */
#include "coord/office_events.h"

#include <map>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/random.h"
#include "base/text.h"

namespace tv::coord {

namespace {

bool officeBlankText(std::string_view s) { return trimSpace(s).empty(); }

// The kind of a state, and whether its parties are the reviewer's.
struct OfficeKindOfState {
  std::string_view state;
  std::string_view kind;
};
// A state without a row here gets an empty kind, and coordinatorOfficeEvents drops such a change
// unless a review decision supplies the kind.
constexpr OfficeKindOfState kOfficeKinds[] = {
    {kTaskQueued, "queued"},
    {kTaskDispatching, "dispatching"},
    {kTaskWorking, "accepted"},
    {kTaskWaiting, "help_requested"},
    {kTaskAwaitingResult, "awaiting_result"},
    {kTaskNeedsReview, "attention"},
    {kTaskReviewQueued, "submitted"},
    {kTaskReviewDispatching, "review_dispatching"},
    {kTaskReviewWaiting, "review_waiting"},
    {kTaskDone, "completed"},
    {kTaskFailed, "failed"},
    {kTaskCancelled, "cancelled"},
};

std::string_view officeKindOf(std::string_view state) {
  for (const OfficeKindOfState& k : kOfficeKinds)
    if (k.state == state) return k.kind;
  return "";
}

}  // namespace

bool latin1Control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// utf8proc decides the category, so the soft hyphen U+00AD, which latin1Control does not cover,
// counts here.
bool formatRune(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

std::string officeText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(text.size());
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(text, i, len);
    // The limit is tested before another code point is added. With limit 160, a text of 160 code
    // points comes back without "…", while one of 161 gives its first 160 and the ellipsis, 161 in
    // all.
    if (runes == limit) {
      out += "…";
      return out;
    }
    if (latin1Control(cp) || formatRune(cp))
      out += ' ';
    else
      out.append(text.substr(i, len));
    ++runes;
    i += len;
  }
  return out;
}

std::string singleSpaced(std::string_view text) {
  std::string joined;
  for (std::string_view w : fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(w);
  }
  return joined;
}

// White space is collapsed before the cut, so line breaks and long runs of blanks do not use up
// the 160 code points.
std::string officeSpeech(std::string_view text) { return officeText(singleSpaced(text), 160); }

std::string officeTaskSpeech(std::string_view kind, const CoordinatorTask& task) {
  // Falls back to the title when the text is empty or only white space. It returns a reference
  // into the task, so nothing is copied before officeSpeech.
  auto orTitle = [&task](const std::string& s) -> const std::string& {
    return officeBlankText(s) ? task.title : s;
  };
  if (kind == "failed" || kind == "attention" || kind == "help_requested" || kind == "awaiting_result")
    return officeSpeech(orTitle(task.note));
  if (kind == "completed" || kind == "submitted") return officeSpeech(orTitle(task.result));
  if (kind == "review_accepted" || kind == "changes_requested") {
    if (task.reviews.empty()) return officeSpeech(task.title);
    // Only the newest review speaks: its result first, then its note, then the task's title.
    const CoordinatorReviewEvent& last = task.reviews.back();
    if (!last.result.empty()) return officeSpeech(last.result);
    if (!last.note.empty()) return officeSpeech(last.note);
    return officeSpeech(task.title);
  }
  return officeSpeech(task.title);
}

store::OfficeActor officeActorOf(const CoordinatorRef& ref) {
  return store::OfficeActor{ref.id, ref.created, ref.agent, ref.project, ref.cwd};
}

std::vector<store::OfficeEvent> coordinatorOfficeEvents(const CoordinatorBook& prev, const CoordinatorBook& next) {
  std::map<std::string_view, const CoordinatorTask*> before;
  // The keys are views into prev's own task ids, so prev must stay unchanged while the map is in
  // use.
  for (const CoordinatorTask& t : prev.tasks) before.emplace(t.id, &t);
  std::vector<store::OfficeEvent> out;
  for (const CoordinatorTask& t : next.tasks) {
    auto it = before.find(t.id);
    const CoordinatorTask* old = it == before.end() ? nullptr : it->second;
    // A known task is skipped when state and review count are both unchanged, so an edited note
    // alone gives no event. A new task is skipped in every state but queued.
    if (old ? old->state == t.state && old->reviews.size() == t.reviews.size() : t.state != kTaskQueued) continue;
    // The start of a review is recorded by recordOfficeReviewDelivery instead, as
    // "review_started".
    if (t.state == kTaskReviewing) continue;
    std::string_view kind = officeKindOf(t.state);
    const CoordinatorRef* from = &t.manager;
    const CoordinatorRef* to = &t.target;
    const CoordinatorRef* reviewer = t.reviewer ? &*t.reviewer : nullptr;
    // These kinds are reports by the session doing the work, so the direction turns to target
    // towards manager. Kinds not named in this chain keep manager towards target.
    if (kind == "accepted" || kind == "help_requested" || kind == "awaiting_result" || kind == "attention" ||
        kind == "submitted" || kind == "completed" || kind == "failed") {
      from = &t.target;
      to = &t.manager;
    } else if (kind == "review_dispatching") {
      to = reviewer ? reviewer : &t.target;
    } else if (kind == "review_waiting") {
      from = reviewer ? reviewer : &t.manager;
      to = reviewer ? &t.manager : &t.target;
    }
    // A new review decision outranks the state. If a task reaches kTaskDone while its reviews grow
    // from 0 to 1 with "accept", the event is "review_accepted" from reviewer to manager, not
    // "completed" from target to manager.
    const bool review_added = old && old->reviews.size() < t.reviews.size();
    if (review_added && reviewer) {
      const std::string& decision = t.reviews.back().decision;
      if (decision == "accept") {
        kind = "review_accepted";
        from = reviewer;
        to = &t.manager;
      } else if (decision == "reject") {
        kind = "changes_requested";
        from = reviewer;
        to = &t.target;
      }
    }
    // Tested after the review override, so a decision is still recorded when the state itself has
    // no kind.
    if (kind.empty()) continue;
    store::OfficeEvent ev;
    // Built only from the task's values, so computing the same change again gives the same key.
    // Task "t1" at revision 7 with 2 reviews gives "coordinator:t1:7:2:review_accepted".
    ev.key = fmt::format("coordinator:{}:{}:{}:{}", t.id, t.revision, t.reviews.size(), kind);
    ev.kind = std::string(kind);
    ev.task_id = t.id;
    ev.revision = t.revision;
    ev.attempt = t.attempt;
    ev.from = officeActorOf(*from);
    ev.to = officeActorOf(*to);
    // In a review the sender or receiver may be the reviewer, so the subject names the session
    // whose work is being reviewed.
    if (reviewer && (reviewCoordinatorState(t.state) || review_added)) ev.subject = officeActorOf(t.target);
    ev.speech = officeTaskSpeech(kind, t);
    ev.at = t.updated.isZero() ? Time::now().utc() : t.updated;
    out.push_back(std::move(ev));
  }
  return out;
}

void recordOfficeReviewDelivery(store::Store& st, Logger& log, const CoordinatorTask& task) {
  if (!task.reviewer) return;
  store::OfficeEvent ev;
  ev.kind = "review_started";
  // Attempt and review revision identify the delivery; with no random part, recording the same one
  // twice produces the same key.
  ev.key = fmt::format("coordinator:{}:review-delivery:{}:{}", task.id, task.attempt, task.review_revision);
  ev.task_id = task.id;
  ev.revision = task.review_revision;
  ev.attempt = task.attempt;
  ev.from = officeActorOf(*task.reviewer);
  ev.to = officeActorOf(task.manager);
  ev.subject = officeActorOf(task.target);
  ev.at = Time::now().utc();
  ev.speech = officeTaskSpeech(ev.kind, task);
  // The event is moved away here, so the warning takes its id from the task.
  if (Error e = store::Office(st).AddOfficeEvent(std::move(ev)); !e.ok())
    log.warn("office review delivery metadata not recorded", {kv("task", task.id), kv("err", e)});
}

store::OfficeActor officeActorOf(const store::Session& row) {
  return store::OfficeActor{row.id, row.created_at, row.agent, row.project, row.cwd};
}

std::string officeZaloSpeech(const std::vector<OfficeZaloMessage>& messages) {
  for (const OfficeZaloMessage& m : messages) {
    if (officeBlankText(m.text)) continue;
    std::string_view name = trimSpace(m.sender_name);
    // A nameless sender would otherwise leave a leading ": ". Messages (" A ", "  ") and (" B ",
    // "hello") give "B: hello".
    if (name.empty()) return officeSpeech(m.text);
    return officeSpeech(std::string(name) + ": " + m.text);
  }
  return "";
}

OfficeSessions officeSessionsByID(std::vector<store::Session> rows) {
  OfficeSessions out;
  for (store::Session& s : rows) {
    // The id is copied first because moving the row into the map takes its id along. If an id
    // occurs twice, the later row wins.
    std::string id = s.id;
    out.insert_or_assign(std::move(id), std::move(s));
  }
  return out;
}

bool officeRowMatches(const store::Session& row, std::string_view agent, std::string_view project,
                      std::string_view cwd, const Time& created) {
  return row.agent == agent && row.project == project && row.cwd == cwd && row.created_at == created;
}

bool officeActorValid(const OfficeSessions& sessions, const store::OfficeActor& actor) {
  // Zalo receipts, for example, carry no sender, and this keeps them valid.
  if (actor.sid.empty()) return true;
  auto it = sessions.find(actor.sid);
  return it != sessions.end() && officeRowMatches(it->second, actor.agent, actor.project, actor.cwd, actor.created_at);
}

// Unlike officeActorValid, an empty id gets no exemption: it has to be found like any other.
bool officeRefValid(const OfficeSessions& sessions, const CoordinatorRef& ref) {
  auto it = sessions.find(ref.id);
  return it != sessions.end() && officeRowMatches(it->second, ref.agent, ref.project, ref.cwd, ref.created);
}

// With after = 10, a highest of 9 is a gap. A floor of 11 is not, but 12 is, because event 11 is
// gone; a first event of 11 or 12 is judged the same way. A floor of 0 skips the middle test.
bool officeEventGap(int64_t after, int64_t floor, int64_t highest, std::optional<int64_t> first) {
  if (highest < after) return true;
  if (floor > 0 && after < floor - 1) return true;
  return first && *first - 1 > after;
}

void recordOfficeZaloDelivery(store::Store& st, Logger& log, std::string_view speech, const CoordinatorRef& ref) {
  // A random key makes each call a separate event; without random bytes nothing is stored or
  // logged.
  auto hex = randomHex(16);
  if (!hex) return;
  store::OfficeEvent ev;
  ev.kind = "zalo_received";
  ev.key = "zalo:" + *hex;
  ev.to = officeActorOf(ref);
  ev.at = Time::now().utc();
  ev.speech = officeSpeech(speech);
  if (Error e = store::Office(st).AddOfficeEvent(std::move(ev)); !e.ok())
    log.warn("office Zalo receipt metadata not recorded", {kv("err", e)});
}

}  // namespace tv::coord
