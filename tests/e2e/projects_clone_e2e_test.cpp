// Clone jobs on the real daemon: the creation checks in their order, a job
// followed from "connecting" through git's progress to "done" and a project,
// git's exact command line and cleaned environment, cancels (of a running
// job, of a finished one, and racing git's own end), a daemon killed during a
// clone and the next one settling it, an oversized ledger, and a real git
// cloning from a loopback HTTPS Git host. A fake git first on PATH records
// its arguments, environment and pid and does what its control folder says.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/proc.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/daemon.h"
#include "support/https_host.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

// SetUp fills in the control folder and installs this as "git". It records its arguments one per
// line, so an empty argument would still take a line. The environment comes from /proc, which
// holds what was passed at exec, not what the shell changed later. A missing or unknown mode fails
// with 128, like a remote error. In "progress" the last report stops at 42% until the file "go"
// appears, so a test can look at that phase without racing it. In "sleep" the exec keeps the
// recorded pid valid for the sleeping process.
constexpr const char* kFakeGit = R"SH(#!/bin/sh
ctl=@CTL@
for a in "$@"; do printf '%s\n' "$a"; done >"$ctl/args"
tr '\0' '\n' </proc/$$/environ >"$ctl/env"
echo $$ >"$ctl/pid"
case "$(cat "$ctl/mode" 2>/dev/null)" in
  progress)
    printf 'Cloning into...\nReceiving objects:  10%% (1/10)\r' >&2
    sleep 0.4
    printf 'Receiving objects: 100%% (10/10), done.\nResolving deltas:  42%% (4/10)\r' >&2
    while [ ! -e "$ctl/go" ]; do sleep 0.05; done
    exit 0 ;;
  child)
    sleep 300 &
    echo $! >"$ctl/child"
    wait ;;
  brief)
    sleep 0.3
    exit 0 ;;
  sleep) exec sleep 300 ;;
  ok) exit 0 ;;
  *) echo "fatal: remote error" >&2; exit 128 ;;
esac
)SH";

// getline drops the newline that ends the last entry, so fifteen recorded arguments give fifteen
// strings and no empty one at the end.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(test::readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test gets its own temp tree with a home, a PATH folder, a control folder and a work folder.
// Daemons started one after another in a test share that home, which is how a later one finds the
// jobs of an earlier one.
class ProjectsCloneE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("home");
    bin_ = tmp_.join("bin");
    ctl_ = tmp_.join("ctl");
    // canonical resolves links in the temp path, so paths built from work_ can be compared as
    // plain strings with the paths in the daemon's replies.
    work_ = fs::canonical(tmp_.path()).string() + "/work";
    for (const std::string& d : {home_, bin_, ctl_, work_}) fs::create_directories(d);
    std::string script = kFakeGit;
    // The five characters of the marker give way to the folder's path, which lands unquoted in a
    // shell assignment. The temp path must therefore hold no spaces or shell characters.
    script.replace(script.find("@CTL@"), 5, ctl_);
    test::writeFile(bin_ + "/git", script);
    // The mode comes to 0744. Without the owner's execute bit a PATH search would pass this file
    // over, and a real git might run in its place.
    fs::permissions(bin_ + "/git", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // With fake_git false the PATH folder is left unset and the daemon finds the installed git.
  // Readiness is an EXPECT because ASSERT cannot be used in a function that returns a value, so a
  // daemon that failed to start is still returned.
  std::unique_ptr<test::Daemon> startDaemon(std::vector<std::string> env = {}, bool fake_git = true) {
    test::DaemonOptions opt;
    opt.home = home_;
    if (fake_git) opt.bin_dir = bin_;
    opt.env = std::move(env);
    auto d = std::make_unique<test::Daemon>(opt);
    EXPECT_TRUE(d->ready()) << d->startError() << d->output();
    return d;
  }

  // The script reads the mode once as it starts, so set it before creating the clone. A later
  // change touches no clone whose git has already read it.
  void mode(const std::string& m) { test::writeFile(ctl_ + "/mode", m); }

  // An empty body becomes a JSON null, where parse would throw.
  static json body(const test::RawReply& r) { return r.body.empty() ? json() : json::parse(r.body); }
  // value() throws on anything but an object, hence the check. A reply without an error gives "".
  static std::string errorOf(const test::RawReply& r) {
    json b = body(r);
    return b.is_object() ? b.value("error", "") : "";
  }

  test::RawReply create(test::Daemon& d, const std::string& name, const std::string& path,
                        const std::string& url = "https://git.example/org/repo.git") {
    return d.call("POST", "/projects/clone", json{{"name", name}, {"url", url}, {"path", path}}.dump());
  }
  json job(test::Daemon& d, const std::string& id) { return body(d.call("GET", "/project-clone-jobs/" + id)); }
  // Polls the job until pred holds. A timeout is not reported here: the last answer seen is
  // returned, so the caller's own checks fail and show the state the job was stuck in.
  json waitFor(test::Daemon& d, const std::string& id, const std::function<bool(const json&)>& pred,
               std::chrono::seconds limit = 20s) {
    json last;
    eventually([&] {
      last = job(d, id);
      return pred(last);
    }, limit);
    return last;
  }
  json waitState(test::Daemon& d, const std::string& id, const std::string& state) {
    return waitFor(d, id, [&](const json& j) { return j.value("state", "") == state; });
  }
  // The shell creates the file before it writes the number, so an open file may still be empty.
  // Reading is retried until a positive number comes out, and a timeout gives 0.
  pid_t pidIn(const std::string& file) {
    pid_t p = 0;
    eventually([&] {
      std::ifstream f(file);
      return static_cast<bool>(f >> p) && p > 0;
    });
    return p;
  }
  // A clone whose fake git runs with a child until stopped, once its pid is recorded.
  struct ChildClone {
    // Stays empty when the clone was refused, so callers assert on it before they use the pids.
    std::string id;
    pid_t git = 0, child = 0;
  };
  // Call this once per test: nothing removes the pid files, so a second call could read the
  // numbers of the first run.
  ChildClone childClone(test::Daemon& d, const std::string& name) {
    mode("child");
    auto r = create(d, name, work_ + "/" + name);
    EXPECT_EQ(r.status, 202) << r.body;
    ChildClone c;
    if (r.status != 202) return c;
    c.id = body(r)["id"];
    c.git = pidIn(ctl_ + "/pid");
    c.child = pidIn(ctl_ + "/child");
    // The script's own files show that git runs, not that the daemon has noted it. Waiting for the
    // job to report a pid means a test that kills the daemon next does so after that point.
    waitFor(d, c.id, [](const json& j) { return j.value("pid", 0) > 0; });
    return c;
  }
  // The first project with this name decides. A missing name and a different path both give false.
  bool projectAt(test::Daemon& d, const std::string& name, const std::string& path) {
    for (const json& p : body(d.call("GET", "/projects")))
      if (p["name"] == name) return p["path"] == path;
    return false;
  }

  test::TempDir tmp_;
  std::string home_, bin_, ctl_, work_;
};

TEST_F(ProjectsCloneE2E, CreationChecksRunInOrder) {
  auto d = startDaemon();
  // Takes the name "site", which the cases below use to place the check for a taken name among the
  // others.
  ASSERT_EQ(d->call("POST", "/projects", json{{"name", "site"}, {"path", work_}}.dump()).status, 201);
  fs::create_directories(work_ + "/exists");
  // Several requests are wrong in two or more ways, and the answer tells which check came first.
  // For example "site" with an http URL and a relative path gets the URL message, while the same
  // name and path with a good URL get the 409 for the name. An empty error means that any message
  // will do.
  struct Case {
    const char* what;
    json req;
    int status;
    std::string error;
  } cases[] = {
      {"unknown key", json{{"name", "a"}, {"url", "git@h:o/r"}, {"path", work_ + "/a"}, {"branch", "x"}}, 400,
       "invalid JSON body: "},
      {"bad name before a bad url", json{{"name", "a/b"}, {"url", "nope"}, {"path", "rel"}}, 400, ""},
      {"bad url before a taken name", json{{"name", "site"}, {"url", "http://h/o/r"}, {"path", "rel"}}, 400,
       "Nhập URL clone HTTPS hoặc SSH của repo; không kèm mật khẩu/token"},
      {"file urls are refused", json{{"name", "a"}, {"url", "file://" + work_ + "/exists"}, {"path", work_ + "/a"}},
       400, "Nhập URL clone HTTPS hoặc SSH của repo; không kèm mật khẩu/token"},
      {"taken name before a relative path", json{{"name", "site"}, {"url", "git@h:o/r"}, {"path", "rel"}}, 409,
       "Tên dự án đã tồn tại"},
      {"relative path", json{{"name", "a"}, {"url", "git@h:o/r"}, {"path", "rel/a"}}, 400,
       "Chọn đường dẫn tuyệt đối cho thư mục mới"},
      {"missing parent", json{{"name", "a"}, {"url", "git@h:o/r"}, {"path", work_ + "/none/a"}}, 400,
       "Thư mục cha chưa tồn tại hoặc không đọc được"},
      {"existing target", json{{"name", "a"}, {"url", "git@h:o/r"}, {"path", work_ + "/exists/"}}, 409,
       "Thư mục đích phải chưa tồn tại và thư mục cha phải cho phép ghi"},
  };
  // The expected text is compared as a prefix, because the message for a bad body goes on with
  // details after "invalid JSON body: ".
  for (const Case& c : cases) {
    auto r = d->call("POST", "/projects/clone", c.req.dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.error.empty())
      EXPECT_NE(errorOf(r), "") << c.what;
    else
      EXPECT_EQ(errorOf(r).substr(0, c.error.size()), c.error) << c.what << ": " << r.body;
  }
  // A refusal leaves the disk as it was: no target, no parent made on the way, nothing put into
  // the existing folder.
  EXPECT_FALSE(fs::exists(work_ + "/a"));
  EXPECT_FALSE(fs::exists(work_ + "/none"));
  EXPECT_TRUE(fs::is_empty(work_ + "/exists"));

  // Both clones must stay running through the checks that follow, or the limit of two would not be
  // reached.
  mode("sleep");
  auto alpha = create(*d, "Alpha", work_ + "/alpha");
  // "sub" does not exist, so this path can be accepted only if it is shortened as text first:
  // "/./sub/../beta" becomes "/beta".
  auto beta = create(*d, "beta", work_ + "/./sub/../beta");
  ASSERT_EQ(alpha.status, 202) << alpha.body;
  ASSERT_EQ(beta.status, 202) << beta.body;
  EXPECT_EQ(body(beta)["path"], work_ + "/beta");
  const std::string conflict = "Tên hoặc thư mục này đang được clone";
  // Both slots are taken by now, so the count would refuse this too. Getting the conflict message
  // proves the order, and "ALPHA" against "Alpha" shows that case does not tell names apart.
  EXPECT_EQ(errorOf(create(*d, "ALPHA", work_ + "/other")), conflict) << "the name, before the count";
  // The name is new here, so the clash comes from the folder alone, with "BETA" and "beta" counted
  // as the same target.
  EXPECT_EQ(errorOf(create(*d, "gamma", work_ + "/BETA")), conflict) << "the target, before the count";
  // Neither name nor folder clashes, which leaves the count as the reason for the refusal.
  auto third = create(*d, "gamma", work_ + "/gamma");
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(errorOf(third), "Đang clone hai repo; chờ một tác vụ hoàn tất");
  EXPECT_FALSE(fs::exists(work_ + "/gamma"));
  for (const auto* r : {&alpha, &beta}) {
    const std::string id = body(*r)["id"];
    EXPECT_EQ(d->call("POST", "/project-clone-jobs/" + id + "/cancel").status, 200);
    waitState(*d, id, "cancelled");
  }
  EXPECT_EQ(d->call("GET", "/project-clone-jobs/nope").status, 404);
  EXPECT_EQ(errorOf(d->call("GET", "/project-clone-jobs/nope")), "Không có tác vụ clone");
  // Finished jobs stay in the list, while refused requests never became jobs: two were accepted,
  // so two are listed.
  EXPECT_EQ(body(d->call("GET", "/projects/clone")).size(), 2u);
  EXPECT_EQ(d->stop(), 0) << d->log();
}

TEST_F(ProjectsCloneE2E, AJobReportsProgressThenRegistersItsProject) {
  // Two git variables in different case must be kept from git, and one unrelated variable must get
  // through. Passing the first would point git at another repository.
  auto d = startDaemon({"GIT_DIR=" + work_ + "/not-this", "Git_Work_Tree=/nowhere", "CLONE_E2E_KEEP=1"});
  mode("progress");
  // The trailing slash goes in and must not come back: the job's path below ends in "/shop".
  auto r = create(*d, "shop", work_ + "/shop/");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  json j = body(r);
  const std::string id = j["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(j["name"], "shop");
  EXPECT_EQ(j["path"], work_ + "/shop");
  // The reply describes the job before git is known to run: percent is -1 for unknown, the start
  // time is the zero time and there is no pid.
  EXPECT_EQ(j["state"], "running");
  EXPECT_EQ(j["phase"], "connecting");
  EXPECT_EQ(j["percent"], -1);
  EXPECT_EQ(j["message"], "Đang kết nối repository…");
  EXPECT_EQ(j["started"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("pid"));
  // The target folder is already there when the request is answered, before git has reported
  // anything.
  EXPECT_TRUE(fs::is_directory(work_ + "/shop"));

  // The fake git waits at 42% for the "go" file, so this phase lasts until the test ends it and
  // the exact numbers can be checked.
  json resolving = waitFor(*d, id, [](const json& j) { return j.value("phase", "") == "resolving"; });
  EXPECT_EQ(resolving["state"], "running");
  EXPECT_EQ(resolving["percent"], 42);
  EXPECT_EQ(resolving["message"], "Đang ghép dữ liệu…");
  EXPECT_GT(resolving.value("pid", 0), 0);
  EXPECT_NE(resolving["started"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(resolving["pid"], pidIn(ctl_ + "/pid"));
  // The temporary stream closes at the end of the statement, and the file's existence lets the
  // script leave its loop and exit with 0.
  std::ofstream(ctl_ + "/go") << "1";

  json done = waitState(*d, id, "done");
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["message"], "Đã clone và thêm dự án.");
  EXPECT_TRUE(projectAt(*d, "shop", work_ + "/shop"));
  json listed = body(d->call("GET", "/projects/clone"));
  ASSERT_EQ(listed.size(), 1u);
  // The list and the single lookup give the same JSON for a job, field for field.
  EXPECT_EQ(listed[0], done);

  std::vector<std::string> args = readLines(ctl_ + "/args");
  // Four "-c" pairs make eight, and the command, three options, "--", the URL and the target make
  // seven more. The assert also guards the index into args below.
  ASSERT_EQ(args.size(), 15u);
  const std::string hooks_prefix = "core.hooksPath=";
  ASSERT_EQ(args[1].substr(0, hooks_prefix.size()), hooks_prefix);
  // The folder's name differs from run to run, so it is cut out of the real argument and put into
  // the expected list, which also proves that hooks and template share one folder.
  const std::string hooks = args[1].substr(hooks_prefix.size());
  EXPECT_EQ(fs::path(hooks).filename().string().substr(0, 15), "tellvane-clone-") << hooks;
  EXPECT_EQ(fs::path(hooks).parent_path(), fs::temp_directory_path());
  // The order matters to git: "-c" settings must stand before "clone", and after "--" the URL and
  // target cannot be taken for options.
  const std::vector<std::string> want = {"-c",
                                         "core.hooksPath=" + hooks,
                                         "-c",
                                         "protocol.file.allow=never",
                                         "-c",
                                         "protocol.ext.allow=never",
                                         "-c",
                                         "core.askPass=",
                                         "clone",
                                         "--progress",
                                         "--no-recurse-submodules",
                                         "--template=" + hooks,
                                         "--",
                                         "https://git.example/org/repo.git",
                                         work_ + "/shop"};
  EXPECT_EQ(args, want);
  EXPECT_FALSE(fs::exists(hooks)) << "the empty hook folder is removed";

  std::vector<std::string> env = readLines(ctl_ + "/env");
  std::vector<std::string> git_entries;
  bool kept = false;
  for (const std::string& e : env) {
    // Upper-casing the first four characters catches "Git_Work_Tree" as well as "GIT_DIR". The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    std::string upper = e.substr(0, 4);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "GIT_") git_entries.push_back(e);
    if (e == "CLONE_E2E_KEEP=1") kept = true;
  }
  EXPECT_TRUE(kept);
  // An exact list, so an inherited git variable fails the test as surely as a missing one.
  // GCM_INTERACTIVE does not start with "GIT_" and is left to the check of the tail.
  const std::vector<std::string> want_git = {"GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat",
                                             "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=yes"};
  EXPECT_EQ(git_entries, want_git) << "no GIT_DIR or Git_Work_Tree from the daemon";
  ASSERT_GE(env.size(), 4u);
  // The daemon's four settings come last, after the inherited entries. The size check above keeps
  // end() - 4 inside the vector.
  const std::vector<std::string> tail(env.end() - 4, env.end());
  const std::vector<std::string> want_tail = {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never", "GIT_PAGER=cat",
                                              "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=yes"};
  EXPECT_EQ(tail, want_tail);
  EXPECT_EQ(d->stop(), 0) << d->log();
}

TEST_F(ProjectsCloneE2E, ACancelStopsGitAndItsChildrenAndKeepsTheFolder) {
  auto d = startDaemon();
  const ChildClone running = childClone(*d, "shop");
  ASSERT_FALSE(running.id.empty());
  const std::string id = running.id;
  const pid_t git = running.git, child = running.child;
  // Stands for data git had fetched before the cancel, and must still be there afterwards.
  std::ofstream(work_ + "/shop/fetched") << "data";

  // The reply does not wait for the processes to end. It says "cancelling", and the final state
  // has to be polled for.
  auto c = d->call("POST", "/project-clone-jobs/" + id + "/cancel");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(body(c)["state"], "cancelling");
  EXPECT_EQ(body(c)["message"], "Đang dừng Git và các tiến trình con…");
  json j = waitState(*d, id, "cancelled");
  EXPECT_EQ(j["phase"], "cancelled");
  EXPECT_EQ(j["message"], "Đã dừng clone. Kiểm tra thư mục đích; dữ liệu đã tải được giữ lại.");
  // The script and its background sleep are separate processes, so stopping just the pid the
  // daemon started would leave the child alive.
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(git) && !platform::pidAlive(child); }, 10s));
  EXPECT_EQ(test::readFile(work_ + "/shop/fetched"), "data") << "the folder and what it holds stay";
  EXPECT_FALSE(projectAt(*d, "shop", work_ + "/shop"));
  EXPECT_TRUE(body(d->call("GET", "/projects")).empty());

  // Cancelling twice is no error: the second answer is compared whole with the finished job, so no
  // field may move.
  auto again = d->call("POST", "/project-clone-jobs/" + id + "/cancel");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body(again), j) << "a finished job answers unchanged";

  // git ending by itself just as the cancel arrives: an accepted cancel
  // never lets the folder become a project.
  mode("brief");
  for (int i = 0; i < 4; ++i) {
    const std::string name = "race" + std::to_string(i);
    auto rr = create(*d, name, work_ + "/" + name);
    ASSERT_EQ(rr.status, 202) << rr.body;
    const std::string rid = body(rr)["id"];
    // The waits are 200, 260, 320 and 380 ms against a git that sleeps 300 ms, so cancels fall on
    // both sides of its end. Which side wins in a given round is left open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 60 * i));
    auto rc = d->call("POST", "/project-clone-jobs/" + rid + "/cancel");
    ASSERT_EQ(rc.status, 200);
    json fin = waitFor(*d, rid, [](const json& j) {
      std::string s = j.value("state", "");
      return s != "running" && s != "cancelling";
    });
    // The cancel's own reply decides what must follow. "cancelling" means it was accepted and must
    // end without a project. Otherwise the job had finished first and must be "done" with its
    // project registered.
    if (body(rc)["state"] == "cancelling") {
      EXPECT_EQ(fin["state"], "cancelled") << fin.dump();
      EXPECT_FALSE(projectAt(*d, name, work_ + "/" + name)) << fin.dump();
    } else {
      EXPECT_EQ(fin["state"], "done") << fin.dump();
      EXPECT_TRUE(projectAt(*d, name, work_ + "/" + name)) << fin.dump();
    }
    EXPECT_TRUE(fs::is_directory(work_ + "/" + name));
  }
  EXPECT_EQ(d->stop(), 0) << d->log();
}

TEST_F(ProjectsCloneE2E, ADaemonKilledDuringACloneLeavesItInterruptedAndNothingRunning) {
  auto d = startDaemon();
  const ChildClone running = childClone(*d, "shop");
  ASSERT_FALSE(running.id.empty());
  const std::string id = running.id;
  const pid_t git = running.git, child = running.child;
  // No orderly shutdown here, so the daemon gets no chance to settle the job or stop git itself.
  ASSERT_TRUE(d->kill());
  d.reset();

  auto next = startDaemon();
  // Read once without polling: the job must be settled by the time the new daemon is ready.
  json j = job(*next, id);
  EXPECT_EQ(j["state"], "interrupted");
  EXPECT_EQ(j["phase"], "interrupted");
  EXPECT_EQ(j["message"],
            "Clone bị gián đoạn khi daemon dừng. Kiểm tra thư mục đích trước khi thử lại; không có file nào bị tự xóa.");
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(git) && !platform::pidAlive(child); }, 10s));
  EXPECT_TRUE(fs::is_directory(work_ + "/shop"));
  EXPECT_FALSE(projectAt(*next, "shop", work_ + "/shop"));
  // The slot is free again. A daemon stopped in order cancels its clone and
  // saves that before it goes.
  mode("sleep");
  auto other = create(*next, "other", work_ + "/other");
  ASSERT_EQ(other.status, 202) << other.body;
  const std::string other_id = body(other)["id"];
  // Without a recorded pid there would be nothing to check after the stop.
  waitFor(*next, other_id, [](const json& j) { return j.value("pid", 0) > 0; });
  const pid_t other_git = job(*next, other_id)["pid"];
  EXPECT_EQ(next->stop(), 0) << next->log();
  // Checked at once rather than polled, so git must be gone before the daemon's stop returns.
  EXPECT_FALSE(platform::pidAlive(other_git));
  auto third = startDaemon();
  json stopped = job(*third, other_id);
  EXPECT_EQ(stopped["state"], "cancelled") << stopped.dump();
  EXPECT_EQ(stopped["message"], "Đã dừng clone. Kiểm tra thư mục đích; dữ liệu đã tải được giữ lại.");
  EXPECT_EQ(third->stop(), 0) << third->log();
}

TEST_F(ProjectsCloneE2E, AnOversizedLedgerIsReportedAndRefused) {
  {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Spaces between brackets are still a valid empty JSON array, so what is refused is the
    // length, 300002 bytes, not the syntax. The enclosing block closes the store before the daemon
    // opens the same file.
    ASSERT_TRUE(
        store::Settings(**st).SetSetting("projects.clone.jobs.v1", "[" + std::string(300000, ' ') + "]").ok());
  }
  auto d = startDaemon();
  EXPECT_NE(d->log().find("msg=\"clone recovery\""), std::string::npos) << d->log();
  // Job "x" does not exist, yet the answer is 500 and not 404: the ledger is read before the job
  // is looked up.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/projects/clone"}, {"GET", "/project-clone-jobs/x"}, {"POST", "/project-clone-jobs/x/cancel"}}) {
    auto r = d->call(method, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(errorOf(r), "Không đọc được sổ clone") << path;
  }
  auto r = create(*d, "shop", work_ + "/shop");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "Không đọc được sổ clone");
  // The ledger is read before the target is created, so a refused clone leaves no folder behind.
  EXPECT_FALSE(fs::exists(work_ + "/shop"));
  EXPECT_EQ(d->stop(), 0) << d->log();
}

// The real git, cloning over HTTPS from git http-backend on loopback.
TEST_F(ProjectsCloneE2E, RealGitClonesFromALoopbackHTTPSHost) {
  test::TempDir host_dir;
  test::HttpsFileHost host(host_dir, /*git=*/true);
  ASSERT_EQ(host.startError(), "");
  const std::string src = tmp_.join("src");
  fs::create_directories(src);
  std::ofstream(src + "/README.md") << "# hello\n";
  // Builds one commit and a bare copy of it under the host's web folder. The identity is passed
  // with "-c" so that the commit works on a machine where git has no user set.
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"git", "-C", src, "init", "-q", "-b", "main"},
           {"git", "-C", src, "add", "README.md"},
           {"git", "-C", src, "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "first"},
           {"git", "clone", "-q", "--bare", src, host.www() + "/repo.git"}}) {
    auto res = test::runProcess(cmd);
    ASSERT_EQ(res.exit_code, 0) << cmd[3] << ": " << res.err;
  }
  const std::string git_home = tmp_.join("githome");
  fs::create_directories(git_home);
  // Git must accept the host's certificate, and the setting goes through a config file because the
  // daemon strips inherited git variables.
  std::ofstream(git_home + "/.gitconfig") << "[http]\n\tsslCAInfo = " << host.caFile() << "\n";

  // Both variables point into the test's folder, which keeps the developer's own global git config
  // out of the clone.
  auto d = startDaemon({"HOME=" + git_home, "XDG_CONFIG_HOME=" + git_home + "/.config"}, false);
  auto r = create(*d, "hello", work_ + "/hello", host.base() + "/repo.git");
  ASSERT_EQ(r.status, 202) << r.body;
  // Waits for any final state, so a failed clone is reported with its message at once instead of
  // running into the limit.
  json done = waitFor(*d, body(r)["id"], [](const json& j) {
    std::string s = j.value("state", "");
    return s != "running" && s != "cancelling";
  }, 60s);
  EXPECT_EQ(done["state"], "done") << done.dump() << d->log();
  EXPECT_EQ(test::readFile(work_ + "/hello/README.md"), "# hello\n");
  EXPECT_TRUE(fs::is_directory(work_ + "/hello/.git"));
  EXPECT_FALSE(fs::exists(work_ + "/hello/.git/hooks")) << "no hooks from a template";
  // The folder is the user's: its mode is the clone's own, not the daemon's
  // private one, and what git writes in it follows the user's umask.
  const mode_t user_mask = ::umask(0);
  ::umask(user_mask);
  EXPECT_EQ(fs::status(work_ + "/hello").permissions(), static_cast<fs::perms>(0755));
  // The umask can be read only by setting it, so it was set to 0 and put straight back. With a
  // umask of 022, for example, 0666 becomes 0644.
  EXPECT_EQ(fs::status(work_ + "/hello/README.md").permissions(), static_cast<fs::perms>(0666 & ~user_mask));
  EXPECT_TRUE(projectAt(*d, "hello", work_ + "/hello"));

  // The request is accepted because only git, once running, can find out that the repository is
  // missing.
  auto missing = create(*d, "missing", work_ + "/missing", host.base() + "/missing.git");
  ASSERT_EQ(missing.status, 202) << missing.body;
  json failed = waitState(*d, body(missing)["id"], "failed");
  EXPECT_EQ(failed["message"],
            "Không tìm thấy repo hoặc tài khoản Git chưa có quyền đọc. Thư mục đích được giữ lại.")
      << d->log();
  EXPECT_TRUE(fs::is_directory(work_ + "/missing"));
  EXPECT_EQ(d->stop(), 0) << d->log();
}

}  // namespace
}  // namespace tv
