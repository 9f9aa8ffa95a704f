// The daemon writers over real parts: the LLM writer through libcurl against
// the fake provider, the agent writer as an isolated run of a fake agent
// script through this build's helper mode, and a daemon batch on a live
// fake session filing its answer into a real store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/memory_writers.h"
#include "ipc/client_http.h"
#include "memory/feature.h"
#include "session/registry.h"
#include "session_attach_fixture.h"
#include "store/mem_jobs.h"
#include "store/mem_proposals.h"
#include "store/mem_records.h"
#include "store/mem_snapshots.h"
#include "store/projects.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "support/records.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_provider.h"
#include "support/proc_helpers.h"

namespace tv::memory {
namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;

// A fake writer agent named "claude": it answers the daemon's version probe
// at once; a run notes its arguments, folder, folder mode, input and
// environment under $MEMW_LOG, then acts on $MEMW_MODE.
constexpr const char* kWriterScript = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo 2.0.0; exit 0; fi
printf '%s\n' "$@" > "$MEMW_LOG/args"
pwd > "$MEMW_LOG/cwd"
stat -c %a . > "$MEMW_LOG/mode"
stat -c %a hoi-thoai.txt > "$MEMW_LOG/brief_mode"
cp hoi-thoai.txt "$MEMW_LOG/brief"
cat > "$MEMW_LOG/stdin"
env > "$MEMW_LOG/env"
case "$MEMW_MODE" in
  answer) printf '%s' "$MEMW_ANSWER" > ban-ghi.json ;;
  fail) printf '%s' "$MEMW_ANSWER" > ban-ghi.json; exit 1 ;;
  nofile) exit 0 ;;
  failnofile) exit 3 ;;
  orphan)
    setsid sh -c 'echo $$ > "$MEMW_LOG/orphan.tmp"; mv "$MEMW_LOG/orphan.tmp" "$MEMW_LOG/orphan"; exec sleep 300' &
    while [ ! -f "$MEMW_LOG/orphan" ]; do sleep 0.05; done
    printf '%s' "$MEMW_ANSWER" > ban-ghi.json ;;
  sleep) printf '%s' "$MEMW_ANSWER" > ban-ghi.json; exec sleep 300 ;;
esac
)";

// Reads the process's stat file: none means the process is gone, and state Z means it was killed
// but not yet reaped, which counts as gone too. The search is for the last ")" because the command
// name stands in brackets and may hold brackets itself. The state letter is two characters further
// on.
bool processGone(pid_t pid) {
  std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Builds a memory feature on a real store and registry, with the fake provider for the LLM writer
// and a script named claude for the agent writer. The transcript reader is replaced by material_,
// so a test decides what a batch finds to read.
class MemDaemonWriter : public session::testing::FakeLiveSession {
 protected:
  // One provider serves the whole suite, so its request log goes on from test to test. Tests that
  // count requests have to call markSent() first.
  static void SetUpTestSuite() { provider_ = new test::FakeProvider(); }
  static void TearDownTestSuite() {
    delete provider_;
    provider_ = nullptr;
  }

  void SetUp() override {
    // Must come first: dir_ and store_ are used right below.
    FakeLiveSession::SetUp();
    // PATH is changed for the whole process, so the old value is kept for TearDown. getenv may
    // return null, which a std::string must not be built from.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::create_directories(dir_ + "/writer-bin");
    std::filesystem::create_directories(dir_ + "/writer-log");
    // The folder goes to the front of PATH, so this script is found before any real claude on the
    // machine. The two TellVane variables set below are there to be noticed if they reach the
    // agent's environment.
    test::writeFile(dir_ + "/writer-bin/claude", kWriterScript);
    ::chmod((dir_ + "/writer-bin/claude").c_str(), 0755);
    ::setenv("PATH", (dir_ + "/writer-bin:" + old_path_).c_str(), 1);
    ::setenv("MEMW_LOG", (dir_ + "/writer-log").c_str(), 1);
    ::setenv("MEMW_ANSWER", R"({"ghi":[]})", 1);
    ::setenv("TELLVANE_PROBE", "1", 1);
    ::setenv("TellVane_Mixed", "1", 1);
    reg_ = session::Registry::NewRegistry(store_.get(), dir_, 1, "token", nullptr);
    MemoryDeps deps;
    deps.store = store_.get();
    deps.home = dir_;
    deps.log = log_.logger;
    deps.registry = reg_;
    deps.profiles = agent::BuiltIn();
    deps.port = 1;
    // The shared helper fills in the daemon's own writer parts. The assignments after it come
    // later on purpose, so that the test's lookup and readers are the ones in force.
    daemon::addMemoryWriterDeps(deps, nullptr, log_.logger, test::tellvaneBinary());
    deps.look_path = [](const std::string& name) { return platform::lookPath(name, platform::currentEnviron()); };
    // Keeps the mark it was asked to read from, so a test can check where the batch began. An
    // empty material_ stands for an agent that has no transcript reader.
    deps.writer_material = [this](const session::Live&, const store::MemMark& from, const store::Session&) {
      from_ = from;
      return material_;
    };
    // Records the five arguments as text so a test can compare them in one step, and answers with
    // the same turns the batch read.
    deps.chat_slice = [this](std::string_view agent, const std::string& cwd, const std::string& conv, int64_t first,
                             int64_t last) -> std::optional<std::vector<WriterTurn>> {
      slice_ = {std::string(agent), cwd, conv, std::to_string(first), std::to_string(last)};
      return material_ ? std::optional(material_->turns) : std::nullopt;
    };
    feature_ = std::make_unique<MemoryFeature>(std::move(deps));
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // These would otherwise stay in the process environment and reach later tests.
    for (const char* v : {"MEMW_LOG", "MEMW_MODE", "MEMW_ANSWER", "TELLVANE_PROBE", "TellVane_Mixed"}) ::unsetenv(v);
    // The feature goes first, while the session and the registry it was given still exist.
    feature_.reset();
    FakeLiveSession::TearDown();
    reg_.reset();
  }

  // The key does more than authenticate: the fake provider picks its reply by it. That is why the
  // cases below differ in nothing but their key.
  void useLLM(const std::string& base, const std::string& key, const std::string& model = "m-1") {
    store::Settings s(*store_);
    ASSERT_OK(s.SetSetting("mem.writer", "llm"));
    ASSERT_OK(s.SetSetting("mem.llm_base_url", base));
    ASSERT_OK(s.SetSetting("mem.llm_model", model));
    ASSERT_OK(feature_->writerSettings().setMemLLMKey(key));
  }
  // Puts the wanted answer into the key itself, as base64, and the fake provider sends it back as
  // the model's text.
  static std::string replyKey(const std::string& answer) { return "reply;b64=" + encodeBase64(answer); }
  // The requests the fake provider recorded, keys in the order sent.
  std::vector<ordered> sent() const {
    // Reads the whole log again and skips the first seen_ entries, so the result holds just the
    // requests made since the last markSent().
    std::vector<ordered> out;
    std::istringstream in(test::readFile(provider_->log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(ordered::parse(line));
    return std::vector<ordered>(out.begin() + static_cast<long>(seen_), out.end());
  }
  // sent() leaves out the first seen_ entries, so they are added back: with 3 seen and 5 in the
  // log, sent() gives 2 and the new mark is 5.
  void markSent() { seen_ = sent().size() + seen_; }
  std::string writerLog(const std::string& name) const { return test::readFile(dir_ + "/writer-log/" + name); }

  static inline test::FakeProvider* provider_ = nullptr;
  size_t seen_ = 0;
  std::string old_path_;
  test::CapturedLog log_;
  std::shared_ptr<session::Registry> reg_;
  std::unique_ptr<MemoryFeature> feature_;
  // What the replaced reader returns for the next batch. A test may change it between runs.
  std::optional<WriterMaterial> material_;
  // The mark passed in the last reading. It keeps its old value when a batch ends before it reads.
  store::MemMark from_;
  std::vector<std::string> slice_;  // what the raw trace asked the transcript reader for
};

TEST_F(MemDaemonWriter, LLMWriterSendsOneExactRequestAndReadsTheReplyByItsStatus) {
  // A new fixture starts at 0 while the provider's log may hold requests of earlier tests.
  markSent();
  // The base ends in a slash on purpose: the path checked below must not have a double one.
  useLLM(provider_->base() + "/v1/", replyKey(R"({"ghi":[]})"));
  auto answer = feature_->askMemWriterLLM(background(), "tóm <tắt>");
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, R"({"ghi":[]})");
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + replyKey(R"({"ghi":[]})"));
  // Compared as text, so the order of the keys counts, and the "<" of the prompt must arrive as
  // itself.
  EXPECT_EQ(reqs[0]["body"].dump(),
            R"({"model":"m-1","temperature":0,"messages":[{"role":"user","content":"tóm <tắt>"}],)"
            R"("response_format":{"type":"json_object"}})");

  // Errors are compared by their beginning, since some go on with text of the decoder that is not
  // fixed here.
  struct Case {
    std::string key;
    std::string error;  // empty: the answer is "xin chào"
  } cases[] = {
      {"e500valid", ""},
      {"nochoices", "endpoint không trả về lựa chọn nào"},
      {"e502html", "endpoint trả HTTP 502"},
      {"e401", "endpoint từ chối khoá API (HTTP 401) — kiểm tra lại khoá"},
      {"e403", "endpoint từ chối khoá API (HTTP 403) — kiểm tra lại khoá"},
      {"e429", "endpoint báo quá hạn mức (HTTP 429)"},
      {"e503", "endpoint báo lỗi: service unavailable"},
      {"huge", "câu trả lời không phải JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    useLLM(provider_->base() + "/v1", c.key);
    auto r = feature_->askMemWriterLLM(background(), "x");
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, "xin chào");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }

  // The caller's context bounds the whole exchange.
  useLLM(provider_->base() + "/v1", "slow");
  // The request is given up after one second by the context, not by a time-out of the writer's
  // own. cancel() afterwards releases the timer.
  auto [ctx, cancel] = withTimeout(background(), 1s);
  auto slow = feature_->askMemWriterLLM(ctx, "x");
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("không gọi được endpoint: ")) << slow.error().message();
}

TEST_F(MemDaemonWriter, LLMWriterRefusesMissingSettingsAndPlainHttpElsewhere) {
  markSent();
  // A dial there would hang until a time-out rather than fail at once.
  useLLM("http://192.0.2.1:" + std::to_string(provider_->port()) + "/v1", "text");
  auto r = feature_->askMemWriterLLM(background(), "x");
  ASSERT_FALSE(r);
  // The refusal must come before any connection, so no request may appear in the provider's log
  // either.
  EXPECT_EQ(r.error().message(), ipc::kHttpOnlyLoopback);
  EXPECT_TRUE(sent().empty());

  // A model of one blank counts as missing, the same as an empty one.
  useLLM(provider_->base() + "/v1", "text", " ");
  EXPECT_EQ(feature_->askMemWriterLLM(background(), "x").error().message(),
            "chưa cấu hình đủ endpoint, model và khoá API");
  EXPECT_TRUE(sent().empty());
}

TEST_F(MemDaemonWriter, ADamagedKeyFileIsWarnedOncePerContent) {
  const MemWriterSettings& settings = feature_->writerSettings();
  const std::string kWarning = "tệp khoá API không mở được";
  auto warnings = [&] {
    // Takes the log once and counts every place where the warning stands, so the checks below
    // compare totals since the start of the test.
    const std::string text = log_.text();
    size_t n = 0;
    for (size_t at = text.find(kWarning); at != std::string::npos; at = text.find(kWarning, at + 1)) ++n;
    return n;
  };
  // A protected blob with one letter of its ciphertext changed.
  auto damage = [&](size_t at) {
    // The offset counts from behind the prefix, so the file is still recognised as protected and
    // fails on its content. The letter becomes "A", or "B" if it was "A" already, so the file
    // really changes.
    std::string blob = test::readFile(settings.keyPath());
    at += platform::kProtectedPrefix.size();
    blob[at] = blob[at] == 'A' ? 'B' : 'A';
    test::writeFile(settings.keyPath(), blob);
  };
  ASSERT_OK(settings.setMemLLMKey("sk-one"));
  EXPECT_EQ(settings.memLLMKey(), "sk-one");
  damage(20);
  // Each of the three reads gives an empty key, but the log grows by one warning.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(settings.memLLMKey(), "");
  EXPECT_EQ(warnings(), 1u);
  // Another damaged content is warned once again, and so is the same damage
  // once a good key came between.
  damage(24);
  // The blob still has the change at 20 and now one at 24 as well, so its content is new and is
  // warned about once more.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(settings.memLLMKey(), "");
  EXPECT_EQ(warnings(), 2u);
  // Reading a good key clears what was remembered, so the damage that follows counts as new: the
  // third warning.
  ASSERT_OK(settings.setMemLLMKey("sk-two"));
  EXPECT_EQ(settings.memLLMKey(), "sk-two");
  damage(20);
  EXPECT_EQ(settings.memLLMKey(), "");
  EXPECT_EQ(settings.memLLMKey(), "");
  EXPECT_EQ(warnings(), 3u);
}

TEST_F(MemDaemonWriter, AgentWriterRunsConfinedAndLeavesNothing) {
  ASSERT_OK(store::Settings(*store_).SetSetting("mem.writer_agent", "claude-code"));
  ::setenv("MEMW_MODE", "orphan", 1);
  ::setenv("MEMW_ANSWER", R"({"ghi":[{"nhanh":"n2"}]})", 1);
  // In this mode the script waits for its background child to write its process id before it
  // writes the answer. The child is therefore surely running when the agent ends, and the checks
  // below do not depend on luck.
  auto answer = feature_->askMemWriterAgent(background(), "BÀI GIAO");
  ASSERT_OK(answer) << log_.text();
  EXPECT_EQ(*answer, R"({"ghi":[{"nhanh":"n2"}]})");

  // The child it left in a session of its own went with the run.
  const pid_t orphan = std::stoi(writerLog("orphan"));
  EXPECT_TRUE(processGone(orphan));
  // If the check above failed, the child would go on sleeping for up to 300 seconds after the
  // test.
  if (!processGone(orphan)) ::kill(orphan, SIGKILL);

  // The folder is known from the script's own pwd. It was there during the run, with mode 700 and
  // the brief at 600, and must be gone once the answer has been read.
  const std::string folder = trimmed(writerLog("cwd"));
  EXPECT_TRUE(std::regex_match(folder, std::regex(".*/tellvane-memwriter-[A-Za-z0-9]{6}"))) << folder;
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(trimmed(writerLog("mode")), "700");
  EXPECT_EQ(trimmed(writerLog("brief_mode")), "600");
  EXPECT_EQ(writerLog("brief"), "BÀI GIAO");
  const std::string argv = trimmed(writerLog("args"));
  // The script prints one argument per line, so five lines mean five arguments, with the task
  // itself not among them: it goes in on stdin.
  auto args = split(argv, "\n");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_EQ(args[1], "--session-id");
  // The id has to be a version 4 UUID, hence the fixed 4 at the start of the third group.
  EXPECT_TRUE(std::regex_match(std::string(args[2]), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(args[3], "--permission-mode");
  EXPECT_EQ(args[4], "acceptEdits");
  // The task names the brief, the result file and the folder by full path, and it must arrive on
  // stdin without any change.
  EXPECT_EQ(writerLog("stdin"), memAgentTask(folder + "/hoi-thoai.txt", folder + "/ban-ghi.json", folder));
  EXPECT_EQ(split(writerLog("stdin"), "\n").size(), 14u);
  const std::string env = writerLog("env");
  // Lower-casing the line first means that TellVane_Mixed has to be removed as well as
  // TELLVANE_PROBE.
  for (std::string_view line : split(env, "\n"))
    EXPECT_FALSE(toLowerASCII(line).starts_with("tellvane_")) << line;
  // The environment is filtered, not emptied: variables without the prefix still reach the agent.
  EXPECT_NE(env.find("MEMW_LOG="), std::string::npos);
}

TEST_F(MemDaemonWriter, AgentWriterAnswerDependsOnTheFileNotTheExit) {
  ASSERT_OK(store::Settings(*store_).SetSetting("mem.writer_agent", "claude-code"));
  ::setenv("MEMW_ANSWER", "{}", 1);
  // The result file decides. "fail" writes it and exits with 1, and its content is still taken.
  // Without a file the run is an error in both modes, and the exit status just adds its text to
  // the message.
  struct Case {
    std::string mode;
    std::string error;  // empty: the file's content
  } cases[] = {
      {"fail", ""},
      {"nofile", "agent nền không ghi tệp kết quả"},
      {"failnofile", "agent nền dừng (agent kết thúc lỗi: exit status 3) mà không ghi tệp kết quả"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("MEMW_MODE", c.mode.c_str(), 1);
    auto r = feature_->askMemWriterAgent(background(), "b");
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, "{}");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A name that is not in the machine's agent list is an error that quotes it.
  ASSERT_OK(store::Settings(*store_).SetSetting("mem.writer_agent", "khong-co"));
  EXPECT_EQ(feature_->askMemWriterAgent(background(), "b").error().message(),
            "agent \"khong-co\" không có trong danh sách agent của máy");
}

TEST_F(MemDaemonWriter, AgentWriterPastItsLimitIsCutAndItsFolderRemoved) {
  ASSERT_OK(store::Settings(*store_).SetSetting("mem.writer_agent", "claude-code"));
  ::setenv("MEMW_MODE", "sleep", 1);
  feature_->writerAgentLimit = 5s;  // long enough for the script to start on a busy machine
  // In this mode the script writes its answer first and then sleeps, so a result file exists when
  // the limit is reached. The run is an error all the same, and that answer is not used.
  auto r = feature_->askMemWriterAgent(background(), "b");
  ASSERT_FALSE(r);
  // The seconds that really passed depend on the machine, so they are matched by a pattern. The
  // limit itself must read 5s.
  EXPECT_TRUE(std::regex_match(
      r.error().message(),
      std::regex("agent nền bị cắt sau [0-9]+s \\(MaxTurn của nó là 5s\\) — đợt ghi này không có bản nào")))
      << r.error().message();
  const std::string folder = trimmed(writerLog("cwd"));
  // An empty path does not exist either, so without this check the next one would pass when the
  // script had never started.
  ASSERT_FALSE(folder.empty());
  // The folder may be removed some time after the call has returned, so this waits up to 30
  // seconds for it.
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(folder); }, 30s));
  EXPECT_TRUE(log_.text().find("agent nền không chết") == std::string::npos) << log_.text();
}

// Adds what a whole batch needs: a running session, a project, a topic tree, a chat with one
// counted turn, and material with two turns.
class MemDaemonBatchRun : public MemDaemonWriter {
 protected:
  void SetUp() override {
    MemDaemonWriter::SetUp();
    launch(session::testing::quickProfile("claude-code"));
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("demo", dir_)));
    // A topic's depth places it in the flat list: "Giá" at depth 1 follows "Khách" at depth 0 and
    // so lies under it.
    auto leaf = [](std::string id, std::string name, int64_t depth) {
      store::MemTopic t;
      t.id = std::move(id);
      t.name = std::move(name);
      t.depth = depth;
      return t;
    };
    // The model's answer names branches by their place in this list: n3 is "Giá" and n4 is "Kỹ
    // thuật". Changing the order changes where the answers below are filed.
    tree_ = {leaf("q", "quickNOTE", 0), leaf("p", "Khách", 0), leaf("a", "Giá", 1), leaf("b", "Kỹ thuật", 0)};
    // "Giá" asks about conflicts and "Kỹ thuật" keeps a snap, so one batch passes through both.
    // The JSON saved below carries just id, name and depth. These two settings reach the batch
    // through the tree that run() hands over.
    tree_[2].note_conflict = "ask";
    tree_[3].snap_on = true;
    nlohmann::json tree = nlohmann::json::array();
    for (const auto& t : tree_) tree.push_back({{"id", t.id}, {"name", t.name}, {"depth", t.depth}});
    ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("demo", tree.dump()));
    // The counter starts at 1, so a test can tell a batch that clears it from one that leaves it
    // alone.
    ASSERT_OK(store::MemJobs(*store_).BumpMemCount("1234"));
    // The mark at 900 is where the chat stands after the batch, and the one at 300 is where the
    // section read begins. They come back as the last and first event of a filed record.
    material_ = WriterMaterial{
        {{"người", "Giá gói là bao nhiêu?"}, {"agent", "450k"}}, {"conv", 900, 0}, false, {"conv", 300, 0}};
  }
  // Fires one batch of the LLM writer for session "1234", with "manual" as its reason. Without
  // topics the whole tree is used. The returned value tells whether the batch was taken.
  bool run(const std::string& batch, std::vector<store::MemTopic> topics = {}) {
    store::Session row;
    row.cwd = dir_;
    return feature_->fireJournalInDaemon(background(), "llm", "1234", live_, 1,
                                         memory::MemDaemonBatch{row, "manual", batch,
                                                                topics.empty() ? tree_ : topics, "demo"});
  }
  // A batch without a row fails the test here and gives an empty row, so the caller's comparisons
  // fail too and do not read an absent value.
  store::MemWriteJob job(const std::string& batch) {
    auto j = store::MemJobs(*store_).MemWriteJobRow(batch);
    EXPECT_TRUE(j.has_value());
    return j ? *j : store::MemWriteJob{};
  }

  std::vector<store::MemTopic> tree_;
};

TEST_F(MemDaemonBatchRun, AnAnswerIsFiledAndTheChatMovesOn) {
  // An older record of the branch that asks about conflicts.
  store::MemRecord old;
  old.topic = "Giá";
  old.project = "demo";
  old.answer = "400k";
  ASSERT_OK(feature_->addMemRecord(old));
  store::MemQuery q;
  q.project = "demo";
  auto before = store::MemRecords(*store_).List(q);
  ASSERT_OK(before);
  ASSERT_EQ(before->size(), 1u);
  // The model has to name the old record by its real id, so the answer can be built only after
  // this has been read.
  const int64_t old_id = (*before)[0].id;

  // Prose and a code fence surround the JSON, which has to be found inside them. Some entries are
  // stray on purpose: n9 is no branch, the conflict on n4 belongs to a branch that got no record,
  // and the snap text is blank.
  const std::string answer = "Kết quả:\n```json\n" +
                             nlohmann::json{{"ghi",
                                             {{{"nhanh", "n3"}, {"title", "Giá gói"}, {"prompt", "Giá?"},
                                               {"answer", "450k, thay cho 400k"}, {"tags", {"a", "b"}}},
                                              {{"nhanh", "n9"}, {"answer", "lạc"}}}},
                                            {"mau_thuan",
                                             {{{"nhanh", "n3"}, {"ban_ghi_cu", old_id}, {"dieu_cu", "400k"},
                                               {"dieu_moi", " 450k "}, {"ly_do", "giá mới"}},
                                              {{"nhanh", "n4"}, {"ban_ghi_cu", old_id}, {"dieu_moi", "x"}}}},
                                            {"snap", {{{"nhanh", "n4"}, {"noi_dung", "  "}}}}}
                                 .dump() +
                             "\n```";
  useLLM(provider_->base() + "/v1", replyKey(answer));
  markSent();
  ASSERT_TRUE(run("1234-1-aaaaaaaa"));

  // The brief carried the transcript and the old record for the check.
  auto reqs = sent();
  // Records, conflicts and snap come from one single request.
  ASSERT_EQ(reqs.size(), 1u);
  const std::string brief = reqs[0]["body"]["messages"][0]["content"];
  EXPECT_NE(brief.find("người: Giá gói là bao nhiêu?"), std::string::npos) << brief;
  EXPECT_NE(brief.find("\"ghi_dang_co\""), std::string::npos);
  EXPECT_NE(brief.find("SNAP — chỉ áp"), std::string::npos);

  auto recs = store::MemRecords(*store_).List(q);
  ASSERT_OK(recs);
  // The old record and one new one: the entry for n9 was dropped without failing the batch.
  ASSERT_EQ(recs->size(), 2u);
  const store::MemRecord& fresh = (*recs)[0];
  EXPECT_EQ(fresh.topic, "Giá");
  // The model sent the tags as a list, and they are stored as one string joined by a comma and a
  // blank.
  EXPECT_EQ(fresh.tags, "a, b");
  EXPECT_EQ(fresh.batch, "1234-1-aaaaaaaa");
  EXPECT_EQ(fresh.sid, "1234");
  // It traces back to the section the batch read, like a record the chatting
  // agent files.
  EXPECT_EQ(fresh.source_kind, "chat");
  EXPECT_EQ(fresh.source_thread_id, "conv");
  EXPECT_EQ(fresh.source_first_event_id, 300);
  EXPECT_EQ(fresh.source_last_event_id, 900);
  // The text is not stored with the record: it is read again from the transcript by the source
  // fields checked above.
  MemRawResponse raw = feature_->memRecordRaw(fresh);
  EXPECT_TRUE(raw.ok) << raw.reason;
  EXPECT_EQ(raw.kind, "chat");
  EXPECT_EQ(raw.text, "NGƯỜI: Giá gói là bao nhiêu?\n\nAGENT: 450k");
  // The reader gets the agent, the folder, the conversation and both ends of the section, 300 to
  // 900, taken from the record and the session row.
  EXPECT_EQ(slice_, (std::vector<std::string>{"claude-code", dir_, "conv", "300", "900"}));
  // A record filed before sources were kept still says so.
  store::MemRecord older = fresh;
  // The batch id is still there, but without a source kind nothing tells where to look, so the
  // answer is a reason and no text.
  older.source_kind.clear();
  EXPECT_EQ(feature_->memRecordRaw(older).reason,
            "bản ghi này ghi trước khi kho lưu xuất xứ — còn mã đợt nhưng không biết nó thuộc nguồn nào");
  auto conflicts = store::MemProposals(*store_).MemConflicts("demo", "");
  ASSERT_OK(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);  // none for a branch that got no record

  // Filing the batch clears the count of 1 from the set-up and moves the mark to 900, so the next
  // batch does not read these turns again.
  EXPECT_EQ(store::MemJobs(*store_).MemCount("1234").value_or(-1), 0);
  auto water = store::MemJobs(*store_).MemSourceMark("1234");
  ASSERT_OK(water);
  EXPECT_EQ(water->conv, "conv");
  EXPECT_EQ(water->off, 900);
  EXPECT_EQ(feature_->lastMemBatch(live_), "1234-1-aaaaaaaa");
  // The writing flag must be down again, or later triggers for this chat would be taken without
  // being run.
  EXPECT_FALSE(feature_->isMemWriting(live_));

  store::MemWriteJob j = job("1234-1-aaaaaaaa");
  // The job is "ok" although its last step failed: a snap that could not be written does not undo
  // the records already filed.
  EXPECT_EQ(j.state, "ok");
  EXPECT_EQ(j.writer, "llm");
  EXPECT_EQ(j.why, "manual");
  EXPECT_EQ(nlohmann::json::parse(j.steps), nlohmann::json::parse(R"([
    {"name":"Bóc hội thoại chưa chắt","state":"ok","note":"2 lượt"},
    {"name":"Chắt lọc bằng LLM","state":"ok","note":""},
    {"name":"Đọc kết quả","state":"ok","note":""},
    {"name":"Ghi vào cây","state":"ok","note":"1 bản ghi"},
    {"name":"Viết snap","state":"fail","note":"0 nhánh ghi được, 1 nhánh hỏng"}])"));
  auto view = feature_->memStepsNow(live_);
  // The job row keeps the code "manual", while the view shows a text for people.
  EXPECT_EQ(view.why, "bạn tự bấm");
  EXPECT_EQ(view.steps.size(), 5u);
}

// Every case ends with run() giving false, a job in state "fail" and the counter still at 1. They
// differ in how far the steps got and in whether the mark moves. It moves just for "nothing new",
// where the reader passed over a stretch without turns, from 10 to 700.
TEST_F(MemDaemonBatchRun, DeclinedBatchesLeaveTheChatWhereItWas) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<WriterMaterial> material;
    bool quick_only;
    std::string steps;  // the step log as stored
    bool water_moves;
  } cases[] = {
      {"writer error", "e401", material_, false,
       R"([{"name":"Bóc hội thoại chưa chắt","state":"ok","note":"2 lượt"},)"
       R"({"name":"Chắt lọc bằng LLM","state":"fail","note":"endpoint từ chối khoá API (HTTP 401) — kiểm tra lại khoá"}])",
       false},
      {"unparsable answer", replyKey("[]"), material_, false,
       R"([{"name":"Bóc hội thoại chưa chắt","state":"ok","note":"2 lượt"},)"
       R"({"name":"Chắt lọc bằng LLM","state":"ok","note":""},)"
       R"({"name":"Đọc kết quả","state":"fail","note":"không thấy khối JSON nào trong câu trả lời"}])",
       false},
      {"no reader", "text", std::nullopt, false,
       R"([{"name":"Bóc hội thoại chưa chắt","state":"fail","note":"agent này chưa có bộ đọc nhật ký"}])", false},
      {"nothing new", "text", WriterMaterial{{}, {"conv", 700, 0}, false, {}}, false,
       R"([{"name":"Bóc hội thoại chưa chắt","state":"skip","note":"không có lượt nào mới"}])", true},
      {"only quickNOTE", "text", material_, true, "null", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the mark back before each case, since the case with nothing new moves it.
    ASSERT_OK(store::MemJobs(*store_).SetMemSourceMark("1234", {"conv", 10, 0}));
    useLLM(provider_->base() + "/v1", c.key);
    material_ = c.material;
    // Each case needs its own batch id, because the job row is looked up by it afterwards.
    const std::string batch = "1234-1-0000000" + std::to_string(n++);
    // With quickNOTE as the single topic there is no branch to file into, so the batch ends before
    // its first step.
    EXPECT_FALSE(run(batch, c.quick_only ? std::vector<store::MemTopic>{tree_[0]} : tree_));
    store::MemWriteJob j = job(batch);
    EXPECT_EQ(j.state, "fail");
    // When no step was begun the column holds the text null, which is compared as it stands. The
    // other cases are compared as JSON, so spacing does not matter.
    if (c.steps == "null")
      EXPECT_EQ(j.steps, "null");
    else
      EXPECT_EQ(nlohmann::json::parse(j.steps), nlohmann::json::parse(c.steps));
    EXPECT_EQ(store::MemJobs(*store_).MemCount("1234").value_or(-1), 1);
    EXPECT_EQ(store::MemJobs(*store_).MemSourceMark("1234")->off, c.water_moves ? 700 : 10);
    // The reader must have been asked to go on from the stored mark, 10. This says nothing for the
    // quickNOTE case, where no reading is expected.
    EXPECT_EQ(from_.off, c.quick_only ? from_.off : 10);
    EXPECT_FALSE(feature_->isMemWriting(live_));
  }
}

TEST(MemStepNote, AKeptNoteIsBoundedAndSaysItWasCut) {
  const std::string cap(kMemStepNoteCap, 'a');
  EXPECT_EQ(memStepNote(""), "");
  EXPECT_EQ(memStepNote("2 lượt"), "2 lượt");
  // A note of exactly the cap, 4096 bytes, is kept whole. One byte more and it is cut, with the
  // length it had before the cut, 4097, in the suffix.
  EXPECT_EQ(memStepNote(cap), cap);
  EXPECT_EQ(memStepNote(cap + "b"), cap + " … (đã cắt, 4097 byte)");
  // A cut never splits a character: "ắ" is three bytes across the cap.
  const std::string split = std::string(kMemStepNoteCap - 1, 'a') + "ắ";
  // The text is 4095 + 3 = 4098 bytes. A cut at 4096 would keep one byte of the last character, so
  // the note goes back to 4095.
  EXPECT_EQ(memStepNote(split), std::string(kMemStepNoteCap - 1, 'a') + " … (đã cắt, 4098 byte)");
}

TEST_F(MemDaemonBatchRun, AnUndecodableReplyLeavesABoundedNote) {
  // A reply of more than the 4 MiB read: cut inside its text, it does not
  // decode, and the decoder's message quotes what it read.
  useLLM(provider_->base() + "/v1", "huge");
  EXPECT_FALSE(run("1234-3-cccccccc"));
  auto check = [](const std::string& note) {
    EXPECT_TRUE(note.starts_with("câu trả lời không phải JSON: ")) << note.substr(0, 200);
    // The 64 bytes over the cap leave room for the suffix, which is added behind the kept text.
    EXPECT_LE(note.size(), kMemStepNoteCap + 64);
    // Seven digits mean the message was over a million bytes long before the cut, so the bound was
    // really put to work.
    EXPECT_TRUE(std::regex_search(note, std::regex(" … \\(đã cắt, [0-9]{7} byte\\)$"))) << note.substr(note.size() - 80);
  };
  store::MemWriteJob j = job("1234-3-cccccccc");
  EXPECT_EQ(j.state, "fail");
  // The bound holds for the whole stored log, not just for one note: both steps together stay
  // under twice the cap.
  EXPECT_LT(j.steps.size(), 2 * kMemStepNoteCap);
  auto stored = nlohmann::json::parse(j.steps);
  ASSERT_EQ(stored.size(), 2u) << j.steps.substr(0, 400);
  EXPECT_EQ(stored[1]["name"], "Chắt lọc bằng LLM");
  EXPECT_EQ(stored[1]["state"], "fail");
  check(stored[1]["note"]);
  // What the counter view shows.
  auto view = feature_->memStepsNow(live_);
  ASSERT_EQ(view.steps.size(), 2u);
  check(view.steps[1].note);
  // The log line keeps the same excerpt.
  EXPECT_LT(log_.text().size(), 64u * 1024);
}

TEST_F(MemDaemonBatchRun, ASecondTriggerDuringADaemonBatchIsTakenWithoutAJob) {
  // Raises the writing flag by hand, as a batch that is still running would.
  ASSERT_TRUE(feature_->beginMemWrite(live_));
  // True tells the caller that the trigger needs nothing more, though this call writes nothing.
  // The missing job row below shows that no second batch was begun.
  EXPECT_TRUE(run("1234-2-bbbbbbbb"));
  EXPECT_TRUE(store::MemJobs(*store_).MemWriteJobRow("1234-2-bbbbbbbb").error().is(store::ErrNotFound));
  // Lowers the flag raised above, so that the fixture is torn down with no write pending.
  feature_->endMemWrite(live_);
}

}  // namespace
}  // namespace tv::memory
