// Clone jobs: the URL rule, case folding, git's command line and
// environment, progress parsing, and the ledger's rules (its cap, pruning,
// settling at load, the retried stop, the restart guard, the time limit and a
// cancel while registering), with handlers served through the frame's
// adapter over a real store and a fake git on PATH.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "http/handler.h"
#include "platform/process.h"
#include "platform/tree.h"
#include "projects/clone.h"
#include "store/projects.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/http_doubles.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::projects {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kURLRefusal = "Nhập URL clone HTTPS hoặc SSH của repo; không kèm mật khẩu/token";

TEST(ProjectsCloneURL, AcceptsOnlyCredentialFreeHTTPSAndSSH) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"  https://github.com/org/repo.git \n", "https://github.com/org/repo.git"},
      {"HTTPS://gitlab.example/a/b", "HTTPS://gitlab.example/a/b"},
      {"https://git.example:8443/a/b.git", "https://git.example:8443/a/b.git"},
      {"https://[::1]:8443/a.git", "https://[::1]:8443/a.git"},
      {"ssh://git@host.example/org/repo.git", "ssh://git@host.example/org/repo.git"},
      {"ssh://deploy@host.example:2222/repo", "ssh://deploy@host.example:2222/repo"},
      {"SSH://host.example/repo", "SSH://host.example/repo"},
      // Short forms with a bad host or path, or another user.
      {"git@github.com:-upload-pack=x", nullptr},
      {"git@:org/repo.git", nullptr},
      {"git@host/x:org/repo.git", nullptr},
      {"git@host", nullptr},
      {"git@host:", nullptr},
      {"bob@github.com:org/repo.git", nullptr},
      {"git@x@y:org/repo", nullptr},
      // Schemes and credentials.
      {"http://github.com/org/repo.git", nullptr},
      {"file:///srv/repo.git", nullptr},
      {"ext::sh -c touch% /tmp/x", nullptr},
      {"git://github.com/org/repo.git", nullptr},
      {"https://user@github.com/org/repo.git", nullptr},
      {"https://user:token@github.com/org/repo.git", nullptr},
      {"https://:token@github.com/org/repo.git", nullptr},
      {"ssh://git:secret@host/repo", nullptr},
      {"ssh://git:@host/repo", nullptr},
      {"ssh://@host/repo", nullptr},
      // Paths, queries, fragments and hosts.
      {"https://github.com/", nullptr},
      {"https://github.com", nullptr},
      {"https://github.com/org/repo.git?ref=x", nullptr},
      {"https://github.com/org/repo.git?", nullptr},
      {"https://github.com/org/repo.git#main", nullptr},
      {"https:///org/repo.git", nullptr},
      {"https://:443/org/repo.git", nullptr},
      {"https://host:port/org/repo.git", nullptr},
      {"https://ho|st/repo", nullptr},
      {"https://host/a%zz", nullptr},
      {"https:github.com/org/repo", nullptr},
      {"github.com/org/repo", nullptr},
      // Refused anywhere: white space, controls, backslashes, nothing.
      {"", nullptr},
      {"   ", nullptr},
      {"https://github.com/org/my repo.git", nullptr},
      {"https://github.com/org/repo\t.git", nullptr},
      {"https://github.com/org/repo\x7f.git", nullptr},
      {"https://github.com/org/repo\u00a0.git", nullptr},
      {"https://github.com\\org/repo.git", nullptr},
  };
  for (const Case& c : cases) {
    auto got = cleanCloneURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " accepted as " << *got;
      EXPECT_EQ(got.error().message(), kURLRefusal) << c.in;
    }
  }
}

TEST(ProjectsCloneFold, ComparesUnderSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Shop", "sHOP", true},         {"Dự Án", "dự án", true},      {"ĐỒ", "đồ", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  {"\u212a", "k", true},          {"straße", "STRASSE", false},
      {"shop", "shop2", false},       {"/srv/Repo", "/SRV/repo", true}, {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(equalFoldUnicode(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(ProjectsCloneProgress, TheLastKnownLabelOfTheTailCounts) {
  struct Case {
    const char* tail;
    const char* phase;  // nullptr: no step
    int64_t percent;
    const char* message;
  } cases[] = {
      {"Cloning into 'x'...\nremote: Enumerating objects: 10, done.\n", nullptr, 0, nullptr},
      {"Resolving deltas:  42% (4/10)\r", "resolving", 42, "Đang ghép dữ liệu…"},
      {"Receiving objects:  10% (1/10)\rReceiving objects:  55% (6/10)\r", "receiving", 55, "Đang tải dữ liệu…"},
      {"Receiving objects: 100% (10/10)\nResolving deltas:   7% (1/10)\r", "resolving", 7, "Đang ghép dữ liệu…"},
      {"Resolving deltas: 100%\nUpdating files:  30% (3/10)\r", "checkout", 30, "Đang tạo file làm việc…"},
      {"checking out files: 5%", "checkout", 5, "Đang tạo file làm việc…"},
      {"RECEIVING OBJECTS:3%", "receiving", 3, "Đang tải dữ liệu…"},
      {"Receiving objects: many%", nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto step = parseCloneProgress(c.tail);
    if (!c.phase) {
      EXPECT_FALSE(step.has_value()) << c.tail;
      continue;
    }
    ASSERT_TRUE(step.has_value()) << c.tail;
    EXPECT_EQ(step->phase, c.phase) << c.tail;
    EXPECT_EQ(step->percent, c.percent) << c.tail;
    EXPECT_EQ(step->message, c.message) << c.tail;
  }
}

// The exact arguments are pinned end to end, where the real daemon runs git.
TEST(ProjectsCloneCommand, StripsEveryGitVariableInAnyCase) {
  const std::vector<std::string> env = cloneGitEnv({"PATH=/usr/bin", "GIT_DIR=/x", "git_config_global=/y",
                                                    "Git_Askpass=z", "GITHUB_TOKEN=keep", "HOME=/h", "GIT_=1"});
  const std::vector<std::string> want_env = {"PATH=/usr/bin",
                                             "GITHUB_TOKEN=keep",
                                             "HOME=/h",
                                             "GIT_TERMINAL_PROMPT=0",
                                             "GCM_INTERACTIVE=never",
                                             "GIT_PAGER=cat",
                                             "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=yes"};
  EXPECT_EQ(env, want_env);
}

// A fake git first on PATH: it records its pid, then does what the file
// `mode` in its control folder says ("sleep": until killed; "ok": exit 0;
// anything else: exit 1).
class ProjectsCloneLedger : public test::StoreFixture {
 protected:
  void SetUp() override {
    test::StoreFixture::SetUp();
    bin_ = dir_.join("bin");
    ctl_ = dir_.join("ctl");
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(ctl_);
    std::filesystem::create_directories(dir_.join("work"));
    const std::string script = "#!/bin/sh\necho $$ >" + ctl_ +
                               "/pid\nmode=$(cat " + ctl_ +
                               "/mode 2>/dev/null)\n"
                               "case \"$mode\" in\n"
                               "  sleep) exec sleep 300 ;;\n"
                               "  ok) exit 0 ;;\n"
                               "  *) exit 1 ;;\n"
                               "esac\n";
    ASSERT_OK(writeFileAtomic(bin_ + "/git", script, 0755));
    const char* old = ::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    feature_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  void mode(const std::string& m) { ASSERT_OK(writeFileAtomic(ctl_ + "/mode", m, 0644)); }

  ProjectCloneFeature& feature() {
    if (!feature_) {
      CloneDeps d;
      d.store = store_.get();
      d.base_ctx = background();
      d.cleanup_recovered = [this](int64_t pid, const Time& started) {
        cleanups_.push_back({pid, started});
        return cleanup_fails_ ? Error("kill refused") : Error();
      };
      d.limit = limit_;
      d.on_registering = on_registering_;
      feature_ = std::make_unique<ProjectCloneFeature>(std::move(d));
    }
    return *feature_;
  }

  struct Reply {
    int code = 0;
    json body;
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
  };
  Reply serve(Error (ProjectCloneFeature::*h)(http::Exchange&), const std::string& method, const std::string& id = "",
              const std::string& body = "") {
    http::Request r;
    r.ctx = background();
    r.method = method;
    if (!id.empty()) r.path_values["id"] = id;
    test::StringBody src(body);
    r.body = &src;
    test::Recorder w;
    http::serveExchange(w, r, [&](http::Exchange& ex) { return (feature().*h)(ex); }, "clone", *Logger::discard());
    Reply out;
    out.code = w.code;
    if (!w.body.empty()) out.body = json::parse(w.body);
    return out;
  }
  Reply create(const std::string& name, const std::string& path,
               const std::string& url = "https://git.example/org/repo.git") {
    json b{{"name", name}, {"url", url}, {"path", path}};
    return serve(&ProjectCloneFeature::handleProjectClone, "POST", "", b.dump());
  }
  Reply get(const std::string& id) { return serve(&ProjectCloneFeature::handleProjectCloneJobs, "GET", id); }
  Reply list() { return serve(&ProjectCloneFeature::handleProjectCloneJobs, "GET"); }
  Reply cancel(const std::string& id) { return serve(&ProjectCloneFeature::handleProjectCloneCancel, "POST", id); }

  // The job once its state is `state`.
  json waitState(const std::string& id, const std::string& state) {
    json last;
    test::eventually([&] {
      last = get(id).body;
      return last.value("state", "") == state;
    }, 20s);
    return last;
  }

  void seedLedger(const json& jobs) {
    ASSERT_OK(store::Settings(*store_).SetSetting(kCloneJobsKey, jobs.dump()));
  }
  json storedLedger() { return json::parse(text("SELECT value FROM settings WHERE key = 'projects.clone.jobs.v1'")); }

  static json finishedJob(const std::string& id, const std::string& updated) {
    return json{{"id", id},          {"name", "p" + id}, {"path", "/srv/" + id}, {"state", "done"},
                {"phase", "done"},   {"percent", 100},   {"message", "Đã clone và thêm dự án."},
                {"created", updated}, {"updated", updated}, {"started", "0001-01-01T00:00:00Z"}};
  }

  std::string bin_, ctl_, old_path_;
  std::unique_ptr<ProjectCloneFeature> feature_;
  std::vector<std::pair<int64_t, Time>> cleanups_;
  bool cleanup_fails_ = false;
  std::chrono::nanoseconds limit_ = std::chrono::minutes(15);
  std::function<void(std::string_view)> on_registering_;
};

TEST_F(ProjectsCloneLedger, AnOversizedLedgerFailsEveryRoute) {
  ASSERT_OK(store::Settings(*store_).SetSetting(kCloneJobsKey, "[" + std::string(262144, ' ') + "]"));
  ASSERT_OK(feature().recover());  // logged, start-up goes on
  for (const Reply& r : {list(), get("abc"), cancel("abc"), create("shop", dir_.join("work/shop"))}) {
    EXPECT_EQ(r.code, 500) << r.body.dump();
    EXPECT_EQ(r.error(), "Không đọc được sổ clone");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.join("work/shop")));
}

TEST_F(ProjectsCloneLedger, LoadingDropsNullsAndIdlessEntriesAndSettlesActiveJobs) {
  json running = finishedJob("a1", "2026-01-01T00:00:00Z");
  running["state"] = "running";
  running["phase"] = "receiving";
  json cancelling = finishedJob("a2", "2026-01-01T00:00:00Z");
  cancelling["state"] = "cancelling";
  json dup_old = finishedJob("d1", "2026-01-01T00:00:00Z");
  json dup_new = finishedJob("d1", "2026-02-01T00:00:00Z");
  dup_new["name"] = "later";
  seedLedger(json::array({nullptr, running, json{{"name", "no id"}}, cancelling, dup_old, dup_new}));
  ASSERT_OK(feature().recover());
  json all = list().body;
  ASSERT_EQ(all.size(), 3u) << all.dump();
  for (const std::string id : {"a1", "a2"}) {
    json j = get(id).body;
    EXPECT_EQ(j["state"], "interrupted") << id;
    EXPECT_EQ(j["phase"], "interrupted") << id;
    EXPECT_EQ(j["message"],
              "Clone bị gián đoạn khi daemon dừng. Kiểm tra thư mục đích trước khi thử lại; không có file nào bị tự xóa.");
  }
  EXPECT_EQ(get("d1").body["name"], "later");
  EXPECT_EQ(get("d1").body["updated"], "2026-02-01T00:00:00Z") << "finished jobs are kept as stored";
  EXPECT_TRUE(cleanups_.empty()) << "no recorded process: nothing to stop";
  EXPECT_EQ(storedLedger().size(), 3u) << "the settled ledger is saved at once";
}

TEST_F(ProjectsCloneLedger, AnUnstoppableRecordedTreeHoldsItsSlotUntilARetryConfirmsTheStop) {
  platform::SpawnSpec s;
  s.argv = {"/bin/sleep", "300"};
  auto tree = platform::ProcessTree::start(s);
  ASSERT_OK(tree);
  json stuck = finishedJob("c1", "2026-01-01T00:00:00Z");
  stuck["state"] = "running";
  stuck["phase"] = "receiving";
  stuck["pid"] = (*tree)->pid();
  stuck["started"] = formatRFC3339Nano((*tree)->started().utc());
  json other = stuck;
  other["id"] = "c2";
  other["name"] = "other";
  other["path"] = "/srv/other";
  seedLedger(json::array({stuck, other}));
  cleanup_fails_ = true;
  ASSERT_OK(feature().recover());
  ASSERT_EQ(cleanups_.size(), 2u);
  EXPECT_EQ(cleanups_[0].first, (*tree)->pid());
  EXPECT_TRUE(platform::sameProcessStart(cleanups_[0].second, (*tree)->started()));
  json j = get("c1").body;
  EXPECT_EQ(j["state"], "cleanup_needed");
  EXPECT_EQ(j["phase"], "cleanup_needed");
  EXPECT_EQ(j["message"], "Chưa xác nhận dừng Git. Bấm Thử dừng lại trước khi clone tiếp.");

  // Both slots are held: a third clone waits.
  Reply third = create("third", dir_.join("work/third"));
  EXPECT_EQ(third.code, 409);
  EXPECT_EQ(third.error(), "Đang clone hai repo; chờ một tác vụ hoàn tất");
  // A name of a stranded job in another case is the name conflict.
  EXPECT_EQ(create("OTHER", dir_.join("work/x")).error(), "Tên hoặc thư mục này đang được clone");

  Reply retry = cancel("c1");
  EXPECT_EQ(retry.code, 200);
  EXPECT_EQ(retry.body["state"], "cleanup_needed");
  EXPECT_EQ(retry.body["message"], "Vẫn chưa xác nhận dừng Git; giữ khóa tác vụ. Kiểm tra tiến trình rồi Thử dừng lại.");
  EXPECT_NE(retry.body["updated"], j["updated"]);

  cleanup_fails_ = false;
  Reply confirmed = cancel("c1");
  EXPECT_EQ(confirmed.code, 200);
  EXPECT_EQ(confirmed.body["state"], "interrupted");
  EXPECT_EQ(confirmed.body["phase"], "interrupted");
  EXPECT_EQ(confirmed.body["message"], "Đã xác nhận dừng Git. Kiểm tra thư mục đích; dữ liệu đã tải được giữ lại.");
  EXPECT_EQ(cleanups_.back().first, (*tree)->pid());
  json stored;
  for (const json& e : storedLedger())
    if (e["id"] == "c1") stored = e;
  EXPECT_EQ(stored["state"], "interrupted");
  // A finished job answers unchanged.
  Reply again = cancel("c1");
  EXPECT_EQ(again.body, confirmed.body);
  EXPECT_EQ(cancel("nope").code, 404);
  EXPECT_EQ(cancel("nope").error(), "Không có tác vụ clone");
}

TEST_F(ProjectsCloneLedger, ANewJobPrunesTheFinishedJobUpdatedLongestAgo) {
  json jobs = json::array();
  for (int i = 0; i < 24; ++i) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2026-01-%02dT00:00:00Z", 28 - i);
    jobs.push_back(finishedJob("f" + std::to_string(i), ts));
  }
  jobs[5]["state"] = jobs[5]["phase"] = "failed";
  seedLedger(jobs);
  mode("fail");
  Reply r = create("shop", dir_.join("work/shop"));
  ASSERT_EQ(r.code, 202) << r.body.dump();
  const std::string id = r.body["id"];
  EXPECT_EQ(id.size(), 32u);
  waitState(id, "failed");
  json all = list().body;
  EXPECT_EQ(all.size(), 24u);
  for (const json& j : all) EXPECT_NE(j["id"], "f23") << "the oldest finished job goes first";
  EXPECT_EQ(storedLedger().size(), 24u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.join("work/shop"))) << "the target is never removed";
}

TEST_F(ProjectsCloneLedger, TheRestartGuardCountsActiveJobsAndHoldsOffNewClones) {
  mode("sleep");
  Reply r = create("shop", dir_.join("work/shop"));
  ASSERT_EQ(r.code, 202) << r.body.dump();
  auto [none, count] = feature().beginCloneSafeRestart();
  EXPECT_FALSE(none);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(cancel(r.body["id"]).code, 200);
  waitState(r.body["id"], "cancelled");

  auto [release, zero] = feature().beginCloneSafeRestart();
  ASSERT_TRUE(release);
  EXPECT_EQ(zero, 0);
  EXPECT_FALSE(feature().beginCloneSafeRestart().first) << "one reservation at a time";
  Reply held = create("next", dir_.join("work/next"));
  EXPECT_EQ(held.code, 409);
  EXPECT_EQ(held.error(), "TellVane đang khởi động bản mới; đợi tải lại trang trước khi clone");
  EXPECT_FALSE(std::filesystem::exists(dir_.join("work/next")));
  release();
  mode("fail");
  EXPECT_EQ(create("next", dir_.join("work/next")).code, 202);
}

TEST_F(ProjectsCloneLedger, NoGitOnPathIsRefusedBeforeAnythingIsMade) {
  ::setenv("PATH", dir_.join("work").c_str(), 1);
  Reply r = create("shop", dir_.join("work/shop"));
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error(), "Máy chạy TellVane chưa có Git trong PATH");
  EXPECT_FALSE(std::filesystem::exists(dir_.join("work/shop")));
  EXPECT_TRUE(list().body.empty());
}

TEST_F(ProjectsCloneLedger, GitIsStoppedWhenItsIdentityCannotBeSaved) {
  // Every save that would record a process fails.
  exec("CREATE TRIGGER clone_pid_refused BEFORE INSERT ON settings "
       "WHEN NEW.key = 'projects.clone.jobs.v1' AND NEW.value LIKE '%\"pid\":%' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  mode("sleep");
  Reply r = create("shop", dir_.join("work/shop"));
  ASSERT_EQ(r.code, 202) << r.body.dump();
  json j = waitState(r.body["id"], "failed");
  EXPECT_EQ(j["message"], "Không lưu được danh tính tiến trình; đã dừng clone. Kiểm tra thư mục đích.");
  pid_t git = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream f(ctl_ + "/pid");
    return static_cast<bool>(f >> git);
  }));
  EXPECT_TRUE(test::eventually([&] { return !platform::pidAlive(git); }, 5s));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.join("work/shop")));
  EXPECT_FALSE(store::Projects(*store_).Project("shop").has_value());
}

TEST_F(ProjectsCloneLedger, AClonePastItsLimitEndsInterrupted) {
  limit_ = 400ms;
  mode("sleep");
  Reply r = create("slow", dir_.join("work/slow"));
  ASSERT_EQ(r.code, 202) << r.body.dump();
  json j = waitState(r.body["id"], "interrupted");
  EXPECT_EQ(j["message"], "Clone quá 15 phút nên đã dừng. Kiểm tra thư mục đích trước khi thử lại.");
  EXPECT_GT(j.value("pid", 0), 0);
  const pid_t pid = j["pid"];
  EXPECT_TRUE(test::eventually([&] { return !platform::pidAlive(pid); }, 5s));
  EXPECT_FALSE(store::Projects(*store_).Project("slow").has_value());
}

TEST_F(ProjectsCloneLedger, ACancelWhileRegisteringChangesNothing) {
  std::promise<std::string> at_registering;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  on_registering_ = [&](std::string_view id) {
    at_registering.set_value(std::string(id));
    go.wait();
  };
  mode("ok");
  Reply r = create("shop", dir_.join("work/shop"));
  ASSERT_EQ(r.code, 202) << r.body.dump();
  auto reached = at_registering.get_future();
  ASSERT_EQ(reached.wait_for(20s), std::future_status::ready);
  json before = get(r.body["id"]).body;
  EXPECT_EQ(before["state"], "running");
  EXPECT_EQ(before["phase"], "registering");
  EXPECT_EQ(before["percent"], 100);
  EXPECT_EQ(before["message"], "Đang thêm dự án…");
  Reply c = cancel(r.body["id"]);
  EXPECT_EQ(c.code, 200);
  EXPECT_EQ(c.body, before);
  go_on.set_value();
  json done = waitState(r.body["id"], "done");
  EXPECT_EQ(done["message"], "Đã clone và thêm dự án.");
  auto p = store::Projects(*store_).Project("shop");
  ASSERT_OK(p);
  EXPECT_EQ(p->path, done["path"]);
  EXPECT_EQ(p->id.size(), 3u);
  EXPECT_TRUE(p->tuning.smart_remind);
  EXPECT_FALSE(p->tuning.prompt_prefix_on);
}

}  // namespace
}  // namespace tv::projects
