#include "support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// The inode of the socket listening on 127.0.0.1:`port`; 0 when none is listed.
unsigned long listeningInode(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, laddr, raddr, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(row >> slot >> laddr >> raddr >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (laddr == local && state == "0A") return inode;
  }
  return 0;
}

// Whether `pid` has the socket `inode` open.
bool holdsSocket(pid_t pid, unsigned long inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == want) return true;
  }
  return false;
}

// `root` and every process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children[out[i]]) out.push_back(c);
  return out;
}

}  // namespace

ListenerOwner listenerOwner(int port, pid_t root) {
  unsigned long inode = listeningInode(port);
  if (inode == 0) return ListenerOwner::Unknown;
  for (pid_t p : processTree(root))
    if (holdsSocket(p, inode)) return ListenerOwner::Ours;
  // A socket of another user's process is not readable here either; only one
  // of this user's own processes is known to be another's.
  return ListenerOwner::Other;
}

namespace {

}  // namespace

Daemon::Daemon(DaemonOptions opt) : opt_(std::move(opt)) {
  if (opt_.home.empty()) {
    own_home_ = std::make_unique<TempDir>();
    opt_.home = own_home_->path();
  }
  port_ = opt_.port > 0 ? opt_.port : freeTestPort();
  if (opt_.output.empty())
    opt_.output = fmt::format("{}/daemon-out-{}-{}.txt", opt_.home, port_, output_counter.fetch_add(1));
  spawn();
}

void Daemon::spawn() {
  reaped_ = false;
  status_ = -1;
  pid_ = -1;
  output_mark_ = output().size();
  platform::SpawnSpec s;
  s.argv = {opt_.program.empty() ? std::string(TV_BINARY) : opt_.program};
  if (opt_.args.empty()) s.argv.push_back("daemon");
  s.argv.insert(s.argv.end(), opt_.args.begin(), opt_.args.end());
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
  int respawns = 0;
  while (std::chrono::steady_clock::now() < until) {
    // A port another test's daemon took between the probe and this daemon's
    // bind answers too: only this daemon's own listener counts.
    if (httpCall(port_, "GET", "/status", CallOptions().withLimit(std::chrono::seconds(5))).status == 200 &&
        listenerOwner(port_, pid_) != ListenerOwner::Other)
      return true;
    if (reapedNow()) {
      // It ended before answering: when the port it was given had been taken
      // meanwhile, it starts again on another one.
      if (opt_.port > 0 || respawns >= 3 ||
          output().find("(daemon already running?)", output_mark_) == std::string::npos)
        return false;
      ++respawns;
      port_ = freeTestPort();
      spawn();
      if (!started()) return false;
    }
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
