// The office view on the real daemon: GET /office/state as one snapshot
// (desks, teams, tasks, marks and notes), its event feed by cursor and
// epoch, and the prompts one session sends another with `tellvane send`.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coord/book.h"
#include "store/office.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "coordinator_fixture.h"

namespace tv::office_e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using ::tv::test::eventually;

// Checks the office snapshot and its event feed against a real daemon, with most desks written
// straight into the database and the live ones spawned through the API. Tests write session rows,
// the coordinators' book, settings or events, then read everything back through one GET request
// whose key order is kept. Identity is an id together with its creation time, so teams, tasks and
// events must agree on both. Feed tests take the cursor first, cause events, and ask for what came
// after it. The exchange tests prompt one session in another's name and compare the kinds of
// events recorded.
const Time kBase = Time::fromUnix(1760000000);

// The creation time decides a desk's place among those that are not live, so callers give each row
// its own offset.
store::Session deskRow(const std::string& id, const std::string& status, Time created,
                       const std::string& project = "demo") {
  store::Session s = test::sessionRow(id, project, status, created);
  s.agent = "claude-code";
  s.cwd = "/w/" + id;
  s.name = "Bàn " + id;
  return s;
}

// The reference carries the creation time in the same format as the book, because an id alone does
// not identify a session: a later session may reuse it.
json refOf(const store::Session& s) {
  return json{{"id", s.id},           {"name", s.name}, {"agent", s.agent},
              {"project", s.project}, {"cwd", s.cwd},   {"created", formatRFC3339Nano(s.created_at)}};
}

// Switching assign off keeps the team but hides its tasks and its task events, which several tests
// rely on.
json cfgOf(const json& session, std::vector<json> managed, bool assign = true) {
  return json{{"session", session}, {"revision", 1},        {"enabled", true},   {"observe_all", false},
              {"assign", assign},   {"notify", false},      {"overdue_minutes", 30}, {"managed", managed}};
}

// The creation time is fixed; the update time is the one that matters to the tests, as it orders
// tasks and decides when a finished one drops out.
json taskOf(const std::string& id, const json& manager, const json& target, const std::string& state, Time updated) {
  return json{{"id", id},          {"key", id},         {"manager", manager}, {"target", target},
              {"title", "Việc " + id}, {"request", "r"}, {"state", state},     {"note", ""},
              {"result", ""},      {"revision", 1},     {"created", formatRFC3339Nano(kBase)},
              {"updated", formatRFC3339Nano(updated)}};
}

class OfficeE2E : public test::CoordinatorE2E {
 protected:
  // An assertion inside the callback only leaves the callback, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void addRows(const std::vector<store::Session>& rows) {
    withStore([&](store::Store& st) {
      for (const store::Session& s : rows) ASSERT_OK(store::Sessions(st).AddSession(s));
    });
  }
  // Events are added one by one, and their order fixes their sequence numbers: on an empty journal
  // three events get 1, 2 and 3.
  void addEvents(const std::vector<store::OfficeEvent>& events) {
    withStore([&](store::Store& st) {
      for (const store::OfficeEvent& e : events) ASSERT_OK(store::Office(st).AddOfficeEvent(e));
    });
  }
  // The default time is taken anew on each call, which keeps the event fresh: one that is 61
  // seconds old is left out of the feed. The key is repeated in the speech so that a test can
  // recognise the event in the reply.
  static store::OfficeEvent event(const std::string& key, const store::Session& to, Time at = Time::now().utc()) {
    store::OfficeEvent e;
    e.key = key;
    e.kind = "zalo_received";
    e.speech = "An: " + key;
    e.to = store::OfficeActor{to.id, to.created_at, to.agent, to.project, to.cwd};
    e.at = at;
    return e;
  }
  ojson state(const std::string& query = "") const {
    auto r = call("GET", "/office/state" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // Malformed JSON gives a discarded value instead of an exception. The ordered type keeps the
    // keys as sent, which the key order checks need.
    return ojson::parse(r.body, nullptr, false);
  }
  // The pointer leads into the snapshot passed in, so it must not be used once that snapshot is
  // reassigned or gone. It is null when the desk is not listed.
  static const ojson* desk(const ojson& s, const std::string& id) {
    for (const ojson& d : s["sessions"])
      if (d["id"] == id) return &d;
    return nullptr;
  }
  static std::vector<std::string> kinds(const ojson& s) {
    std::vector<std::string> out;
    for (const ojson& e : s["events"]) out.push_back(e["kind"]);
    return out;
  }
  static std::string cursor(const ojson& s) { return std::to_string(s["event_cursor"].get<int64_t>()); }
};

TEST_F(OfficeE2E, SnapshotKeysDesksAndTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // Without a token or a portal cookie the route refuses.
  EXPECT_EQ(test::httpCall(port_, "GET", "/office/state").status, 401);

  ojson s = state();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Comparing whole lists fixes the order of the keys as well as their names, and an added key
  // fails the test too.
  EXPECT_EQ(keys, (std::vector<std::string>{"projects", "teams", "sessions", "tasks", "at", "truncated", "notes",
                                            "events", "event_epoch", "event_cursor", "event_floor", "event_gap"}));
  for (const char* list : {"teams", "sessions", "tasks", "notes", "events"})
    EXPECT_TRUE(s[list].is_array() && s[list].empty()) << list << ": " << s[list].dump();
  ASSERT_EQ(s["projects"].size(), 1u);
  EXPECT_EQ(s["projects"][0]["name"], "demo");
  const std::string demo_id = s["projects"][0]["id"];
  EXPECT_EQ(s["event_epoch"].get<std::string>().size(), 32u);
  EXPECT_FALSE(s["event_gap"].get<bool>());

  const std::string live = spawnIdle();
  // Written after start-up, so the daemon's orphan marking leaves them be.
  store::Session running = deskRow("2001", "running", kBase);
  store::Session exited = deskRow("2002", "exited", kBase.add(1s));
  store::Session elsewhere = deskRow("2003", "exited", kBase.add(2s), "not-registered");
  // The conversation id is what sets this row apart: below, it is the only stored row that can be
  // continued, although its project is not registered.
  elsewhere.claude_session_id = "conv-1";
  store::Session failed = deskRow("2004", "failed", kBase.add(3s));
  store::Session unknown_agent = deskRow("2005", "exited", kBase.add(4s));
  unknown_agent.agent = "mystery";
  unknown_agent.name = "";
  addRows({running, exited, elsewhere, failed, unknown_agent});

  s = state();
  std::vector<std::string> order;
  for (const ojson& d : s["sessions"]) order.push_back(d["id"]);
  // The live desk leads although the others have creation times of their own; the rest run from
  // the newest, 2005, to the oldest, 2001.
  EXPECT_EQ(order, (std::vector<std::string>{live, "2005", "2004", "2003", "2002", "2001"}));
  const ojson& d = *desk(s, live);
  std::vector<std::string> desk_keys;
  for (auto it = d.begin(); it != d.end(); ++it) desk_keys.push_back(it.key());
  EXPECT_EQ(desk_keys, (std::vector<std::string>{"created_at", "id", "name", "project", "project_id", "agent", "status",
                                                 "live", "coordinator", "zalo", "can_continue", "resume_fresh"}));
  EXPECT_TRUE(d["live"].get<bool>());
  EXPECT_EQ(d["status"], "idle");
  EXPECT_EQ(d["project_id"], demo_id);
  EXPECT_TRUE(d["can_continue"].get<bool>()) << d.dump();  // the fake claude keeps its conversation id
  EXPECT_FALSE(d["resume_fresh"].get<bool>());
  // Two rows show derived values: 2001 is stored as running but has no process, so it is shown as
  // orphaned, and 2003 gets an empty project id because its project is not registered.
  struct Want {
    std::string id, status, project_id;
    bool can_continue, resume_fresh;
    std::string name;
  } wants[] = {
      {"2001", "orphaned", demo_id, false, false, "Bàn 2001"},
      {"2002", "exited", demo_id, false, false, "Bàn 2002"},
      {"2003", "exited", "", true, false, "Bàn 2003"},
      {"2004", "failed", demo_id, false, false, "Bàn 2004"},
      {"2005", "exited", demo_id, false, false, ""},
  };
  for (const Want& w : wants) {
    const ojson* x = desk(s, w.id);
    ASSERT_NE(x, nullptr) << w.id;
    EXPECT_EQ((*x)["status"], w.status) << w.id;
    EXPECT_EQ((*x)["project_id"], w.project_id) << w.id;
    EXPECT_EQ((*x)["can_continue"], w.can_continue) << w.id;
    EXPECT_EQ((*x)["resume_fresh"], w.resume_fresh) << w.id;
    EXPECT_EQ((*x)["name"], w.name) << w.id;
    EXPECT_FALSE((*x)["live"].get<bool>()) << w.id;
    EXPECT_FALSE(x->contains("task")) << w.id;
  }
}

TEST_F(OfficeE2E, SixHundredSessionsKeepTheLiveAndTheNewestWhileTeamsCountAll) {
  std::vector<store::Session> rows;
  // Newer than the live session the test spawns: live must still lead.
  const Time future = Time::now().utc().add(3600s);
  // The ids run from 3000 to 3599, each one second newer than the one before, so a higher id means
  // a newer session.
  for (int i = 0; i < 600; ++i) rows.push_back(deskRow(std::to_string(3000 + i), "exited", future.add(i * 1s)));
  ASSERT_NO_FATAL_FAILURE(addRows(rows));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string live = spawnIdle();
  // The coordinator is the newest row, its worker the oldest (cut from the list).
  writeBook(json{{"configs", {cfgOf(refOf(rows[599]), {refOf(rows[0])})}}, {"tasks", json::array()}});

  ojson s = state();
  // The live desk takes one of the 500 places and the newest 499 stored rows take the others: 3599
  // down to 3599 - 498 = 3101.
  ASSERT_EQ(s["sessions"].size(), 500u);
  EXPECT_TRUE(s["truncated"].get<bool>());
  EXPECT_EQ(s["notes"], ojson::array({"Chỉ hiển thị tối đa 500 session; ưu tiên session còn sống, rồi session mới "
                                      "nhất. Số đếm chỉ tính phần đã tải."}));
  EXPECT_EQ(s["sessions"][0]["id"], live);
  EXPECT_EQ(s["sessions"][1]["id"], "3599");
  EXPECT_EQ(s["sessions"][499]["id"], "3101");
  EXPECT_EQ(desk(s, "3000"), nullptr);
  ASSERT_EQ(s["teams"].size(), 1u);
  // Members are resolved against the stored sessions, not the shortened list, so 3000 counts
  // although its desk was cut.
  EXPECT_EQ(s["teams"][0]["members"], ojson::array({"3000", "3599"}));
  EXPECT_TRUE((*desk(s, "3599"))["coordinator"].get<bool>());
}

TEST_F(OfficeE2E, TasksTeamsCurrentTasksAndMarks) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // One reading of the clock serves the whole test, so equal offsets give exactly equal update
  // times and the tie between C-a and C-b is real.
  const Time now = Time::now().utc();
  store::Session boss = deskRow("4001", "exited", kBase), w1 = deskRow("4002", "exited", kBase.add(1s)),
                 w2 = deskRow("4003", "exited", kBase.add(2s)), rev = deskRow("4004", "exited", kBase.add(3s)),
                 dropped = deskRow("4005", "exited", kBase.add(4s)), boss2 = deskRow("4006", "exited", kBase.add(5s)),
                 w3 = deskRow("4007", "exited", kBase.add(6s)), routed = deskRow("4008", "exited", kBase.add(7s));
  // Without a name the team has to fall back on a title built from the coordinator's id.
  boss.name = "";
  ASSERT_NO_FATAL_FAILURE(addRows({boss, w1, w2, rev, dropped, boss2, w3, routed}));
  json redrawn = refOf(w2);
  redrawn["created"] = formatRFC3339Nano(kBase.add(-100s));  // an earlier session under the same id

  // Of the three managed references only w1 and rev match a stored session; the redrawn one
  // differs in its creation time.
  json cfg1 = cfgOf(refOf(boss), {refOf(w1), redrawn, refOf(rev)});
  json cfg2 = cfgOf(refOf(boss2), {refOf(w3)}, /*assign=*/false);
  cfg2["zalo"] = json{{"enabled", true}, {"slot", "default"}, {"account_id", "a"}, {"thread_id", "t"},
                      {"is_group", false}, {"senders", json::array()}};
  json b = refOf(boss), t1 = refOf(w1), t3 = refOf(w3), r = refOf(rev);
  json reviewing = taskOf("C-rv", b, t1, "reviewing", now.add(-30s));
  // A task under review belongs to two desks: its target and the reviewer, whose current task it
  // becomes.
  reviewing["reviewer"] = r;
  reviewing["criteria"] = "c";
  json tasks = json::array({
      taskOf("C-a", b, t1, "waiting", now.add(-10s)),
      taskOf("C-b", b, t1, "waiting", now.add(-10s)),           // same time, later id: not current
      taskOf("C-c", b, t1, "waiting", now.add(-20s)),           // older
      reviewing,
      taskOf("C-d71", b, t1, "done", now.add(-71h)),
      taskOf("C-d73", b, t1, "done", now.add(-73h)),
      taskOf("C-f", b, t1, "failed", now.add(-24h * 30)),
      taskOf("C-x1", b, refOf(dropped), "waiting", now),        // not in the managed list
      taskOf("C-x2", b, refOf(w2), "waiting", now),             // managed under another session's identity
      taskOf("C-x3", refOf(boss2), t3, "waiting", now),         // coordinator without the assign right
  });
  writeBook(json{{"configs", {cfg1, cfg2}}, {"tasks", tasks}});
  // Only the first rule may set a mark. The second takes neither direct messages nor any group,
  // and the third names a session that does not exist.
  setSetting("zalo.zca.rules", json::array({json{{"session", routed.id}, {"all_dm", true}},
                                            json{{"session", w1.id}, {"all_dm", false}, {"groups", json::array()}},
                                            json{{"session", "9999"}, {"all_dm", true}}})
                                   .dump());

  ojson s = state();
  EXPECT_EQ(s["notes"], ojson::array());
  std::vector<std::string> ids;
  for (const ojson& t : s["tasks"]) ids.push_back(t["id"]);
  // Open tasks come first, newest update first, with ties broken by id. The failed one follows
  // although it is 30 days old, then the finished one of 71 hours; the one of 73 hours has dropped
  // out.
  EXPECT_EQ(ids, (std::vector<std::string>{"C-a", "C-b", "C-c", "C-rv", "C-f", "C-d71"}));
  EXPECT_EQ(s["tasks"][3]["reviewer_sid"], rev.id);
  EXPECT_FALSE(s["tasks"][0].contains("reviewer_sid"));
  ASSERT_EQ(s["teams"].size(), 2u);
  // The coordinator is a member of its own team. 4003 is missing because its reference belongs to
  // an earlier session, and 4005 because it is not managed.
  EXPECT_EQ(s["teams"][0], (ojson{{"id", "team:4001"}, {"name", "Điều phối #4001"}, {"manager_sid", "4001"},
                                  {"members", ojson::array({"4001", "4002", "4004"})}}));
  EXPECT_EQ(s["teams"][1]["name"], "Bàn 4006");
  // Losing the assign right hides the tasks of this team, not the team itself.
  EXPECT_EQ(s["teams"][1]["members"], ojson::array({"4006", "4007"}));

  EXPECT_EQ((*desk(s, w1.id))["task"], (ojson{{"id", "C-a"}, {"title", "Việc C-a"}, {"state", "waiting"},
                                               {"manager_sid", "4001"}, {"target_sid", "4002"},
                                               {"updated", formatRFC3339Nano(now.add(-10s))},
                                               {"created", "0001-01-01T00:00:00Z"}}));
  // The reviewer is not the target of any task, so this one can only come from the reviewer field.
  EXPECT_EQ((*desk(s, rev.id))["task"]["id"], "C-rv");
  EXPECT_FALSE(desk(s, w3.id)->contains("task"));
  // The two marks are independent, and the channel mark has two sources: boss2 gets it from its
  // team's configuration, routed from a forwarding rule.
  struct Mark {
    const store::Session* row;
    bool coordinator, zalo;
  } marks[] = {{&boss, true, false}, {&boss2, true, true}, {&routed, false, true}, {&w1, false, false},
               {&w3, false, false}};
  for (const Mark& m : marks) {
    EXPECT_EQ((*desk(s, m.row->id))["coordinator"], m.coordinator) << m.row->id;
    EXPECT_EQ((*desk(s, m.row->id))["zalo"], m.zalo) << m.row->id;
  }

  // Once done, the reviewed task is nobody's current task.
  tasks[3]["state"] = "done";
  writeBook(json{{"configs", {cfg1, cfg2}}, {"tasks", tasks}});
  s = state();
  EXPECT_FALSE(desk(s, rev.id)->contains("task"));

  // 350 open tasks: 300 shown, open first, with the note.
  json many = json::array();
  // The 20 finished tasks are also the most recently updated, so sorting by time alone would put
  // them first.
  for (int i = 0; i < 350; ++i)
    many.push_back(taskOf(fmt::format("C-{:03}", i), b, t1, i < 20 ? "done" : "waiting", now.add(-i * 1s)));
  writeBook(json{{"configs", {cfg1}}, {"tasks", many}});
  s = state();
  ASSERT_EQ(s["tasks"].size(), 300u);
  // 330 tasks are open, more than the 300 places, so the list runs from C-020 to C-319 and no
  // finished task gets in.
  EXPECT_EQ(s["tasks"][0]["id"], "C-020");
  EXPECT_EQ(s["tasks"][299]["state"], "waiting");
  // The truncated flag speaks of the sessions; a shortened task list is announced by the note
  // alone.
  EXPECT_FALSE(s["truncated"].get<bool>());
  EXPECT_EQ(s["notes"], ojson::array({"Bảng công việc hiển thị tối đa 300 việc; ưu tiên việc còn cần xử lý. Số đếm "
                                      "tính trong phạm vi đã tải."}));
}

TEST_F(OfficeE2E, UnreadableBookAndRulesDegradeTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  store::Session boss = deskRow("4101", "exited", kBase), routed = deskRow("4102", "exited", kBase.add(1s));
  ASSERT_NO_FATAL_FAILURE(addRows({boss, routed}));
  setSetting(std::string(coord::kCoordinatorsKey), "{not json");
  std::string rules = json::array({json{{"session", routed.id}, {"all_dm", true}}}).dump();
  // Padding with spaces to 5 MiB, 5242880 bytes, keeps the JSON valid, so it can only be refused
  // for its size.
  rules.resize(5u << 20, ' ');
  setSetting("zalo.zca.rules", rules);
  ojson s = state();
  EXPECT_EQ(s["notes"], ojson::array({"Không đọc được vai trò và công việc Điều phối; các dấu tương ứng tạm ẩn.",
                                      "Cấu hình liên kết Zalo vượt giới hạn đọc."}));
  EXPECT_EQ(s["teams"], ojson::array());
  EXPECT_EQ(s["tasks"], ojson::array());
  // The rule would mark this desk if it were read; a refused setting hides the mark while the
  // desks themselves stay.
  EXPECT_FALSE((*desk(s, routed.id))["zalo"].get<bool>());
  EXPECT_EQ(s["sessions"].size(), 2u);

  // This text is short and parses, but the session is a number where a string is expected, which
  // leads to a different note. The book is still unreadable, so its note keeps index 0.
  setSetting("zalo.zca.rules", "[{\"session\": 5}]");
  s = state();
  EXPECT_EQ(s["notes"][1], "Không đọc được liên kết Zalo; dấu chuyển tiếp tạm ẩn.");
}

TEST_F(OfficeE2E, FeedCursorEpochAndGaps) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  store::Session to = deskRow("5001", "exited", kBase);
  ASSERT_NO_FATAL_FAILURE(addRows({to}));
  std::vector<store::OfficeEvent> first;
  for (int i = 0; i < 3; ++i) first.push_back(event("zalo:a" + std::to_string(i), to));
  ASSERT_NO_FATAL_FAILURE(addEvents(first));

  // A first call learns where the journal stands, without history.
  ojson s = state();
  EXPECT_EQ(s["events"], ojson::array());
  EXPECT_FALSE(s["event_gap"].get<bool>());
  EXPECT_EQ(s["event_cursor"], 3);
  EXPECT_EQ(s["event_floor"], 1);
  const std::string epoch = s["event_epoch"];
  // A cursor equal to the highest sequence number means the caller is up to date, which is not a
  // gap.
  s = state("?after=3&epoch=" + epoch);
  EXPECT_EQ(s["events"], ojson::array());
  EXPECT_FALSE(s["event_gap"].get<bool>());
  s = state("?after=1&epoch=" + epoch);
  ASSERT_EQ(s["events"].size(), 2u);
  // The time is copied from the reply itself, so it is required to be there but its value is not
  // compared.
  EXPECT_EQ(s["events"][0], (ojson{{"speech", "An: zalo:a1"}, {"seq", 2}, {"kind", "zalo_received"},
                                   {"to_sid", "5001"}, {"at", s["events"][0]["at"]}}));
  EXPECT_FALSE(s["event_gap"].get<bool>());

  // A missing epoch is accepted while an empty one counts as a mismatch. The largest 64-bit number
  // is a readable cursor that merely lies too high; one more does not fit and is reported as
  // unreadable, like text or a negative number.
  struct Case {
    const char* name;
    std::string query;
    size_t events;
    bool gap;
    std::string note;
  } cases[] = {
      {"above the highest", "?after=9", 0, true, ""},
      {"another epoch", "?after=1&epoch=" + std::string(32, '0'), 0, true, ""},
      {"an empty epoch", "?after=1&epoch=", 0, true, ""},
      {"no epoch", "?after=1", 2, false, ""},
      {"largest cursor", "?after=9223372036854775807", 0, true, ""},
      {"negative", "?after=-1", 0, true, "Không đọc được hoạt động tương tác; văn phòng vẫn hiển thị trạng thái session."},
      {"not a number", "?after=x", 0, true, "Không đọc được hoạt động tương tác; văn phòng vẫn hiển thị trạng thái session."},
      {"past the largest", "?after=9223372036854775808", 0, true,
       "Không đọc được hoạt động tương tác; văn phòng vẫn hiển thị trạng thái session."},
  };
  for (const Case& c : cases) {
    s = state(c.query);
    EXPECT_EQ(s["events"].size(), c.events) << c.name;
    EXPECT_EQ(s["event_gap"], c.gap) << c.name;
    // The whole list is compared, so a case without a note also proves that no other note
    // appeared.
    EXPECT_EQ(s["notes"], c.note.empty() ? ojson::array() : ojson::array({c.note})) << c.name;
  }

  // 100 new events: the newest 64, oldest first, and a gap. One 61 s old is
  // left out while the cursor passes it.
  std::vector<store::OfficeEvent> more;
  // This one is added first and gets number 4; the 99 fresh ones take 5 to 103.
  more.push_back(event("zalo:old", to, Time::now().utc().add(-61s)));
  for (int i = 0; i < 99; ++i) more.push_back(event("zalo:b" + std::to_string(i), to));
  ASSERT_NO_FATAL_FAILURE(addEvents(more));
  s = state("?after=3&epoch=" + epoch);
  ASSERT_EQ(s["events"].size(), 64u);
  // The newest 64 of the events up to 103 begin at 103 - 63 = 40, so 5 to 39 were cut and the gap
  // is set.
  EXPECT_EQ(s["events"][0]["seq"], 40);
  EXPECT_EQ(s["events"][63]["seq"], 103);
  EXPECT_TRUE(s["event_gap"].get<bool>());
  EXPECT_EQ(s["event_cursor"], 103);
  // A stale event alone past the cursor: nothing shown, the cursor moves on.
  std::vector<store::OfficeEvent> stale{event("zalo:stale", to, Time::now().utc().add(-61s))};
  ASSERT_NO_FATAL_FAILURE(addEvents(stale));
  s = state("?after=103&epoch=" + epoch);
  EXPECT_TRUE(s["events"].empty());
  EXPECT_FALSE(s["event_gap"].get<bool>());
  EXPECT_EQ(s["event_cursor"], 104);

  // Pruned: the journal keeps 1024, so a cursor below floor - 1 lost events.
  std::vector<store::OfficeEvent> flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(event("zalo:c" + std::to_string(i), to));
  ASSERT_NO_FATAL_FAILURE(addEvents(flood));
  s = state("?after=3&epoch=" + epoch);
  // The flood takes the numbers 105 to 1104. Keeping the last 1024 of them leaves 1104 - 1023 = 81
  // as the lowest.
  EXPECT_EQ(s["event_floor"], 81);
  EXPECT_TRUE(s["event_gap"].get<bool>());
  s = state("?after=80&epoch=" + epoch);
  EXPECT_TRUE(s["event_gap"].get<bool>());  // the page of 64 still cut events
  // Nothing was pruned past cursor 80, as the next event is the floor itself, but the page holds
  // only the newest 64: 1104 - 63 = 1041.
  EXPECT_EQ(s["events"][0]["seq"], 1041);
}

TEST_F(OfficeE2E, FeedShowsOnlyEventsOfSessionsAndTeamsThatStillHold) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  store::Session boss = deskRow("6001", "exited", kBase), w = deskRow("6002", "exited", kBase.add(1s)),
                 other = deskRow("6003", "exited", kBase.add(2s));
  ASSERT_NO_FATAL_FAILURE(addRows({boss, w, other}));
  json task_in = taskOf("C-in", refOf(boss), refOf(w), "waiting", kBase);
  json task_out = taskOf("C-out", refOf(boss), refOf(other), "waiting", kBase);
  writeBook(json{{"configs", {cfgOf(refOf(boss), {refOf(w)})}}, {"tasks", {task_in, task_out}}});
  // Builds on the plain event and adds what ties it to a task: the task's id and a full identity
  // for the sender, so each case below can break one link.
  auto taskEvent = [&](const std::string& key, const std::string& task, const store::Session& from,
                       const store::Session& to) {
    store::OfficeEvent e = event(key, to);
    e.kind = "help_requested";
    e.task_id = task;
    e.from = store::OfficeActor{from.id, from.created_at, from.agent, from.project, from.cwd};
    return e;
  };
  ojson s = state();
  // Taken before the events are added, so it can be used twice below to read the same stretch of
  // the journal.
  const std::string start = cursor(s);
  store::OfficeEvent replaced = event("zalo:replaced", w);
  // The row was created at one second past the base, so this receiver has the right id but belongs
  // to another session.
  replaced.to.created_at = kBase.add(-5s);
  ASSERT_NO_FATAL_FAILURE(addEvents({
      taskEvent("coordinator:in", "C-in", w, boss),
      taskEvent("coordinator:out", "C-out", other, boss),      // its target is not of the team
      taskEvent("coordinator:gone", "C-gone", w, boss),       // no such task in the book
      taskEvent("coordinator:party", "C-in", other, boss),    // a party that is not the task's
      event("zalo:fine", other),
      replaced,
  }));
  s = state("?after=" + start);
  std::vector<std::string> seen;
  for (const ojson& e : s["events"]) seen.push_back(e["speech"]);
  // Of six events two remain: the task event whose task, team and parties agree, and the message
  // to a session that still exists. Being outside any team does not matter to the latter.
  EXPECT_EQ(seen, (std::vector<std::string>{"An: coordinator:in", "An: zalo:fine"}));
  EXPECT_EQ(s["events"][0]["task_id"], "C-in");
  EXPECT_EQ(s["events"][0]["from_sid"], "6002");

  // A team whose coordinator lost the assign right shows none of its task events.
  writeBook(json{{"configs", {cfgOf(refOf(boss), {refOf(w)}, false)}}, {"tasks", {task_in, task_out}}});
  // The same cursor now gives a different answer for the same stored events, so the filter works
  // when the feed is read, against the book as it stands then.
  s = state("?after=" + start);
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"zalo_received"}));
}

TEST_F(OfficeE2E, SendFromOneSessionToAnotherIsAnExchange) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string a = spawnIdle(), b = spawnIdle();
  const std::string start = cursor(state());

  // The prompt makes the fake agent of the first session run the send command. The repeated blanks
  // and the tab are there to be folded into single spaces in the recorded speech.
  auto r = call("POST", "/sessions/" + a + "/prompt", json{{"text", "::send " + b + " xin   chào\tbạn"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ojson s;
  // Both events are awaited because the answer is recorded only when the target's turn has ended.
  ASSERT_TRUE(eventually([&] {
    s = state("?after=" + start);
    return s["events"].size() >= 2;
  }, 60s)) << s.dump() << daemonOutput();
  ASSERT_EQ(kinds(s), (std::vector<std::string>{"session_message", "session_response"}));
  EXPECT_EQ(s["events"][0]["speech"], "xin chào bạn");
  EXPECT_EQ(s["events"][0]["from_sid"], a);
  EXPECT_EQ(s["events"][0]["to_sid"], b);
  // The answer is recorded as a fact with its direction, without its text.
  EXPECT_FALSE(s["events"][1].contains("speech"));
  EXPECT_EQ(s["events"][1]["from_sid"], b);
  EXPECT_EQ(s["events"][1]["to_sid"], a);
  // The sender's command came back, and its own turn ended.
  EXPECT_TRUE(eventually([&] {
    for (const json& rec : records())
      if (rec.contains("command") && rec["command"][0] == "send") return rec["exit"] == 0;
    return false;
  }, 60s));
  // The first refusal below prompts this same session, so its own turn has to be over first.
  ASSERT_TRUE(eventually([&] { return session(a).value("status", "") == "idle"; }, 60s)) << daemonOutput();

  // Refused origins record nothing; the prompt is delivered as usual.
  auto fromA = [&](const std::string& target, const std::string& text, const std::string& cap) {
    test::CallOptions o;
    o.body = json{{"text", text}}.dump();
    o.headers = {"Authorization: Bearer " + token_, "X-Tellvane-Origin-Session: " + a,
                 "X-Tellvane-Origin-Capability: " + cap};
    return test::httpCall(port_, "POST", "/sessions/" + target + "/prompt", o);
  };
  const std::string spare = spawnIdle();
  std::string mark = cursor(state());
  // The long capability begins with the valid one, so only its length can be at fault; the wrong
  // one has the right length, so only its content can.
  struct Refusal {
    const char* name;
    std::string target, cap;
  } refusals[] = {
      {"origin names the target", a, hookCapability(a)},
      {"capability of 257 bytes", spare, hookCapability(a) + std::string(257 - hookCapability(a).size(), 'x')},
      {"wrong capability", spare, std::string(hookCapability(a).size(), 'x')},
  };
  for (const Refusal& c : refusals) {
    r = fromA(c.target, "hello", c.cap);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find("\"done\""), std::string::npos) << c.name << ": " << r.body;
  }
  // The mark was taken after the extra session was spawned, so one empty list covers all three
  // refusals.
  s = state("?after=" + mark);
  EXPECT_EQ(s["events"], ojson::array()) << s.dump();

  // A question ends the turn otherwise.
  mark = cursor(state());
  r = fromA(b, "::ask", hookCapability(a));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("waiting-input"), std::string::npos) << r.body;
  s = state("?after=" + mark);
  // The prompt is answered with success, but a turn that stops to wait for input is not a
  // response, so the exchange is recorded as failed, coming from the target.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"session_message", "session_exchange_failed"}));
  EXPECT_EQ(s["events"][1]["from_sid"], b);
}

TEST_F(OfficeE2E, AnOriginRelaunchedBeforeTheEndIsNoLongerTheSender) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string a = spawnIdle(), b = spawnIdle();
  const std::string mark = cursor(state());
  const std::string hold = tmp_.join("hold");
  test::CallOptions o = test::CallOptions().withBody(json{{"text", "::wait-file " + hold}}.dump()).withToken(token_);
  o.headers.push_back("X-Tellvane-Origin-Session: " + a);
  o.headers.push_back("X-Tellvane-Origin-Capability: " + hookCapability(a));
  // A raw connection lets the test send the prompt and go on without waiting for the reply, which
  // stays open while the turn is held.
  test::RawConn held(port_);
  ASSERT_TRUE(held.send(test::requestText(port_, "POST", "/sessions/" + b + "/prompt", o)));
  // The origin may be relaunched only once the target's turn has begun; otherwise the change would
  // come before the exchange.
  ASSERT_TRUE(eventually([&] { return session(b).value("status", "") == "running"; }, 60s)) << daemonOutput();

  // Kept for comparison: the session keeps its id when it is continued, so a changed capability is
  // the sign of the new launch.
  const std::string before = hookCapability(a);
  ASSERT_EQ(call("DELETE", "/sessions/" + a).status, 204);
  auto c = call("POST", "/sessions/" + a + "/continue");
  ASSERT_EQ(c.status, 200) << c.body;
  // The continue route wraps the session in a larger object, while spawned() is given a reply
  // whose body is the session itself, so one is put together here.
  spawned(test::RawReply{200, {}, json::parse(c.body)["session"].dump(), true});
  ASSERT_TRUE(eventually([&] { return hookCapability(a) != before && session(a).value("status", "") == "idle"; },
                         60s)) << daemonOutput();
  // Creating the file ends the target's wait and with it the held turn.
  test::writeFile(hold, "");
  test::RawReply done = held.read(false, 60s);
  EXPECT_NE(done.body.find("\"done\""), std::string::npos) << done.body;
  ojson s = state("?after=" + mark);
  // The turn ended normally, yet no response is recorded: the session that asked is no longer the
  // one that now holds the id.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"session_message"}));
}

TEST_F(OfficeE2E, ABusyTargetRecordsOnlyTheMessage) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string a = spawnIdle(), b = spawnIdle();
  const std::string mark = cursor(state());
  // The operator's own prompt holds the target's turn.
  const std::string hold = tmp_.join("hold");
  test::RawConn held(port_);
  // This prompt carries no origin, so it adds nothing to the feed and the events below belong to
  // the second prompt alone.
  ASSERT_TRUE(held.send(request("POST", "/sessions/" + b + "/prompt", json{{"text", "::wait-file " + hold}}.dump())));
  ASSERT_TRUE(eventually([&] { return session(b).value("status", "") == "running"; }, 60s)) << daemonOutput();

  test::CallOptions o = test::CallOptions().withBody(json{{"text", "thêm một ý"}}.dump()).withToken(token_);
  o.headers.push_back("X-Tellvane-Origin-Session: " + a);
  o.headers.push_back("X-Tellvane-Origin-Capability: " + hookCapability(a));
  auto r = test::httpCall(port_, "POST", "/sessions/" + b + "/prompt", o);
  // The prompt is accepted even though the target is busy, and this request returns while the
  // first turn is still held.
  EXPECT_EQ(r.status, 200) << r.body;
  test::writeFile(hold, "");
  test::RawReply done = held.read(false, 60s);
  EXPECT_NE(done.body.find("\"done\""), std::string::npos) << done.body;
  ojson s = state("?after=" + mark);
  // The turn that ends afterwards belongs to the operator's prompt, so the message gets neither a
  // response nor a failure.
  ASSERT_EQ(kinds(s), (std::vector<std::string>{"session_message"}));
  EXPECT_EQ(s["events"][0]["speech"], "thêm một ý");
  EXPECT_EQ(s["events"][0]["from_sid"], a);
}

TEST_F(OfficeE2E, ATargetThatEndsDuringTheTurnIsAFailedExchange) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string a = spawnIdle(), b = spawnIdle();
  const std::string mark = cursor(state());
  test::CallOptions o =
      test::CallOptions().withBody(json{{"text", "::wait-file " + tmp_.join("never")}}.dump()).withToken(token_);
  o.headers.push_back("X-Tellvane-Origin-Session: " + a);
  o.headers.push_back("X-Tellvane-Origin-Capability: " + hookCapability(a));
  test::RawConn held(port_);
  ASSERT_TRUE(held.send(test::requestText(port_, "POST", "/sessions/" + b + "/prompt", o)));
  ASSERT_TRUE(eventually([&] { return session(b).value("status", "") == "running"; }, 60s)) << daemonOutput();
  ASSERT_EQ(call("DELETE", "/sessions/" + b).status, 204);
  test::RawReply done = held.read(false, 60s);
  // The waiting caller still gets a complete reply with its done event; that the target went away
  // shows in the feed, not here.
  EXPECT_NE(done.body.find("\"done\""), std::string::npos) << done.body;
  ojson s = state("?after=" + mark);
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"session_message", "session_exchange_failed"}));
  // The comparison above does not stop the test, so the size is checked again before the second
  // event is read.
  if (s["events"].size() == 2) {
    EXPECT_EQ(s["events"][1]["from_sid"], b);
    EXPECT_EQ(s["events"][1]["to_sid"], a);
  }
}

}  // namespace
}  // namespace tv::office_e2e
