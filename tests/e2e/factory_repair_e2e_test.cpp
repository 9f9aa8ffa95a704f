// Engine repairs and video scripts through a headless agent on the real
// daemon: the fake agent stands in as OpenCode on PATH, scripted by a setup
// file (its text events, shell steps that install a stand-in engine or wait
// for the test), and records the arguments and folder of each run.
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/daemon.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::test {
namespace factory_repair_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives the repair and script routes of a real daemon and checks the answers, the jobs they start
// and the agent runs behind them. A test writes the agent's steps to the setup file, posts a
// request, polls the job until it ends, then looks up the recorded run by its working folder.
// Steps have to be written before the request they are meant for, because the setup file is shared
// by later runs until it is rewritten. Waiting steps hold a job in the middle so its running state
// can be read; creating the awaited file lets it go on.
json textStep(const std::string& text) { return {{"text", text}}; }
json shStep(const std::string& command) { return {{"sh", command}}; }
// A shell step that waits (at most two minutes) for the file.
json waitStep(const std::string& file) {
  // 2400 turns of 0.05 s make the two minutes. The loop ends with success whether or not the file
  // appeared, so after a timeout the agent simply goes on to its next step.
  return shStep("i=0; while [ ! -f '" + file + "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done");
}

// Fixture with a fresh folder tree and a fresh daemon for each test, so jobs, recorded runs and
// installed engines do not carry over between tests.
class FactoryRepairE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(tmp_.join("user"));
    // The two paths are fixed here for the life of the daemon; later calls of steps() change just
    // the content of the setup file. OpenCode is the one agent installed, and the refusal tests
    // count on codex being absent.
    installFakeAgent(bin(), "opencode", "opencode",
                     {"FAKEAGENT_SETUP=" + setupFile(), "FAKEAGENT_RECORD=" + recordFile()});
    steps({textStep("xong")});
    DaemonOptions o;
    o.home = home();
    o.bin_dir = bin();
    // HOME points into the temporary tree, so programs that look there do not read the settings of
    // whoever runs the tests.
    o.env = {"HOME=" + tmp_.join("user")};
    daemon_ = std::make_unique<Daemon>(o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a daemon
    // that did not come up.
    ASSERT_TRUE(daemon_->ready()) << daemon_->startError() << daemon_->output();
  }

  std::string home() const { return tmp_.join("home"); }
  std::string bin() const { return tmp_.join("bin"); }
  std::string setupFile() const { return tmp_.join("setup.json"); }
  std::string recordFile() const { return tmp_.join("record.jsonl"); }

  // What the fake agent does on its next runs.
  void steps(const std::vector<json>& list) { writeFile(setupFile(), json{{"steps", list}}.dump()); }

  // Parsing with exceptions off turns a body that is not JSON into a discarded value, which can
  // still be dumped into a failure message. Reading fields with value() needs an object.
  std::pair<int, json> post(const std::string& path, const std::string& body = "") {
    auto r = daemon_->call("POST", path, body);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  json job(const std::string& id) { return json::parse(daemon_->call("GET", "/factory/job/" + id).body, nullptr, false); }
  // Polls until the job is done or failed, and keeps the latest answer outside the lambda so a
  // timeout can print it. After a timeout that unfinished answer is still returned, so callers
  // check the state themselves.
  json settled(const std::string& id) {
    json last;
    EXPECT_TRUE(eventually(
        [&] {
          last = job(id);
          return last.value("state", "") == "done" || last.value("state", "") == "failed";
        },
        90s))
        << last.dump();
    return last;
  }
  // The accepted job's id, after checking the answer.
  std::string accepted(const std::pair<int, json>& r, const std::string& kind) {
    // EXPECT is used since GoogleTest's fatal assertions need a function returning void. A refused
    // request therefore carries on, with an empty id if the answer has none.
    EXPECT_EQ(r.first, 202) << r.second.dump();
    EXPECT_EQ(r.second.value("kind", ""), kind);
    return r.second.value("id", "");
  }
  // The start record of the agent run that worked in `dir`.
  json runIn(const std::string& dir) {
    // No record file means that no agent has run yet; the caller gets a null value rather than a
    // read error.
    if (!fs::exists(recordFile())) return json();
    json found;
    const std::string lines = readFile(recordFile());
    for (std::string_view line : split(lines, "\n")) {
      json r = json::parse(line, nullptr, false);
      // Later matches overwrite earlier ones, so the newest run in a folder wins. That matters for
      // the scratch folder, which several repairs share. Blank lines and records without arguments
      // are passed over.
      if (r.is_object() && r.contains("argv") && r.value("cwd", "") == dir) found = r;
    }
    return found;
  }
  std::string promptIn(const std::string& dir) {
    json r = runIn(dir);
    // The prompt is the last argument. With no run in the folder the result is an empty string, so
    // a search for expected text fails the test instead of crashing it.
    return r.is_object() && !r["argv"].empty() ? r["argv"].back().get<std::string>() : std::string();
  }
  std::string voiceTTS() const { return home() + "/voice-env/bin/edge-tts"; }

  // Members are destroyed in reverse order: the daemon goes first, while its home folder still
  // exists.
  TempDir tmp_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(FactoryRepairE2E, RepairRefusalsInOrder) {
  struct Row {
    std::string query;
    int status;
    std::string error;
  };
  // The third row is wrong in both fields and gets the engine's message, which pins the order of
  // the checks. An unknown executor is a bad request (400), while codex is a valid choice that is
  // missing on this machine (409). Engine names are case-sensitive.
  const Row rows[] = {
      {"", 400, "engine không hợp lệ: "},
      {"?engine=Voice", 400, "engine không hợp lệ: Voice"},
      {"?engine=lumora&executor=claude", 400, "engine không hợp lệ: lumora"},
      {"?engine=voice&executor=claude", 400, "executor không hợp lệ: claude"},
      {"?engine=voice&executor=codex", 409, "chưa có codex trên máy để chạy việc cài — hãy chọn agent khác"},
  };
  for (const Row& r : rows) {
    auto [status, body] = post("/factory/repair" + r.query);
    EXPECT_EQ(status, r.status) << r.query;
    EXPECT_EQ(body.value("error", ""), r.error) << r.query;
  }
  auto [status, body] = post("/factory/script?executor=codex", json{{"brief", "ý"}, {"aspect", "9:16"}}.dump());
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("error", ""), "chưa có codex trên máy để viết kịch bản — hãy chọn agent khác");
  // No refusal ran an agent.
  EXPECT_FALSE(fs::exists(recordFile()));
}

TEST_F(FactoryRepairE2E, OneRepairAtATimeAndBusyEnginesWait) {
  const std::string go = tmp_.join("go");
  // The wait keeps the winning repair under way while the losing request and the one for the video
  // engine are answered. The step stays in the script, but once the file exists later runs pass it
  // at once.
  steps({waitStep(go), textStep("Không cài được.\nTELLVANE_ENGINE=fail")});
  // Both requests go out from their own threads so that they can overlap. Either may win, so the
  // test sorts out winner and loser afterwards.
  auto a = std::async(std::launch::async, [&] { return post("/factory/repair?engine=voice"); });
  auto b = std::async(std::launch::async, [&] { return post("/factory/repair?engine=local"); });
  const auto ra = a.get(), rb = b.get();
  // Each comparison counts as 0 or 1, so the sum is 1 exactly when one request was accepted and
  // the other was not.
  ASSERT_EQ((ra.first == 202) + (rb.first == 202), 1) << ra.second.dump() << rb.second.dump();
  const auto& won = ra.first == 202 ? ra : rb;
  const auto& lost = ra.first == 202 ? rb : ra;
  EXPECT_EQ(lost.first, 409);
  EXPECT_EQ(lost.second.value("error", ""), "đang có một lượt cài engine chạy dở; chờ nó xong đã");
  const std::string first = accepted(won, "repair");
  // Whatever the engine, a repair under way refuses the next one.
  EXPECT_EQ(post("/factory/repair?engine=video").first, 409);
  writeFile(go, "");
  EXPECT_EQ(settled(first).value("state", ""), "failed");

  // A whiteboard render (its interpreter waits for the test) keeps the whiteboard engine busy.
  const std::string go2 = tmp_.join("go2");
  fs::create_directories(home() + "/whiteboard/.venv/bin");
  writeScript(home() + "/whiteboard/.venv/bin/python", "while [ ! -f '" + go2 + "' ]; do sleep 0.05; done\nexit 1\n");
  writeFile(tmp_.join("pic.png"), "not really a picture");
  auto render = post("/factory/render", json{{"aspect", "9:16"},
                                             {"engine", "whiteboard"},
                                             {"scenes", {{{"text", "a"}, {"image", tmp_.join("pic.png")}, {"sec", 2}}}}}
                                            .dump());
  const std::string drawing = accepted(render, "video");
  auto [wb, wbBody] = post("/factory/repair?engine=whiteboard");
  EXPECT_EQ(wb, 409);
  EXPECT_EQ(wbBody.value("error", ""),
            "đang dựng dở một video bảng trắng; chờ nó xong rồi cài, vì cài đè lên lúc bộ dựng đang chạy sẽ làm hỏng "
            "thêm");
  // The slide-show engine is not in use: its repair goes ahead, in its project folder.
  const std::string video = accepted(post("/factory/repair?engine=video"), "repair");
  EXPECT_EQ(job(video).value("title", ""), "Cài engine dựng video (Remotion)");
  // Waiting for the end here is also needed for the last step: a video repair still under way
  // would refuse the whiteboard repair.
  json ended = settled(video);
  EXPECT_EQ(ended.value("state", ""), "failed");
  EXPECT_TRUE(fs::exists(home() + "/remotion/package.json"));
  EXPECT_EQ(runIn(home() + "/remotion").value("cwd", ""), home() + "/remotion");
  writeFile(go2, "");
  EXPECT_EQ(settled(drawing).value("state", ""), "failed");
  // The render has ended: the whiteboard repair is admitted now.
  EXPECT_EQ(settled(accepted(post("/factory/repair?engine=whiteboard"), "repair")).value("state", ""), "failed");
}

TEST_F(FactoryRepairE2E, VoiceRepairJudgedByTheHost) {
  const std::string go = tmp_.join("go");
  const std::string plan =
      R"(TELLVANE_PLAN=[{"name":"Tạo môi trường","sec":10},{"name":"Cài edge-tts","sec":30}])";
  // The wait sits between the first step's report and the installation, so the test can see the
  // job with one step done. The shell step then writes an executable script that prints a version,
  // which lets the engine pass the host's check.
  steps({textStep("Bắt đầu.\n" + plan), textStep("Tạo môi trường xong\nTELLVANE_STEP=1"), waitStep(go),
         shStep("mkdir -p '" + home() + "/voice-env/bin' && printf '#!/bin/sh\\necho 7.0.0\\n' > '" + voiceTTS() +
                "' && chmod 755 '" + voiceTTS() + "'"),
         textStep("TELLVANE_STEP=2\nĐã cài.\nTELLVANE_ENGINE=ok")});
  const std::string id = accepted(post("/factory/repair?engine=voice"), "repair");
  json running;
  ASSERT_TRUE(eventually(
      [&] {
        running = job(id);
        return running.value("done", 0) == 1;
      },
      60s))
      << running.dump();
  EXPECT_EQ(running.value("state", ""), "running");
  EXPECT_EQ(running["plan"], json::parse(plan.substr(plan.find('['))));
  // Progress is weighted by the planned seconds: step one takes 10 of 10 + 30, giving 25 percent,
  // where counting steps would give 50.
  EXPECT_EQ(running.value("percent", -1), 25);
  // The agent's sentence becomes the step text, and the marker line that followed it is left out.
  EXPECT_EQ(running.value("step", ""), "Tạo môi trường xong");
  writeFile(go, "");
  json done = settled(id);
  EXPECT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_EQ(done.value("step", ""), "Đã cài xong và chạy được");
  EXPECT_EQ(done.value("percent", 0), 100);
  EXPECT_FALSE(done.contains("error"));

  // OpenCode's arguments, in the shared scratch folder, with the prompt without a plan section.
  const std::string scratch = home() + "/engine-repair";
  json run = runIn(scratch);
  ASSERT_TRUE(run.is_object()) << readFile(recordFile());
  const json argv = run["argv"];
  // Seven arguments: the program itself, the five compared below, and the prompt at the end.
  ASSERT_EQ(argv.size(), 7u) << argv.dump();
  EXPECT_EQ(json(std::vector<json>(argv.begin() + 1, argv.end() - 1)),
            json({"run", "--format", "json", "--dir", scratch}));
  const std::string prompt = argv.back().get<std::string>();
  EXPECT_NE(prompt.find("engine giọng nói qua mạng (edge-tts)"), std::string::npos);
  EXPECT_NE(prompt.find("    \"" + voiceTTS() + "\" --version"), std::string::npos);
  EXPECT_EQ(prompt.find("BÁO TIẾN TRÌNH"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An agent that only says it succeeded: the host's check fails the job, with the agent's words.
  fs::remove_all(home() + "/voice-env");
  steps({textStep(plan), textStep("Đã cài edge-tts vào môi trường.\nTELLVANE_STEP=2\nTELLVANE_ENGINE=ok")});
  const std::string claimed = accepted(post("/factory/repair?engine=voice"), "repair");
  json failed = settled(claimed);
  EXPECT_EQ(failed.value("state", ""), "failed");
  EXPECT_EQ(failed.value("error", ""),
            "agent báo xong nhưng máy đo lại thì engine vẫn chưa dùng được — Đã cài edge-tts vào môi trường.");
  // Although step 2 of 2 was reported, the failed job shows 0 percent.
  EXPECT_EQ(failed.value("percent", -1), 0);

  // Long words are cut at 300 characters; and a failed repair leaves the next one free.
  steps({textStep(std::string(400, 'x'))});
  // An empty executor is accepted like a missing one. This answer has no verdict line, and gets
  // the same message as a false claim of success.
  json cut = settled(accepted(post("/factory/repair?engine=voice&executor="), "repair"));
  EXPECT_EQ(cut.value("error", ""), "agent báo xong nhưng máy đo lại thì engine vẫn chưa dùng được — " +
                                        std::string(300, 'x') + "…");
}

TEST_F(FactoryRepairE2E, ScriptsFromABrief) {
  steps({textStep("Đây là kịch bản.\nTELLVANE_SCRIPT=[{\"text\":\" Cảnh một \",\"sec\":3},{\"text\":\"Cảnh hai\","
                  "\"sec\":0.5},{\"text\":\"\",\"sec\":2}]")});
  struct Row {
    int scenes;
    int asked;
  };
  // Scene counts of 0 and 45 both ask the agent for 6 scenes, so 45 is replaced by the default and
  // not cut to a maximum; 12 is passed on as it is.
  for (const Row& r : {Row{0, 6}, Row{45, 6}, Row{12, 12}}) {
    auto got = post("/factory/script", json{{"brief", "  Quảng cáo quán cà phê  "}, {"aspect", "16:9"}, {"scenes", r.scenes}}.dump());
    const std::string id = accepted(got, "script");
    EXPECT_EQ(got.second.value("title", ""), "Quảng cáo quán cà phê");
    json done = settled(id);
    EXPECT_EQ(done.value("state", ""), "done") << done.dump();
    EXPECT_EQ(done.value("step", ""), "Đã viết 2 cảnh");
    EXPECT_EQ(done.value("percent", 0), 100);
    // The first text loses its outer spaces and keeps 3 seconds, the second has its 0.5 seconds
    // replaced by 4, and the third is dropped for having no text. That leaves the two scenes
    // counted in the step text.
    EXPECT_EQ(done["scenes"], json::parse(R"([{"text":"Cảnh một","sec":3.0},{"text":"Cảnh hai","sec":4.0}])"));
    const std::string prompt = promptIn(home() + "/factory/" + id);
    EXPECT_NE(prompt.find("- Viết khoảng " + std::to_string(r.asked) + " cảnh."), std::string::npos) << r.scenes;
    EXPECT_NE(prompt.find("- Khổ hình: 16:9."), std::string::npos);
  }

  // The brief's length counts characters after trimming.
  std::string longest;
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would refuse this
  // brief at 8000. The spaces and newline added below would also push it past 4000 if they were
  // counted.
  for (int i = 0; i < 4000; ++i) longest += "ă";
  auto ok = post("/factory/script", json{{"brief", "  " + longest + "\n"}, {"aspect", "9:16"}}.dump());
  const std::string id = accepted(ok, "script");
  std::string title;
  for (int i = 0; i < 48; ++i) title += "ă";
  EXPECT_EQ(ok.second.value("title", ""), title + "…");
  // The result does not matter here; waiting makes sure this job's agent run is over before the
  // setup file is rewritten below.
  settled(id);
  struct Bad {
    json body;
    std::string error;
  };
  // The first brief has 4001 characters, one past the limit, and the second is empty once trimmed.
  // The last row sends a number as a string; its message is compared in full, so rewording it in
  // the daemon breaks this test.
  const Bad bad[] = {
      {json{{"brief", longest + "ă"}, {"aspect", "9:16"}}, "ý tưởng dài quá — tối đa 4.000 ký tự"},
      {json{{"brief", " \n "}, {"aspect", "9:16"}}, "chưa nhập ý tưởng cho video"},
      {json{{"brief", "ý"}, {"aspect", "4:3"}}, "khổ hình không hợp lệ: 4:3"},
      {json{{"brief", "ý"}, {"aspect", "9:16"}, {"scenes", "6"}},
       "đọc yêu cầu: json: cannot unmarshal string into Go struct field factoryScriptReq.scenes of type int"},
  };
  for (const Bad& b : bad) {
    auto [status, body] = post("/factory/script", b.body.dump());
    EXPECT_EQ(status, 400) << b.error;
    EXPECT_EQ(body.value("error", ""), b.error);
  }
  auto [status, body] = post("/factory/script?executor=claude", json{{"brief", "ý"}, {"aspect", "9:16"}}.dump());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "executor không hợp lệ: claude");

  // An answer without a script line fails with the agent's own words.
  steps({textStep("Tôi chưa nghĩ ra.\nTELLVANE_STEP=1")});
  // The marker line is removed from the quoted answer. The request itself is valid, so the failure
  // shows up on the job and not in the reply to the post.
  json failed = settled(accepted(post("/factory/script", json{{"brief", "ý"}, {"aspect", "1:1"}}.dump()), "script"));
  EXPECT_EQ(failed.value("state", ""), "failed");
  EXPECT_EQ(failed.value("error", ""), "agent không trả về kịch bản theo đúng dạng đã dặn — Tôi chưa nghĩ ra.");
  EXPECT_FALSE(failed.contains("scenes"));
}

}  // namespace factory_repair_e2e
}  // namespace tv::test
