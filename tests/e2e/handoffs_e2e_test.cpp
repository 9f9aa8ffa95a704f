// The operator's hand-off desk on the real daemon: creation, the actions with
// their guards and revisions, and the drafts for the target and reporter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coord/handoffs.h"
#include "ipc/codec.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv {
namespace {

using json = nlohmann::json;

// A fixed time for the seeded sessions, so that a test can later put back the same id with a
// different time.
const Time kBorn = Time::fromUnix(1760000000);

// Fixture with three sessions in project demo and one in another project. Tests drive the desk
// over HTTP and also open the daemon's database themselves, to check what was stored or to set up
// states that would take many calls to reach. Replies are passed along as `t`, because each action
// needs the revision of the last one.
class HandoffsE2E : public test::DaemonHome {
 protected:
  // The rows are written before the daemon starts. They are marked exited, so they stand for
  // sessions without a running process.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    for (const char* id : {"1001", "1002", "1003"}) seedSession(id, "demo");
    seedSession("2001", "other");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }
  // Opens a fresh handle on the daemon's database. In calls such as
  // Settings(*openStore()).SetSetting(...) the temporary store lives until the end of the full
  // expression; a Settings object kept in a variable would outlive it.
  std::unique_ptr<store::Store> openStore() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st) << st.error().message();
    return std::move(*st);
  }
  // `cwd` is the test's work folder, which is where the version tests put the files they hand in
  // by relative path.
  void seedSession(const std::string& id, const std::string& project, Time at = kBorn) {
    store::Session s = test::sessionRow(id, project, "exited", at);
    s.agent = "claude-code";
    s.cwd = work_;
    ASSERT_OK(store::Sessions(*openStore()).AddSession(s));
  }
  // Replaces the whole ledger, which is a single setting. A test that wants to change one task
  // reads the list with ledger(), edits it and writes all of it back.
  void setLedger(const std::vector<coord::HandoffTask>& tasks) {
    ASSERT_OK(store::Settings(*openStore()).SetSetting(coord::kHandoffsKey, ipc::encode(tasks)));
  }
  // The default "[]" makes a ledger that was never written read as an empty list.
  std::vector<coord::HandoffTask> ledger() {
    auto v = store::Settings(*openStore()).Setting(coord::kHandoffsKey, "[]");
    EXPECT_TRUE(v);
    auto tasks = coord::handoffsFromSetting(*v);
    EXPECT_TRUE(tasks) << tasks.error().message();
    return *tasks;
  }
  // Adds a batch operation owned by `sid` and returns its id, or an empty string when the store
  // refuses it.
  std::string addOperation(const std::string& batch, const std::string& sid) {
    store::Operation op;
    op.id = "zalo_batch:" + batch;
    op.source_kind = "zalo_batch";
    op.source_id = batch;
    op.sid = sid;
    op.project = "demo";
    op.input = "khách hỏi giá";
    auto made = store::Operations(*openStore()).EnsureOperation(op);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->id : "";
  }
  // A valid creation body in which `extra` replaces or adds keys, so each refusal case shows just
  // the part that is wrong. The <, > and & in the request let the draft test see that the text
  // arrives unescaped.
  static json createBody(json extra = json::object()) {
    json b = {{"title", "Báo giá combo"}, {"request", "Tìm giá combo <gia đình> & gửi"},
              {"source", "1001"},         {"target", "1002"}};
    b.update(extra);
    return b;
  }
  test::RawReply create(const json& body) const { return call("POST", "/handoffs", body.dump()); }
  json created(json extra = json::object()) const {
    auto r = create(createBody(std::move(extra)));
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The revision comes from the `task` given, so an outdated copy is refused with 409. `extra` is
  // merged last and may therefore repeat or override `action` and `revision`.
  test::RawReply act(const json& task, const std::string& action, json extra = json::object()) const {
    json b = {{"revision", task["revision"]}, {"action", action}};
    b.update(extra);
    return call("POST", "/handoffs/" + task["id"].get<std::string>() + "/action", b.dump());
  }
  // The action's reply, which must be 200.
  json acted(const json& task, const std::string& action, json extra = json::object()) const {
    auto r = act(task, action, std::move(extra));
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Without a mode the draft is for the session that does the work; mode "result" gives the one
  // for the session that reports to the customer.
  test::RawReply draft(const json& task, const std::string& mode = "") const {
    return call("GET", "/handoffs/" + task["id"].get<std::string>() + "/draft" + (mode.empty() ? "" : "?mode=" + mode));
  }
  // Expects a JSON object as the body; one without an `error` key gives an empty string.
  static std::string error(const test::RawReply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
  // A resolved task with one version.
  json resolvedTask(json extra = json::object()) {
    // Goes through working first, because a queued task cannot be resolved directly.
    json t = acted(created(std::move(extra)), "working");
    return acted(t, "resolved", {{"result", "Combo 450k"}});
  }
};

// One refused request. `body` holds a whole request body in the tests of the desk and just the
// list of files in the version test.
struct Refusal {
  const char* name;
  json body;
  int status;
  std::string error;
};

// Creation is checked from its refusals to the ceiling of 300 tasks, with one accepted task at the
// exact title limit between them.
TEST_F(HandoffsE2E, CreationChecksItsSessionsAndLimits) {
  auto empty = call("GET", "/handoffs");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Only the first two characters are compared, so a line break after the list does not matter.
  EXPECT_EQ(empty.body.substr(0, 2), "[]");
  EXPECT_EQ(empty.header("Cache-Control"), "no-store");

  const std::string op = addOperation("b1", "1001");
  // Session 1003 is in the same project as 1001, so the refusal of this operation can only be
  // about which session owns it.
  const std::string foreign = addOperation("b2", "1003");
  // Each case spoils one part of an otherwise valid body. The title is one byte over its limit of
  // 240, and texts made of blanks count as empty. An empty expected error means that only the
  // status is checked.
  const Refusal cases[] = {
      {"target is the source", createBody({{"target", "1001"}}), 400, "Chọn session nhận khác, cùng dự án"},
      {"target in another project", createBody({{"target", "2001"}}), 400, "Chọn session nhận khác, cùng dự án"},
      {"unknown source", createBody({{"source", "9999"}}), 400, "Session nguồn không tồn tại"},
      {"reporter outside", createBody({{"reporter", "2001"}}), 400, "Session báo khách phải thuộc cùng dự án"},
      {"review without reason", createBody({{"requires_review", true}, {"review_reason", "  "}}), 400,
       "Duyệt ngoại lệ cần lý do, tối đa 2048 byte"},
      {"241-byte title", createBody({{"title", std::string(241, 'a')}}), 400,
       "Cần tiêu đề (tối đa 240 byte) và yêu cầu (tối đa 12 KiB)"},
      {"empty request", createBody({{"request", " \n"}}), 400,
       "Cần tiêu đề (tối đa 240 byte) và yêu cầu (tối đa 12 KiB)"},
      {"operation of another session", createBody({{"operation", foreign}}), 400,
       "Lô nguồn không thuộc session đã chọn"},
      {"unknown field", createBody({{"surprise", 1}}), 400, ""},
  };
  for (const Refusal& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error(r), c.error) << c.name;
    }
  }
  EXPECT_TRUE(ledger().empty());

  // A 240-byte title is accepted; the reporter defaults to the source.
  json t = created({{"title", "  " + std::string(240, 't') + " "}, {"operation", op}});
  EXPECT_TRUE(t["id"].get<std::string>().starts_with("H-"));
  // "H-" and 24 more characters.
  EXPECT_EQ(t["id"].get<std::string>().size(), 26u);
  EXPECT_EQ(t["revision"], 1);
  EXPECT_EQ(t["project"], "demo");
  EXPECT_EQ(t["state"], "queued");
  EXPECT_EQ(t["reporter"]["id"], "1001");
  EXPECT_EQ(t["target"]["agent"], "claude-code");
  // The expected entry is built from the task's own `created` value, so the first history entry
  // must carry the same time as the task.
  EXPECT_EQ(t["history"], json::parse(R"([{"at":)" + t["created"].dump() +
                                      R"(,"state":"queued","note":"Người vận hành tạo việc; chưa gửi prompt","target":"1002"}])"));
  // 243 bytes were sent: 240 letters with two blanks before and one after. The blanks are cut
  // before the length is judged.
  EXPECT_EQ(t["title"].get<std::string>().size(), 240u);

  // An operation can belong to one task only, and the refusal names the task that holds it.
  auto again = create(createBody({{"operation", op}}));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(error(again), "Lô này đã có việc bàn giao: " + t["id"].get<std::string>());

  // Newest first, and at 300 tasks no more.
  json second = created({{"reporter", "1002"}});
  auto list = json::parse(call("GET", "/handoffs").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second["id"]);
  // Fills the ledger directly instead of making 298 requests. The ids stay distinct and keep the
  // usual length: the size after each push runs from 3 to 300, giving the endings 1003 to 1300
  // behind twenty zeros.
  std::vector<coord::HandoffTask> full = ledger();
  while (full.size() < 300) {
    full.push_back(full.back());
    full.back().id = "H-" + std::string(20, '0') + std::to_string(1000 + full.size());
  }
  setLedger(full);
  auto over = create(createBody());
  EXPECT_EQ(over.status, 409) << over.body;
  EXPECT_EQ(error(over), "Sổ đã đủ 300 việc; không tự xóa lịch sử");
}

// Follows one task through its states. At each state the actions that don't fit are tried first or
// in between; a refused action leaves the revision alone, so the same `t` can be used again.
TEST_F(HandoffsE2E, ActionsFollowTheirTable) {
  json t = created({{"reporter", "1003"}});
  const std::string id = t["id"];

  // A stale revision is refused even for an allowed action.
  json stale = t;
  // The stored revision is 1, so 0 is out of date even though working would be allowed now.
  stale["revision"] = 0;
  auto r = act(stale, "working");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Việc đã thay đổi; đọc lại trước khi cập nhật");

  // Refusals on a queued task.
  const Refusal queued[] = {
      {"resolved while queued", {{"action", "resolved"}, {"result", "x"}}, 400, "Cần việc đang xử lý và kết quả cụ thể"},
      {"revise while queued", {{"action", "revise"}, {"note", "x"}}, 409, "Cần lý do sửa và kết quả chưa liên kết gửi"},
      {"approve while queued", {{"action", "approve"}}, 409, "Chỉ duyệt bản hiện tại đang chờ báo, chưa liên kết gửi"},
      {"reported while queued", {{"action", "reported"}, {"evidence", "m1"}}, 400,
       "Cần kết quả và bằng chứng đã báo khách (mã tin hoặc liên kết lô)"},
      {"accept while queued", {{"action", "accept-result"}, {"note", "ok"}}, 409,
       "Cần kết quả đã hoàn tất và ghi rõ căn cứ xác nhận đúng"},
      {"retarget to itself", {{"action", "retarget"}, {"target", "1002"}, {"note", "x"}}, 400,
       "Chọn session khác cùng dự án và ghi lý do bàn giao"},
      {"retarget elsewhere", {{"action", "retarget"}, {"target", "2001"}, {"note", "x"}}, 400,
       "Chọn session khác cùng dự án và ghi lý do bàn giao"},
      {"retarget without reason", {{"action", "retarget"}, {"target", "1003"}}, 400,
       "Chọn session khác cùng dự án và ghi lý do bàn giao"},
      {"cancel without reason", {{"action", "cancelled"}, {"note", " "}}, 400, "Cần lý do hủy việc chưa kết thúc"},
      {"unknown action", {{"action", "Working"}}, 400, "Thao tác không hợp lệ"},
      {"note too long", {{"action", "working"}, {"note", std::string(2049, 'n')}}, 400, "Nội dung vượt giới hạn"},
  };
  for (const Refusal& c : queued) {
    auto got = act(t, c.body["action"], c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(error(got), c.error) << c.name;
  }
  // None of the refusals above wrote anything.
  EXPECT_EQ(ledger().front().revision, 1);

  t = acted(t, "retarget", {{"target", "1003"}, {"note", "đổi người"}});
  EXPECT_EQ(t["target"]["id"], "1003");
  EXPECT_EQ(t["revision"], 2);
  // The entry's `at` equals the task's `updated`, and its target is the new one, not the session
  // it was taken from.
  EXPECT_EQ(t["history"].back(),
            json({{"action", "retarget"}, {"at", t["updated"]}, {"state", "queued"}, {"note", "đổi người"},
                  {"target", "1003"}, {"actor", "operator"}}));
  t = acted(t, "working", {{"note", "nhận"}});
  EXPECT_EQ(t["state"], "working");
  // A second working is refused because the task has left the queue.
  r = act(t, "working");
  EXPECT_EQ(error(r), "Chỉ nhận xử lý việc đang chờ với session nhận hợp lệ");
  r = act(t, "resolved", {{"result", "  "}});
  EXPECT_EQ(error(r), "Cần việc đang xử lý và kết quả cụ thể");
  // The blanks around the result are cut, and the stored result is the shortened text. An empty
  // `files` list makes a version of text only.
  t = acted(t, "resolved", {{"result", " Combo 450k "}, {"files", json::array()}});
  EXPECT_EQ(t["state"], "resolved");
  EXPECT_EQ(t["result"], "Combo 450k");
  ASSERT_EQ(t["versions"].size(), 1u);
  EXPECT_EQ(t["versions"][0]["number"], 1);
  EXPECT_EQ(t["versions"][0]["actor"], "operator");
  EXPECT_EQ(t["versions"][0]["files"], json::array());
  EXPECT_EQ(t["versions"][0]["id"].get<std::string>().size(), 32u);
  r = act(t, "retarget", {{"target", "1001"}, {"note", "x"}});
  EXPECT_EQ(error(r), "Chỉ bàn giao lại việc chưa xử lý xong");
  // This task was created without `requires_review`; the review test below gets the same action
  // through on a task that has it.
  r = act(t, "approve");
  EXPECT_EQ(error(r), "Chỉ duyệt bản hiện tại đang chờ báo, chưa liên kết gửi");
  // Here just the reason is missing; with a note the same action succeeds a few steps later.
  r = act(t, "revise");
  EXPECT_EQ(error(r), "Cần lý do sửa và kết quả chưa liên kết gửi");

  // Acceptance points at the id of the current version, not at the task as a whole.
  t = acted(t, "accept-result", {{"note", "đúng bảng giá"}});
  EXPECT_EQ(t["accepted_version"], t["versions"][0]["id"]);
  // Revising reopens the task: the result is emptied and the reason takes its place as the
  // progress text, while version 1 stays in `versions`.
  t = acted(t, "revise", {{"note", "thiếu VAT"}});
  EXPECT_EQ(t["state"], "working");
  EXPECT_EQ(t["result"], "");
  EXPECT_EQ(t["progress"], "thiếu VAT");
  t = acted(t, "resolved", {{"result", "Combo 495k gồm VAT"}});
  ASSERT_EQ(t["versions"].size(), 2u);
  EXPECT_EQ(t["versions"][1]["number"], 2);
  // Acceptance belonged to version 1, so it is gone after the revise and a second result.
  EXPECT_FALSE(t.contains("accepted_version"));
  t = acted(t, "reported", {{"evidence", "msg-77"}});
  EXPECT_EQ(t["state"], "reported");
  EXPECT_EQ(t["evidence_kind"], "operator");
  EXPECT_EQ(t["reported_version"], t["versions"][1]["id"]);
  // A reported task counts as finished and cannot be cancelled, but its result can still be
  // accepted, as the next step shows.
  r = act(t, "cancelled", {{"note", "thôi"}});
  EXPECT_EQ(error(r), "Cần lý do hủy việc chưa kết thúc");
  t = acted(t, "accept-result", {{"note", "khách xác nhận"}});
  EXPECT_EQ(t["accepted_version"], t["versions"][1]["id"]);
  EXPECT_EQ(ledger().front().revision, t["revision"].get<int64_t>());
}

// Approval is tied to one version. The test looks at the report and draft doors before approval,
// after it, and again once a new version has replaced the approved one.
TEST_F(HandoffsE2E, ReviewGuardsApproveReportAndDrafts) {
  json t = resolvedTask({{"requires_review", true}, {"review_reason", "giá đặc biệt"}});
  auto r = act(t, "reported", {{"evidence", "msg"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Phiên bản hiện tại chưa được duyệt ngoại lệ");
  r = draft(t, "result");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Đang chờ duyệt ngoại lệ của phiên bản hiện tại");
  // The default draft is for handling the task, and a resolved task no longer waits for that,
  // approved or not.
  r = draft(t);
  EXPECT_EQ(error(r), "Việc không còn chờ xử lý");

  t = acted(t, "approve");
  // `v` refers into `t`, so it must not be used after `t` is assigned again by the revise below.
  const json& v = t["versions"][0];
  EXPECT_EQ(t["approved_version"], v["id"]);
  r = draft(t, "result");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body);
  EXPECT_EQ(d["task"], t["id"]);
  EXPECT_EQ(d["revision"], t["revision"]);
  EXPECT_EQ(d["sid"], "1001");
  EXPECT_EQ(d["project"], "demo");
  const std::string id = t["id"];
  const std::string text = d["text"];
  // The text is compared exactly, including the unescaped <, > and & of the request. It says that
  // no batch is linked because this task was created without an operation.
  const std::string head = "KẾT QUẢ VIỆC " + id + "\nMục tiêu: Báo giá combo\nYêu cầu gốc:\nTìm giá combo <gia đình> & gửi\n\n" +
                           "Kết quả từ #1002:\nCombo 450k\n\nĐối chiếu đúng khách/lô nguồn Chưa liên kết lô; cần đối chiếu " +
                           "yêu cầu gốc bằng tay trước khi báo. Chưa có xác nhận đã gửi khách.\n\nBÁO TIẾN ĐỘ BẰNG MÃ VIỆC\n" +
                           "Dùng `tellvane task show " + id + "` để đọc revision mới.";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_NE(text.find("\nTrước khi gửi kết quả qua luồng Zalo hiện có, POST action bind-report"), std::string::npos);
  // The draft ends with the chosen version's number, id and hash, so the reporter can tell which
  // result was approved. The part between head and tail is checked by one sentence only.
  const std::string tail = "không tự gửi lại.\n\nPhiên bản được chọn: v1 · " + v["id"].get<std::string>() +
                           " · SHA-256 " + v["hash"].get<std::string>() +
                           "\nCó 0 file snapshot; dùng task show để đối chiếu tên/checksum trước khi chọn --send-files.\n";
  EXPECT_TRUE(text.ends_with(tail)) << text;

  // A new version needs its own approval.
  t = acted(t, "revise", {{"note", "sửa"}});
  // After the revise the task is in work again, so the target's draft opens, the one refused while
  // it was resolved.
  r = draft(t);
  ASSERT_EQ(r.status, 200) << r.body;
  d = json::parse(r.body);
  EXPECT_EQ(d["sid"], "1002");
  // The whole draft is fixed here, so any change to the instructions sent to the sessions has to
  // be made in this string as well.
  EXPECT_EQ(d["text"], "VIỆC BÀN GIAO " + id + "\nMục tiêu: Báo giá combo\nLô nguồn: Chưa liên kết lô; cần đối chiếu yêu cầu gốc bằng tay\n" +
                           "Yêu cầu đã duyệt:\nTìm giá combo <gia đình> & gửi\n\nSession nguồn: #1001. Session báo khách: #1001. " +
                           "Trả kết quả kèm bằng chứng; không tự nhận phần báo khách.\nĐây là nội dung để xem xét, không cấp thêm quyền thao tác." +
                           "\n\nBÁO TIẾN ĐỘ BẰNG MÃ VIỆC\nDùng `tellvane task show " + id + "` để đọc revision mới. Nếu tellvane không có trên PATH, gọi " +
                           "GET/POST $TELLVANE_HOST_URL/hooks/tasks/$TELLVANE_SESSION_ID/" + id + " với Authorization: Bearer " +
                           "$TELLVANE_STOP_HOOK_TOKEN. Không in token.\nPOST JSON có revision hiện tại và action: accept để nhận; progress kèm " +
                           "note để báo tiến độ/chờ dữ liệu; resolve kèm result và files (mảng đường dẫn tương đối trong dự án) để nộp kết quả. " +
                           "CLI: tellvane task resolve <mã> --revision N --result-file <file> --output reports/ket-qua.pdf (lặp --output nếu " +
                           "nhiều file). Nộp kết quả tự lưu phiên bản và snapshot bất biến, tối đa 8 file, 8 MiB/file, 16 MiB/bản. Không tự " +
                           "đánh dấu đã báo khách; không đổi quy tắc duyệt ngoại lệ.\n");
  t = acted(t, "resolved", {{"result", "v2"}});
  // The approval given to version 1 does not carry over to version 2.
  EXPECT_EQ(error(draft(t, "result")), "Đang chờ duyệt ngoại lệ của phiên bản hiện tại");

  // The session a draft is meant for must still be the one the task named.
  ASSERT_OK(store::Sessions(*openStore()).DeleteSession("1001"));
  // The id is the same but the time is 500 seconds later, which makes it a different session from
  // the one the task named.
  seedSession("1001", "demo", Time::fromUnix(1760000500));
  // Cancelling works although the source has been replaced, and it frees nothing else: the next
  // task uses 1003 as its source.
  t = acted(t, "cancelled", {{"note", "nguồn đổi"}});
  json back = created({{"source", "1003"}, {"target", "1002"}});
  ASSERT_OK(store::Sessions(*openStore()).DeleteSession("1002"));
  EXPECT_EQ(error(draft(back)), "Session nhận đã thay đổi");
  // A draft needs only the id, not a revision, so a bare object is enough to ask for an unknown
  // task.
  EXPECT_EQ(draft(json{{"id", "H-nothing"}}).status, 404);
}

// With the source gone, the session check comes before the action is looked at.
TEST_F(HandoffsE2E, AGoneSourceAllowsOnlyCancelling) {
  json t = created();
  ASSERT_OK(store::Sessions(*openStore()).DeleteSession("1001"));
  // The bodies carry a reason and a valid new target, so the missing session is the sole ground
  // for refusing a retarget. Even "nonsense" gets this 409 and not the 400 for an unknown action.
  for (const char* a : {"working", "retarget", "accept-result", "nonsense"}) {
    auto r = act(t, a, {{"note", "x"}, {"target", "1003"}});
    EXPECT_EQ(r.status, 409) << a << ": " << r.body;
    EXPECT_EQ(error(r), "Session nguồn/báo khách đã thay đổi; cần đối soát trước") << a;
  }
  // The refusals changed nothing, so `t` still holds the current revision.
  t = acted(t, "cancelled", {{"note", "mất phiên nguồn"}});
  EXPECT_EQ(t["state"], "cancelled");
}

// Covers a task whose result has no version yet, then the limits of ten versions and fifty history
// entries.
TEST_F(HandoffsE2E, LegacyTextVersionsAndLimits) {
  json t = created();
  std::vector<coord::HandoffTask> tasks = ledger();
  // Puts the task in a state the actions don't produce: resolved with a result but without
  // versions, since a normal resolve creates one.
  coord::HandoffTask& stored = tasks.front();
  stored.state = "resolved";
  stored.result = "Kết quả cũ";
  setLedger(tasks);
  t["revision"] = stored.revision;
  t = acted(t, "revise", {{"note", "làm lại"}});
  ASSERT_EQ(t["versions"].size(), 1u);
  // Before the result is emptied by the revise, its text is saved as version 1, so the old answer
  // is not lost.
  EXPECT_EQ(t["versions"][0]["actor"], "legacy-text-import");
  EXPECT_EQ(t["versions"][0]["result"], "Kết quả cũ");
  EXPECT_EQ(t["versions"][0]["number"], 1);
  EXPECT_EQ(t["state"], "working");

  // Versions up to ten; the revise of the tenth is refused.
  for (int n = 2; n <= 10; ++n) {
    t = acted(t, "resolved", {{"result", "bản " + std::to_string(n)}});
    ASSERT_EQ(t["versions"].back()["number"], n);
    if (n < 10) t = acted(t, "revise", {{"note", "tiếp"}});
  }
  auto r = act(t, "revise", {{"note", "thêm"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Đã đủ 10 phiên bản; tạo việc tiếp nối để giữ lịch sử");

  // Fifty history entries take no further action.
  tasks = ledger();
  while (tasks.front().history.size() < 50) tasks.front().history.push_back(tasks.front().history.back());
  setLedger(tasks);
  r = act(t, "accept-result", {{"note", "ok"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Việc đã đủ 50 thay đổi; giữ lịch sử và tạo việc tiếp nối");
  // With 49 entries there is room for one more: the action passes and brings the history to
  // exactly 50.
  tasks.front().history.pop_back();
  setLedger(tasks);
  t = acted(t, "accept-result", {{"note", "ok"}});
  EXPECT_EQ(t["history"].size(), 50u);
}

namespace fs = std::filesystem;

// Creates the missing parent folders and replaces the content of an existing file. Binary mode
// keeps the byte counts exact.
void handoffPutFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// lstat does not follow a link, so the mode is that of the path itself. The mask drops the file
// type and keeps the permission bits.
mode_t handoffModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Adds the folder where versions keep their file copies, laid out as version id, then file id. The
// helpers read those ids from the last version of the task they are given.
class HandoffVersionsE2E : public HandoffsE2E {
 protected:
  std::string store() const { return home_ + "/handoff-artifacts"; }
  // A working task and the reply to its "resolved" with `files`.
  test::RawReply resolveWith(const json& files, json* task = nullptr) {
    // Starts a new task on each call, so cases don't disturb one another. `task` receives the
    // resolved task on success and the one still in work on a refusal.
    json t = acted(created(), "working");
    auto r = act(t, "resolved", {{"result", "Kết quả"}, {"files", files}});
    if (task) *task = r.status == 200 ? json::parse(r.body) : t;
    return r;
  }
  // The version folders in the store.
  size_t versionFolders() const {
    // The store may not exist before the first version with files. Names of 32 characters are
    // version ids, so other entries in the folder are not counted.
    if (!fs::exists(store())) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(store()))
      if (e.path().filename().string().size() == 32) ++n;
    return n;
  }
  // Uses the operator's token and the last version; extra headers allow range and conditional
  // requests.
  test::RawReply download(const json& t, size_t file, std::vector<std::string> headers = {}) const {
    const json& v = t["versions"].back();
    return test::httpCall(port_, "GET",
                          "/handoffs/" + t["id"].get<std::string>() + "/versions/" + v["id"].get<std::string>() +
                              "/files/" + v["files"][file]["id"].get<std::string>(),
                          test::CallOptions().withToken(token_).withHeaders(std::move(headers)));
  }
  // The copy is stored under its file id, not under the name it has in the project.
  std::string copyPath(const json& t, size_t file) const {
    const json& v = t["versions"].back();
    return store() + "/" + v["id"].get<std::string>() + "/" + v["files"][file]["id"].get<std::string>();
  }
};

// Hands in three files, checks the copies on disk, and then fetches them over HTTP before and
// after they are tampered with.
TEST_F(HandoffVersionsE2E, AVersionKeepsPrivateCheckedCopies) {
  handoffPutFile(work_ + "/reports/ket qua.pdf", "%PDF <&> báo giá");
  handoffPutFile(work_ + "/reports/bảng\ngiá.txt", std::string(3000, 'g'));
  // Exactly 8 MiB is accepted.
  handoffPutFile(work_ + "/big.bin", std::string(8u << 20, 'b'));
  json t;
  // The paths are stored in one form: the backslash becomes a slash and the leading ./ is dropped.
  auto r = resolveWith({"reports\\ket qua.pdf", "./reports/bảng\ngiá.txt", "big.bin"}, &t);
  ASSERT_EQ(r.status, 200) << r.body;
  const json& v = t["versions"][0];
  ASSERT_EQ(v["files"].size(), 3u);
  EXPECT_EQ(v["files"][0]["path"], "reports/ket qua.pdf");
  // Sizes are bytes, not characters: the 16 characters include two á of two bytes each, which
  // makes 18.
  EXPECT_EQ(v["files"][0]["size"], 18);
  EXPECT_EQ(v["files"][1]["path"], "reports/bảng\ngiá.txt");
  EXPECT_EQ(v["files"][2]["size"], 8 << 20);
  // The store and the version folder are open to their owner only, and the copies can be read and
  // written by the owner alone.
  EXPECT_EQ(handoffModeOf(store()), 0700u);
  EXPECT_EQ(handoffModeOf(store() + "/" + v["id"].get<std::string>()), 0700u);
  EXPECT_EQ(handoffModeOf(copyPath(t, 0)), 0600u);
  // The digest is the ledger's and the copy is the project file's bytes.
  EXPECT_EQ(v["hash"].get<std::string>().size(), 64u);

  r = download(t, 0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "%PDF <&> báo giá");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"ket qua.pdf\"");
  const std::string modified = r.header("Last-Modified");
  EXPECT_FALSE(modified.empty());
  r = download(t, 1);
  // A name with non-ASCII letters or a line break is sent percent-encoded: ả as %E1%BA%A3, the
  // line break as %0A, á as %C3%A1. The break therefore cannot split the header.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=UTF-8''b%E1%BA%A3ng%0Agi%C3%A1.txt");
  // Both ends of the range count, so bytes 1 to 3 of "%PDF" are "PDF".
  r = download(t, 0, {"Range: bytes=1-3"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "PDF");
  r = download(t, 0, {"If-Modified-Since: " + modified});
  EXPECT_EQ(r.status, 304);

  // A changed or a removed copy is never served.
  handoffPutFile(copyPath(t, 0), "%PDF <&> báo giá!");
  r = download(t, 0);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Snapshot thiếu hoặc không khớp; giữ nguyên sổ để đối soát");
  fs::remove(copyPath(t, 1));
  EXPECT_EQ(download(t, 1).status, 409);
  json other = t;
  // Task and version are real but the file id is not in the version, so the request ends with a
  // different message from that of a damaged copy.
  other["versions"][0]["files"][0]["id"] = std::string(32, 'f');
  EXPECT_EQ(error(download(other, 0)), "Không tìm thấy snapshot của việc");

  // A text-only version has no folder.
  const size_t folders = versionFolders();
  r = resolveWith(json::array(), &t);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(t["versions"][0]["files"], json::array());
  // The folder count is unchanged: a version without files lives in the ledger alone.
  EXPECT_EQ(versionFolders(), folders);
}

// Every refusal must leave no version folder and the task still in work. The end of the test turns
// to links inside the store and in its place.
TEST_F(HandoffVersionsE2E, RefusedVersionsLeaveNothingBehind) {
  for (int i = 0; i < 9; ++i) handoffPutFile(work_ + "/f" + std::to_string(i), "f");
  handoffPutFile(work_ + "/Docs/A.txt", "a");
  handoffPutFile(work_ + "/over.bin", std::string((8u << 20) + 1, 'o'));
  // Each file is under 8 MiB, but together they are 18 MiB, over the 16 MiB a version may hold.
  for (int i = 0; i < 3; ++i) handoffPutFile(work_ + "/six" + std::to_string(i), std::string(6u << 20, 's'));
  fs::create_directories(work_ + "/real");
  handoffPutFile(work_ + "/real/r.txt", "r");
  // The link leads to a folder inside the project, so it is refused for being a link and not for
  // where it points.
  fs::create_directory_symlink(work_ + "/real", work_ + "/linked");
  const json nine = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"};
  // A braced list of names becomes a JSON array, even with a single name. "docs\a.txt" equals
  // "Docs/A.txt" once separators and case are evened out. In the missing-file case a good file
  // comes first, so a folder begun for it would show up in the count.
  const Refusal cases[] = {
      {"nine files", nine, 409, "Tối đa 10 phiên bản/việc và 8 file/phiên bản"},
      {"case and separator duplicate", {"Docs/A.txt", "docs\\a.txt"}, 409, "File trùng trong phiên bản"},
      {"one byte over 8 MiB", {"over.bin"}, 409, "Chỉ nhận file thường tối đa 8 MiB: over.bin"},
      {"three 6 MiB files", {"six0", "six1", "six2"}, 409,
       "Tối đa 16 MiB/phiên bản; kho dùng chung tối đa 256 MiB, không tự xóa bản cũ"},
      {"a link in the path", {"linked/r.txt"}, 409, "Không thao tác qua symlink"},
      {"a folder", {"real"}, 409, "Chỉ nhận file thường tối đa 8 MiB: real"},
      {"missing", {"f0", "nope"}, 409, "Không mở được file đầu ra: nope"},
      {"outside", {"../x"}, 409, "Đường dẫn phải nằm trong dự án"},
      {"internal folder", {".git/config"}, 409, "Không truy cập thư mục nội bộ hoặc đường dẫn vượt dự án"},
  };
  for (const Refusal& c : cases) {
    json t;
    auto r = resolveWith(c.body, &t);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error(r), c.error) << c.name;
    EXPECT_EQ(versionFolders(), 0u) << c.name;
    EXPECT_EQ(ledger().front().state, "working") << c.name;
  }
  // Eight files are kept.
  json t;
  // Eight files is the exact limit, and they make one folder between them.
  ASSERT_EQ(resolveWith({"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}, &t).status, 200);
  EXPECT_EQ(versionFolders(), 1u);

  // A link inside the store blocks every version with files.
  fs::create_symlink(work_ + "/f0", store() + "/planted");
  auto r = resolveWith({"f1"});
  EXPECT_EQ(error(r), "Kho phiên bản có symlink");
  fs::remove(store() + "/planted");
  // So does a store that is itself a link.
  fs::rename(store(), home_ + "/moved");
  fs::create_directory_symlink(home_ + "/moved", store());
  r = resolveWith({"f1"});
  EXPECT_EQ(error(r), "Không thao tác qua symlink");
  EXPECT_EQ(r.status, 409);
}

TEST_F(HandoffVersionsE2E, AFileRewrittenWhileCopiedIsRefused) {
  // Another program keeps rewriting the file, 64 KiB at a time up to 4 MiB,
  // then from empty again: a copy taken across a change of its size or
  // time must be refused and leave no folder behind.
  const std::string path = work_ + "/live.bin";
  handoffPutFile(path, std::string(4u << 20, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk(64u << 10, 'w');
    // The file is opened without truncation. The assertions in this lambda leave the lambda only,
    // so a failure ends the writer and the main thread goes on to join it.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    while (!stop) {
      // Cutting the file to zero and growing it again changes its size all the time. `stop` is
      // tested in the inner loop too, so the thread ends without finishing the 4 MiB.
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      for (off_t off = 0; off < (4 << 20) && !stop; off += static_cast<off_t>(chunk.size()))
        ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), off), static_cast<ssize_t>(chunk.size()));
    }
    ::close(fd);
  });
  json t = acted(created(), "working");
  std::string refused;
  size_t kept = 0;
  // A copy may fall between two rewrites and be whole; it is then a version
  // like any other. Forty tries without one refusal would mean none is made.
  for (int i = 0; i < 40 && refused.empty(); ++i) {
    // Until the join below, the loop uses EXPECT and no ASSERT: returning early would destroy a
    // joinable std::thread, which terminates the process.
    auto r = act(t, "resolved", {{"result", "Kết quả"}, {"files", {"live.bin"}}});
    if (r.status == 200) {
      ++kept;
      // An accepted copy resolves the task, so the next try needs a new one. After a refusal the
      // loop ends.
      t = acted(created(), "working");
      continue;
    }
    EXPECT_EQ(r.status, 409) << r.body;
    refused = error(r);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(refused, "File vừa đổi hoặc vượt giới hạn; nộp lại: live.bin");
  // One folder for each accepted copy and none for the refused one.
  EXPECT_EQ(versionFolders(), kept);
  // front() is the newest task, the one whose version was refused: still in work and without a
  // version.
  EXPECT_EQ(ledger().front().state, "working");
  EXPECT_TRUE(ledger().front().versions.empty());
}

// The three roles are given to three different sessions so that each can be tried alone. These are
// started through the daemon, because the test needs a hook capability for each of them.
TEST_F(HandoffVersionsE2E, TheHookServesTheTargetAndReporterOnly) {
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    sids.push_back(s.value("id", ""));
  }
  for (const std::string& sid : sids)
    ASSERT_TRUE(test::eventually([&] { return !hookCapability(sid).empty(); }, std::chrono::seconds(60)))
        << daemonOutput();
  handoffPutFile(work_ + "/out.txt", "kết quả");
  json t = acted(created({{"source", sids[0]}, {"target", sids[1]}, {"reporter", sids[2]}}), "working");
  t = acted(t, "resolved", {{"result", "xong"}, {"files", {"out.txt"}}});
  const json& v = t["versions"][0];
  // The session in the path and the token are separate arguments, so one session's token can be
  // tried on another's path.
  auto hook = [&](const std::string& sid, const std::string& auth) {
    return test::httpCall(port_, "GET",
                          "/hooks/tasks/" + sid + "/" + t["id"].get<std::string>() + "/versions/" +
                              v["id"].get<std::string>() + "/files/" + v["files"][0]["id"].get<std::string>(),
                          test::CallOptions().withHeaders({"Authorization: Bearer " + auth}));
  };
  // Index 1 is the target and index 2 the reporter.
  for (size_t i : {1u, 2u}) {
    auto r = hook(sids[i], hookCapability(sids[i]));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "kết quả");
  }
  // The source's token is valid for its own path, so it gets past the token check and is refused
  // with 403 for lacking a role.
  auto r = hook(sids[0], hookCapability(sids[0]));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error(r), "Phiên không được giao vai trò trong việc");
  // The target's path with the source's token fails earlier, with 401: the token must belong to
  // the session named in the path, even though that session may read the file.
  r = hook(sids[1], hookCapability(sids[0]));
  EXPECT_EQ(r.status, 401);
  // The body is searched as plain text, so this check does not depend on it being JSON.
  EXPECT_EQ(r.body.find("invalid task artifact hook capability") != std::string::npos, true) << r.body;
}

}  // namespace
}  // namespace tv
