// The diagnostics bundle with the real daemon on a temporary home whose
// store holds projects, sessions, operations and events full of things the
// bundle must never carry. What it does carry: the members in byte order,
// the vocabularies, the error categories, the aliases, the filters and
// their refusals, and the bounds.
#include <algorithm>
#include <set>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "store/operations.h"
#include "store/projects.h"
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

using ojson = nlohmann::ordered_json;

// Texts that occur in the home and must not occur in any bundle.
const std::vector<std::string> kDiagSecrets = {
    "Zeta-secret-project", "/srv/omega-secret-path", "Lambda-session-name", "/srv/omega-secret-path/sub",
    "9b1f0c2e-aaaa-4bbb-8ccc-secretconv001", "2147480001", "/var/log/secret-log-Theta.log", "Kappa-agent",
    "Sigma-state", "src-Rho-secret", "Title-Tau-secret", "Input-Upsilon-secret", "Error-Phi-secret",
    "Detail-Chi-secret", "sk-live-Psi-secret-key", "env-secret-Omega-value", "handoff-Iota"};

// Both addOp and the tests' expectations rest on the id the store derives from kind and source, so
// no id is written by hand.
std::string diagOpID(const std::string& kind, const std::string& source) { return store::OperationID(kind, source); }

// Fixture that fills the store before a daemon runs. SetUp plants projects, sessions and
// operations through st_; a test then calls start() itself, which leaves it room to add rows
// first, as FiltersRefusalsAndBounds does. st_ stays open beside the daemon, so a test can compare
// the bundle with the stored row or add a project while the daemon serves. Operations a_ and b_
// belong to demo, c_ to the secret project.
class DiagnosticsE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    auto opened = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Has to precede the helpers below: ops() and addSession() dereference st_.
    st_ = std::move(*opened);
    // The last argument, 777, is a second way to name this project: the queries use ?project=777
    // as well as its name, which is itself one of the secrets.
    ASSERT_OK(store::Projects(*st_).AddProject(test::projectRow("Zeta-secret-project", "/srv/omega-secret-path",
                                                                Time::now(), "777")));
    // Settled states only: the daemon would take a live one for an orphan.
    addSession("1001", "demo", "claude-code", "exited");
    // With the sessions around it this fixes the expected counts: two exited, one failed, and
    // Sigma-state, which is no known state and is counted as unknown. Kappa-agent likewise falls
    // under custom, while yarrowgate keeps its name.
    addSession("1002", "demo", "codex", "failed");
    addSession("1003", "Zeta-secret-project", "Kappa-agent", "Sigma-state");
    addSession("1004", "Zeta-secret-project", "yarrowgate", "exited");
    ASSERT_OK(store::Settings(*st_).SetSetting("llm.openai.api_key", "sk-live-Psi-secret-key"));

    // Operations of demo (session 1001 twice) and of the other project.
    a_ = addOp("zalo_batch", "src-Rho-secret", "1001", "demo");
    // Shares session 1001 with a_, so that one session occurs in two operations and both must show
    // the same alias.
    b_ = addOp("schedule_run", "nightly", "1001", "demo");
    // The kind is outside the bundle's vocabulary and is a secret too: it has to come out as
    // "other".
    c_ = addOp("handoff-Iota", "x", "1003", "Zeta-secret-project");
    // One event of a known kind and one of an unknown kind. Their detail is the same planted text,
    // which the bundle must drop while it keeps kind and time.
    ASSERT_OK(ops().AddOperationEvent(a_, "reply_sent", "Detail-Chi-secret", Time::now()));
    ASSERT_OK(ops().AddOperationEvent(a_, "zalo_custom_kind", "Detail-Chi-secret", Time::now()));
    // "mystery" is no known outcome and must read as unrecorded. The error text must give the
    // category timeout although HẾT HẠN is in capitals, and none of the text itself may leave.
    ASSERT_OK(ops().SettleOperation(a_, "failed", "mystery", "Lượt HẾT HẠN: Error-Phi-secret", Time::now()));
    ASSERT_OK(ops().SettleOperation(b_, "completed", "sent", "", Time::now()));
    // c_ is started and not settled, so it heads the bundle's list. Its ledger then holds two
    // events, created and started, which the bounds test counts on.
    ASSERT_OK(ops().StartOperation(c_, Time::now()));
    // A state outside the ledger's words.
    auto db = st_->lock();
    // Plain SQL writes a state that is not in the bundle's vocabulary. The error text fits two
    // categories on purpose, so the order of the tests shows. db comes from st_->lock() and lives
    // until SetUp returns, which is why this is the last step.
    ASSERT_TRUE(db.exec("UPDATE operation_item SET state = 'paused', last_error = 'quota hit, kết nối lại' "
                        "WHERE id = ?",
                        c_)
                    .has_value());
  }

  // The store is closed before the base class takes down the home, because its database file lies
  // there.
  void TearDown() override {
    st_.reset();
    DaemonHome::TearDown();
  }

  store::Operations ops() { return store::Operations(*st_); }

  // The sessions differ just in id, project, agent and status. Name, directory, conversation id,
  // pid and log path are the same planted values, so a leak from whichever session shows up in the
  // search.
  void addSession(const std::string& sid, const std::string& project, const std::string& agent,
                  const std::string& status) {
    store::Session s = test::sessionRow(sid, project, status);
    s.agent = agent;
    s.name = "Lambda-session-name";
    s.cwd = "/srv/omega-secret-path/sub";
    s.claude_session_id = "9b1f0c2e-aaaa-4bbb-8ccc-secretconv001";
    // A number in the row but text in kDiagSecrets: the search runs over the raw body and finds it
    // with or without quotes.
    s.pid = 2147480001;
    s.log_path = "/var/log/secret-log-Theta.log";
    ASSERT_OK(store::Sessions(*st_).AddSession(s));
  }

  std::string addOp(const std::string& kind, const std::string& source, const std::string& sid,
                    const std::string& project) {
    store::Operation op;
    op.id = diagOpID(kind, source);
    op.source_kind = kind;
    op.source_id = source;
    op.sid = sid;
    op.project = project;
    op.agent = "Kappa-agent";
    op.title = "Title-Tau-secret";
    op.input = "Input-Upsilon-secret";
    auto made = ops().EnsureOperation(op);
    // EXPECT and not ASSERT: gtest's fatal checks return without a value, which a function
    // returning a string cannot do. The id is returned even after a failure.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return op.id;
  }

  // Kept out of SetUp so that rows can be added first. The variable puts a planted value into the
  // daemon's environment, which the bundle must not repeat.
  void start() {
    ASSERT_NO_FATAL_FAILURE(startDaemon({"TELLVANE_DIAG_CANARY=env-secret-Omega-value"}));
  }

  test::RawReply diagnostics(const std::string& query, const std::vector<std::string>& headers = {}) const {
    return test::httpCall(port_, "GET", "/diagnostics" + query,
                          test::CallOptions().withToken(headers.empty() ? token_ : "").withHeaders(headers));
  }
  // The parse does not throw: a body that is no JSON becomes a discarded value, and the caller's
  // comparisons fail on it.
  ojson bundle(const std::string& query = "") const {
    auto r = diagnostics(query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    return ojson::parse(r.body, nullptr, false);
  }

  // The portal's cookie line after a login through a fresh key.
  std::string portalCookie() const {
    auto key = test::httpCall(port_, "POST", "/portal/key", test::CallOptions().withToken(token_));
    EXPECT_EQ(key.status, 200) << key.body;
    auto login = test::httpCall(port_, "GET", "/?k=" + ojson::parse(key.body)["key"].get<std::string>());
    std::string set = login.header("Set-Cookie");
    // Keeps the name=value part of Set-Cookie and drops the attributes after the first semicolon.
    // Without a semicolon find gives npos and the whole line stays.
    return set.substr(0, set.find(';'));
  }

  std::unique_ptr<store::Store> st_;
  // The real ledger ids. Tests send them in queries and also search for them in the replies, where
  // an alias must stand instead.
  std::string a_, b_, c_;
};

// Depends on ojson, which keeps members in the order of the text; plain nlohmann::json sorts them
// itself and would hide a wrong order. Strings compare byte by byte. The path in where grows on
// the way down, for example bundle.operations[0], so a failure names its place.
void expectSortedKeys(const ojson& j, const std::string& where) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where << ": " << j.dump();
    for (auto it = j.begin(); it != j.end(); ++it) expectSortedKeys(it.value(), where + "." + it.key());
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) expectSortedKeys(j[i], where + "[" + std::to_string(i) + "]");
  }
}

// Accepts only what the bundle may hold at each place; reports anything else.
class BundleWalk {
 public:
  explicit BundleWalk(std::string version) : version_(std::move(version)) {}

  // A fatal check ends just the walk, not the test that called it. A member added to the bundle
  // fails here until it is listed.
  void walk(const ojson& b) {
    const std::set<std::string> top = {"agent_counts",    "at",       "event_metadata", "format",   "health",
                                       "operation_total", "operations", "platform",     "privacy",  "runtime",
                                       "runtime_version", "session_states", "version"};
    ASSERT_TRUE(b.is_object());
    for (auto it = b.begin(); it != b.end(); ++it) EXPECT_TRUE(top.count(it.key())) << "key " << it.key();
    // Together with the loop above this means exactly the listed set: no key is foreign and the
    // number agrees, so none is missing.
    EXPECT_EQ(b.size(), top.size());
    EXPECT_EQ(b["format"], "tellvane-diagnostics-v1");
    time(b["at"]);
    EXPECT_EQ(b["version"], version_);
    EXPECT_TRUE(b["platform"] == "linux/amd64" || b["platform"] == "linux/arm64") << b["platform"];
    const std::string rt = b["runtime_version"];
    // Accepts for example "g++ 13.2.0". The character set has no slash, so a path in the
    // compiler's text would fail.
    EXPECT_TRUE(std::regex_match(rt, std::regex(R"((g\+\+|clang) [0-9][0-9A-Za-z .()~+-]*)"))) << rt;
    ASSERT_TRUE(b["runtime"].is_object());
    EXPECT_EQ(b["runtime"].size(), 2u);
    EXPECT_TRUE(b["runtime"]["heap_bytes"].is_number_unsigned());
    EXPECT_GE(b["runtime"]["threads"].get<int64_t>(), 1);
    counts(b["session_states"], {"starting", "running", "idle", "waiting-input", "exited", "failed", "orphaned",
                                 "unknown"});
    counts(b["agent_counts"], {"claude-code", "codex", "opencode", "hermes", "yarrowgate", "custom"});
    ASSERT_TRUE(b["health"].is_array());
    for (const ojson& h : b["health"]) {
      EXPECT_EQ(h.size(), 2u);
      word(h["component"], {"llm", "zalo", "kb", "scheduler", "update"});
      word(h["state"], {"ok", "warn", "error"});
    }
    EXPECT_TRUE(b["operation_total"].is_number_integer());
    ASSERT_TRUE(b["operations"].is_array());
    for (const ojson& op : b["operations"]) {
      // Seven members, and the seven lines below read each of them. A title, an input or a project
      // name as an eighth would fail on the size.
      EXPECT_EQ(op.size(), 7u) << op.dump();
      alias(op["id"]);
      alias(op["session"]);
      word(op["source"], {"zalo_batch", "schedule_run", "other"});
      word(op["state"], {"queued", "running", "completed", "failed", "interrupted", "skipped", "other"});
      word(op["outcome"], {"sent", "no_reply", "completed", "failed", "interrupted", "skipped", "unrecorded"});
      time(op["created_at"]);
      word(op["error_category"], {"none", "timeout", "connection", "quota", "other"});
    }
    ASSERT_TRUE(b["event_metadata"].is_array());
    for (const ojson& ev : b["event_metadata"]) {
      EXPECT_EQ(ev.size(), 3u) << ev.dump();
      alias(ev["operation"]);
      word(ev["kind"], {"created", "started", "reply_sent", "completed", "failed", "interrupted", "skipped",
                        "kb_served", "kb_dry", "kb_noterms", "kb_novault", "handoff_report_attempt",
                        "handoff_reply_sent", "other"});
      time(ev["at"]);
    }
    // Compared whole and in order, so new wording in the daemon has to be repeated here.
    EXPECT_EQ(b["privacy"],
              ojson::array({"Chỉ dữ liệu liệt kê trong bản xem trước; mã định danh là bí danh mới riêng gói này.",
                           "Không kèm raw log, prompt, tin nhắn, nội dung file, đường dẫn, tên dự án/khách, tài "
                           "khoản, token, credential hoặc biến môi trường.",
                           "Không tự upload hoặc gửi gói chẩn đoán. Nhật ký chỉ gồm loại sự kiện và thời điểm; "
                           "không gồm nội dung."}));
  }

 private:
  void word(const ojson& v, const std::set<std::string>& words) {
    // The type is tested first; get on a value that is no string would throw.
    EXPECT_TRUE(v.is_string() && words.count(v.get<std::string>())) << v.dump();
  }
  // Twelve lower-case hex digits and nothing else. A session id such as 1001 or a ledger id in its
  // place does not match.
  void alias(const ojson& v) {
    EXPECT_TRUE(v.is_string() && std::regex_match(v.get<std::string>(), std::regex("[0-9a-f]{12}"))) << v.dump();
  }
  // UTC with a literal Z and a fraction of one to nine digits or none: 2024-01-02T03:04:05.6Z
  // passes, an offset such as +07:00 does not. The type check is fatal because the conversion to
  // string below would throw.
  void time(const ojson& v) {
    ASSERT_TRUE(v.is_string()) << v.dump();
    const std::string s = v;
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)"))) << s;
  }
  // A word nobody has is left out and not written as 0, hence the test for more than zero.
  void counts(const ojson& v, const std::set<std::string>& words) {
    ASSERT_TRUE(v.is_object()) << v.dump();
    for (auto it = v.begin(); it != v.end(); ++it) {
      EXPECT_TRUE(words.count(it.key())) << it.key();
      EXPECT_TRUE(it.value().is_number_integer() && it.value().get<int64_t>() > 0) << it.value();
    }
  }
  std::string version_;
};

TEST_F(DiagnosticsE2E, NoSecretLeaves) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string cookie = portalCookie();
  ASSERT_TRUE(cookie.starts_with("tellvane_session=")) << cookie;
  std::vector<std::string> secrets = kDiagSecrets;
  secrets.push_back(token_);
  // Just the value after "=": the cookie's name is no secret.
  secrets.push_back(cookie.substr(cookie.find('=') + 1));
  secrets.push_back(home_);
  secrets.push_back(work_);
  secrets.push_back(a_);
  secrets.push_back(b_);
  secrets.push_back(c_);
  auto status = ojson::parse(call("GET", "/status").body);

  // Every bundle there is: by token and by cookie, filtered and chosen.
  std::vector<test::RawReply> replies = {
      diagnostics(""),
      diagnostics("?operation=" + a_),
      diagnostics("?project=777&operation=" + c_),
      diagnostics("?project=demo", {"Cookie: " + cookie}),
  };
  for (const test::RawReply& r : replies) {
    // Fatal, because a refusal's short body would pass the search below without proving a thing.
    ASSERT_EQ(r.status, 200) << r.body;
    for (const std::string& s : secrets) {
      // An empty string is found at position 0 of whatever body, so an unset token or id would
      // look like a leak.
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(r.body.find(s), std::string::npos) << "leaked " << s;
      std::string escaped = nlohmann::json(s).dump();
      // Searches the JSON spelling as well. dump adds a quote at both ends, which substr takes
      // off: a"b becomes "a\"b" with 6 characters, and the 4 from position 1 are a\"b.
      escaped = escaped.substr(1, escaped.size() - 2);
      EXPECT_EQ(r.body.find(escaped), std::string::npos) << "leaked " << escaped;
    }
    const ojson b = ojson::parse(r.body);
    // Session ids are short digits: no value equals one.
    for (const char* sid : {"1001", "1002", "1003", "1004"})
      EXPECT_EQ(r.body.find(fmt::format("\"{}\"", sid)), std::string::npos) << sid;
    // The expected version comes from the same daemon's /status, so no version is fixed in the
    // test.
    BundleWalk(status["version"]).walk(b);
  }
}

TEST_F(DiagnosticsE2E, MembersVocabulariesCategoriesAndAliases) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = diagnostics("?operation=" + a_);
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson b = ojson::parse(r.body);
  expectSortedKeys(b, "bundle");
  // ordered_json compares members in order too, so the expected objects are written in key order.
  EXPECT_EQ(b["session_states"], (ojson{{"exited", 2}, {"failed", 1}, {"unknown", 1}}));
  EXPECT_EQ(b["agent_counts"], (ojson{{"claude-code", 1}, {"codex", 1}, {"custom", 1}, {"yarrowgate", 1}}));
  std::vector<std::string> components;
  for (const ojson& h : b["health"]) components.push_back(h["component"]);
  EXPECT_EQ(components, (std::vector<std::string>{"llm", "zalo", "kb", "scheduler", "update"}));
  // The operation filter chooses just the events: total and list still cover the three operations.
  EXPECT_EQ(b["operation_total"], 3);

  // The running one first, then the settled ones, newest first.
  ASSERT_EQ(b["operations"].size(), 3u);
  const ojson& c = b["operations"][0];
  const ojson& bop = b["operations"][1];
  // a_ was created and settled before b_, so it comes last.
  const ojson& a = b["operations"][2];
  EXPECT_EQ(c["source"], "other");
  EXPECT_EQ(c["state"], "other");
  EXPECT_EQ(c["outcome"], "unrecorded");
  EXPECT_EQ(c["error_category"], "connection");  // "quota" and "kết nối": the earlier test wins
  EXPECT_EQ(a["source"], "zalo_batch");
  EXPECT_EQ(a["state"], "failed");
  EXPECT_EQ(a["outcome"], "unrecorded");
  EXPECT_EQ(a["error_category"], "timeout");
  EXPECT_EQ(bop["source"], "schedule_run");
  EXPECT_EQ(bop["outcome"], "sent");
  EXPECT_EQ(bop["error_category"], "none");
  // One session, one alias; the chosen operation's events carry its alias.
  EXPECT_EQ(a["session"], bop["session"]);
  EXPECT_NE(a["session"], c["session"]);
  // a_ was settled without being started: the ledger's own created and failed events enclose the
  // two that SetUp added.
  ASSERT_EQ(b["event_metadata"].size(), 4u);
  std::vector<std::string> kinds;
  for (const ojson& ev : b["event_metadata"]) {
    EXPECT_EQ(ev["operation"], a["id"]);
    kinds.push_back(ev["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"created", "reply_sent", "other", "failed"}));
  auto stored = ops().Operation(a_);
  ASSERT_TRUE(stored.has_value());
  // Times are passed on with full precision, not rounded or shifted.
  EXPECT_EQ(a["created_at"], formatRFC3339Nano(stored->created_at.utc()));

  // A second bundle has other aliases for the same things.
  const ojson again = bundle("?operation=" + a_);
  // The order does not depend on the aliases, so index 2 is a_ again.
  EXPECT_NE(again["operations"][2]["id"], a["id"]);
  EXPECT_NE(again["operations"][2]["session"], a["session"]);
  EXPECT_NE(again["event_metadata"][0]["operation"], a["id"]);
}

TEST_F(DiagnosticsE2E, FiltersRefusalsAndBounds) {
  // Added before the daemon starts. With created and started this makes 205 events for c_, five
  // above the bound.
  for (int i = 0; i < 203; ++i) ASSERT_OK(ops().AddOperationEvent(c_, "kb_served", "Detail-Chi-secret", Time::now()));
  ASSERT_NO_FATAL_FAILURE(start());
  auto refused = diagnostics("?project=nope");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ojson::parse(refused.body), (ojson{{"error", "Chọn dự án đã đăng ký"}}));
  // An operation of another project, or none at all.
  for (const std::string& q : std::vector<std::string>{"?project=demo&operation=" + c_, "?operation=zalo_batch:missing",
                               "?project=777&operation=" + a_}) {
    // An operation outside the chosen project gets the same reply as one that does not exist, so
    // the text does not tell the two apart.
    auto r = diagnostics(q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(ojson::parse(r.body), (ojson{{"error", "Không có lô trong phạm vi"}})) << q;
  }
  // Only the first value counts; an empty one is absent.
  EXPECT_EQ(diagnostics("?project=demo&project=nope").status, 200);
  EXPECT_EQ(bundle("?project=&operation=")["operation_total"], 3);

  // 205 events (created, started and 203 more): the newest 200, oldest first.
  const ojson chosen = bundle("?project=Zeta-secret-project&operation=" + c_);
  EXPECT_EQ(chosen["operation_total"], 1);
  // Sessions 1003 and 1004 only: the project filter narrows the counts as well.
  EXPECT_EQ(chosen["session_states"], (ojson{{"exited", 1}, {"unknown", 1}}));
  ASSERT_EQ(chosen["event_metadata"].size(), 200u);
  // The five events cut off are the oldest, created and started among them, so one kind is left.
  for (const ojson& ev : chosen["event_metadata"]) EXPECT_EQ(ev["kind"], "kb_served");

  // A project without sessions or operations: empty objects and lists, health whole.
  ASSERT_OK(store::Projects(*st_).AddProject(test::projectRow("empty", tmp_.join("empty"), Time::now(), "555")));
  // The row was written through st_ while the daemon runs, so the daemon has to see projects
  // registered after its start.
  auto r = diagnostics("?project=555");
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson empty = ojson::parse(r.body);
  EXPECT_EQ(empty["session_states"], ojson::object());
  EXPECT_EQ(empty["agent_counts"], ojson::object());
  EXPECT_EQ(empty["operations"], ojson::array());
  EXPECT_EQ(empty["event_metadata"], ojson::array());
  EXPECT_EQ(empty["operation_total"], 0);
  EXPECT_EQ(empty["health"].size(), 5u);
  // Looks at the raw text: an empty list is written as [] and without spaces.
  EXPECT_NE(r.body.find("\"event_metadata\":[]"), std::string::npos);
}

}  // namespace
}  // namespace tv
