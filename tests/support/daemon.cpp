#include "support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/process.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"

namespace tv::test {

namespace {

std::atomic<int> output_counter{0};

int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

Daemon::Daemon(DaemonOptions opt) : opt_(std::move(opt)) {
  if (opt_.home.empty()) {
    own_home_ = std::make_unique<TempDir>();
    opt_.home = own_home_->path();
  }
  port_ = opt_.port > 0 ? opt_.port : freeTestPort();
  if (opt_.output.empty())
    opt_.output = fmt::format("{}/daemon-out-{}-{}.txt", opt_.home, port_, output_counter.fetch_add(1));
  platform::SpawnSpec s;
  s.argv = {TV_BINARY, "daemon"};
  auto named = [](const std::string& entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  auto replaced = [&](const std::string& e) {
    for (const auto& n : opt_.unset)
      if (named(e, n)) return true;
    for (const auto& o : opt_.env)
      if (auto eq = o.find('='); eq != std::string::npos && named(e, std::string_view(o).substr(0, eq))) return true;
    return false;
  };
  for (const auto& e : platform::currentEnviron()) {
    if (e.starts_with("TELLVANE_") || e.starts_with("FAKEAGENT_")) continue;
    if (!opt_.bin_dir.empty() && e.starts_with("PATH=")) continue;
    if (replaced(e)) continue;
    s.env.push_back(e);
  }
  s.env.push_back("TELLVANE_HOME=" + opt_.home);
  s.env.push_back("TELLVANE_PORT=" + std::to_string(port_));
  if (!opt_.bin_dir.empty()) s.env.push_back("PATH=" + pathWith(opt_.bin_dir));
  // No test daemon installs the system agent from the public release host
  // unless the test asks for it.
  if (!replaced("TELLVANE_NO_AGENT_BOOTSTRAP=1")) s.env.push_back("TELLVANE_NO_AGENT_BOOTSTRAP=1");
  s.env.insert(s.env.end(), opt_.env.begin(), opt_.env.end());
  int out = ::open(opt_.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    start_error_ = "open " + opt_.output;
    return;
  }
  s.stdoutFd = out;
  s.stderrFd = out;
  auto pid = platform::spawnProcess(s);
  ::close(out);
  if (!pid) {
    start_error_ = pid.error().message();
    return;
  }
  pid_ = *pid;
}

Daemon::~Daemon() { (void)kill(); }

bool Daemon::reapedNow() {
  if (reaped_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  reaped_ = true;
  status_ = exitStatus(st);
  return true;
}

bool Daemon::ready(std::chrono::seconds limit) {
  if (!started()) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (httpCall(port_, "GET", "/status", CallOptions().withLimit(std::chrono::seconds(5))).status == 200) return true;
    if (reapedNow()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Daemon::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Daemon::token() const { return std::string(trimSpace(readFile(opt_.home + "/token"))); }

std::string Daemon::log() const { return readFile(logPath()); }

std::string Daemon::output() const { return readFile(opt_.output); }

void Daemon::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Daemon::wait(std::chrono::seconds limit) {
  if (!started()) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (reapedNow()) return status_;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Daemon::stop(std::chrono::seconds limit) {
  signal(SIGTERM);
  return wait(limit);
}

bool Daemon::kill() {
  if (pid_ <= 0 || reaped_) return false;
  if (::kill(pid_, SIGKILL) != 0) return false;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = exitStatus(st);
  return true;
}

RawReply Daemon::call(const std::string& method, const std::string& path, const std::string& body) const {
  return call(method, path, CallOptions().withBody(body));
}

RawReply Daemon::call(const std::string& method, const std::string& path, CallOptions opt) const {
  if (opt.token.empty()) opt.token = token();
  return httpCall(port_, method, path, opt);
}

}  // namespace tv::test
