#include "session/initial_prompt.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/screen.h"
#include "agent/turn.h"
#include "base/files.h"
#include "base/text.h"
#include "ipc/client_http.h"
#include "platform/nettable.h"
#include "platform/process.h"
#include "session/pump.h"
#include "session/reap.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

namespace {

using namespace std::chrono_literals;

constexpr auto kControlRequestLimit = 5s;
constexpr auto kReadyPause = 300ms;
constexpr auto kProbeWatch = 1200ms;
constexpr auto kSettleLimit = 120s;

std::string durationText(Clock::duration d) {
  return goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// The socket inodes held open by `pid` (its /proc/<pid>/fd links).
void socketInodesOf(pid_t pid, std::set<uint64_t>& out) {
  std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[128];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    std::string_view s(link, static_cast<size_t>(n));
    if (!s.starts_with("socket:[") || !s.ends_with("]")) continue;
    out.insert(std::strtoull(std::string(s.substr(8, s.size() - 9)).c_str(), nullptr, 10));
  }
  ::closedir(d);
}

}  // namespace

Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(wrap(errnoError(errno), "xin cổng trống"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Error e = errnoError(errno);
    ::close(fd);
    return fail(wrap(e, "xin cổng trống"));
  }
  int port = ntohs(sa.sin_port);
  if (::close(fd) != 0) return fail(wrap(errnoError(errno), "nhả cổng {}", port));
  return port;
}

std::string ControlClient::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

Error ControlClient::post(const Ctx& ctx, std::string_view path, const std::optional<std::string>& text) const {
  ipc::HttpRequest req;
  req.method = "POST";
  req.url = url(path);
  req.has_body = true;
  req.body = text ? nlohmann::json{{"text", *text}}.dump() : "{}";
  req.headers.emplace_back("Content-Type", "application/json");
  ipc::HttpLimits limits;
  limits.ordinary = kControlRequestLimit;
  auto r = ipc::httpDo(ctx, req, nullptr, limits);
  if (!r) return wrap(r.error(), "gọi {}", path);
  if (r->status != 200) return errorf("{} trả {}", path, r->status_line);
  return Error();
}

Error ControlClient::waitReady(const Ctx& ctx, Clock::duration limit) const {
  auto deadline = Clock::now() + limit;
  ipc::HttpRequest req;
  req.url = url("/doc");
  ipc::HttpLimits limits;
  limits.ordinary = kControlRequestLimit;
  for (;;) {
    auto r = ipc::httpDo(ctx, req, nullptr, limits);
    if (r && r->status == 200) return Error();
    if (ctx->done()) return ctx->err();
    if (Clock::now() >= deadline)
      return errorf("server điều khiển ở cổng {} không bắt máy sau {}", port_, durationText(limit));
    if (Error e = sleepFor(ctx, kReadyPause); !e.ok()) return e;
  }
}

Result<bool> waitForScreen(const Ctx& ctx, ChunkQueue& queue, std::string_view text, Clock::duration limit) {
  const std::string want = agent::NormalizeForMatch(text);
  const size_t keep = 4 * want.size();
  auto deadline = Clock::now() + limit;
  std::string history;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    auto chunk = queue.popFor(ctx, left);
    if (!chunk) {
      if (ctx->done()) return fail(ctx->err());
      return false;  // closed, or the limit passed
    }
    history += agent::NormalizeForMatch(**chunk);
    if (history.find(want) != std::string::npos) return true;
    if (history.size() > keep) history.erase(0, history.size() - keep);
  }
}

Error checkControlPortPeer(int port, pid_t root, std::string_view sid) {
  auto rows = platform::loopbackListenerRows(port);
  if (!rows) return wrap(rows.error(), "kiểm tra cổng điều khiển {}", port);
  std::vector<uint64_t> listeners;
  for (const platform::TcpRow& r : *rows) listeners.push_back(r.inode);
  if (listeners.empty()) return errorf("không có chương trình nào nghe ở cổng điều khiển {}", port);

  std::set<uint64_t> own;
  std::vector<pid_t> todo = {root};
  std::set<pid_t> seen;
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    if (p <= 0 || !seen.insert(p).second) continue;
    socketInodesOf(p, own);
    for (pid_t c : platform::childPids(p)) todo.push_back(c);
  }
  for (uint64_t inode : listeners) {
    if (!own.count(inode))
      return errorf("cổng điều khiển {} không thuộc tiến trình nào của session {}; không gửi prompt", port, sid);
  }
  return Error();
}

Error deliverViaControlPort(const Ctx& ctx, Live& live, int port, std::string_view prompt) {
  ControlClient cc(port);
  if (Error e = cc.waitReady(ctx); !e.ok()) return e;
  if (Error e = checkControlPortPeer(port, live.Pid(), live.ID); !e.ok()) return e;
  if (Error e = live.checkSignedIn(); !e.ok()) return e;
  if (Error e = live.checkStartupDialog(); !e.ok()) return e;
  Subscription sub = live.Subscribe(256);
  struct Unsub {
    CancelFn& fn;
    ~Unsub() { fn(); }
  } unsub{sub.cancel};

  Error last;
  for (int round = 0; round < kControlRounds; ++round) {
    if (Error e = cc.post(ctx, "/tui/append-prompt", std::string(kControlProbe)); !e.ok()) {
      last = e;
    } else {
      auto seen = waitForScreen(ctx, *sub.queue, kControlProbe, kProbeWatch);
      if (!seen) return seen.error();
      if (*seen) {
        if (Error e = cc.post(ctx, "/tui/clear-prompt"); !e.ok()) return wrap(e, "xoá ô nhập");
        // The listener is checked again right before the prompt leaves.
        if (Error e = checkControlPortPeer(port, live.Pid(), live.ID); !e.ok()) return e;
        if (Error e = cc.post(ctx, "/tui/append-prompt", std::string(prompt)); !e.ok())
          return wrap(e, "đặt prompt");
        if (Error e = cc.post(ctx, "/tui/submit-prompt"); !e.ok()) return wrap(e, "gửi prompt");
        return Error();
      }
    }
    if (ctx->done()) return ctx->err();
  }
  if (!last.ok())
    return wrap(last, "kênh điều khiển không nhận lệnh sau {} lần thử", kControlRounds);
  return errorf("kênh điều khiển không nhận lệnh sau {} lần thử: chữ thăm dò không hiện lên màn hình", kControlRounds);
}

Error waitSessionSettled(const Ctx& ctx, Registry& reg, const std::string& sid) {
  if (!reg.store()) return Error("wait for session: no store");
  const auto deadline = Clock::now() + kSettleLimit;
  for (;;) {
    auto row = store::Sessions(*reg.store()).Session(sid);
    if (!row) return wrap(row.error(), "đọc hàng session {}", sid);
    const std::string& st = row->status;
    if (st == "idle") return Error();
    if (st == "exited" || st == "failed" || st == "orphaned")
      return errorf("session {} đã kết thúc ({}) trước khi kịp gửi lượt đầu", sid, st);
    if (st == "waiting-input")
      return errorf(
          "session {} đang chờ người trả lời một hộp thoại của agent; lượt đầu không gửi để khỏi trả lời hộ", sid);
    if (Clock::now() >= deadline) return errorf("session {} chưa dựng xong sau 2m0s", sid);
    if (Error e = sleepFor(ctx, 200ms); !e.ok()) return e;
  }
}

Error deliverInitialPromptErr(const Ctx& ctx, Registry& reg, const std::string& sid, const std::string& text,
                              std::shared_ptr<Logger> logger) {
  auto live = reg.Get(sid);
  if (!live) return errorf("session {} không còn sống", sid);
  // Every agent's first prompt is a turn of the pump, the one typed into
  // the terminal and the one given through the agent's control server
  // alike: it waits for the start-up, holds the turn and says "running"
  // until the turn ends, so the start-up's own verdict never stands for it.
  if (Error e = waitSessionSettled(ctx, reg, sid); !e.ok()) return e;
  PromptPump pump(reg, std::move(logger), ctx);
  return pump.pumpPromptContext(ctx, *live, sid, text);
}

void deliverInitialPrompt(Tasks& tasks, std::shared_ptr<Registry> reg, std::string sid, std::string text,
                          std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::discard();
  Error started = tasks.run("initial prompt", [reg = std::move(reg), sid, text = std::move(text),
                                               logger](const Ctx& ctx) {
    if (Error e = deliverInitialPromptErr(ctx, *reg, sid, text, logger); !e.ok())
      logger->warn("không gửi được lượt đầu", {kv("sid", sid), kv("err", e)});
    else
      logger->info("đã gửi lượt đầu", {kv("sid", sid)});
  });
  if (!started.ok()) logger->warn("không gửi được lượt đầu", {kv("sid", sid), kv("err", started)});
}

}  // namespace tv::session
