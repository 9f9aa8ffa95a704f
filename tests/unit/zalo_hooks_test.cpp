// The rules' Python hooks run by the real python3 with fixture hook files:
// no function or None, "" in before and after, " DROP " in on_message, a
// number, a hook sleeping past the limit, noise on standard output, a long
// standard error, no interpreter, a python3 that reports version 2, the
// driver edited by hand, a hook file that stopped passing the file rule, and
// an environment without the daemon's secrets.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "platform/process.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "zalo/hooks.h"
#include "zalo/rule_store.h"

namespace tv::zalo::hooks_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class ZcaHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(ensureZcaHooksDir(tmp_.path()));
    fs::create_directories(bridge_);
    fs::create_directories(bin_);
  }
  // Runs that must finish get far more than the daemon's 15 s, and the
  // interpreter probe far more than its 5 s: a loaded machine may start
  // Python slowly, and a probe that runs out takes Python away for the
  // runner's life. The time-out case uses the real limit.
  ZcaHookRunner runner(std::vector<std::string> environ = platform::currentEnviron(),
                       std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    ZcaHookDeps d;
    d.daemon_home = tmp_.path();
    d.bridge_dir = [this]() -> Result<std::string> { return bridge_; };
    d.look_path = [this](const std::string& name) { return platform::lookPath(name, {"PATH=" + path_}); };
    d.environ = std::move(environ);
    d.log = log_.logger;
    d.limit = limit;
    d.probe_limit = std::chrono::minutes(1);
    return ZcaHookRunner(std::move(d));
  }
  std::string hook(const std::string& name, const std::string& body) {
    std::string path = tmp_.join("zalo-hooks/" + name);
    test::writeFile(path, body);
    ::chmod(path.c_str(), 0600);
    return path;
  }
  void fakePython(const std::string& name, const std::string& script) {
    std::string path = bin_ + "/" + name;
    test::writeFile(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
  }

  test::TempDir tmp_;
  test::CapturedLog log_;
  std::string bridge_ = tmp_.join("bridge"), bin_ = tmp_.join("bin");
  // The system's interpreter: a version manager's shim on the caller's PATH
  // (pyenv's runs a shell script per start) would cost each run seconds.
  std::string path_ = "/usr/bin:/bin";
  const nlohmann::ordered_json payload_ = {{"batch", {{"text", "xin chào"}}}};
};

TEST_F(ZcaHooks, AnswersOfPhaseFunctions) {
  ZcaHookRunner r = runner();
  std::string h = hook("h.py",
                       "import sys\n"
                       "if __name__ == '__main__':\n    raise SystemExit('never as main')\n"
                       "def before(p):\n    return ''\n"
                       "def after(p):\n    return p['batch']['text'] + '!'\n"
                       "def on_message(p):\n    return ' DROP '\n"
                       "def on_sent(p):\n    return None\n"
                       "def number(p):\n    return 7\n"
                       "def boom(p):\n    raise ValueError('hỏng')\n");
  struct Case {
    std::string phase, out;
    bool has;
    std::string logged;
  };
  const Case cases[] = {
      {"before", "", true, ""},
      {"after", "xin chào!", true, ""},
      {"on_message", " DROP ", true, ""},
      {"on_sent", "", false, ""},
      {"missing", "", false, ""},
      {"number", "", false, "number() tra ve int, can str hoac None"},
      {"boom", "", false, "boom() nem loi: hỏng"},
  };
  for (const Case& c : cases) {
    ZcaHookAnswer a = r.run(background(), c.phase, h, payload_);
    EXPECT_EQ(a.has, c.has) << c.phase;
    EXPECT_EQ(a.out, c.out) << c.phase;
    if (!c.logged.empty()) {
      EXPECT_THAT(log_.text(), HasSubstr(c.logged)) << c.phase;
    }
  }
  EXPECT_THAT(log_.text(), Not(HasSubstr("on_sent")));
  std::string bad = hook("bad.py", "def before(:\n");
  EXPECT_FALSE(r.run(background(), "before", bad, payload_).has);
  EXPECT_THAT(log_.text(), HasSubstr("nap " + bad + " that bai"));
  EXPECT_FALSE(r.run(background(), "before", "", payload_).has);
}

TEST_F(ZcaHooks, BrokenRunsGiveNoOpinion) {
  ZcaHookRunner r = runner();
  std::string noisy = hook("noisy.py", "def before(p):\n    print('hello')\n    return 'x'\n");
  EXPECT_FALSE(r.run(background(), "before", noisy, payload_).has);
  EXPECT_THAT(log_.text(), HasSubstr("zca hook: bộ chạy trả về dữ liệu không đọc được, dùng mặc định"));

  std::string loud = hook("loud.py", "import sys\ndef before(p):\n    sys.stderr.write('é' * 70000)\n    return 'ok'\n");
  ZcaHookAnswer a = r.run(background(), "before", loud, payload_);
  EXPECT_TRUE(a.has);
  EXPECT_EQ(a.out, "ok");
  std::string text = log_.text();
  auto at = text.find("zca hook: stderr");
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(text.substr(at), HasSubstr("é…"));
  EXPECT_LT(text.size(), 12000u);

  std::string slow = hook("slow.py", "import time\ndef before(p):\n    time.sleep(20)\n    return 'late'\n");
  ZcaHookRunner real = runner(platform::currentEnviron(), std::chrono::milliseconds(15000));
  EXPECT_FALSE(real.run(background(), "before", slow, payload_).has);
  EXPECT_THAT(log_.text(), HasSubstr("zca hook: hết hạn, dùng mặc định"));
  EXPECT_THAT(log_.text(), HasSubstr("han=15s"));

  // A hook file that no longer passes the file rule is not run.
  std::string shared = hook("shared.py", "def before(p):\n    return 'x'\n");
  ::chmod(shared.c_str(), 0666);
  EXPECT_FALSE(r.run(background(), "before", shared, payload_).has);
  EXPECT_THAT(log_.text(), HasSubstr("zca hook: tệp hook không hợp lệ, dùng mặc định"));
}

TEST_F(ZcaHooks, TheInterpreterIsFoundOnceAndMustBePython3) {
  auto real = platform::lookPath("python3", platform::currentEnviron());
  ASSERT_OK(real);
  std::string h = hook("h.py", "def before(p):\n    return 'yes'\n");

  path_ = bin_;  // nothing there yet
  ZcaHookRunner none = runner();
  EXPECT_FALSE(none.run(background(), "before", h, payload_).has);
  EXPECT_THAT(log_.text(), HasSubstr("zca hook: bỏ qua vì không có Python"));
  EXPECT_THAT(log_.text(), HasSubstr("không thấy Python chạy được trên PATH (đã thử python3, python, py)"));
  fs::create_symlink(*real, bin_ + "/python");
  EXPECT_FALSE(none.run(background(), "before", h, payload_).has) << "kept for the runner's life";

  fakePython("python3", "echo 2");
  ZcaHookRunner two = runner();
  auto found = two.pythonPath();
  ASSERT_OK(found);
  EXPECT_EQ(*found, bin_ + "/python");
  EXPECT_THAT(log_.text(), HasSubstr("zca hook: bỏ qua một Python không chạy được"));
  EXPECT_EQ(two.run(background(), "before", h, payload_).out, "yes");
}

TEST_F(ZcaHooks, TheDriverIsRestoredAndTheEnvironmentIsClean) {
  std::vector<std::string> env = platform::currentEnviron();
  env.push_back("OPENAI_API_KEY=sk-very-secret");
  env.push_back("TELLVANE_TOKEN=daemon-secret");
  env.push_back("PYTHONUTF8=0");
  env.push_back("LC_TIME=C.UTF-8");
  ZcaHookRunner r = runner(env);
  std::string h = hook("env.py", "import os, json\ndef before(p):\n    return json.dumps(dict(os.environ))\n");
  ZcaHookAnswer a = r.run(background(), "before", h, payload_);
  ASSERT_TRUE(a.has);
  json seen = json::parse(a.out);
  EXPECT_EQ(seen["PYTHONUTF8"], "1");
  EXPECT_EQ(seen["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(seen["LC_TIME"], "C.UTF-8");
  EXPECT_FALSE(seen.contains("OPENAI_API_KEY"));
  for (auto it = seen.begin(); it != seen.end(); ++it) EXPECT_FALSE(it.key().starts_with("TELLVANE_")) << it.key();

  std::string driver = bridge_ + "/tellvane-hook.py";
  auto embedded = embed::file("zalo/tellvane-hook.py");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(test::readFile(driver), std::string(*embedded));
  test::writeFile(driver, "print('edited')\n");
  EXPECT_TRUE(r.run(background(), "before", h, payload_).has);
  EXPECT_EQ(test::readFile(driver), std::string(*embedded));
}

}  // namespace
}  // namespace tv::zalo::hooks_test
