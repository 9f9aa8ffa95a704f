// The coordinator book's pure parts and its save over a real store: the
// office events of task changes, the office's text forms, the cancel reason
// cleaner, the role instruction, the Zalo binding and alert recipient
// checks, the document's form, and a save that stores book and events
// together or neither.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "coord/book.h"
#include "coord/feature.h"
#include "coord/office_events.h"
#include "coord/policy.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::coord::coordinator_test {
namespace {

using json = nlohmann::json;

// The id must be a decimal number, because stoi throws on anything else. Every id gives its own
// session, folder and time: "1001" becomes "s1001", "/w/1001" and 1700001001, so a mix-up of two
// parties shows in more than the id.
CoordinatorRef ref(const std::string& id) {
  return CoordinatorRef{id, "s" + id, "claude-code", "demo", "/w/" + id, Time::fromUnix(1700000000 + std::stoi(id))};
}

// Manager 1001 and target 1002 are the same in every task, and there is no reviewer until
// withReviewer adds one. The fixed update time lets tests compare it exactly.
CoordinatorTask task(const std::string& id, const std::string& state, int64_t revision = 1) {
  CoordinatorTask t;
  t.id = id;
  t.key = "k-" + id;
  t.manager = ref("1001");
  t.target = ref("1002");
  t.title = "Viết báo cáo";
  t.request = "Chi tiết";
  t.state = state;
  t.revision = revision;
  t.updated = Time::fromUnix(1750000000);
  return t;
}

// Takes and returns the task by value, so calls can be nested inside the case tables.
CoordinatorTask withReviewer(CoordinatorTask t) {
  t.reviewer = ref("1003");
  t.attempt = 1;
  return t;
}

CoordinatorTask withReview(CoordinatorTask t, const std::string& decision, const std::string& result = "",
                           const std::string& note = "") {
  // The review copies the attempt from the task as it stands, so withReviewer has to be applied
  // first, or the review would not carry attempt 1.
  t.reviews.push_back({t.attempt, decision, result, "", note, Time::fromUnix(1750000001)});
  return t;
}

struct EventCase {
  const char* name;
  std::vector<CoordinatorTask> before;
  std::vector<CoordinatorTask> after;
  // kind, from, to, subject ("" for none), speech; nothing when no event.
  std::optional<std::vector<std::string>> want;
};

TEST(CoordinatorOfficeEvents, KindsPartiesAndSpeech) {
  CoordinatorTask failed_blank = task("C-1", "failed", 2);
  // A note of nothing but white space counts as no note, so the event for this task speaks the
  // title instead.
  failed_blank.note = "  \t";
  CoordinatorTask done_result = task("C-1", "done", 2);
  done_result.result = "Đã gửi   bản\tcuối";
  // The sender is whoever acted: manager 1001 sends queued and cancelled to target 1002, the
  // target sends accepted, failed and completed back, and reviewer 1003 sends the verdicts. A
  // newly added review outweighs the change of state: the rejected task goes back to queued but
  // gives changes_requested, and the accepted one is done but gives review_accepted.
  const EventCase cases[] = {
      {"new queued", {}, {task("C-1", "queued")}, {{"queued", "1001", "1002", "", "Viết báo cáo"}}},
      {"new working", {}, {task("C-1", "working")}, std::nullopt},
      {"unchanged", {task("C-1", "waiting")}, {task("C-1", "waiting", 2)}, std::nullopt},
      {"working", {task("C-1", "dispatching")}, {task("C-1", "working", 2)}, {{"accepted", "1002", "1001", "", "Viết báo cáo"}}},
      {"reviewing", {task("C-1", "review_dispatching")}, {withReviewer(task("C-1", "reviewing", 2))}, std::nullopt},
      {"failed blank note", {task("C-1", "working")}, {failed_blank}, {{"failed", "1002", "1001", "", "Viết báo cáo"}}},
      {"completed result", {task("C-1", "working")}, {done_result}, {{"completed", "1002", "1001", "", "Đã gửi bản cuối"}}},
      {"cancelled", {task("C-1", "queued")}, {task("C-1", "cancelled", 2)}, {{"cancelled", "1001", "1002", "", "Viết báo cáo"}}},
      {"review dispatch", {withReviewer(task("C-1", "review_queued"))}, {withReviewer(task("C-1", "review_dispatching", 2))},
       {{"review_dispatching", "1001", "1003", "1002", "Viết báo cáo"}}},
      {"review waiting without reviewer", {task("C-1", "review_dispatching")}, {task("C-1", "review_waiting", 2)},
       {{"review_waiting", "1001", "1002", "", "Viết báo cáo"}}},
      {"rejection", {withReviewer(task("C-1", "reviewing"))},
       {withReview(withReviewer(task("C-1", "queued", 2)), "reject", "", "Sửa phần 2")},
       {{"changes_requested", "1003", "1002", "1002", "Sửa phần 2"}}},
      {"acceptance", {withReviewer(task("C-1", "reviewing"))},
       {withReview(withReviewer(task("C-1", "done", 2)), "accept", "Đạt")},
       {{"review_accepted", "1003", "1001", "1002", "Đạt"}}},
      {"other decision", {withReviewer(task("C-1", "working"))},
       {[] {
         // The decision is neither accept nor reject. It appears as the event's kind, and the
         // target is the sender, since the reviewer has not judged yet.
         CoordinatorTask t = withReview(withReviewer(task("C-1", "review_queued", 2)), "submitted", "Kết quả");
         t.result = "Kết quả";
         return t;
       }()},
       {{"submitted", "1002", "1001", "1002", "Kết quả"}}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = coordinatorOfficeEvents(CoordinatorBook{{}, c.before}, CoordinatorBook{{}, c.after});
    // No expectation means no event at all. That covers a task first seen already working, a
    // higher revision in the same state, and the step to reviewing.
    if (!c.want) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const store::OfficeEvent& e = events[0];
    const std::vector<std::string>& w = *c.want;
    EXPECT_EQ(e.kind, w[0]);
    EXPECT_EQ(e.from.sid, w[1]);
    EXPECT_EQ(e.to.sid, w[2]);
    EXPECT_EQ(e.subject.sid, w[3]);
    EXPECT_EQ(e.speech, w[4]);
    const CoordinatorTask& t = c.after[0];
    // For the rejection case this is coordinator:C-1:2:1:changes_requested, with revision 2 and
    // one review. The key is built from the task alone, so comparing the same two books again
    // gives the same key.
    EXPECT_EQ(e.key, "coordinator:C-1:" + std::to_string(t.revision) + ":" + std::to_string(t.reviews.size()) + ":" + w[0]);
    EXPECT_EQ(e.task_id, "C-1");
    EXPECT_EQ(e.revision, t.revision);
    EXPECT_EQ(e.attempt, t.attempt);
    EXPECT_EQ(e.at, t.updated);
    // The folder is checked as well as the id, which shows that the event carries the party's own
    // data and not just its number.
    EXPECT_EQ(e.from.cwd, "/w/" + w[1]);
  }
}

TEST(CoordinatorOfficeEvents, EventsFollowTheNewBooksOrderAndAZeroTimeIsNow) {
  CoordinatorTask fresh = task("C-2", "queued");
  // A default Time is the zero time. The event must not carry it, so its time is compared with a
  // moment taken just before the call.
  fresh.updated = Time();
  const Time before = Time::now();
  // C-1 is in both books and has changed, while C-2 is in the new one only, so both a change and
  // an addition give an event, in the order of the new book.
  auto events = coordinatorOfficeEvents(CoordinatorBook{{}, {task("C-1", "queued")}},
                                        CoordinatorBook{{}, {task("C-1", "dispatching", 2), fresh}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "dispatching");
  EXPECT_EQ(events[1].task_id, "C-2");
  EXPECT_GE(events[1].at, before);
}

TEST(OfficeText, LimitsControlsAndFormatCharacters) {
  const std::string c160(160, 'a');
  const std::string c200(200, 'b');
  // The limit is 160 characters and the ellipsis comes on top of it: 200 letters become 160 and
  // "…". Characters are counted and not bytes, so 159 letters and one ệ, which takes three bytes,
  // still fit. Runs of white space become one space, and format characters become a space too. One
  // literal is split before its e because \x would otherwise take that letter as a hex digit.
  struct Case {
    std::string in;
    std::string speech;
  } cases[] = {
      {c160, c160},
      {c200, std::string(160, 'b') + "…"},
      {"  một\thai\n\nba  ", "một hai ba"},
      {"a\u200Db", "a b"},       // zero-width joiner
      {"x\u200Fy", "x y"},       // direction mark
      {"đ\x7F" "e", "đ e"},      // a Latin-1 control
      {std::string(159, 'c') + "ệ", std::string(159, 'c') + "ệ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(officeSpeech(c.in), c.speech);
  }
  EXPECT_EQ(officeText(" a\tb ", 10), " a b ");  // nothing trimmed
  EXPECT_EQ(officeText("ệệệ", 2), "ệệ…");
  // The input has 201 characters, of which 160 are kept, and the ellipsis makes 161.
  EXPECT_EQ(runeCount(officeSpeech(std::string(100, 'x') + " " + std::string(100, 'y'))), 161u);
}

TEST(CoordinatorCancelReason, CleansAndCuts) {
  // Here the ellipsis counts towards the limit of 300: 301 letters become 299 and "…", while
  // exactly 300 stay whole. In the last case the cut after 299 characters would end in a space,
  // which is dropped, so 298 letters and "…" remain. Unlike in the office's speech, format
  // characters vanish without leaving a space.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"   Lý do\t chính ; . ", "Lý do chính"},
      {"  . . ;  ", ""},
      {"a\u200Bb\u00ADc", "abc"},      // format characters dropped
      {"a\x01" "b\u0085c", "a b c"},   // controls become spaces
      {"xong.;", "xong"},
      {std::string(301, 'r'), std::string(299, 'r') + "…"},
      {std::string(300, 's'), std::string(300, 's')},
      {std::string(298, 't') + " u" + std::string(10, 'v'), std::string(298, 't') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(coordinatorCancelReason(c.in), c.want);
  }
  EXPECT_EQ(coordinatorSessionCancelNote("6747", " hết\tviệc ; . "),
            "Điều phối #6747 hủy: hết việc; không dừng tiến trình hay thu hồi thao tác đã thực hiện");
  // The reason has nothing left after cleaning, so the note changes to a wording without a reason
  // instead of ending in an empty one.
  EXPECT_EQ(coordinatorSessionCancelNote("6747", " .. "),
            "Điều phối #6747 hủy trong sổ; không dừng tiến trình hay thu hồi thao tác đã thực hiện");
}

TEST(CoordinatorInstruction, ListsManagedSessionsAndPermissions) {
  CoordinatorConfig cfg;
  cfg.session = ref("1001");
  cfg.managed = {ref("6747"), ref("8465")};
  cfg.assign = true;
  cfg.observe_all = false;
  std::string text = coordinatorInstructionText(cfg);
  // The lines are views into text, so text must stay alive and unchanged while they are used.
  std::vector<std::string_view> lines = split(text, "\n");
  ASSERT_EQ(lines.size(), 4u);  // three lines, each ended by a line break
  EXPECT_EQ(lines[0], "[VAI TRÒ ĐIỀU PHỐI TELLVANE]");
  EXPECT_EQ(lines[2], "[/VAI TRÒ ĐIỀU PHỐI TELLVANE]");
  EXPECT_EQ(lines[3], "");
  // Names the managed sessions, joined by a comma and a space, and not the coordinator's own 1001.
  // The two permissions appear as the words true and false.
  EXPECT_TRUE(lines[1].starts_with("Bạn điều phối các session 6747, 8465. Quyền giao việc=true; quan sát tất cả=false. "
                                   "Dùng `tellvane coordinator status`"))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("Gặp lỗi/quá hạn/bằng chứng chưa rõ thì báo người vận hành."));
  // A double space would show that two pieces of the sentence were joined badly.
  EXPECT_EQ(lines[1].find("  "), std::string_view::npos);
}

// Slots as the account registry would answer: "default" logged in as 555.
CoordinatorZaloSlots zaloSlots() {
  CoordinatorZaloSlots s;
  s.valid_slot = [](std::string_view slot) { return slot == "default" || slot.starts_with("za-"); };
  // Three outcomes are kept apart: an error from the lookup, an empty optional for a slot without
  // an account, and the account's id. "za-1" has a valid form but no account here, which the
  // unknown slot case relies on.
  s.expected_account = [](std::string_view slot) -> Result<std::optional<std::string>> {
    if (slot == "default") return std::optional<std::string>("555");
    return std::optional<std::string>();
  };
  return s;
}

TEST(CoordinatorZaloPolicyCheck, SendersAccountAndSlot) {
  const std::string bind = "Cần nick Zalo đã đăng nhập, ID cuộc chat và từ 1 đến 20 UID được phép";
  const std::string sender = "UID người giao lệnh phải là ID Zalo hợp lệ, khác nick bot";
  // All 21 entries are the same UID. The case is refused, so the count is taken before duplicates
  // are dropped; otherwise one sender would be left and the policy accepted.
  std::vector<std::string> twenty_one(21, "123");
  // One message covers the slot's form, the chat id and the number of senders, and another covers
  // each sender's own UID. In the refused cases one thing is wrong at a time, so the message can
  // be tied to it.
  struct Case {
    const char* name;
    CoordinatorZaloPolicy in;
    std::string error;  // "" when accepted
    std::vector<std::string> senders;
  } cases[] = {
      {"kept once, trimmed", {true, " default ", " 555 ", " 77 ", true, {"123", " 123 ", "456"}}, "", {"123", "456"}},
      {"21 entries", {true, "default", "555", "77", true, twenty_one}, bind, {}},
      {"no sender", {true, "default", "555", "77", true, {}}, bind, {}},
      {"bot itself", {true, "default", "555", "77", false, {"123", "555"}}, sender, {}},
      {"letters", {true, "default", "555", "77", false, {"12a"}}, sender, {}},
      {"65 digits", {true, "default", "555", "77", false, {std::string(65, '1')}}, sender, {}},
      {"bad chat id", {true, "default", "555", "7x", false, {"1"}}, bind, {}},
      {"bad slot", {true, "other", "555", "77", false, {"1"}}, bind, {}},
      {"unknown slot", {true, "za-1", "555", "77", false, {"1"}}, "Không tìm thấy nick Zalo", {}},
      {"other account", {true, "default", "556", "77", false, {"1"}},
       "Danh tính nick Zalo đã đổi; đọc lại và chọn đúng nick", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cleanCoordinatorZalo(c.in, zaloSlots());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->senders, c.senders);
    EXPECT_EQ(got->slot, "default");
    EXPECT_EQ(got->account_id, "555");
    EXPECT_EQ(got->thread_id, "77");
  }
  // With the binding switched off, the other values are not checked: they would all be refused,
  // yet the call succeeds and returns a blank policy, so none of them is kept.
  auto off = cleanCoordinatorZalo({false, "x", "y", "z", true, {"q"}}, zaloSlots());
  ASSERT_OK(off);
  EXPECT_EQ(*off, CoordinatorZaloPolicy{});
}

TEST(CoordinatorZaloPolicyCheck, AlertRecipient) {
  const std::string refused = "Chọn người nhận báo cáo khác nick bot, bằng UID Zalo chính xác";
  // The recipient follows the rules for a sender: digits only, 65 are too many, and not the bot's
  // own 555. The last case has a valid recipient, so its refusal comes from the account alone.
  struct Case {
    CoordinatorAlertPolicy in;
    std::string error;
  } cases[] = {
      {{true, " default ", "555", " 900 "}, ""},
      {{true, "default", "555", "555"}, refused},
      {{true, "default", "555", "9a0"}, refused},
      {{true, "default", "555", std::string(65, '9')}, refused},
      {{true, "default", "556", "900"}, "Danh tính nick Zalo đã đổi; đọc lại và chọn đúng nick"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.recipient_uid);
    auto got = cleanCoordinatorAlerts(c.in, zaloSlots());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, (CoordinatorAlertPolicy{true, "default", "555", "900"}));
  }
}

TEST(CoordinatorZaloPolicyCheck, AllowsOnlyTheBoundChatAndListedSenders) {
  // This binding is the base for every call below. The first four refusals each depart from it in
  // one point, since senders 1 and 2 are both listed, so chat kind, sender, account and slot each
  // count by themselves.
  std::optional<CoordinatorZaloPolicy> p = CoordinatorZaloPolicy{true, "default", "555", "77", true, {"1", "2"}};
  EXPECT_TRUE(coordinatorZaloAllows(p, {"default", "555", "77", true, "2"}));
  EXPECT_FALSE(coordinatorZaloAllows(p, {"default", "555", "77", false, "2"}));  // a direct chat of the same id
  EXPECT_FALSE(coordinatorZaloAllows(p, {"default", "555", "77", true, "3"}));
  EXPECT_FALSE(coordinatorZaloAllows(p, {"default", "556", "77", true, "1"}));
  EXPECT_FALSE(coordinatorZaloAllows(p, {"za-1", "555", "77", true, "1"}));
  // No binding means that nobody may give orders; it does not mean that there is no restriction.
  EXPECT_FALSE(coordinatorZaloAllows(std::nullopt, {"default", "555", "77", true, "1"}));
  p->enabled = false;
  EXPECT_FALSE(coordinatorZaloAllows(p, {"default", "555", "77", true, "1"}));
}

TEST(CoordinatorBookForm, OmittedMembersAndZeroTimes) {
  CoordinatorBook book;
  CoordinatorConfig cfg;
  cfg.session = ref("1001");
  cfg.revision = 1;
  book.configs.push_back(cfg);
  book.tasks.push_back(task("C-1", "queued"));
  json j = json::parse(ipc::encode(book));
  const json& c = j["configs"][0];
  EXPECT_FALSE(c.contains("seen"));
  EXPECT_FALSE(c.contains("zalo"));
  EXPECT_FALSE(c.contains("alerts"));
  // A time that was never set is still written, as this text, while the optional members above are
  // left out completely. The same holds inside alert_log.
  EXPECT_EQ(c["last_notice"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(c["alert_log"], json::parse(R"({"initialized":false,"last_attempt":"0001-01-01T00:00:00Z"})"));
  std::vector<std::string> keys;
  for (auto it = j["tasks"][0].begin(); it != j["tasks"][0].end(); ++it) keys.push_back(it.key());
  // nlohmann's json sorts keys; the encoded text keeps the record's order.
  std::string text = ipc::encode(book.tasks[0]);
  EXPECT_TRUE(text.starts_with(R"({"id":"C-1","key":"k-C-1","manager":{"id":"1001")")) << text;
  for (const char* omitted : {"reviewer", "criteria", "evidence", "attempt", "review_revision", "review_feedback",
                              "reviews", "source", "reply", "reply_history"})
    EXPECT_EQ(std::find(keys.begin(), keys.end(), omitted), keys.end()) << omitted;
  // An empty note is written as an empty text, unlike the members in the list above, which
  // disappear when they hold nothing.
  EXPECT_EQ(j["tasks"][0]["note"], "");

  // Members the reader does not know, here later and extra, are passed over, and a config may lack
  // most of its members. A member of the wrong type, such as an object where configs should be a
  // list, is an error.
  auto back = coordinatorBookFromSetting(R"({"configs":[{"session":{"id":"9"},"later":1}],"extra":[],"tasks":[]})");
  ASSERT_OK(back);
  EXPECT_EQ(back->configs.at(0).session.id, "9");
  EXPECT_FALSE(coordinatorBookFromSetting(R"({"configs":{}})"));
}

TEST(CoordinatorRecovery, InFlightTasksAreSetAside) {
  CoordinatorBook book;
  for (const char* s : {"dispatching", "working", "review_dispatching", "reviewing", "waiting", "awaiting_result",
                        "review_waiting", "queued", "done"})
    book.tasks.push_back(task(std::string("C-") + s, s, 4));
  // Four of the nine states count as in flight: the two dispatching ones, working and reviewing.
  // Tasks that wait, stand in the queue or are done keep their state.
  EXPECT_EQ(recoverCoordinatorTasks(book), 4u);
  for (const CoordinatorTask& t : book.tasks) {
    SCOPED_TRACE(t.id);
    const bool moved = t.id == "C-dispatching" || t.id == "C-working" || t.id == "C-review_dispatching" ||
                       t.id == "C-reviewing";
    // Each id is "C-" followed by the state it started in, so dropping two characters gives back
    // the old state for tasks that must not move.
    EXPECT_EQ(t.state, moved ? "needs_review" : t.id.substr(2));
    EXPECT_EQ(t.revision, moved ? 5 : 4);
    EXPECT_EQ(t.note, moved ? std::string(kRecoveryNote) : "");
    // The time stays the same even for the tasks that were moved, although their revision rises
    // from 4 to 5.
    EXPECT_EQ(t.updated, Time::fromUnix(1750000000));
  }
}

class CoordinatorSaveTest : public test::StoreFixture {};

TEST_F(CoordinatorSaveTest, BookAndEventsLandTogetherOrNotAtAll) {
  Coordinators coords(*store_);
  // The caller holds the mutex across the whole sequence of reads and saves. std::mutex is not
  // recursive, so the calls made here must not lock it themselves.
  std::lock_guard<std::mutex> hold(coords.mu());
  // With no stored document the result is an empty book and not an error, so a first save has
  // something to compare with.
  auto empty = coords.readCoordinators();
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->configs.empty() && empty->tasks.empty());

  CoordinatorBook book;
  book.tasks.push_back(task("C-1", "queued"));
  // The save works out the events by comparing the new book with the stored one, so the caller
  // passes just the book. The new queued task gives one event.
  ASSERT_OK(coords.saveCoordinators(book));
  EXPECT_EQ(count("SELECT count(*) FROM office_events"), 1);
  ASSERT_OK(coords.saveCoordinators(book));  // no change: no event
  EXPECT_EQ(count("SELECT count(*) FROM office_events"), 1);

  // An event over the journal's bound fails the save: the stored book stays.
  CoordinatorBook next = book;
  next.tasks[0].state = "cancelled";
  next.tasks[0].revision = 2;
  // A cancelled event names the target as its receiver, so this long folder goes into the event.
  // The book itself is far below its own limit, which leaves the event as the cause of the
  // failure.
  next.tasks[0].target.cwd = std::string(9000, 'x');
  EXPECT_FALSE(coords.saveCoordinators(next).ok());
  auto stored = coords.readCoordinators();
  ASSERT_OK(stored);
  EXPECT_EQ(stored->tasks.at(0).state, "queued");
  EXPECT_EQ(count("SELECT count(*) FROM office_events"), 1);

  // A stored document that does not read stops every save.
  ASSERT_OK(store::Settings(*store_).SetSetting(kCoordinatorsKey, "{"));
  // The old book is needed to work out the events, so a save cannot go ahead without reading it.
  // The broken text is left exactly as it was and not replaced by the new book.
  EXPECT_FALSE(coords.saveCoordinators(book).ok());
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='coordinators.v1'"), "{");
}

TEST_F(CoordinatorSaveTest, SizeLimitsOnReadAndWrite) {
  Coordinators coords(*store_);
  std::lock_guard<std::mutex> hold(coords.mu());
  std::string doc = R"({"configs":[],"tasks":[]})";
  // Spaces after the closing brace are still valid JSON, so the document changes in size and not
  // in meaning. Exactly the maximum can be read, and one more byte is refused.
  doc.resize(kCoordinatorBookMax, ' ');
  ASSERT_OK(store::Settings(*store_).SetSetting(kCoordinatorsKey, doc));
  ASSERT_OK(coords.readCoordinators());
  ASSERT_OK(store::Settings(*store_).SetSetting(kCoordinatorsKey, doc + " "));
  auto over = coords.readCoordinators();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Sổ Điều phối vượt giới hạn");

  // The oversized document has to go first: a save reads the stored book, so it would fail on that
  // one and never reach the limit for writing.
  ASSERT_OK(store::Settings(*store_).SetSetting(kCoordinatorsKey, R"({"configs":[],"tasks":[]})"));
  CoordinatorBook big;
  big.tasks.push_back(task("C-1", "queued"));
  // The request alone is as long as the whole book may be, so the JSON around it takes the total
  // over the limit.
  big.tasks[0].request = std::string(kCoordinatorBookMax, 'q');
  Error e = coords.saveCoordinators(big);
  EXPECT_EQ(e.message(), "Sổ Điều phối đạt giới hạn 4 MiB");
}

}  // namespace
}  // namespace tv::coord::coordinator_test
