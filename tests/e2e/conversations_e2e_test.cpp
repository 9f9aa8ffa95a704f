// The agents' own conversations with the real daemon, a temporary user home
// and the fake agents: Codex and OpenCode sessions find the conversation they
// started and continue back into it; Claude Code's folder trust, its
// conversation routes and the resume checks; the git checkout in the list.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

using ::tv::test::eventually;
using ::tv::test::readFile;

// The transcript folder name Claude Code gives a POSIX folder.
std::string transcriptDirName(const std::string& cwd) {
  std::string out;
  for (unsigned char c : cwd) out += (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '-';
  return out;
}

class Conversations : public test::DaemonHome {
 protected:
  void SetUp() override {
    DaemonHome::SetUp();
    test::installFakeAgent(binDir(), "codex", "codex");
    test::installFakeAgent(binDir(), "opencode", "opencode");
    ASSERT_OK(test::seedHome(home_, {}, {"codex"}));
    fs::create_directories(userHome());
  }
  void start() {
    startDaemon({"HOME=" + userHome(), "CODEX_HOME=" + tmp_.join("codex"), "XDG_DATA_HOME=" + tmp_.join("xdg")});
  }
  std::string userHome() const { return tmp_.join("user"); }
  std::string codexRoot() const { return tmp_.join("codex/sessions"); }
  std::string claudeProjects() const { return claudeDir() + "/projects/" + transcriptDirName(work_); }

  json spawn(const json& body, int want = 201) {
    auto r = call("POST", "/sessions", body.dump());
    EXPECT_EQ(r.status, want) << r.body;
    return want == 201 ? spawned(r) : json::parse(r.body, nullptr, false);
  }
  void stop(const std::string& sid) {
    auto r = call("DELETE", "/sessions/" + sid);
    ASSERT_EQ(r.status, 204) << r.body;
  }
  json continueSession(const std::string& sid) {
    auto r = call("POST", "/sessions/" + sid + "/continue");
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    if (j.contains("session")) agents_.push_back(j["session"]["pid"].get<pid_t>());
    return j;
  }
  std::string conversationOf(const std::string& sid) const {
    json s = session(sid);
    return s.is_object() ? s.value("claude_session_id", "") : "";
  }
  // The argv of every agent start of `persona` so far, oldest first.
  std::vector<std::vector<std::string>> starts(const std::string& persona) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records())
      if (r.contains("argv") && r.value("persona", "") == persona) out.push_back(r["argv"].get<std::vector<std::string>>());
    return out;
  }
  // The argv of the newest start of session `sid`, once its agent has
  // recorded it. Starts of different sessions race each other into the
  // record, so a session's own start is found by its id, not its place.
  std::vector<std::string> argvOf(const std::string& sid) const {
    std::vector<std::string> found;
    EXPECT_TRUE(eventually([&] {
      json r = startRecord(sid);
      if (r.is_object() && r.contains("argv")) found = r["argv"].get<std::vector<std::string>>();
      return !found.empty();
    })) << sid;
    return found;
  }
  // The argv of the `n`th start (from 1) of `persona`, once the agent has recorded it.
  std::vector<std::string> nthArgv(const std::string& persona, size_t n) const {
    EXPECT_TRUE(eventually([&] { return starts(persona).size() >= n; })) << persona << " " << n;
    auto all = starts(persona);
    return all.size() >= n ? all[n - 1] : std::vector<std::string>{};
  }
  // Every rollout below the Codex root: session id → its first line, and
  // the whole file's text under "file".
  std::map<std::string, json> rollouts() const {
    std::map<std::string, json> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(codexRoot(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string text = test::readFile(it->path().string());
      json j = json::parse(text.substr(0, text.find('\n')), nullptr, false);
      if (!j.is_object()) continue;
      j["file"] = text;
      out[j["payload"]["session_id"].get<std::string>()] = j;
    }
    return out;
  }
  void writeDecoy(const std::string& id, const std::string& cwd, const std::string& originator,
                  const std::string& tag) {
    json meta = {{"type", "session_meta"},
                 {"payload",
                  {{"session_id", id},
                   {"cwd", cwd},
                   {"originator", originator},
                   {"timestamp", "2099-01-01T00:00:00Z"},
                   {"base_instructions", {{"text", "x " + tag}}}}}};
    test::writeFile(codexRoot() + "/decoys/rollout-2099-01-01T00-00-00-" + id + ".jsonl", meta.dump() + "\n");
  }
};

TEST_F(Conversations, CodexFindsItsTaggedRolloutAndContinuesIntoIt) {
  start();
  // Rollouts that fit in all but one way each; the session's id is known only
  // once it is drawn, so the wrong tag is another session's.
  writeDecoy("00000001-aaaa-4bbb-8ccc-dddddddddddd", work_, "codex-tui", "[TellVane session 0000]");
  writeDecoy("00000003-aaaa-4bbb-8ccc-dddddddddddd", tmp_.join("elsewhere"), "codex-tui", "");
  json s = spawn({{"project", "demo"}, {"agent", "codex"}});
  const std::string sid = s["id"];
  writeDecoy("00000002-aaaa-4bbb-8ccc-dddddddddddd", work_, "codex_exec", "[TellVane session " + sid + "]");
  writeDecoy("00000004-aaaa-4bbb-8ccc-dddddddddddd", tmp_.join("elsewhere"), "codex-tui",
             "[TellVane session " + sid + "]");

  // The fake Codex writes its own tagged rollout (the tag in the developer
  // message after its first line, as Codex 0.177 writes it); that is the one
  // taken.
  std::string own;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [id, meta] : rollouts())
      if (meta["file"].get<std::string>().find("[TellVane session " + sid + "]") != std::string::npos &&
          meta["payload"]["originator"] == "codex-tui" && meta["payload"]["cwd"] == work_)
        own = id;
    return !own.empty() && conversationOf(sid) == own;
  })) << conversationOf(sid) << daemonOutput();
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("tìm được id hội thoại của agent") != std::string::npos; }));

  stop(sid);
  json c = continueSession(sid);
  EXPECT_EQ(c["fresh"], false) << c.dump();
  EXPECT_FALSE(c.contains("fresh_reason"));
  auto argv = nthArgv("codex", 2);
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[1], "resume");
  EXPECT_EQ(argv[2], own);

  // The conversation is gone: the continue starts a fresh one and says why.
  stop(sid);
  for (const auto& e : fs::recursive_directory_iterator(codexRoot()))
    if (e.path().filename().string().find(own) != std::string::npos) fs::remove(e.path());
  c = continueSession(sid);
  EXPECT_EQ(c["fresh"], true);
  EXPECT_EQ(c["fresh_reason"], "unresumable");
  EXPECT_NE(nthArgv("codex", 3).at(1), "resume");
  // ... and discovery finds the new conversation.
  ASSERT_TRUE(eventually([&] {
    std::string now = conversationOf(sid);
    return now != own && rollouts().count(now) == 1;
  })) << conversationOf(sid);
  for (std::string decoy : {"00000001", "00000002", "00000003", "00000004"})
    EXPECT_FALSE(conversationOf(sid).starts_with(decoy));
}

TEST_F(Conversations, OpenCodeFindsItsRowAndContinuesIntoIt) {
  start();
  json s = spawn({{"project", "demo"}, {"agent", "opencode"}});
  const std::string sid = s["id"];
  ASSERT_TRUE(eventually([&] { return conversationOf(sid).starts_with("ses_"); })) << daemonOutput();
  const std::string conv = conversationOf(sid);
  // The database is in WAL mode and the fake agent keeps it open, as OpenCode does.
  EXPECT_TRUE(fs::exists(tmp_.join("xdg/opencode/opencode.db-wal")));

  stop(sid);
  json c = continueSession(sid);
  EXPECT_EQ(c["fresh"], false) << c.dump();
  auto argv = nthArgv("opencode", 2);
  auto at = std::find(argv.begin(), argv.end(), "--session");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), conv);
}

TEST_F(Conversations, ClaudeTrustKeepsTheConfigurationVerbatim) {
  const std::string config = claudeDir() + "/.claude.json";
  test::writeFile(config, R"({"numStartups": 3, "tipsHistory": {"a": 1.50, "b": 1e2}, "big": 123456789012345678901234567890})");
  start();
  json s = spawn({{"project", "demo"}});
  EXPECT_EQ(readFile(config), "{\n  \"big\": 123456789012345678901234567890,\n  \"numStartups\": 3,\n"
                              "  \"projects\": {\n    \"" + work_ + "\": {\n      \"hasTrustDialogAccepted\": true\n"
                              "    }\n  },\n  \"tipsHistory\": {\n    \"a\": 1.50,\n    \"b\": 1e2\n  }\n}");
  // Already trusted: a second launch leaves the file as it is.
  struct utimbuf old {1000, 1000};
  ASSERT_EQ(::utime(config.c_str(), &old), 0);
  spawn({{"project", "demo"}});
  struct stat sb {};
  ASSERT_EQ(::stat(config.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1000);

  // No configuration file: none is made, and the launch goes on.
  fs::remove(config);
  spawn({{"project", "demo"}});
  EXPECT_FALSE(fs::exists(config));
  EXPECT_NE(daemonOutput().find("pre-trust thu muc that bai"), std::string::npos);
}

// A dotfile manager keeps .claude.json as a link into its own folder: the
// link stays, its target gets the entry, and a dangling link is left alone.
TEST_F(Conversations, ClaudeTrustWritesThroughALinkedConfiguration) {
  const std::string config = claudeDir() + "/.claude.json";
  const std::string dotfiles = tmp_.join("dotfiles");
  fs::create_directories(dotfiles);
  const std::string target = dotfiles + "/claude.json";
  test::writeFile(target, R"({"numStartups": 3})");
  ::chmod(target.c_str(), 0640);
  fs::create_directories(claudeDir());
  fs::create_symlink("../dotfiles/claude.json", config);
  start();
  spawn({{"project", "demo"}});
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(fs::read_symlink(config), "../dotfiles/claude.json");
  EXPECT_EQ(readFile(target), "{\n  \"numStartups\": 3,\n  \"projects\": {\n    \"" + work_ +
                                  "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0640));
  for (const auto& e : fs::directory_iterator(claudeDir()))
    EXPECT_TRUE(e.path().filename() == ".claude.json" || e.is_directory()) << "a file beside the link: " << e.path();

  // The target gone: the link is left dangling as it was, with one warning.
  fs::remove(target);
  spawn({{"project", "demo"}});
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(config));
  const std::string log = daemonOutput();
  size_t first = log.find("pre-trust thu muc that bai");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("pre-trust thu muc that bai", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("a link to a missing file", first), std::string::npos) << log;
}

TEST_F(Conversations, ClaudeConversationsArePickedAndGuarded) {
  const std::string x = "11111111-2222-4333-8444-555555555555";
  const std::string y = "22222222-2222-4333-8444-555555555555";
  const std::string other = "33333333-2222-4333-8444-555555555555";
  // Claude Code's lines, each with the folder it ran in.
  auto user = [](const std::string& cwd, const std::string& text) {
    return json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
  };
  test::writeFile(claudeProjects() + "/" + x + ".jsonl", user(work_, "sửa lỗi đăng nhập"));
  test::writeFile(claudeProjects() + "/" + y + ".jsonl", user(work_, "viết test"));
  test::writeFile(claudeDir() + "/projects/-elsewhere/" + other + ".jsonl", user("/elsewhere", "x"));
  start();

  json a = spawn({{"project", "demo"}});
  const std::string sid = a["id"];
  const std::string own = a["claude_session_id"];
  // The folder's conversations: the two written here and the session's own
  // (the fake agent's transcript), which is current.
  ASSERT_TRUE(eventually([&] { return fs::exists(claudeProjects() + "/" + own + ".jsonl"); }));
  auto r = call("GET", "/sessions/" + sid + "/claude-sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 3u) << r.body;
  std::map<std::string, std::string> previews;
  for (const auto& c : list) {
    previews[c["id"]] = c.value("preview", "");
    EXPECT_EQ(c.value("current", false), c["id"] == own) << c.dump();
    EXPECT_FALSE(c.contains("claimed"));
    EXPECT_TRUE(c.contains("mod_time"));
  }
  EXPECT_EQ(previews[x], "sửa lỗi đăng nhập");
  EXPECT_EQ(previews[y], "viết test");
  EXPECT_EQ(list[0]["id"], own);  // newest first

  struct Adopt {
    std::string sid, id;
    int status;
    std::string reply;
  };
  const std::vector<Adopt> adoptions = {
      {sid, other, 400, "không thấy hội thoại này trong thư mục transcript của cuộc chat — hãy bấm Dò lại"},
      {sid, "../" + x, 400, "không thấy hội thoại này trong thư mục transcript của cuộc chat — hãy bấm Dò lại"},
      {"9998", x, 404, "session \"9998\" not found"},
      {sid, x, 200, ""},
  };
  for (const auto& c : adoptions) {
    r = call("POST", "/sessions/" + c.sid + "/claude-session", json{{"id", c.id}}.dump());
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body)["error"], c.reply);
    }
  }
  EXPECT_EQ(json::parse(r.body), (json{{"id", x}}));
  EXPECT_EQ(conversationOf(sid), x);
  list = json::parse(call("GET", "/sessions/" + sid + "/claude-sessions").body);
  for (const auto& c : list) EXPECT_EQ(c.value("current", false), c["id"] == x) << c.dump();

  // Held by the running session: a second session may neither adopt nor reopen it.
  json b = spawn({{"project", "demo"}});
  r = call("POST", "/sessions/" + b["id"].get<std::string>() + "/claude-session", json{{"id", x}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body)["error"], "hội thoại này đã thuộc cuộc chat " + sid);
  list = json::parse(call("GET", "/projects/demo/claude-sessions").body);
  std::map<std::string, std::string> claimed;
  for (const auto& c : list) claimed[c["id"]] = c.value("claimed", "");
  EXPECT_EQ(claimed[x], sid);
  EXPECT_EQ(claimed[y], "");
  EXPECT_EQ(claimed[own], "");  // no longer any session's
  EXPECT_EQ(call("GET", "/projects/nope/claude-sessions").status, 404);

  struct Resume {
    std::string id, prompt;
    int status;
    std::string starts;
  };
  const std::vector<Resume> resumes = {
      {x, "", 409, "hội thoại này đã thuộc cuộc chat " + sid + " và đang chạy"},
      {y, "hello", 400, "không gửi được lượt đầu tiên khi mở lại hội thoại cũ"},
      {other, "", 400, "không thấy hội thoại này trong thư mục transcript của dự án"},
  };
  for (const auto& c : resumes) {
    json fault = spawn({{"project", "demo"}, {"resume_id", c.id}, {"initial_prompt", c.prompt}}, c.status);
    EXPECT_TRUE(fault["error"].get<std::string>().starts_with(c.starts)) << fault.dump();
  }
  json resumed = spawn({{"project", "demo"}, {"resume_id", y}});
  auto argv = argvOf(resumed["id"]);
  auto at = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), y);

  // Continue: resumed while the transcript is there, fresh ("empty") once gone.
  stop(sid);
  EXPECT_EQ(continueSession(sid)["fresh"], false);
  stop(sid);
  fs::remove(claudeProjects() + "/" + x + ".jsonl");
  json c = continueSession(sid);
  EXPECT_EQ(c["fresh_reason"], "empty") << c.dump();
}

TEST_F(Conversations, SessionListShowsTheCheckout) {
  const std::string repo = tmp_.join("repo");
  fs::create_directories(repo);
  auto git = [](const std::string& dir, const std::string& args) {
    std::string cmd = "cd '" + dir + "' && git -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  git(repo, "init -q -b main");
  git(repo, "commit -q --allow-empty -m one");
  git(repo, "worktree add -q -b feature ../wt");
  fs::create_directories(tmp_.join("wt/sub"));
  start();

  json inTree = spawn({{"project", "demo"}, {"cwd", tmp_.join("wt/sub")}});
  json plain = spawn({{"project", "demo"}});
  json listed = session(inTree["id"]);
  EXPECT_EQ(listed["branch"], "feature");
  EXPECT_EQ(listed["git_root"], tmp_.join("wt"));
  EXPECT_EQ(listed["worktree"], true);
  listed = session(plain["id"]);
  EXPECT_FALSE(listed.contains("branch")) << listed.dump();
  EXPECT_FALSE(listed.contains("git_root"));
  EXPECT_FALSE(listed.contains("worktree"));
}

}  // namespace
}  // namespace tv
