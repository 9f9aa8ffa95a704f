/*
 * Runs cli-proxy-api as a child process to log in to a subscription provider and tracks each try
 * as a job in LoginStore. loginOpenCore reserves the job, then openLoginSession starts the process
 * and three tasks. Two readers copy its output to the log, and the stdout one also moves the job
 * on when a link turns up; the waiter compares the token folder's marks to decide between done and
 * failed. loginPasteCore passes a callback link to the process's stdin. Cancel, expiry and
 * shutdown end in reapLoginSessions. The store's mutex guards the jobs, and callers work on
 * copies.
 */
#include "llm/login.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"
#include "llm/gateway.h"
#include "llm/provider.h"
#include "llm/subs.h"
#include "platform/captured.h"
#include "platform/childpid.h"
#include "platform/process.h"

namespace tv::llm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTranscriptLines = 8;
constexpr size_t kLoginReadBuffer = 4096;
// A line longer than this is handed on in pieces, so that a process that
// never writes a line feed cannot grow the daemon's memory.
constexpr size_t kLoginLineCap = 64u << 10;

// The offset is looked up for this very instant, so a time in summer and one in winter each get
// the offset the host's zone had then.
Time localTime(const Time& t) {
  time_t secs = static_cast<time_t>(t.unix());
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return t.in(static_cast<int32_t>(tm.tm_gmtoff));
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: 0x4f gives "4f", and n bytes give 2n characters.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The daemon's tree kill for a reaped login; a root already gone is no failure.
Error loginReapKill(pid_t pid, std::string_view label, Logger& log) {
  Error e = platform::killPidTree(pid, label, log);
  if (platform::classifyPIDTreeKill(e) == platform::TreeKill::RootGone) return Error();
  return e;
}

// Opens the shared log for appending (0600 when created), its folder made.
Result<int> openLoginLog(const std::string& path) {
  std::error_code ec;
  // A failure here is not reported on its own, because the open() below then fails and its errno
  // tells the caller why.
  fs::create_directories(fs::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(errno));
  return fd;
}

// Owns both ends of a pipe until one is taken. takeR() and takeW() leave -1 behind, so the
// destructor closes just what was not handed on, which covers the early returns of
// openLoginSession.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int p[2];
    // Close-on-exec keeps these descriptors out of other programs the daemon starts. A stray copy
    // of a write end would hold back the end of file that the reader waits for.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  }
  int takeR() { return std::exchange(r, -1); }
  int takeW() { return std::exchange(w, -1); }
};

}  // namespace

// The readers of one login process and what they share with its waiter.
struct LoginRun {
  LinkFilter filter;
  LoginTranscript transcript;
  std::mutex mu;
  std::condition_variable cv;
  // Starts at two, for stdout and stderr. readerDone() must be called once for each, even for a
  // reader task that could not be started, or waitReaders() blocks for good.
  int readers = 2;
  void readerDone() {
    std::lock_guard<std::mutex> g(mu);
    --readers;
    cv.notify_all();
  }
  void waitReaders() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return readers <= 0; });
  }
};

// The age counts from the last change, since LoginStore::update renews at. A job exactly
// kLoginLifetime old is still kept.
bool LoginJob::expired(const Time& now) const { return now.sub(at) > kLoginLifetime; }

nlohmann::ordered_json LoginJob::toJSON() const {
  nlohmann::ordered_json j;
  j["job"] = id;
  j["ma"] = code;
  j["ten"] = name;
  j["kieu"] = kind;
  j["state"] = state;
  // The optional fields are left out when empty, so a client can test for the key. The pid, the
  // input and the process handle are not part of the reply.
  if (!url.empty()) j["url"] = url;
  if (!user_code.empty()) j["user_code"] = user_code;
  if (!error.empty()) j["error"] = error;
  j["at"] = formatRFC3339Nano(localTime(at));
  return j;
}

LoginStore::LoginStore(std::function<Time()> now) : now_(now ? std::move(now) : [] { return Time::now(); }) {}

Time LoginStore::now() const { return now_(); }

void LoginStore::put(LoginJob job) {
  std::lock_guard<std::mutex> g(mu_);
  std::string id = job.id;
  jobs_[id] = std::move(job);
}

std::optional<LoginJob> LoginStore::get(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  // The caller gets a copy that may be outdated at once; changes to the stored job go through
  // update(). The copy still shares the process and input objects with it.
  return it->second;
}

std::optional<LoginJob> LoginStore::liveFor(const std::string& code) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, job] : jobs_)
    if (job.code == code && !job.ended()) return job;
  return std::nullopt;
}

// The search and the insert happen under one lock. Calling liveFor() and then put() would let two
// requests for the same provider both find nothing and both start a login. Returns the job that
// stands in the way, or nothing when the new one was stored.
std::optional<LoginJob> LoginStore::putUnlessLive(LoginJob job) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, other] : jobs_)
    if (other.code == job.code && !other.ended()) return other;
  std::string id = job.id;
  jobs_[id] = std::move(job);
  return std::nullopt;
}

void LoginStore::update(const std::string& id, const std::function<void(LoginJob&)>& change) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // change runs with mu_ held, so it must not call back into the store: the mutex is not
  // recursive. A job already taken out is not created again, which lets late readers and waiters
  // report without harm.
  change(it->second);
  // Each change starts the lifetime over, so a job that ends stays readable for one more lifetime
  // before the sweep drops it.
  it->second.at = now_();
}

std::vector<LoginJob> LoginStore::takeExpired() {
  std::lock_guard<std::mutex> g(mu_);
  const Time now = now_();
  std::vector<LoginJob> out;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!it->second.expired(now)) {
      ++it;
      continue;
    }
    // Ended jobs are dropped without a word, while live ones go to the caller, who has to stop
    // their processes. Both leave the map here, so two sweeps cannot return the same job.
    if (!it->second.ended()) out.push_back(std::move(it->second));
    it = jobs_.erase(it);
  }
  return out;
}

// Whoever gets the job out of the map is the one to clean it up; a second caller finds nothing.
// Unlike takeAll(), it hands back an ended job too.
std::optional<LoginJob> LoginStore::takeOne(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  LoginJob job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

std::vector<LoginJob> LoginStore::takeAll() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<LoginJob> out;
  for (auto& [id, job] : jobs_)
    if (!job.ended()) out.push_back(std::move(job));
  jobs_.clear();
  return out;
}

std::shared_ptr<LoginInput> LoginStore::takeInput(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  // The job stays in the store without its input, so a paste that comes later finds a null pointer
  // and is refused. Closing under the lock means the input is shut before anyone can see the job
  // without it.
  std::shared_ptr<LoginInput> in = std::move(it->second.input);
  it->second.input.reset();
  if (in) in->close();
  return in;
}

// There are two kinds of nothing: no value means there is no such job, a null pointer means the
// job has no input, either not yet set or already taken.
std::optional<std::shared_ptr<LoginInput>> LoginStore::input(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.input;
}

void LoginTranscript::add(std::string_view line) {
  std::string t = trimmed(line);
  // Blank lines are skipped so that tail() gives the newest line with text in it, which may end up
  // in the job's error message.
  if (t.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  lines_.push_back(std::move(t));
  while (lines_.size() > kTranscriptLines) lines_.pop_front();
}

std::string LoginTranscript::tail() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.empty() ? std::string() : lines_.back();
}

bool LoginTranscript::empty() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.empty();
}

// The name holds the provider's code and not the job's id, so successive logins of one provider
// share the file. That is why forgetLoginPid compares the pid before removing it.
std::string loginPidFile(std::string_view code) { return "llm-dangnhap-" + std::string(code) + ".pid"; }

std::string loginNoAccountMsg(std::string_view newest_line) {
  std::string msg = "cli-proxy-api thoát bình thường nhưng kho token không có gì mới — tài khoản chưa được lưu";
  if (newest_line.empty()) return msg + ". Xem logs/cpa-dangnhap.log";
  return msg + ". cli-proxy-api nói: " + oneLine(newest_line);
}

std::string newLoginID() {
  unsigned char b[16];
  if (!secureRandom(b, sizeof b).ok()) {
    std::string now = std::to_string(Time::now().unixNano());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(now.data()), now.size(), digest);
    std::copy(digest, digest + sizeof b, b);
  }
  // Sixteen bytes make 32 hex digits, so an id has 33 characters with the leading letter.
  return "D" + hexOf(b, sizeof b);
}

// Replaces each link up to the next blank or the end of the line and keeps the rest. A line made
// of "open", a link and "now" keeps both words and the spaces around the replaced link.
std::string redactLoginLine(std::string_view line) {
  std::string_view t = trimSpace(line);
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    size_t http = t.find("http://", i), https = t.find("https://", i);
    // npos is the largest size_t, so min() picks the scheme that was found, and gives npos only
    // when neither was.
    size_t at = std::min(http, https);
    if (at == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, at - i));
    size_t end = t.find_first_of(" \t\r\n", at);
    if (end == std::string_view::npos) end = t.size();
    out.append(kLinkRedacted);
    i = end;
  }
  return out;
}

// Maps each account file of the provider to its modification time and size. Two such maps differ
// when a file is added and also when a login rewrites an existing one, which a list of names would
// miss. Nothing is returned when the folder cannot be opened.
std::optional<std::map<std::string, std::string>> providerAuthMark(const std::string& folder,
                                                                     std::string_view code) {
  if (folder.empty() || code.empty()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  std::map<std::string, std::string> out;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto account = readAccountFile(folder, name);
    // The provider is read from the file's content, not guessed from its name, so a login of
    // another provider running at the same time does not alter this mark.
    if (!account || account->provider != code) continue;
    Time mtime = Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out[name] = formatRFC3339Nano(mtime.utc()) + ":" + std::to_string(st.st_size);
  }
  return out;
}

namespace {

struct CallbackUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string callbackUrlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  // A part the link does not have gives an empty string, so a link without a query later fails as
  // one without a code. curl allocates raw, hence the copy and the curl_free().
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return "";
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace

// Checks a pasted link before it is written to the login process. The order goes from plain text
// to the parsed parts, so the user gets the message that fits the first thing wrong.
Error validateCallbackLink(std::string_view link) {
  if (link.empty()) return Error("chưa dán link callback nào");
  // The link is sent as one line on stdin, so a line break inside it would reach the process as
  // two inputs.
  if (link.find_first_of("\r\n") != std::string_view::npos) return Error("link callback không được có xuống dòng");
  std::unique_ptr<CURLU, CallbackUrlFree> u(curl_url());
  if (!u) return Error("link callback không đọc được: out of memory");
  std::string text(link);
  // Accepting unknown schemes at this step lets the parser finish, so that such a link is answered
  // by the scheme message below and not by a general parse error.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Error(std::string("link callback không đọc được: ") + curl_url_strerror(rc));
  std::string scheme = toLowerASCII(callbackUrlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Error("link callback phải bắt đầu bằng http:// hoặc https://");
  std::string host = callbackUrlPart(u.get(), CURLUPART_HOST);
  // curl gives an IPv6 host with its brackets: "[::1]" becomes "::1" before the comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host != "localhost" && host != "127.0.0.1" && host != "::1")
    return Error("link callback phải trỏ về localhost — địa chỉ " + oneLine(host) +
                 " không phải cửa mà cli-proxy-api đang nghe");
  if (firstQueryValue(callbackUrlPart(u.get(), CURLUPART_QUERY), "code").empty())
    return Error(
        "link callback thiếu tham số code — chép lại nguyên văn địa chỉ trên thanh địa chỉ sau khi đăng nhập xong");
  return Error();
}

// Walks the whole catalogue, because the pid file names are derived from provider codes and there
// is no other list of logins left by a previous daemon.
void ReapLoginChildren(const std::string& home, Logger& log) {
  for (const SubProvider& sub : subProviderCatalogue()) {
    platform::ReapResult r = platform::reapChildPid(home, loginPidFile(sub.code), "llm-dangnhap " + sub.code, log,
                                                    platform::processStartTime, loginReapKill);
    if (r.killed)
      log.info("llm: dọn phiên đăng nhập mồ côi của daemon trước", {kv("nha", sub.code)});
    else if (!r.reason.empty())
      log.debug("llm: không dọn phiên đăng nhập mồ côi", {kv("nha", sub.code), kv("vì", r.reason)});
  }
}

SubLogins::SubLogins(SubLoginDeps deps)
    : home_(std::move(deps.home)),
      log_(deps.log ? std::move(deps.log) : Logger::discard()),
      find_cpa_(std::move(deps.find_cpa)),
      token_folder_(std::move(deps.token_folder)),
      forget_(std::move(deps.forget)),
      restart_proxy_(std::move(deps.restart_proxy)),
      timings_(deps.timings),
      store_(std::move(deps.now)),
      tasks_(deps.ctx ? deps.ctx : background()) {}

SubLogins::~SubLogins() { stop(); }

std::string SubLogins::logPath() const { return (fs::path(home_) / "logs" / kLoginLog).string(); }

void SubLogins::start() {
  (void)tasks_.run("llm-dangnhap-sweep", [this](const Ctx& ctx) {
    while (!ctx->waitFor(timings_.sweep)) sweepOnce();
    reapLoginSessions(store_.takeAll(), "daemon tắt");
  });
}

void SubLogins::restartProxy() {
  // The restart gets a task of its own, so the waiter that asks for it can record the login's
  // result without waiting for the proxy.
  if (restart_proxy_) (void)tasks_.run("cpa-restart", [this](const Ctx& ctx) { restart_proxy_(ctx); });
}

void SubLogins::sweepOnce() { reapLoginSessions(store_.takeExpired(), "hết hạn"); }

// The order matters. The flag comes first so that logins being opened notice it. The processes are
// killed next, because the readers and waiters ignore the context and return only once their
// process is gone. The tasks, which use this object, are stopped last. A second call finds an
// empty store.
void SubLogins::stop() {
  stopping_ = true;
  reapLoginSessions(store_.takeAll(), "daemon tắt");
  tasks_.stop();
}

SubLogins::Opened SubLogins::loginOpenCore(std::string_view raw_code) {
  Opened out;
  auto refuse = [&](int status, Error e) {
    out.status = status;
    out.err = std::move(e);
    return out;
  };
  SubProvider sub;
  std::string code = trimmed(raw_code);
  // The lookup must give back exactly the code that was asked for; a match under another spelling
  // is refused.
  if (!findSubProvider(code, sub) || sub.code != code)
    return refuse(400, Error("không có nhà gói sub " + oneLine(raw_code)));
  auto where = find_cpa_ ? find_cpa_() : Result<CpaLocation>(fail(Error("không tìm thấy cli-proxy-api")));
  if (!where) return refuse(400, where.error());

  if (stopping_) return refuse(500, Error("không khởi động được cli-proxy-api: daemon đang tắt"));
  LoginJob job;
  job.id = newLoginID();
  job.code = sub.code;
  job.name = sub.name;
  job.kind = std::string(loginKindText(sub.kind));
  job.state = "queued";
  job.at = store_.now();
  // The job is reserved before the process exists, so a second request arriving during the start
  // already gets the 409.
  if (auto open = store_.putUnlessLive(job))
    return refuse(409, Error("nhà này đang có một phiên đăng nhập mở (" + open->id +
                             ") — xong hoặc huỷ nó rồi hãy mở phiên mới"));
  if (Error e = openLoginSession(job, *where); !e.ok()) {
    // If the process was started before the failure, the job holds its handle and must be reaped.
    // Otherwise taking it out is enough, and the provider is free for another try.
    if (auto left = store_.takeOne(job.id); left && left->proc) reapLoginSessions({*left}, "mở lỗi");
    return refuse(500, e);
  }
  auto fresh = store_.get(job.id);
  // stop() sets the flag before it empties the store. A job stored after that emptying would be
  // overlooked there, so it is taken out and reaped here.
  if (stopping_) {
    if (auto left = store_.takeOne(job.id)) reapLoginSessions({*left}, "daemon tắt");
    return refuse(500, Error("không khởi động được cli-proxy-api: daemon đang tắt"));
  }
  log_->info("llm: mở phiên đăng nhập gói sub",
             {kv("nha", sub.code), kv("job", job.id), kv("pid", static_cast<int64_t>(fresh ? fresh->pid : 0))});
  // The stored copy has the pid and the current state. It can be gone already if a cancel or sweep
  // took it, and then the job as first queued is returned.
  out.job = fresh ? *fresh : job;
  return out;
}

Error SubLogins::openLoginSession(const LoginJob& job, const CpaLocation& where) {
  Pipe out, in, err;
  if (!out.open()) return Error("không mở được stdout của cli-proxy-api");
  if (!in.open()) return Error("không mở được stdin của cli-proxy-api");
  // Opened only to learn whether the log can be written, so that the login is refused before
  // anything starts. Each reader opens its own descriptor later.
  auto log_fd = openLoginLog(logPath());
  if (!log_fd) return Error("không mở được log của cli-proxy-api: " + log_fd.error().message());
  ::close(*log_fd);
  if (!err.open()) return Error("không mở được log của cli-proxy-api: " + errnoError(errno).message());

  platform::SpawnSpec spec;
  // The code is the catalogue's and selects the login flag: a code "x" would give "-x-login".
  spec.argv = {where.program, "-" + job.code + "-login", "-no-browser", "-config", where.config};
  spec.env = platform::currentEnviron();
  // The daemon's copies of these three ends are closed right after the start. If it kept out.w or
  // err.w open, the readers would not see the end of the stream even after the process died.
  spec.stdinFd = in.r;
  spec.stdoutFd = out.w;
  spec.stderrFd = err.w;
  auto tree = platform::ProcessTree::start(std::move(spec));
  // The child holds its own ends.
  ::close(in.takeR());
  ::close(out.takeW());
  ::close(err.takeW());
  if (!tree) return Error("không khởi động được cli-proxy-api: " + tree.error().message());
  std::shared_ptr<platform::ProcessTree> proc = std::move(*tree);

  auto input = std::make_shared<LoginInput>(in.takeW());
  const pid_t pid = proc->pid();
  // This must come before the readers start: a link found early sets a later state, which
  // "cho_url" would then overwrite.
  store_.update(job.id, [&](LoginJob& j) {
    j.pid = pid;
    j.input = input;
    j.proc = proc;
    j.state = "cho_url";
  });
  platform::rememberChildPid(home_, loginPidFile(job.code), pid, *log_);

  std::string folder = token_folder_ ? token_folder_() : std::string();
  auto before = providerAuthMark(folder, job.code);
  // Shared by the three tasks, which go on after this function has returned; the last one to
  // finish frees it.
  auto run = std::make_shared<LoginRun>();
  // The waiter works from its own copy with the handles filled in, so it can still wait and clean
  // up after the job has been taken out of the store.
  LoginJob launched = job;
  launched.pid = pid;
  launched.proc = proc;
  launched.input = input;

  int out_fd = out.takeR(), err_fd = err.takeR();
  Error started = tasks_.run("llm-dangnhap-out", [this, id = job.id, out_fd, run](const Ctx&) {
    readLoginLines(id, out_fd, true, *run);
    run->readerDone();
  });
  // With no task to own the descriptor it is closed here, and the missing reader is counted as
  // done so that the waiter is not held up.
  if (!started.ok()) {
    ::close(out_fd);
    run->readerDone();
  }
  Error started_err = tasks_.run("llm-dangnhap-err", [this, id = job.id, err_fd, run](const Ctx&) {
    readLoginLines(id, err_fd, false, *run);
    run->readerDone();
  });
  if (!started_err.ok()) {
    ::close(err_fd);
    run->readerDone();
  }
  Error started_wait = tasks_.run("llm-dangnhap-wait", [this, launched, run, before, folder](const Ctx&) {
    waitLogin(launched, *run, before, folder);
  });
  Error failed = !started.ok() ? started : !started_err.ok() ? started_err : started_wait;
  if (!failed.ok()) {
    (void)proc->kill();
    // Without a waiter its cleanup falls to this thread: release the tree, let the readers that
    // did start run out, then drop the pid file. When the waiter did start, the kill above is
    // enough to make it do all this itself.
    if (!started_wait.ok()) {
      (void)proc->release();
      run->waitReaders();
      forgetLoginPid(job.code, pid);
    }
    return Error("không khởi động được cli-proxy-api: " + failed.message());
  }
  return Error();
}

void SubLogins::forgetLoginPid(const std::string& code, pid_t pid) {
  // A newer login of the same provider may have written the file already.
  std::ifstream in(fs::path(home_) / loginPidFile(code));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that is missing or cannot be parsed names no other login, so it goes on to the removal.
  if (auto rec = platform::parseChildPid(text); rec && rec->pid != pid) return;
  platform::forgetChildPid(home_, loginPidFile(code));
}

void SubLogins::appendLog(int fd, const std::string& id, const std::string& redacted) {
  if (fd < 0 || redacted.empty()) return;
  std::string line = formatRFC3339(localTime(Time::now())) + " " + id + " | " + redacted + "\n";
  // Both readers, and those of other logins, append to the same file. The lock covers the whole
  // loop, so a line written in several parts is not mixed with another.
  std::lock_guard<std::mutex> g(log_mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is given up; a log that cannot be written does not stop the login.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Takes over fd and closes it at the end of the stream. Both streams are logged, but only stdout
// feeds the transcript and the link filter, so the filter is used by a single thread.
void SubLogins::readLoginLines(const std::string& id, int fd, bool is_stdout, LoginRun& run) {
  auto log_fd = openLoginLog(logPath());
  int lfd = log_fd ? *log_fd : -1;
  auto handle = [&](std::string_view raw) {
    if (trimSpace(raw).empty()) return;
    std::string redacted = redactLoginLine(raw);
    appendLog(lfd, id, redacted);
    if (!is_stdout) return;
    run.transcript.add(redacted);
    // The filter needs the raw line, since the redacted one no longer contains the link. The log
    // and the transcript get the redacted text.
    if (run.filter.feed(raw)) {
      std::string url = run.filter.url(), user_code = run.filter.userCode();
      store_.update(id, [&](LoginJob& j) {
        j.url = url;
        j.user_code = user_code;
        // A "dan_callback" login now waits for a pasted link, which loginPasteCore accepts only in
        // this state; the other kinds wait for approval on the provider's page.
        j.state = j.kind == "dan_callback" ? "cho_dan" : "cho_duyet";
      });
    }
  };
  std::string pending;
  char buf[kLoginReadBuffer];
  int read_err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = errno;
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      handle(std::string_view(pending).substr(start, nl - start));
    // What follows the last line feed waits for the next read: "ab\ncd" handles "ab" and keeps
    // "cd".
    pending.erase(0, start);
    if (pending.size() > kLoginLineCap) {
      handle(pending);
      pending.clear();
    }
  }
  // The last line may end without a line feed, so what is left is handled too, even after a read
  // error.
  if (!pending.empty()) handle(pending);
  if (read_err != 0)
    log_->warn("llm: đọc stdout cli-proxy-api", {kv("job", id), kv("err", errnoError(read_err))});
  if (lfd >= 0) ::close(lfd);
  ::close(fd);
}

void SubLogins::waitLogin(LoginJob job, LoginRun& run, std::optional<std::map<std::string, std::string>> before,
                          std::string folder) {
  auto status = job.proc->waitExit();
  // Whatever the root left behind dies with it, so the readers reach the end
  // of their streams; the root is reaped.
  (void)job.proc->release();
  // Both readers have to finish before the result is set. Otherwise the transcript could lack its
  // last line, and a late link could replace the final state with a waiting one.
  run.waitReaders();
  if (job.input) job.input->close();
  forgetLoginPid(job.code, job.pid);

  Error exit_err = status ? platform::exitError(*status) : status.error();
  if (status && status->code == 0 && status->signal == 0) exit_err = Error();
  bool changed = false;
  if (exit_err.ok()) {
    // A clean exit alone does not prove that an account was saved, so the folder is marked again
    // and compared.
    auto after = providerAuthMark(folder, job.code);
    // A missing mark counts as empty, so the first account in a folder that did not exist before
    // is seen as a change.
    auto b = before.value_or(std::map<std::string, std::string>{});
    auto a = after.value_or(std::map<std::string, std::string>{});
    changed = a != b;
  }
  const std::string newest = run.transcript.tail();
  if (exit_err.ok() && !changed)
    log_->warn("llm: đăng nhập thoát êm nhưng kho token không đổi",
               {kv("job", job.id), kv("nha", job.code), kv("cpa_noi", oneLine(newest))});
  if (changed) {
    // Runs before the job turns to "done", so a client that sees that state can rely on forget_
    // having been called. The proxy's restart may still be under way.
    if (forget_) forget_(job.code);
    restartProxy();
  }
  store_.update(job.id, [&](LoginJob& j) {
    if (j.ended()) return;
    if (changed) {
      j.state = "done";
      j.url.clear();
      return;
    }
    j.state = "failed";
    // An error text already set on the job is kept, as it is closer to the cause than the exit
    // status.
    if (!j.error.empty()) return;
    j.error = !exit_err.ok() ? "cli-proxy-api thoát với lỗi: " + exit_err.message() : loginNoAccountMsg(newest);
  });
  log_->info("llm: phiên đăng nhập kết thúc",
             {kv("job", job.id), kv("err", exit_err.ok() ? std::string() : exit_err.message()),
              kv("luu_duoc", changed)});
}

// Works on jobs already taken out of the store, so nobody else reaps them at the same time. A
// failed kill is logged and the remaining jobs still get their turn.
void SubLogins::reapLoginSessions(const std::vector<LoginJob>& jobs, std::string_view reason) {
  for (const LoginJob& job : jobs) {
    if (job.input) job.input->close();
    // The job may have ended by itself before it was taken. Its process has exited and the pid may
    // belong to another one by now, so nothing is killed.
    if (job.ended()) {
      if (job.pid > 0) forgetLoginPid(job.code, job.pid);
      continue;
    }
    if (job.proc) {
      // The waiter releases the tree once its root has exited.
      if (Error e = job.proc->kill(); !e.ok())
        log_->warn("llm: giết job phiên đăng nhập", {kv("job", job.id), kv("vì", reason), kv("err", e)});
    } else if (job.pid > 0) {
      if (Error e = loginReapKill(job.pid, "llm-dangnhap:" + job.code, *log_); !e.ok())
        log_->warn("llm: dọn phiên đăng nhập", {kv("job", job.id), kv("vì", reason), kv("err", e)});
    }
    if (job.pid > 0) forgetLoginPid(job.code, job.pid);
    log_->info("llm: đã dọn phiên đăng nhập", {kv("job", job.id), kv("nha", job.code), kv("vì", reason)});
  }
}

// Checks the job, its kind and its state before the link itself, and maps each refusal to an HTTP
// status: 404 unknown job, 400 wrong kind or link, 409 wrong moment, 500 failed write.
SubLogins::Outcome SubLogins::loginPasteCore(const std::string& id, std::string_view raw_link) {
  auto job = store_.get(id);
  if (!job) return {404, Error("không có phiên đăng nhập nào mang mã ấy")};
  if (job->kind != "dan_callback")
    return {400, Error("nhà này không cần dán gì — duyệt trên trang của họ rồi phiên tự xong")};
  if (job->state != "cho_dan")
    return {409, Error("phiên chưa sẵn sàng nhận link callback (đang: " + job->state + ")")};
  std::string link = trimmed(raw_link);
  if (Error e = validateCallbackLink(link); !e.ok()) return {400, e};
  auto input = store_.input(id);
  // Asked for afresh because a cancel may have taken the input since the job was copied above.
  if (!input || !*input) return {409, Error("phiên không còn nhận được lệnh nữa")};
  if (Error e = (*input)->write(link + "\n"); !e.ok())
    return {500, Error("không gửi được link cho cli-proxy-api: " + e.message())};
  log_->info("llm: đã chuyển link callback cho cli-proxy-api", {kv("job", id), kv("nha", job->code)});
  return {};
}

// Cancels gently: stdin is closed first, which stops further pastes, and the process gets a grace
// period to finish. A login that was just about to succeed can still save its account. An unknown
// id is ignored.
void SubLogins::loginCancelCore(const std::string& id) {
  auto job = store_.get(id);
  if (!job) return;
  (void)store_.takeInput(id);
  (void)tasks_.run("llm-dangnhap-grace",
                   [this, id, code = job->code](const Ctx& ctx) { reapAfterGrace(ctx, id, code); });
}

void SubLogins::reapAfterGrace(const Ctx& ctx, const std::string& id, const std::string& code) {
  const auto deadline = std::chrono::steady_clock::now() + timings_.grace;
  while (true) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The wait is cut to the time left. With a grace of 5 s and a tick of 2 s it waits 2, 2 and 1
    // s. When the context ends, the job stays in the store for the shutdown to reap.
    if (ctx->waitFor(std::min<std::chrono::steady_clock::duration>(timings_.grace_tick, left))) return;
    auto job = store_.get(id);
    if (!job) return;
    if (job->ended()) {
      (void)store_.takeOne(id);
      log_->info("llm: phiên tự xong trong hạn ân, không cắt", {kv("job", id), kv("nha", code)});
      return;
    }
  }
  // takeOne() decides who reaps: if a sweep or stop() took the job in the meantime, there is
  // nothing left to do here.
  if (auto job = store_.takeOne(id)) reapLoginSessions({*job}, "người dùng huỷ");
}

}  // namespace tv::llm
