// The memory configuration on the real daemon: a project's topic tree with
// its revision, the machine-wide settings, their versions and restores, the
// template, the per-chat switch and branch permissions, and the writer's
// settings and key.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "store/mem_jobs.h"
#include "store/mem_records.h"
#include "store/mem_snapshots.h"
#include "store/projects.h"
#include "store/settings.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/records.h"

namespace tv {
namespace {

using json = nlohmann::json;

// The full text of the 409 given to a save that quotes an old revision. The tests compare it
// character for character.
const std::string kStale =
    "cây tri thức đã đổi từ lúc trang này mở (có thể một nhánh mới vừa được duyệt). Tải lại trang rồi sửa lại — lưu "
    "đè bây giờ sẽ xoá mất thay đổi kia.";
// The full text of the 409 given to a restore that would change the LLM address while a key is
// stored. Sending drop_llm_key with the restore is the confirmation it asks for.
const std::string kKeyGuard =
    "bản lưu này ghi địa chỉ LLM khác địa chỉ đang dùng, nên khôi phục nó sẽ XOÁ khoá API đang lưu — daemon không "
    "giữ khoá của nhà này để gửi cho nhà khác. Khoá không lấy lại được, phải nhập tay lần nữa. Xác nhận nếu vẫn muốn "
    "khôi phục.";
const std::string kLoopbackOnly =
    "địa chỉ http:// chỉ dùng cho máy này (localhost, 127.0.0.1, ::1) — địa chỉ khác phải dùng https://";

// The built-in branch as a GET returns it, in front of the project's own branches, so the first
// own branch is at index 1 there. The reply to a save lists the stored tree without it, and there
// the first own branch is at index 0.
json quickNote() {
  return {{"id", "quicknote"},
          {"name", "quickNOTE"},
          {"mode", "raw"},
          {"desc", "Ghi chú nhanh của người dùng. Mỗi bản ghi là một câu họ tự gõ, kèm dấu @note trong một lượt chat "
                   "bất kỳ."},
          {"note", "CHÉP NGUYÊN VĂN, không tóm tắt, không sửa chữ. Đây là lời của chính người dùng chứ không phải kết "
                   "luận của agent. Khi họ hỏi lại — \"tuần rồi tôi note gì\", \"còn việc gì chưa làm\" — thì đọc "
                   "nhánh này và nhắc đúng những gì đã ghi, kèm thời gian; đừng suy diễn thêm và đừng bỏ sót bản nào."}};
}

// Hashes the exact bytes of a stored setting; tests compare the first 16 hex digits with a tree's
// rev. The digest is raw bytes and may contain zeros, so the view is built with an explicit
// length.
std::string memSha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The shape of an id the daemon makes up: ten lower-case hex digits. A hand-set id such as "ab12"
// fails on its length, which is how the tests tell a kept id from a new one.
bool isRandomID(const json& id) {
  if (!id.is_string()) return false;
  std::string s = id.get<std::string>();
  return s.size() == 10 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Runs a daemon on its own home and looks at it from two sides: the HTTP replies, and the settings
// rows read straight from the database. Derived classes override seed() to store projects, trees
// or chats first.
class MemoryConfigE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    // An assertion in a helper leaves just that helper, so each step is wrapped to stop the setup.
    // The base must come first because seed() writes into the home it prepares, and the daemon
    // starts last so that it finds the seeded rows.
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }
  // What a test stores before the daemon starts.
  virtual void seed() {}

  // Opens the same database file the daemon serves from, with a new handle on each call. EXPECT is
  // used because ASSERT cannot leave a function that returns a value.
  std::unique_ptr<store::Store> openStore() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }
  std::string storedSetting(const std::string& key) const {
    auto st = openStore();
    auto v = store::Settings(*st).Setting(key, "<none>");
    EXPECT_TRUE(v.has_value());
    return v.value_or("");
  }

  // A wrong status is recorded without stopping the test, and a body that is not JSON becomes a
  // discarded value instead of an exception.
  json getJSON(const std::string& path) const {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A save that quotes the current revision unless the body names one.
  test::RawReply putConfig(const std::string& project, json body) const {
    // The revision is read in a request of its own just before the save. A project without its own
    // tree has none, so "" is sent. Tests of stale or racing saves must set rev themselves, or
    // this line would fetch a fresh one for them.
    if (!body.contains("rev")) body["rev"] = getJSON("/memory-config?project=" + project).value("rev", "");
    return call("PUT", "/memory-config?project=" + project, body.dump());
  }
  // A save of `topics` that quotes the project's current revision.
  json saveTree(const std::string& project, const json& topics, json extra = json::object()) const {
    // Other fields come from `extra`, whose threshold wins over the default of 20. The reply is
    // returned because it holds the cleaned branches, their ids and the new rev.
    json body = extra;
    body["threshold"] = extra.value("threshold", 20);
    body["topics"] = topics;
    auto r = putConfig(project, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The reply without the lists that depend on the machine's programs.
  static json machineFree(json cfg) {
    // Works on a copy, so the caller can still look into the list of writer agents.
    cfg.erase("writer_agents");
    return cfg;
  }
  // Refusals are compared as whole objects, so a field added beside "error" would fail the tests
  // too.
  static json errorBody(const std::string& text) { return {{"error", text}}; }
  // The configuration tells only whether a key is stored; a missing flag counts as no key.
  bool keySet() const { return getJSON("/memory-config").value("llm_key_set", false); }
  // The key has a file of its own beside the database, so tests can check its mode and contents
  // and replace it directly.
  std::string keyFile() const { return home_ + "/memory-llm.key"; }
};

TEST_F(MemoryConfigE2E, FreshConfigurationAndTheSharedTree) {
  json cfg = getJSON("/memory-config?project=demo");
  ASSERT_TRUE(cfg.contains("writer_agents")) << cfg.dump();
  // The list depends on the machine, so one expected entry is looked for and the list is then left
  // out of the full comparison.
  EXPECT_NE(std::find(cfg["writer_agents"].begin(), cfg["writer_agents"].end(), "claude-code"),
            cfg["writer_agents"].end());
  // Comparing the whole object also proves what is absent: there is no rev before the project has
  // a tree, and no writer agent or LLM address before one is set.
  EXPECT_EQ(machineFree(cfg), (json{{"project", "demo"},
                                    {"threshold", 20},
                                    {"topics", json::array({quickNote()})},
                                    {"on_context_full", false},
                                    {"on_close", false},
                                    {"writer", "session"},
                                    {"distill", ""},
                                    {"material_agents", {"claude-code", "codex"}},
                                    {"context_agents", {"claude-code", "codex"}},
                                    {"reach", {{"peak", 0}, {"sessions", 0}, {"batches", 0}}},
                                    {"max_topics", 40},
                                    {"max_threshold", 500}}));

  // The shared tree serves a project without its own, with no revision.
  json shared = saveTree("", json::array({{{"name", "Chung"}}, {{"name", "Riêng"}, {"depth", 1}}}));
  // The daemon made this id up, as the branch was sent without one. The checks below follow it
  // from the shared tree into the project's own.
  std::string chung_id = shared["topics"][0]["id"];
  json demo = getJSON("/memory-config?project=demo");
  EXPECT_FALSE(demo.contains("rev"));
  // Three branches: the built-in one and the two of the shared tree.
  ASSERT_EQ(demo["topics"].size(), 3u);
  EXPECT_EQ(demo["topics"][1]["id"], chung_id);

  // Its first own save skips the revision test and takes the shared ids.
  auto r = putConfig("demo", {{"threshold", 20}, {"rev", "whatever"}, {"topics", {{{"name", "Chung"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json saved = json::parse(r.body);
  // A branch sent without a mode is stored as "distill", and a depth of 0 is left out of the
  // reply.
  EXPECT_EQ(saved["topics"], (json::array({{{"id", chung_id}, {"name", "Chung"}, {"mode", "distill"}}})));
  EXPECT_FALSE(saved.contains("reach"));

  // rev: 16 hex digits of the SHA-256 of the stored text.
  std::string stored = storedSetting("mem.topics:demo");
  EXPECT_EQ(saved["rev"], memSha256Hex(stored).substr(0, 16));
  // GET and PUT must agree on the revision, or a page could not save again with the rev it got
  // from its last save.
  EXPECT_EQ(getJSON("/memory-config?project=demo")["rev"], saved["rev"]);

  // An empty own tree reads as quickNOTE alone, not the shared tree.
  ASSERT_EQ(putConfig("other", {{"threshold", 20}, {"topics", json::array()}}).status, 200);
  // An empty tree is stored as "[]", which differs from no setting at all. That difference is what
  // cuts the project off from the shared tree.
  EXPECT_EQ(storedSetting("mem.topics:other"), "[]");
  EXPECT_EQ(getJSON("/memory-config?project=other")["topics"], json::array({quickNote()}));
}

// Stored settings as the configuration reads them (written while it serves).
TEST_F(MemoryConfigE2E, StoredSettingsAsRead) {
  // A number is read from the front of the trimmed text and held within 0..500: "600" gives 500, "
  // -3" gives 0 and " +7 lượt" gives 7, while "abc" and "" fall back to 20. A switch is on for "1"
  // with or without blanks, and "yes" leaves it off. Writer names are trimmed but case counts, so
  // "LLM" reads as "session".
  struct Case {
    std::string key, stored, field;
    json read;
  } cases[] = {
      {"mem.threshold", "abc", "threshold", 20},   {"mem.threshold", "600", "threshold", 500},
      {"mem.threshold", " -3", "threshold", 0},    {"mem.threshold", " +7 lượt", "threshold", 7},
      {"mem.threshold", "", "threshold", 20},      {"mem.on_close", " 1 ", "on_close", true},
      {"mem.on_close", "yes", "on_close", false},  {"mem.on_context_full", "1", "on_context_full", true},
      {"mem.distill", "  bài  ", "distill", "bài"}, {"mem.writer", "LLM", "writer", "session"},
      {"mem.writer", " agent ", "writer", "agent"}, {"mem.writer_agent", " codex ", "writer_agent", "codex"},
  };
  for (const Case& c : cases) {
    {
      // The value is written past the daemon while it runs, and the inner scope closes the handle
      // before the request. The reply must show the new value without a restart.
      auto st = openStore();
      ASSERT_OK(store::Settings(*st).SetSetting(c.key, c.stored));
    }
    EXPECT_EQ(getJSON("/memory-config")[c.field], c.read) << c.key << "=" << c.stored;
  }
}

TEST_F(MemoryConfigE2E, EditedTreeIsCleaned) {
  // Five characters over the limit of 80 for a name, so the stored name must be cut to 80.
  std::string long_name = std::string(85, 'x');
  // Seven branches go in and five come out, because both spellings of quicknote are dropped. A
  // depth may be at most one more than that of the branch before it, so 2, 2, 5 for the first
  // three kept branches become 0, 1, 2. An id is reduced to lower-case letters and digits, which
  // turns "AB-1 2" into "ab12".
  json topics = json::array({
      {{"name", "  Một  "}, {"depth", 2}, {"mode", "Raw"}, {"id", "AB-1 2"}},
      {{"name", "QUICKnote"}, {"depth", 1}},
      {{"name", "quicknote"}},
      {{"name", "Hai"}, {"depth", 2}, {"mode", " inherit "}, {"id", "quicknote"}},
      {{"name", "Ba"}, {"depth", 5}, {"mode", "raw"}, {"id", "ab12"}},
      {{"name", "một"}, {"depth", 0}, {"note_max", 25000}, {"snap_max", -3}, {"desc", "  mô tả  "}},
      {{"name", long_name}, {"snap_max", 30000}, {"note_conflict", " ask "}, {"agent_hidden", true}},
  });
  json saved = saveTree("demo", topics);
  ASSERT_EQ(saved["topics"].size(), 5u) << saved.dump();
  const json& t = saved["topics"];
  // "Raw" is not a known mode, since case counts, so it falls back to "distill".
  EXPECT_EQ(t[0], (json{{"id", "ab12"}, {"name", "Một"}, {"mode", "distill"}}));  // depth 2 first becomes 0
  EXPECT_EQ(t[1]["name"], "Hai");
  EXPECT_EQ(t[1]["depth"], 1);
  EXPECT_EQ(t[1]["mode"], "inherit");
  EXPECT_TRUE(isRandomID(t[1]["id"])) << t[1];  // "quicknote" is reserved
  EXPECT_EQ(t[2]["depth"], 2);                  // 5 after 1
  EXPECT_TRUE(isRandomID(t[2]["id"])) << t[2];  // ab12 is taken by the first
  // "một" and "Một" differ in case and both stay. The note limit of 25000 is cut to 20000, and the
  // snapshot limit of -3 is not kept. The id is compared with itself because it is random.
  EXPECT_EQ(t[3], (json{{"id", t[3]["id"]}, {"name", "một"}, {"mode", "distill"}, {"desc", "mô tả"},
                        {"note_max", 20000}}));
  EXPECT_EQ(t[4]["name"], std::string(80, 'x'));
  EXPECT_EQ(t[4]["snap_max"], 20000);
  EXPECT_EQ(t[4]["note_conflict"], "ask");
  EXPECT_EQ(t[4]["agent_hidden"], true);
  // The reply to a save is the stored tree itself, so later checks may read either one.
  EXPECT_EQ(json::parse(storedSetting("mem.topics:demo")), t);

  // A branch sent without id keeps the id of the branch of that name,
  // unless another edited branch already carries it.
  std::string hai_id = t[1]["id"], ba_id = t[2]["id"];
  // "Mới" claims the id of the old "Hai", which amounts to a rename. The new "Hai" therefore
  // cannot inherit that id by name and gets a fresh one, while "Ba", which nobody else claims,
  // keeps its own.
  json again = saveTree("demo", json::array({{{"name", "Hai"}}, {{"name", "Ba"}}, {{"name", "Mới"}, {"id", hai_id}}}));
  EXPECT_TRUE(isRandomID(again["topics"][0]["id"]));
  EXPECT_NE(again["topics"][0]["id"], hai_id);
  EXPECT_EQ(again["topics"][1]["id"], ba_id);
  EXPECT_EQ(again["topics"][2]["id"], hai_id);
}

TEST_F(MemoryConfigE2E, RefusedTreesWriteNothing) {
  // 41 own branches and the built-in one make 42 entries, yet the refusal counts 41: quickNOTE
  // does not use up the limit of 40.
  json many = json::array();
  for (int i = 0; i < 41; ++i) many.push_back({{"name", "n" + std::to_string(i)}});
  many.push_back({{"name", "quickNOTE"}});
  // Names are trimmed before they are compared, so " Trùng " clashes with "Trùng". 500 is still
  // allowed, which makes 501 the first threshold refused. An unknown field is refused even when
  // the rest of the body is valid.
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"topics", {{{"name", "Trùng"}}, {{"name", " Trùng "}}}}}, 400,
       "nhánh \"Trùng\" bị trùng tên; tên nhánh là khoá mà bản ghi nối vào, nên hai nhánh cùng tên sẽ dùng chung "
       "một rổ"},
      {{{"topics", many}}, 400, "tối đa 40 nhánh, nhận được 41"},
      {{{"threshold", -1}}, 400, "ngưỡng phải trong khoảng 0..500"},
      {{{"threshold", 501}}, 400, "ngưỡng phải trong khoảng 0..500"},
      {{{"threshold", 20}, {"nope", 1}}, 400, "invalid JSON body: json: unknown field \"nope\""},
  };
  for (const Case& c : cases) {
    auto r = putConfig("demo", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(json::parse(r.body, nullptr, false), errorBody(c.error)) << r.body;
  }
  // Checking that the rows do not exist catches a save that stores the threshold before it refuses
  // the tree, or the reverse.
  EXPECT_EQ(storedSetting("mem.topics:demo"), "<none>");
  EXPECT_EQ(storedSetting("mem.threshold"), "<none>");
  // Names that differ in letter case are two branches.
  EXPECT_EQ(saveTree("demo", {{{"name", "Hoa"}}, {{"name", "hoa"}}})["topics"].size(), 2u);
}

TEST_F(MemoryConfigE2E, StaleRevisionChangesNothing) {
  json first = saveTree("demo", {{{"name", "A"}}}, {{"threshold", 7}});
  std::string old_rev = first["rev"];
  // The second save makes the first revision stale. The next assertion guards the test itself:
  // with equal revisions there would be no conflict to provoke.
  json second = saveTree("demo", {{{"name", "B"}}}, {{"threshold", 8}});
  ASSERT_NE(second["rev"], old_rev);
  std::string tree = storedSetting("mem.topics:demo");
  size_t versions = getJSON("/memory-config/versions").size();

  // The stale save changes the tree, the threshold and a switch at once, so a write of any one of
  // them would show below.
  auto r = putConfig("demo", {{"threshold", 9}, {"rev", old_rev}, {"topics", {{{"name", "C"}}}}, {"on_close", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body), errorBody(kStale));
  EXPECT_EQ(storedSetting("mem.topics:demo"), tree);
  EXPECT_EQ(storedSetting("mem.threshold"), "8");
  EXPECT_EQ(storedSetting("mem.on_close"), "0");
  // A refused save must not file a version either, or the history would fill with copies of an
  // unchanged state.
  EXPECT_EQ(getJSON("/memory-config/versions").size(), versions);
}

// Two saves quoting one revision: exactly one passes, the other writes nothing.
TEST_F(MemoryConfigE2E, ConcurrentSavesOfOneRevision) {
  // The project needs a tree of its own first. The first own save skips the revision test, and
  // then both racing saves could pass.
  saveTree("demo", {{{"name", "start"}}});
  for (int round = 0; round < 10; ++round) {
    // Read once and quoted by both threads. With rev in the body putConfig sends a single request,
    // so no fresh revision slips in between.
    std::string rev = getJSON("/memory-config?project=demo")["rev"];
    // Each thread writes its own slot and both are joined before the slots are read, so no lock is
    // needed.
    int status[2] = {0, 0};
    std::string names[2] = {"a" + std::to_string(round), "b" + std::to_string(round)};
    std::thread saves[2];
    for (int i = 0; i < 2; ++i)
      saves[i] = std::thread([&, i] {
        status[i] = putConfig("demo", {{"threshold", 20}, {"rev", rev}, {"topics", {{{"name", names[i]}}}}}).status;
      });
    for (auto& t : saves) t.join();
    std::multiset<int> got{status[0], status[1]};
    // A multiset accepts either thread as the winner but demands one 200 and one 409.
    ASSERT_EQ(got, (std::multiset<int>{200, 409})) << "round " << round;
    std::string winner = status[0] == 200 ? names[0] : names[1];
    // The stored tree must be that of the save that got 200; a loser that wrote anyway would show
    // its name here.
    EXPECT_EQ(getJSON("/memory-config?project=demo")["topics"][1]["name"], winner) << "round " << round;
  }
}

TEST_F(MemoryConfigE2E, ConfigurationVersionsAndSummaries) {
  // The first save files the defaults it replaces: the threshold alone.
  ASSERT_EQ(putConfig("demo", {{"threshold", 0}, {"distill", " abc "}, {"writer", "llm"}}).status, 200);
  ASSERT_EQ(putConfig("demo", {{"threshold", 5}, {"writer", "agent"}, {"writer_agent", "codex"}}).status, 200);
  ASSERT_EQ(putConfig("demo", {{"threshold", 6}, {"writer", "session"}, {"distill", std::string(4005, 'd')}}).status,
            200);
  // Versions are listed newest first, and each holds what a save replaced, not what it stored. The
  // top entry is the state of the second save, whose missing distill text cleared the "abc" of the
  // first. The state of the third save is in no version yet.
  json list = getJSON("/memory-config/versions");
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> sums;
  for (const json& v : list) sums.push_back(v.value("sum", "<none>"));
  EXPECT_EQ(sums, (std::vector<std::string>{"ngưỡng 5 · chưa có bài giao · agent khác",
                                            "không tự ghi · bài giao 3 ký tự · gọi thẳng LLM",
                                            "ngưỡng 20 · chưa có bài giao"}));
  std::string oldest = std::to_string(list[2]["id"].get<int64_t>());
  EXPECT_EQ(getJSON("/memory-config/versions/" + oldest), (json{{"threshold", 20}}));
  // The text of 4005 characters was cut to 4000. The limit is counted in characters, not bytes.
  EXPECT_EQ(runeCount(storedSetting("mem.distill")), 4000u);
  EXPECT_EQ(getJSON("/memory-config")["writer"], "session");

  // An id that is not a number is a bad request; a well-formed id without a version is a 404.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/memory-config/versions/12x", 400, "id bản lưu không hợp lệ"},
      {"/memory-config/versions/999999", 404, "không có bản lưu đó"},
  };
  for (const Case& c : cases) {
    auto r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(json::parse(r.body, nullptr, false), errorBody(c.error)) << c.path;
  }

  // A restore of the first bundle: its values, the writer left as it is.
  auto r = call("POST", "/memory-config/restore", json{{"id", list[1]["id"]}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // This reply covers the machine-wide settings, so topics is null and there is no project or rev.
  // The writer goes from "session" back to the stored "llm", while writer_agent still reads
  // "codex" from the second save.
  json restored = machineFree(json::parse(r.body));
  EXPECT_EQ(restored, (json{{"threshold", 0},
                            {"topics", nullptr},
                            {"on_context_full", false},
                            {"on_close", false},
                            {"writer", "llm"},
                            {"writer_agent", "codex"},
                            {"distill", "abc"},
                            {"material_agents", {"claude-code", "codex"}},
                            {"context_agents", {"claude-code", "codex"}},
                            {"max_topics", 40},
                            {"max_threshold", 500}}));
  // The restore filed what it replaced.
  json after = getJSON("/memory-config/versions");
  ASSERT_EQ(after.size(), 4u);
  // The replaced state is that of the third save, so even a restore can be undone by another one.
  EXPECT_EQ(after[0]["sum"], "ngưỡng 6 · bài giao 4000 ký tự · agent đang chat");
}

TEST_F(MemoryConfigE2E, KeyFollowsTheWriterBase) {
  // Changes the address alone between calls, so a key that disappears can be put down to the
  // address.
  auto setBase = [&](const std::string& base) {
    return putConfig("demo", {{"threshold", 20}, {"writer", "llm"}, {"llm_base_url", base}, {"llm_model", "m"}});
  };
  auto putKey = [&](const std::string& key) { return call("PUT", "/memory-llm-key", json{{"key", key}}.dump()); };
  ASSERT_EQ(setBase("https://a.example/v1").status, 200);
  ASSERT_EQ(putKey("sk-one").status, 200);
  // The address is trimmed before it is compared with the stored one, so added blanks are no
  // change and the key stays.
  ASSERT_EQ(setBase("  https://a.example/v1  ").status, 200);  // the same base with blanks
  EXPECT_TRUE(keySet());
  // The key belongs to the service it was entered for. Keeping it after the change would send it
  // to another host.
  ASSERT_EQ(setBase("https://b.example/v1").status, 200);  // a new base drops the key
  EXPECT_FALSE(keySet());
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
  // The drop is logged with the new host, so the log explains why a key has gone.
  EXPECT_NE(daemon_->log().find("host_moi=b.example"), std::string::npos);

  // Restoring a bundle of another base asks first while a key is stored.
  ASSERT_EQ(putKey("sk-two").status, 200);
  json versions = getJSON("/memory-config/versions");
  json of_a;  // the bundle of base a, filed when base b replaced it
  // The loop does not stop at a match, so among several versions with this address it ends with
  // the last listed, which is the oldest. Which of them is used makes no difference, as only the
  // address matters here.
  for (const json& v : versions)
    if (getJSON("/memory-config/versions/" + std::to_string(v["id"].get<int64_t>())).value("llm_base_url", "") ==
        "https://a.example/v1")
      of_a = v["id"];
  ASSERT_FALSE(of_a.is_null());
  auto r = call("POST", "/memory-config/restore", json{{"id", of_a}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body), errorBody(kKeyGuard));
  // The refused restore must leave both the key and the address in place, since the user has not
  // confirmed anything yet.
  EXPECT_TRUE(keySet());
  EXPECT_EQ(storedSetting("mem.llm_base_url"), "https://b.example/v1");
  // The same restore with the confirmation passes: the address changes and the key is dropped with
  // it.
  r = call("POST", "/memory-config/restore", json{{"id", of_a}, {"drop_llm_key", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["llm_base_url"], "https://a.example/v1");
  EXPECT_FALSE(keySet());
  // Without a key stored no confirmation is needed.
  EXPECT_EQ(call("POST", "/memory-config/restore", json{{"id", versions[0]["id"]}}.dump()).status, 200);
  // The log is searched from the start of the daemon, so it covers both saves of a key and both
  // drops.
  EXPECT_EQ(daemon_->log().find("sk-one"), std::string::npos);
  EXPECT_EQ(daemon_->log().find("sk-two"), std::string::npos);
}

TEST_F(MemoryConfigE2E, WriterValidationAndTheLoopbackRule) {
  const std::string url_msg = "địa chỉ endpoint phải là một URL http hoặc https";
  struct Case {
    json fields;
    int status;
    std::string error;
  } cases[] = {
      {{{"writer", "agent"}, {"writer_agent", " "}}, 400, "chọn ghi bằng agent khác thì phải chọn agent nào"},
      {{{"writer", "agent"}, {"writer_agent", " nope "}}, 400, "không có agent \"nope\" trên máy này"},
      {{{"writer", "LLM "}}, 400, "không hiểu lựa chọn AI ghi \"LLM \""},
      {{{"writer", "session"}, {"llm_base_url", "ftp://files.example/"}}, 400, url_msg},
      {{{"llm_base_url", "not a url"}}, 400, url_msg},
      {{{"llm_base_url", "https://"}}, 400, url_msg},
      {{{"writer", "llm"}, {"llm_base_url", "http://api.example.com/v1"}}, 400, kLoopbackOnly},
      {{{"writer", "llm"}, {"llm_base_url", "http://10.0.0.2:8080/v1"}}, 400, kLoopbackOnly},
      {{{"writer", "llm"}, {"llm_base_url", "http://127.0.0.5:8080/v1"}}, 200, ""},
      {{{"writer", "llm"}, {"llm_base_url", "HTTP://LocalHost:9/v1"}}, 200, ""},
      {{{"writer", "llm"}, {"llm_base_url", "http://[::1]:9/v1"}}, 200, ""},
      {{{"writer", "agent"}, {"writer_agent", "codex"}, {"llm_base_url", "HTTPS://api.example.com/v1"}}, 200, ""},
  };
  for (const Case& c : cases) {
    json body = c.fields;
    // A valid threshold goes with each row, so a refusal can only come from the writer's fields.
    body["threshold"] = 20;
    auto r = putConfig("demo", body);
    EXPECT_EQ(r.status, c.status) << c.fields.dump() << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body, nullptr, false), errorBody(c.error)) << c.fields.dump();
    }
  }
  json cfg = getJSON("/memory-config");
  EXPECT_EQ(cfg["writer"], "agent");
  EXPECT_EQ(cfg["writer_agent"], "codex");
  // The address is kept as it was typed; the upper-case scheme is accepted without being
  // rewritten.
  EXPECT_EQ(cfg["llm_base_url"], "HTTPS://api.example.com/v1");
}

TEST_F(MemoryConfigE2E, KeyRouteAndKeyFile) {
  // The reply tells that a key is set and does not repeat it.
  auto r = call("PUT", "/memory-llm-key", json{{"key", "  sk-secret-123  "}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"llm_key_set", true}}));
  struct stat sb {};
  ASSERT_EQ(::stat(keyFile().c_str(), &sb), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto content = readFileLimited(keyFile(), 1 << 16);
  ASSERT_TRUE(content.has_value());
  // rfind with position 0 matches at the very start or not at all, so this is a test for the
  // prefix. The next check makes sure that the key is not stored readable behind it.
  EXPECT_EQ(content->rfind("tellvane-protected:v1:", 0), 0u);
  EXPECT_EQ(content->find("sk-secret"), std::string::npos);
  EXPECT_TRUE(keySet());
  EXPECT_EQ(daemon_->log().find("sk-secret"), std::string::npos);

  // Blanks delete the file; a second delete is fine.
  for (int i = 0; i < 2; ++i) {
    // A blank key is the way to delete one. In the second round there is no file left, and the
    // reply must be the same.
    r = call("PUT", "/memory-llm-key", json{{"key", "   "}}.dump());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"llm_key_set", false}}));
    EXPECT_FALSE(std::filesystem::exists(keyFile()));
  }
  // As in the configuration, an unknown field refuses the whole request.
  r = call("PUT", "/memory-llm-key", json{{"key", "k"}, {"extra", 1}}.dump());
  EXPECT_EQ(r.status, 400);

  // A plain-text file is a key; a protected one that does not open is none.
  ASSERT_OK(writeFileAtomic(keyFile(), "  plain-key\n", 0600));
  // The file was changed behind the daemon's back, so the answer shows that it is read again for
  // the request.
  EXPECT_TRUE(keySet());
  // Remembering the log's length lets the warnings be counted from here on, without those logged
  // earlier.
  size_t before = daemon_->log().size();
  ASSERT_OK(writeFileAtomic(keyFile(), "tellvane-protected:v1:AAAAdamaged\n", 0600));
  // The prefix marks the text as sealed, so it must not be taken for a plain key when it fails to
  // open.
  EXPECT_FALSE(keySet());
  std::string after = daemon_->log().substr(before);
  size_t warns = 0;
  // Each search starts one character past the last match, so the loop moves forward and ends at
  // npos. One GET lies between the two log positions, and one warning is expected for it.
  for (size_t at = after.find("level=WARN"); at != std::string::npos; at = after.find("level=WARN", at + 1)) ++warns;
  EXPECT_EQ(warns, 1u) << after;
  EXPECT_NE(after.find("tệp khoá API không mở được"), std::string::npos) << after;
}

TEST_F(MemoryConfigE2E, ALostInstallKeyIsNeverMadeAnewForTheWritersKey) {
  ASSERT_EQ(call("PUT", "/memory-llm-key", json{{"key", "sk-first-123"}}.dump()).status, 200);
  // The sealed bytes are kept so that the refused save can be shown to leave them untouched.
  const std::string sealed = *readFileLimited(keyFile(), 1 << 16);
  const std::string install = home_ + "/protect.key";
  // Takes the install key away while a sealed key still exists. A new install key made for the
  // second save would not open what the old one sealed, so the daemon must refuse.
  ASSERT_TRUE(std::filesystem::remove(install));
  auto r = call("PUT", "/memory-llm-key", json{{"key", "sk-second-456"}}.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  // The refusal has to name the file that stands in the way, so that the user knows what to deal
  // with.
  EXPECT_NE(r.body.find("memory-llm.key"), std::string::npos) << r.body;
  EXPECT_FALSE(std::filesystem::exists(install)) << "no new install key";
  EXPECT_EQ(*readFileLimited(keyFile(), 1 << 16), sealed) << "the sealed key is kept";
  // Even a refused key must not reach the log.
  EXPECT_EQ(daemon_->log().find("sk-second"), std::string::npos);
}

TEST_F(MemoryConfigE2E, DistillDefaultAndTemplate) {
  std::string text = getJSON("/memory-distill-default")["text"];
  auto lines = split(text, "\n");
  ASSERT_EQ(lines.size(), 16u);
  for (size_t i : {3u, 6u, 9u, 12u}) EXPECT_EQ(lines[i], "") << i;
  EXPECT_NE(text.find("\"2,5 triệu\""), std::string::npos);
  EXPECT_NE(text.find("\"khoảng 2 triệu\""), std::string::npos);
  EXPECT_EQ(lines[13], "HAI LỖI HAY GẶP, đừng mắc:");
  // Folding must change nothing beyond letter case. Text with separate accent marks would come out
  // differently and fail here.
  EXPECT_EQ(foldText(text), toLowerUnicode(text));  // already composed

  json templates = getJSON("/memory-templates");
  ASSERT_EQ(templates.size(), 1u);
  const json& t = templates[0];
  EXPECT_EQ(t["name"], "Chủ và khách");
  EXPECT_EQ(t["note"], "Mẫu trong tài liệu buổi ra mắt: bộ nhớ về cá nhân chủ tài khoản, và về từng khách. Nhánh "
                       "khách mang sẵn lời dặn chống rò — bản ghi về người là để bot NÓI CHO ĐÚNG, không phải để đọc "
                       "lại ra hội thoại.");
  std::vector<std::string> names, modes;
  std::vector<int> depths;
  for (const json& b : t["topics"]) {
    // A template carries no ids, because each tree saved from it gets its own.
    EXPECT_FALSE(b.contains("id"));
    names.push_back(b["name"]);
    modes.push_back(b["mode"]);
    // A top-level branch leaves its depth out, so a missing one counts as 0.
    depths.push_back(b.value("depth", 0));
  }
  // The three lists run in parallel: index 4 in each describes "Phong cách sống", at depth 2 with
  // mode "raw". Inserting a branch in the template means changing all three.
  EXPECT_EQ(names, (std::vector<std::string>{"Admin — chủ tài khoản", "Sở thích", "Môn thể thao", "Món ăn",
                                             "Phong cách sống", "Tính cách", "Khách hàng", "Cá nhân",
                                             "Sự kiện trong đời", "Quan điểm & lối sống", "Kỷ niệm với chủ",
                                             "Ảnh kỷ niệm", "Ranh giới đùa", "Doanh nghiệp"}));
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 2, 2, 1, 0, 1, 2, 2, 2, 2, 2, 1}));
  EXPECT_EQ(modes, (std::vector<std::string>{"", "", "", "distill", "raw", "", "", "", "", "", "raw", "", "", ""}));
  // Index 6 is "Khách hàng", the branch whose note must carry the warning against repeating a
  // guest's records in a chat.
  EXPECT_NE(t["topics"][6]["note"].get<std::string>().find("TUYỆT ĐỐI không đọc lại nội dung của nó ra hội thoại"),
            std::string::npos);

  // Saved as a tree, it keeps its shape with ids given and modes settled.
  json saved = saveTree("demo", t["topics"]);
  // All 14 branches survive, since no depth in the template rises by more than one and the count
  // is under the limit of 40. An empty mode is settled as "distill".
  ASSERT_EQ(saved["topics"].size(), 14u);
  EXPECT_EQ(saved["topics"][0]["mode"], "distill");
  EXPECT_TRUE(isRandomID(saved["topics"][13]["id"]));
}

// A project with records under a branch that a version lacks, seeded before
// the daemon starts.
class MemoryTreeVersionsE2E : public MemoryConfigE2E {
 protected:
  // Leaves "demo" with one filed version holding only "Giữ", and a current tree with two more
  // branches. Three live records and one deleted record hang on those two, so going back to that
  // version would leave records without a branch.
  void seed() override {
    auto st = openStore();
    // The directory is made before the project row that points to it.
    std::filesystem::create_directories(tmp_.join("other"));
    ASSERT_OK(store::Projects(*st).AddProject(test::projectRow("other", tmp_.join("other"))));
    store::MemSnapshots snaps(*st);
    ASSERT_OK(snaps.SaveMemTopics("demo", R"([{"id":"keep1","name":"Giữ","mode":"raw"}])"));
    ASSERT_OK(snaps.SaveMemTopics(
        "demo",
        R"([{"id":"keep1","name":"Giữ","mode":"raw"},{"id":"gone1","name":"Bỏ \"đi\"","mode":"raw"},{"id":"dead1","name":"Chết","mode":"raw"}])"));
    store::MemRecords records(*st);
    for (int i = 0; i < 3; ++i) {
      store::MemRecord rec;
      rec.project = "demo";
      // The quotes in the name check that the refusal escapes them when it names the branch.
      rec.topic = "Bỏ \"đi\"";
      rec.prompt = "hỏi " + std::to_string(i);
      ASSERT_TRUE(records.AddProjectMemRecord(rec).has_value());
    }
    store::MemRecord dead;
    dead.project = "demo";
    dead.topic = "Chết";
    dead.prompt = "xoá rồi";
    auto ids = records.AddProjectMemRecord(dead);
    ASSERT_TRUE(ids.has_value());
    // The only record of "Chết" is deleted at once, so the guard can be shown to count live
    // records alone.
    ASSERT_OK(records.DeleteMemRecord(ids->front()));
    ASSERT_OK(snaps.SaveMemTopics("other", R"([{"id":"o1","name":"Khác"}])"));
    // A second save gives "other" a version of its own, whose id is then tried against "demo".
    ASSERT_OK(snaps.SaveMemTopics("other", R"([{"id":"o2","name":"Khác hai"}])"));
  }
};

TEST_F(MemoryTreeVersionsE2E, ListShowRestoreAndTheOrphanGuard) {
  json list = getJSON("/memory-tree/versions?project=demo");
  ASSERT_EQ(list.size(), 1u);  // the first save filed nothing
  // In the list, topics is the number of branches; the branches themselves come with the single
  // version.
  EXPECT_EQ(list[0]["topics"], 1);
  std::string id = std::to_string(list[0]["id"].get<int64_t>());
  // A tree version holds only the tree, so the other fields read 0, false or empty and not their
  // defaults: threshold is 0, not 20. The built-in branch is not added here.
  EXPECT_EQ(getJSON("/memory-tree/versions/" + id + "?project=demo"),
            (json{{"project", "demo"},
                  {"threshold", 0},
                  {"topics", {{{"id", "keep1"}, {"name", "Giữ"}, {"mode", "raw"}}}},
                  {"on_context_full", false},
                  {"on_close", false},
                  {"distill", ""}}));
  std::string other_id = std::to_string(getJSON("/memory-tree/versions?project=other")[0]["id"].get<int64_t>());
  // The id from "other" exists, so its 404 shows that a version is looked up within the project
  // named. The blanks around " demo " are trimmed, so that restore gets as far as the guard. The
  // guard counts 3 records and leaves "Chết" unnamed, as its record is deleted.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/memory-tree/versions/" + other_id + "?project=demo", "", 404, "không có bản lưu đó trong dự án này"},
      {"GET", "/memory-tree/versions/1x?project=demo", "", 400, "id bản lưu không hợp lệ"},
      {"POST", "/memory-tree/restore", json{{"project", "demo"}, {"id", std::stoll(other_id)}}.dump(), 404,
       "không có bản lưu đó trong dự án này"},
      {"POST", "/memory-tree/restore", json{{"project", " demo "}, {"id", std::stoll(id)}}.dump(), 409,
       "khôi phục bản này sẽ bỏ rơi 3 bản ghi ở nhánh \"Bỏ \\\"đi\\\"\". Bản ghi không mất, nhưng chúng sẽ không còn "
       "nhánh nào để hiện ra. Thêm lại nhánh đó vào cây hiện tại trước, hoặc chọn một bản lưu khác."},
  };
  std::string tree = storedSetting("mem.topics:demo");
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(json::parse(r.body, nullptr, false), errorBody(c.error)) << c.path << " " << r.body;
  }
  // Both refused restores must leave the stored tree as it was, byte for byte.
  EXPECT_EQ(storedSetting("mem.topics:demo"), tree);

  // Once the records are deleted the restore passes, filing the tree it replaces.
  {
    // The handle lives in this block only, so it is closed before the restore is sent.
    auto st = openStore();
    store::MemQuery q;
    q.project = "demo";
    auto recs = store::MemRecords(*st).List(q);
    ASSERT_TRUE(recs.has_value());
    for (const store::MemRecord& rec : *recs) ASSERT_OK(store::MemRecords(*st).DeleteMemRecord(rec.id));
  }
  // The id is turned back into a number, as the body carries it as a JSON number and not as text.
  auto r = call("POST", "/memory-tree/restore", json{{"project", "demo"}, {"id", std::stoll(id)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json restored = json::parse(r.body);
  EXPECT_EQ(restored["project"], "demo");
  // Unlike the reply to a save, this one has the built-in branch in front. The rev below is still
  // taken from the stored text.
  EXPECT_EQ(restored["topics"], (json::array({quickNote(), {{"id", "keep1"}, {"name", "Giữ"}, {"mode", "raw"}}})));
  EXPECT_EQ(restored["rev"], memSha256Hex(storedSetting("mem.topics:demo")).substr(0, 16));
  EXPECT_EQ(getJSON("/memory-tree/versions?project=demo").size(), 2u);
  // The newest version is the tree just replaced, with its three branches "Giữ", "Bỏ \"đi\"" and
  // "Chết".
  EXPECT_EQ(getJSON("/memory-tree/versions?project=demo")[0]["topics"], 3);
}

// Chats with a stored session row; 1001 belongs to demo, whose tree has a
// hidden branch.
class MemoryChatE2E : public MemoryConfigE2E {
 protected:
  void seed() override {
    auto st = openStore();
    // The session row ties chat 1001 to the project, and through it to the tree stored next. The
    // ids in that tree are set by hand so that the permission tables can name them.
    ASSERT_OK(store::Sessions(*st).AddSession(test::sessionRow("1001", "demo", "exited")));
    ASSERT_OK(store::MemSnapshots(*st).SaveMemTopics(
        "demo",
        R"([{"id":"work","name":"Work"},{"id":"code","name":"Code","depth":1,"mode":"raw"},{"id":"priv","name":"Private","agent_hidden":true}])"));
  }
  // The query lets a test send the sid in the URL instead of the body; the route takes both.
  json putPerms(const json& body, const std::string& query = "") const {
    auto r = call("PUT", "/memory-chat-branches" + query, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Reads the table from the database, where "none" means that no table is stored. The first test
  // is for a failed read, the second for a missing table.
  std::string storedPerms(const std::string& sid) const {
    auto st = openStore();
    auto rows = store::MemJobs(*st).MemChatPerms(sid, nullptr);
    EXPECT_TRUE(rows.has_value());
    return rows && *rows ? json(**rows).dump() : "none";
  }
};

TEST_F(MemoryChatE2E, SwitchAndBranchTable) {
  // The rows run in order and share state: the switch set by one row is read back by a later one.
  // A blank sid counts as missing. When the body and the URL both name a chat the body wins, so "
  // 1001 " is switched and 9999 is not.
  struct Case {
    std::string method, path, body;
    int status;
    json reply;
  } cases[] = {
      {"GET", "/memory-chat", "", 400, errorBody("thiếu sid")},
      {"GET", "/memory-chat?sid=%20", "", 400, errorBody("thiếu sid")},
      {"GET", "/memory-chat?sid=1001", "", 200, {{"sid", "1001"}, {"off", false}}},
      {"PUT", "/memory-chat", json{{"off", true}}.dump(), 400, errorBody("thiếu sid")},
      {"PUT", "/memory-chat?sid=1001", json{{"off", true}}.dump(), 200, {{"sid", "1001"}, {"off", true}}},
      {"PUT", "/memory-chat?sid=9999", json{{"sid", " 1001 "}, {"off", true}}.dump(), 200,
       {{"sid", "1001"}, {"off", true}}},
      {"GET", "/memory-chat?sid=1001", "", 200, {{"sid", "1001"}, {"off", true}}},
      {"GET", "/memory-chat-branches", "", 400, errorBody("thiếu sid")},
      {"PUT", "/memory-chat-branches?sid=1001", json{{"mode", "all"}}.dump(), 400,
       errorBody("mode must be default or custom")},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.reply) << c.method << " " << c.path;
  }

  // "Work" has no row of its own and appears only on the path to its child "Code". The hidden
  // branch is listed all the same. The modes are display labels: raw shows as "nguyên văn", a
  // branch without a mode as "chắt lọc".
  json branches = json::array({
      {{"id", "quicknote"}, {"names", {"quickNOTE"}}, {"path", "quickNOTE"}, {"mode", "nguyên văn"}},
      {{"id", "code"}, {"names", {"Work", "Code"}}, {"path", "Work -> Code"}, {"mode", "nguyên văn"}},
      {{"id", "priv"}, {"names", {"Private"}}, {"path", "Private"}, {"mode", "chắt lọc"}},
  });
  json fresh = getJSON("/memory-chat-branches?sid=1001");
  EXPECT_EQ(fresh, (json{{"sid", "1001"}, {"mode", "default"}, {"branches", branches}, {"perms", json::object()}}));

  // Custom with no valid entry: the deny-all table.
  json deny = putPerms({{"sid", "1001"}, {"mode", "custom"}, {"perms", {{"nope", "rw"}, {"code", "x"}}}});
  // The unknown branch and the unknown right "x" are both dropped, which leaves nothing. An empty
  // table would look like the default, whose perms are empty too, so a "*" entry is stored to keep
  // the denial.
  EXPECT_EQ(deny, (json{{"sid", "1001"}, {"mode", "custom"}, {"branches", branches}, {"perms", {{"*", "cam-het"}}}}));
  EXPECT_EQ(storedPerms("1001"), R"({"*":"cam-het"})");

  // Everything open without a mode is no table; with "custom" it is one.
  json all_open = {{"quicknote", "rw"}, {"code", " rw "}, {"priv", "rw"}, {"work", "r"}};
  EXPECT_EQ(putPerms({{"perms", all_open}}, "?sid=1001")["mode"], "default");
  // Opening all three listed branches removes the denial stored before, so the chat is back to
  // having no table.
  EXPECT_EQ(storedPerms("1001"), "none");
  json custom = putPerms({{"sid", "1001"}, {"mode", "custom"}, {"perms", all_open}});
  // " rw " is trimmed, and "work" is dropped because it is not among the listed branches.
  EXPECT_EQ(custom["perms"], (json{{"code", "rw"}, {"priv", "rw"}, {"quicknote", "rw"}}));
  // Without a mode, a single restricted branch is enough to make the table custom. The branches
  // list is sent along as a page would echo it from its GET, and is accepted instead of being
  // refused as unknown.
  json some = putPerms({{"sid", "1001"}, {"perms", {{"code", "r"}}}, {"branches", branches}});
  EXPECT_EQ(some["mode"], "custom");
  EXPECT_EQ(getJSON("/memory-chat-branches?sid=1001")["perms"], (json{{"code", "r"}}));
  // The mode "default" wins over the perms sent with it, and the reply comes back with an empty
  // table.
  EXPECT_EQ(putPerms({{"sid", "1001"}, {"mode", "default"}, {"perms", {{"code", "r"}}}})["perms"], json::object());

  // A chat without a project lists the shared tree.
  EXPECT_EQ(getJSON("/memory-chat-branches?sid=4242")["branches"],
            (json::array({{{"id", "quicknote"}, {"names", {"quickNOTE"}}, {"path", "quickNOTE"}, {"mode", "nguyên văn"}}})));
}

}  // namespace
}  // namespace tv
