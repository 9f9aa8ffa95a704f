#include "support/fake_zca.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/embed.h"
#include "platform/process.h"

namespace tv::test {

namespace fs = std::filesystem;

namespace {

void writeText(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, path);
}

}  // namespace

void installFakeZca(const std::string& bridge_dir) {
  fs::path dest = fs::path(bridge_dir) / "node_modules" / "zca-js";
  fs::create_directories(dest);
  fs::copy(fs::path(TV_SOURCE_DIR) / "tests" / "fakezca", dest,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

FakeZcaBridge::FakeZcaBridge(const std::string& scenario, std::function<void(const std::string&)> on_line,
                             std::function<void()> on_exit) {
  std::string home = dir_.join("user");
  std::string bridge = home + "/.config/tellvane/zalo-zca";
  account_dir_ = bridge;
  fs::create_directories(account_dir_);
  installFakeZca(bridge);
  auto script = embed::file("zalo/tellvane-reader.mjs");
  EXPECT_TRUE(script.has_value()) << "the bridge script is not embedded";
  if (script) writeText(account_dir_ + "/tellvane-reader.mjs", std::string(*script));
  writeText(account_dir_ + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
  setScenario(scenario);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipes";
    return;
  }
  platform::SpawnSpec spec;
  spec.argv = {"node", "tellvane-reader.mjs"};
  const char* path = ::getenv("PATH");
  spec.env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + home, "LANG=C.UTF-8"};
  spec.dir = account_dir_;
  spec.stdinFd = in[0];
  spec.stdoutFd = out[1];
  spec.stderrFd = -1;
  auto pid = platform::spawnProcess(spec);
  ::close(in[0]);
  ::close(out[1]);
  stdin_w_ = in[1];
  stdout_r_ = out[0];
  if (!pid) {
    ADD_FAILURE() << "spawn node: " << pid.error().what();
    return;
  }
  pid_ = *pid;
  reader_ = std::thread([this, on_line = std::move(on_line), on_exit = std::move(on_exit)] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(stdout_r_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        on_line(buf.substr(0, nl + 1));
        buf.erase(0, nl + 1);
      }
    }
    on_exit();
  });
}

int FakeZcaBridge::takeStdin() {
  int fd = stdin_w_;
  stdin_w_ = -1;
  return fd;
}

void FakeZcaBridge::setScenario(const std::string& scenario) {
  writeText(account_dir_ + "/fakezca-scenario.json", scenario);
}

void FakeZcaBridge::kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)platform::waitPid(pid_);
    reaped_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

FakeZcaBridge::~FakeZcaBridge() {
  kill();
  if (stdin_w_ >= 0) ::close(stdin_w_);
  if (stdout_r_ >= 0) ::close(stdout_r_);
}

}  // namespace tv::test
