/*
 * Builds the JSON snapshot behind GET /office/state: projects, coordinator teams, sessions, tasks
 * and recent interaction events. The handler reads the session rows first and checks coordinators,
 * tasks and events against them, so a reference that no longer matches its session is left out.
 * The coordinator book is copied under its lock and worked on after the lock is released. A failed
 * read of sessions or projects fails the request, while trouble with the book, the Zalo rules or
 * the event feed becomes a note beside the remaining data. Lists are sorted before they are cut,
 * so the limits drop the least important entries.
 */
#include "coord/office.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "session/registry.h"
#include "store/office.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::coord {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kOfficeZaloRulesKey = "zalo.zca.rules";
constexpr auto kOfficeEventMaxAge = 60s;
constexpr auto kOfficeEventMaxAhead = 5s;
constexpr auto kOfficeDoneShown = 72h;

constexpr std::string_view kNoteTasks =
    "Bảng công việc hiển thị tối đa 300 việc; ưu tiên việc còn cần xử lý. Số đếm tính trong phạm vi đã tải.";
constexpr std::string_view kNoteBook = "Không đọc được vai trò và công việc Điều phối; các dấu tương ứng tạm ẩn.";
constexpr std::string_view kNoteRules = "Không đọc được liên kết Zalo; dấu chuyển tiếp tạm ẩn.";
constexpr std::string_view kNoteRulesTooLarge = "Cấu hình liên kết Zalo vượt giới hạn đọc.";
constexpr std::string_view kNoteSessions =
    "Chỉ hiển thị tối đa 500 session; ưu tiên session còn sống, rồi session mới nhất. Số đếm chỉ tính phần đã tải.";
constexpr std::string_view kNoteFeed = "Không đọc được hoạt động tương tác; văn phòng vẫn hiển thị trạng thái session.";

// A failed task counts as open here: it stays listed however old it is and can still be a
// session's current task.
bool officeOpenState(std::string_view state) { return state != kTaskDone && state != kTaskCancelled; }

// Statuses that claim a process behind the session. The handler shows them as orphaned when the
// registry has no live object for it.
bool officeLiveStatus(std::string_view status) {
  return status == "starting" || status == "running" || status == "idle" || status == "waiting-input";
}

std::string officeTime(const Time& t) { return formatRFC3339Nano(t); }

// The cursor of a request: a base-10 integer of at least 0.
Result<int64_t> officeCursor(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v, 10);
  // from_chars stops at the first foreign character, so "12x" is caught by p != end. "-1" parses
  // and is caught by the sign test, a number too big for int64_t by ec, and "+5" fails because
  // from_chars takes no plus sign.
  if (text.empty() || ec != std::errc() || p != end || v < 0) return fail(Error(std::string(kOfficeCursorInvalid)));
  return v;
}

// The enabled coordinator configs with the assign right whose own session
// is the same, by session id; and whether a session is of such a team.
struct OfficeFeedTeams {
  std::map<std::string, const CoordinatorConfig*, std::less<>> by_sid;

  // The coordinator's own session is accepted by id alone, which relies on by_sid holding just
  // coordinators whose session was already checked. A managed session must also still match its
  // row.
  bool inTeam(const OfficeSessions& sessions, const CoordinatorConfig& cfg, std::string_view sid) const {
    if (cfg.session.id == sid) return true;
    for (const CoordinatorRef& m : cfg.managed)
      if (m.id == sid && officeActorValid(sessions, officeActorOf(m))) return true;
    return false;
  }
};

// Decides whether an event tied to a task may be shown. The task must exist, its manager must lead
// a team in teams, and manager and target must still be the same sessions, with the target inside
// that team.
bool officeFeedTaskEventShown(const OfficeSessions& sessions, const OfficeFeedTeams& teams,
                              const std::map<std::string, const CoordinatorTask*, std::less<>>& tasks,
                              const store::OfficeEvent& ev) {
  auto it = tasks.find(ev.task_id);
  if (it == tasks.end()) return false;
  const CoordinatorTask& t = *it->second;
  auto team = teams.by_sid.find(t.manager.id);
  if (team == teams.by_sid.end()) return false;
  const CoordinatorConfig& cfg = *team->second;
  if (!officeActorValid(sessions, officeActorOf(t.manager)) || !officeActorValid(sessions, officeActorOf(t.target)))
    return false;
  if (!teams.inTeam(sessions, cfg, t.target.id)) return false;
  for (const store::OfficeActor* a : {&ev.from, &ev.to, &ev.subject}) {
    if (a->sid.empty()) continue;
    // Each session the event names must be a party to this task, not merely a member of the team.
    // Empty actors are skipped.
    const bool party = a->sid == t.manager.id || a->sid == t.target.id || (t.reviewer && a->sid == t.reviewer->id);
    if (!party || !teams.inTeam(sessions, cfg, a->sid)) return false;
  }
  // A reviewer who is no longer valid or has left the team hides the task's events, even those
  // that do not name the reviewer. The task list is milder and just leaves the reviewer out.
  if (t.reviewer &&
      (!officeActorValid(sessions, officeActorOf(*t.reviewer)) || !teams.inTeam(sessions, cfg, t.reviewer->id)))
    return false;
  return true;
}

ojson officeFeedEventJSON(const OfficeFeedEvent& e) {
  ojson j = ojson::object();
  if (!e.speech.empty()) j["speech"] = e.speech;
  j["seq"] = e.seq;
  j["kind"] = e.kind;
  if (!e.task_id.empty()) j["task_id"] = e.task_id;
  if (!e.from_sid.empty()) j["from_sid"] = e.from_sid;
  if (!e.to_sid.empty()) j["to_sid"] = e.to_sid;
  if (!e.subject_sid.empty()) j["subject_sid"] = e.subject_sid;
  j["at"] = officeTime(e.at);
  return j;
}

// One coordinator task as the office lists it.
struct OfficeTask {
  std::string id, title, state, manager_sid, target_sid, reviewer_sid, note, result;
  Time updated, created;
};

ojson officeTaskJSON(const OfficeTask& t) {
  ojson j = ojson::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["state"] = t.state;
  j["manager_sid"] = t.manager_sid;
  j["target_sid"] = t.target_sid;
  if (!t.reviewer_sid.empty()) j["reviewer_sid"] = t.reviewer_sid;
  if (!t.note.empty()) j["note"] = t.note;
  if (!t.result.empty()) j["result"] = t.result;
  j["updated"] = officeTime(t.updated);
  j["created"] = officeTime(t.created);
  return j;
}

// Whether `offered` takes the place of `current` as a session's task.
bool officeTaskBefore(const OfficeTask& offered, const OfficeTask& current) {
  if (offered.updated != current.updated) return offered.updated > current.updated;
  // On equal times the smaller id wins, so the choice does not depend on the order of the tasks.
  // Ids compare as text: "t10" comes before "t2".
  return offered.id < current.id;
}

// The sessions the Zalo routing rules send chats to; false when the rules
// do not read as a list of rules.
bool officeZaloRuleTargets(std::string_view text, const OfficeSessions& sessions, std::set<std::string>& marked) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // turns into false.
  nlohmann::json rules = nlohmann::json::parse(text, nullptr, false);
  if (rules.is_discarded() || !rules.is_array()) return false;
  std::vector<std::string> found;
  for (const nlohmann::json& r : rules) {
    if (!r.is_object()) return false;
    std::string sid;
    bool all_dm = false;
    size_t groups = 0;
    if (auto it = r.find("session"); it != r.end() && !it->is_null()) {
      if (!it->is_string()) return false;
      sid = it->get<std::string>();
    }
    if (auto it = r.find("all_dm"); it != r.end() && !it->is_null()) {
      if (!it->is_boolean()) return false;
      all_dm = it->get<bool>();
    }
    if (auto it = r.find("groups"); it != r.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      groups = it->size();
    }
    // A rule marks its session only if that session exists and the rule covers direct messages or
    // lists at least one group.
    if (!sid.empty() && sessions.count(sid) && (all_dm || groups > 0)) found.push_back(sid);
  }
  // Targets are added after the whole list has passed, so a malformed fifth rule leaves no marks
  // from the first four.
  marked.insert(found.begin(), found.end());
  return true;
}

}  // namespace

// Returns the events after the caller's cursor, with the floor and cursor to go on from. Without
// after it hands out just the positions, as a starting point. The configs and tasks are held by
// pointer during the call, so they must not change meanwhile.
Result<OfficeFeed> officeEventFeed(store::Store& st, const OfficeFeedQuery& q, const OfficeSessions& sessions,
                                   const std::vector<CoordinatorConfig>& configs,
                                   const std::vector<CoordinatorTask>& tasks, const Time& now) {
  int64_t after = 0;
  if (q.after) {
    auto parsed = officeCursor(*q.after);
    if (!parsed) return fail(parsed.error());
    after = *parsed;
  }
  auto page = store::Office(st).ListOfficeEvents(after, kOfficeFeedPage);
  if (!page) return fail(page.error());
  OfficeFeed out;
  out.floor = page->min_seq;
  out.cursor = page->max_seq;
  if (q.epoch) {
    auto epoch = store::Office(st).OfficeEventEpoch();
    if (!epoch) return fail(epoch.error());
    // Another epoch makes the caller's cursor meaningless, so the answer is a gap with the present
    // positions and no events.
    if (*q.epoch != *epoch) {
      out.gap = true;
      return out;
    }
  }
  if (!q.after) return out;
  std::optional<int64_t> first;
  // The first sequence number comes from the page before filtering, so events hidden below do not
  // influence the gap test.
  if (!page->events.empty()) first = page->events.front().seq;
  out.gap = officeEventGap(after, out.floor, out.cursor, first);

  OfficeFeedTeams teams;
  for (const CoordinatorConfig& c : configs)
    if (c.enabled && c.assign && officeActorValid(sessions, officeActorOf(c.session)))
      teams.by_sid.emplace(c.session.id, &c);
  std::map<std::string, const CoordinatorTask*, std::less<>> by_id;
  for (const CoordinatorTask& t : tasks) by_id.emplace(t.id, &t);

  for (const store::OfficeEvent& ev : page->events) {
    const auto age = now.sub(ev.at);
    // Both limits are inclusive: an event 60 seconds old or 5 seconds ahead of now still passes,
    // one 61 seconds old does not. A skipped event changes neither cursor nor floor.
    if (age > kOfficeEventMaxAge || -age > kOfficeEventMaxAhead) continue;
    if (!officeActorValid(sessions, ev.from) || !officeActorValid(sessions, ev.to) ||
        !officeActorValid(sessions, ev.subject))
      continue;
    // An event without a task needs only the actor checks above.
    if (!ev.task_id.empty() && !officeFeedTaskEventShown(sessions, teams, by_id, ev)) continue;
    out.events.push_back(OfficeFeedEvent{officeSpeech(ev.speech), ev.seq, ev.kind, ev.task_id, ev.from.sid, ev.to.sid,
                                         ev.subject.sid, ev.at});
  }
  return out;
}

OfficeFeature::OfficeFeature(OfficeDeps deps)
    : deps_(std::move(deps)), st_(deps_.book->store()) {
  if (!deps_.log) deps_.log = Logger::discard();
}

Error OfficeFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<OfficeFeature> kRoutes[] = {
      {"GET /office/state", "handleOfficeState", &OfficeFeature::handleOfficeState},
  };
  return routes.add(this, kRoutes);
}

// Compares the object and not just the id, so a live session that was replaced under the same id
// gives false.
bool OfficeFeature::liveIs(std::string_view sid, const std::shared_ptr<session::Live>& live) const {
  return deps_.registry && live && deps_.registry->Get(sid) == live;
}

Error OfficeFeature::handleOfficeState(http::Exchange& ex) {
  auto rows = store::Sessions(st_).List();
  if (!rows) return http::internalError("Không đọc được session văn phòng", rows.error());
  auto projects = store::Projects(st_).List();
  if (!projects) return http::internalError("Không đọc được dự án văn phòng", projects.error());
  const Time now = Time::now().utc();
  // Liveness is sampled once, so the sort order, the live flag and the orphaned status in one
  // reply agree. Without a registry the set stays empty.
  std::set<std::string> live;
  if (deps_.registry) {
    for (const store::Session& s : *rows)
      if (deps_.registry->Get(s.id)) live.insert(s.id);
    // A sign-in failure is the registry's verdict on an ended session.
    deps_.registry->credentialVerdicts().annotate(*rows, [&live](std::string_view sid) {
      return live.count(std::string(sid)) > 0;
    });
  }
  const OfficeSessions sessions = officeSessionsByID(*rows);

  std::vector<std::string> notes;
  std::map<std::string, const CoordinatorConfig*> teams;  // by coordinator session id
  std::set<std::string> zalo;
  std::vector<OfficeTask> listed;
  std::map<std::string, OfficeTask> current;  // by session id
  // If the read fails the book stays empty: teams and tasks vanish from the reply, and the feed
  // below drops events tied to a task.
  CoordinatorBook book;
  bool book_read = false;
  {
    std::lock_guard<std::mutex> lock(deps_.book->mu());
    auto read = deps_.book->readCoordinators();
    if (read) {
      book = std::move(*read);
      book_read = true;
    }
  }
  if (book_read) {
    // The book is a private copy now; what it shows depends on the session
    // rows read above only.
    for (const CoordinatorConfig& c : book.configs) {
      if (!c.enabled || !officeRefValid(sessions, c.session)) continue;
      // Teams point into book.configs, which must not be changed or moved until the reply is
      // built. Coordinators without the assign right still form a team; only their tasks are
      // skipped below.
      teams.emplace(c.session.id, &c);
      if (c.zalo && c.zalo->enabled) zalo.insert(c.session.id);
    }
    auto managedValid = [&sessions](const CoordinatorConfig& cfg, std::string_view sid) {
      return std::any_of(cfg.managed.begin(), cfg.managed.end(), [&](const CoordinatorRef& m) {
        return m.id == sid && officeRefValid(sessions, m);
      });
    };
    auto offer = [&current](const std::string& sid, const OfficeTask& t) {
      // The session's own copy of the task leaves out reviewer, note and result; the full task is
      // in the tasks list.
      OfficeTask slim{t.id, t.title, t.state, t.manager_sid, t.target_sid, "", "", "", t.updated, Time()};
      auto it = current.find(sid);
      if (it == current.end() || officeTaskBefore(slim, it->second)) current.insert_or_assign(sid, std::move(slim));
    };
    for (const CoordinatorTask& t : book.tasks) {
      auto team = teams.find(t.manager.id);
      if (team == teams.end() || !team->second->assign) continue;
      const CoordinatorConfig& cfg = *team->second;
      if (!officeRefValid(sessions, t.manager) || !officeRefValid(sessions, t.target) ||
          !managedValid(cfg, t.target.id))
        continue;
      OfficeTask ot{t.id,
                    officeText(t.title, 160),
                    t.state,
                    t.manager.id,
                    t.target.id,
                    "",
                    officeText(t.note, 320),
                    officeText(t.result, 640),
                    t.updated,
                    t.created};
      if (t.reviewer && officeRefValid(sessions, *t.reviewer) && managedValid(cfg, t.reviewer->id))
        ot.reviewer_sid = t.reviewer->id;
      const bool open = officeOpenState(t.state);
      // Open tasks are listed at any age, closed ones for 72 hours after their last update: done
      // 71 hours ago is listed, 73 hours ago is not.
      if (open || t.updated > now.add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kOfficeDoneShown)))
        listed.push_back(ot);
      if (open) {
        offer(ot.target_sid, ot);
        // While a task is in review it can be the current task of both its target and its
        // reviewer.
        if (reviewCoordinatorState(t.state) && !ot.reviewer_sid.empty()) offer(ot.reviewer_sid, ot);
      }
    }
  }

  // Open tasks come first, then the latest updated, so the cut below removes the oldest closed
  // tasks before any open one.
  std::stable_sort(listed.begin(), listed.end(), [](const OfficeTask& a, const OfficeTask& b) {
    const bool ao = officeOpenState(a.state), bo = officeOpenState(b.state);
    if (ao != bo) return ao;
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.id < b.id;
  });
  if (listed.size() > kOfficeTasksMax) {
    listed.resize(kOfficeTasksMax);
    notes.emplace_back(kNoteTasks);
  }
  if (!book_read) notes.emplace_back(kNoteBook);

  auto rules = store::Settings(st_).Setting(kOfficeZaloRulesKey, "");
  if (!rules) {
    notes.emplace_back(kNoteRules);
  } else if (rules->size() > kOfficeRulesMax) {
    notes.emplace_back(kNoteRulesTooLarge);
  } else if (!trimSpace(*rules).empty() && !officeZaloRuleTargets(*rules, sessions, zalo)) {
    notes.emplace_back(kNoteRules);
  }

  std::vector<const store::Session*> shown;
  shown.reserve(rows->size());
  for (const store::Session& s : *rows) shown.push_back(&s);
  // Live sessions come first, then the newest. Teams and tasks were checked against the full set
  // of rows, so they may name a session that the cut below leaves out.
  std::stable_sort(shown.begin(), shown.end(), [&live](const store::Session* a, const store::Session* b) {
    const bool al = live.count(a->id) > 0, bl = live.count(b->id) > 0;
    if (al != bl) return al;
    if (a->created_at != b->created_at) return a->created_at > b->created_at;
    return a->id < b->id;
  });
  const bool truncated = shown.size() > kOfficeSessionsMax;
  if (truncated) {
    shown.resize(kOfficeSessionsMax);
    notes.emplace_back(kNoteSessions);
  }

  std::vector<store::Project> project_rows = std::move(*projects);
  std::stable_sort(project_rows.begin(), project_rows.end(), [](const store::Project& a, const store::Project& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  std::map<std::string, std::string> project_ids;
  ojson projects_json = ojson::array();
  for (const store::Project& p : project_rows) {
    // Sessions refer to projects by name. If two projects share one, the later in sort order wins:
    // ids "a" and "b" under the same name map to "b".
    project_ids.insert_or_assign(p.name, p.id);
    projects_json.push_back(ojson{{"id", p.id}, {"name", officeText(p.name, 80)}});
  }

  ojson teams_json = ojson::array();  // teams is keyed by manager id, hence sorted
  for (const auto& [sid, cfg] : teams) {
    // The coordinator is a member of its own team, and the set removes a session that is managed
    // twice.
    std::set<std::string> members{sid};
    for (const CoordinatorRef& m : cfg->managed)
      if (officeRefValid(sessions, m)) members.insert(m.id);
    const std::string& name = sessions.at(sid).name;
    ojson team = ojson::object();
    team["id"] = "team:" + sid;
    team["name"] = name.empty() ? "Điều phối #" + sid : officeText(name, 120);
    team["manager_sid"] = sid;
    team["members"] = ojson(std::vector<std::string>(members.begin(), members.end()));
    teams_json.push_back(std::move(team));
  }

  ojson sessions_json = ojson::array();
  for (const store::Session* s : shown) {
    const bool is_live = live.count(s->id) > 0;
    ojson j = ojson::object();
    j["created_at"] = officeTime(s->created_at);
    j["id"] = s->id;
    j["name"] = officeText(s->name, 120);
    j["project"] = s->project;
    auto pid = project_ids.find(s->project);
    j["project_id"] = pid == project_ids.end() ? std::string() : pid->second;
    j["agent"] = officeText(s->agent, 64);
    j["status"] = !is_live && officeLiveStatus(s->status) ? std::string("orphaned") : s->status;
    j["live"] = is_live;
    j["coordinator"] = teams.count(s->id) > 0;
    j["zalo"] = zalo.count(s->id) > 0;
    j["can_continue"] = !s->claude_session_id.empty() && !s->credential_failure;
    auto profile = deps_.profiles.find(s->agent);
    // True only for a known agent profile without resume arguments; an unknown agent gives false.
    j["resume_fresh"] = profile != deps_.profiles.end() && profile->second.ResumeArgs.empty();
    if (auto t = current.find(s->id); t != current.end()) j["task"] = officeTaskJSON(t->second);
    sessions_json.push_back(std::move(j));
  }

  ojson tasks_json = ojson::array();
  for (const OfficeTask& t : listed) tasks_json.push_back(officeTaskJSON(t));

  OfficeFeedQuery q;
  // Absence is tested on the list of values because an empty text that reaches q.after is refused
  // as a cursor, while an unset one asks for the starting point.
  if (!ex.queryValues("after").empty()) q.after = ex.queryValue("after");
  if (!ex.queryValues("epoch").empty()) q.epoch = ex.queryValue("epoch");
  ojson events_json = ojson::array();
  std::string epoch;
  int64_t cursor = 0, floor = 0;
  bool gap = false;
  auto epoch_read = store::Office(st_).OfficeEventEpoch();
  if (epoch_read) epoch = *epoch_read;
  auto feed = officeEventFeed(st_, q, sessions, book.configs, book.tasks, now);
  if (feed) {
    cursor = feed->cursor;
    floor = feed->floor;
    gap = feed->gap;
  }
  if (!epoch_read || !feed) {
    notes.emplace_back(kNoteFeed);
    // An unreadable epoch or feed, including a malformed after, still answers 200, with no events
    // and the gap flag set. If the feed itself failed, cursor and floor stay 0.
    gap = true;
  } else {
    for (const OfficeFeedEvent& e : feed->events) events_json.push_back(officeFeedEventJSON(e));
  }

  ojson out = ojson::object();
  out["projects"] = std::move(projects_json);
  out["teams"] = std::move(teams_json);
  out["sessions"] = std::move(sessions_json);
  out["tasks"] = std::move(tasks_json);
  out["at"] = officeTime(now);
  out["truncated"] = truncated;
  out["notes"] = ojson(notes);
  out["events"] = std::move(events_json);
  out["event_epoch"] = epoch;
  out["event_cursor"] = cursor;
  out["event_floor"] = floor;
  out["event_gap"] = gap;
  ex.setHeader("Cache-Control", "no-store");
  if (page_poll_) ex.setHeader("X-Tellvane-Poll-Ms", std::to_string(page_poll_->count()));
  ex.writeJSON(200, out);
  return Error();
}

}  // namespace tv::coord
