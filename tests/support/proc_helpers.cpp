/*
 * Starts programs for tests, talks to them and gathers what they leave behind. One-shot commands
 * end up in runProcess, which owns the child's pipes from the spawn until the child is reaped; the
 * tellvane and npm helpers only choose arguments and environment for it. Longer conversations use
 * either a forked copy of the test with a pipe each way, or an attach on a pseudo-terminal, where
 * a watchdog thread breaks off a blocking call that outlasts its limit. The helpers for files,
 * ports and processes stand alone and keep no state between calls but the port counter.
 */
#include "support/proc_helpers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/text.h"
#include "platform/pty.h"

extern char** environ;

namespace tv::test {

namespace {

// Names in set_env are dropped from the inherited list as well, so the child never sees an old and
// a new value side by side: with A=1 inherited and A=2 set, only A=2 is passed.
std::vector<std::string> childEnv(const ProcOptions& opt) {
  auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> drop = opt.unset_env;
  for (const auto& kv : opt.set_env) drop.push_back(nameOf(kv));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || nameOf(kv) == d;
    if (!dropped) env.push_back(kv);
  }
  env.insert(env.end(), opt.set_env.begin(), opt.set_env.end());
  return env;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged
// while it is used. The closing null is what exec takes as the end of the list.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcResult runProcess(const std::vector<std::string>& argv_in, const ProcOptions& opt) {
  ProcResult res;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    res.start_error = std::strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves close-on-exec off on descriptors 0 to 2, while the original pipe ends close at the
  // exec. The child thus holds no spare write end of its own stdin and can see its end.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  std::vector<std::string> argv_copy = argv_in;
  std::vector<std::string> env = childEnv(opt);
  auto argv = cstrings(argv_copy);
  auto envp = cstrings(env);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up the child's ends: while it held a write end of the output pipes,
  // reading them would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    res.start_error = std::strerror(rc);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return res;
  }
  // Feed stdin and drain both outputs together so that no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (opt.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A writable pipe may have room for only part of the input. A blocking write would then wait
    // for the child to read, while the child may be waiting for its output to be drained.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  // The loop runs until both outputs reach end of file, not until the child exits, so a grandchild
  // that inherited them keeps it going up to the timeout.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int pr = poll(fds, n, static_cast<int>(left.count()));
    // After EINTR the revents still hold the zeros set above, so the pass below does nothing and
    // the time left is worked out anew.
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, opt.stdin_data.data() + written, opt.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that closes its stdin early makes the write fail; the rest of the input is
        // dropped and its output is still collected.
        if (w < 0 || written == opt.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // After a timeout or a poll error some ends are still open here; those closed in the loop were
  // set to -1.
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two applies. A timed-out child normally shows exit_code -1, term_signal 9 and
  // timed_out true.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  return res;
}

std::string tellvaneBinary() { return TV_BINARY; }

std::string python3() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

ProcResult runTellvane(const std::vector<std::string>& args, const ProcOptions& opt) {
  std::vector<std::string> argv{tellvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A sanitized tellvane spends most of a short command's second of CPU
  // registering its globals and, at exit, scanning its 70 MB of sanitizer
  // data for leaks; the end-to-end tests run it thousands of times. Client
  // commands skip both: their code is leak-checked in-process by the
  // command-line tests, and the daemons the kit starts keep every check.
  bool chosen = false;
  for (const std::string& kv : opt.set_env) chosen = chosen || kv.starts_with("ASAN_OPTIONS=");
  if (chosen) return runProcess(argv, opt);
  ProcOptions quick = opt;
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string value = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : std::string();
  // The later of two equal options wins, so these go after the inherited ones: "verbosity=1"
  // becomes "verbosity=1:detect_leaks=0:report_globals=0".
  quick.set_env.push_back("ASAN_OPTIONS=" + value + "detect_leaks=0:report_globals=0");
  return runProcess(argv, quick);
}

// A file that cannot be opened reads as "", the same as an empty one; livePidsWith relies on this
// for processes that vanish while it looks.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string readTestFixture(const std::string& rel) {
  std::ifstream in(std::string(TV_SOURCE_DIR) + "/tests/fixtures/" + rel, std::ios::binary);
  // EXPECT marks the test failed but does not stop it, so the caller goes on with an empty string.
  EXPECT_TRUE(in.good()) << rel;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, and there is no folder to make for it.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

void appendFile(const std::string& path, const std::string& content) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << content;
}

ForkedChild::ForkedChild(const std::function<int(int, int)>& body) {
  int down[2], up[2];
  TV_CHECK(pipe2(down, O_CLOEXEC) == 0 && pipe2(up, O_CLOEXEC) == 0);
  pid_ = fork();
  TV_CHECK(pid_ >= 0);
  if (pid_ == 0) {
    // Each side drops the ends it does not use, so that one side closing its write end, or
    // exiting, shows as end of file on the other.
    close(down[1]);
    close(up[0]);
    int status = body(down[0], up[1]);
    // _exit keeps the child from running the test program's exit handlers and from flushing stdio
    // buffers copied by the fork a second time.
    _exit(status);
  }
  close(down[0]);
  close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
}

ForkedChild::~ForkedChild() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
}

void ForkedChild::writeLine(int fd, const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  // A write may take only part of the line, so the rest is sent in further rounds. An error ends
  // it quietly.
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Reads a byte at a time because there is no buffer to keep anything beyond the newline for the
// next call. At end of file it returns what came of an unfinished line.
std::string ForkedChild::readLineFrom(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == '\n') return line;
    line += c;
  }
}

void ForkedChild::sendLine(const std::string& line) { writeLine(to_child_, line); }

// Bytes past the first newline stay in pending_ for later calls. If "a\nb\nc" arrives at once,
// this call gives "a", the next gives "b" without reading, and "c" waits for its newline. A
// timeout also leaves a partial line there.
std::string ForkedChild::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{from_child_, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return "";
    char buf[256];
    ssize_t r = read(from_child_, buf, sizeof buf);
    if (r <= 0) return "";
    pending_.append(buf, static_cast<size_t>(r));
  }
}

// A child can be reaped only once, so the status is kept for later calls and for the destructor.
// Death by SIGKILL (9) gives 137.
int ForkedChild::wait() {
  if (reaped_) return status_;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

void ForkedChild::kill(int sig) { ::kill(pid_, sig); }

}  // namespace tv::test

namespace tv::test {

int freeTestPort() {
  int lo = 32768, hi = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768, hi = 60999;
    std::fclose(f);
  }
  // Candidates in [10000, lo) (or above hi when the range starts low).
  int base = lo > 12000 ? 10000 : hi + 1;
  // With the range 32768 to 60999 the candidates are 10000 to 32767; with 1024 to 60999 they are
  // 61000 to 65535.
  int span = lo > 12000 ? lo - 10000 : 65535 - hi;
  static std::atomic<int> counter{0};
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int n = counter.fetch_add(1);
    // The counter moves on with each attempt and across calls and threads, so one process does not
    // start again at the same candidate. With span 22768, process 1000 tries 28504 first and 19393
    // next.
    int port = base + static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(n) * 104729u) %
                                       static_cast<unsigned>(span));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Binding is the test of being free. The socket is closed again, so the port is not reserved
    // for the caller; 0 comes back when no attempt succeeds.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

}  // namespace tv::test

namespace tv::test {

bool eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look after the limit counts a condition that came true during the final sleep, and
  // gives a zero limit one check.
  return cond();
}

std::map<std::string, std::string> treeSnapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "<dir>" : readFile(e.path().string());
  }
  return out;
}

std::vector<pid_t> livePidsWith(const std::vector<std::string>& parts) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readFile(e.path().string() + "/cmdline");
    // The kernel separates arguments by null bytes; as blanks, they let a part such as "attach s1"
    // match across two arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    // In stat the state letter follows the name in parentheses, as in "42 (sh) Z 1".
    if (readFile(e.path().string() + "/stat").find(") Z ") != std::string::npos) continue;
    // Kernel threads have an empty command line, as do processes gone since the listing; neither
    // may match, even when `parts` is empty.
    bool all = !cmd.empty();
    for (const std::string& part : parts) all = all && cmd.find(part) != std::string::npos;
    if (all) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string readTerminalUntil(platform::Pty& pty, std::string& seen, size_t from, std::string_view want,
                              std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool found = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lk(mu);
    // Read has no limit of its own here, so closing the terminal is what brings a stuck reader
    // back.
    if (!cv.wait_for(lk, limit, [&] { return found; })) (void)pty.Close();
  });
  char buf[4096];
  // The search covers everything from `from` on after each read, so a `want` split over two reads
  // is still found.
  while (seen.find(want, from) == std::string::npos) {
    auto n = pty.Read(buf, sizeof buf);
    if (!n) break;
    seen.append(buf, *n);
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // Set also when reading ended without a match: it tells the watchdog that the reader is done,
    // and the join below would otherwise last until the limit.
    found = true;
  }
  cv.notify_one();
  watchdog.join();
  return seen.substr(from);
}

PromptStream readPromptStream(const std::string& body) {
  PromptStream s;
  for (const auto& line : split(body, "\n")) {
    if (line.empty()) continue;
    // Parsing without exceptions turns a malformed line into a value that is not an object, which
    // the next check skips.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("type", "") == "output")
      if (auto data = decodeBase64(j.value("data", ""))) s.output += *data;
    if (j.value("type", "") == "done") s.reason = j.value("reason", "");
    if (j.value("type", "") == "error") s.error = j.value("data", "");
  }
  return s;
}

std::string pinnedNpmProgram(std::initializer_list<const char*> candidates, std::string_view version) {
  const std::string modules = std::string(TV_SOURCE_DIR) + "/node_modules/";
  for (const char* candidate : candidates) {
    const std::string path = modules + candidate;
    if (!std::filesystem::exists(path)) continue;
    ProcOptions o;
    o.timeout = std::chrono::seconds(60);
    // Whatever the program writes under HOME for this check lands in the temporary folder.
    o.set_env = {"HOME=" + std::filesystem::temp_directory_path().string()};
    ProcResult r = runProcess({path, "--version"}, o);
    if (r.exit_code == 0 && r.out.find(version) != std::string::npos) return path;
  }
  return "";
}

AttachTerminal::AttachTerminal(const std::string& home, int port, const std::string& sid, int cols, int rows) {
  auto pty = platform::Pty::Start({tellvaneBinary(), "attach", sid}, "",
                                  {"TERM=xterm-256color", "TELLVANE_HOME=" + home,
                                   "TELLVANE_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin"},
                                  cols, rows);
  // A failed start leaves pty_ null. The other methods use it unchecked, so test the object as a
  // bool first.
  if (pty) pty_ = std::move(*pty);
}

// Defined here because the header only declares Pty, and unique_ptr needs the full type to delete
// it.
AttachTerminal::~AttachTerminal() = default;

bool AttachTerminal::readUntil(std::string_view want) {
  const size_t from = seen_.size();
  // The read also returns when the terminal ends or the limit passes, so the text is searched
  // again to tell these from a match.
  return readTerminalUntil(*pty_, seen_, from, want).find(want) != std::string::npos;
}

bool AttachTerminal::type(std::string_view keys) { return pty_->Write(keys, std::chrono::seconds(5)).ok(); }

std::optional<uint32_t> AttachTerminal::wait(std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false, killed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lk(mu);
    if (cv.wait_for(lk, limit, [&] { return ended; })) return;
    killed = true;
    (void)::kill(pty_->Pid(), SIGKILL);
  });
  auto code = pty_->Wait();
  {
    std::lock_guard<std::mutex> g(mu);
    ended = true;
  }
  cv.notify_one();
  watchdog.join();
  // The watchdog has been joined, so `killed` can be read without the lock.
  if (killed) {
    ADD_FAILURE() << "tellvane attach did not end within " << limit.count()
                  << "s and was killed; its terminal showed last:\n"
                  << seen_.substr(seen_.size() - std::min<size_t>(seen_.size(), 2000));
    return std::nullopt;
  }
  return code ? std::optional<uint32_t>(*code) : std::nullopt;
}

}  // namespace tv::test
