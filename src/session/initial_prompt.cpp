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
#include "base/timer_seam.h"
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
// How often a held first prompt looks whether it may go: 200 ms
// (TELLVANE_TEST_FIRST_PROMPT_LOOK_MS).
Clock::duration heldLook() {
  static const Clock::duration look = timerSeam("FIRST_PROMPT_LOOK", Clock::duration(200ms));
  return look;
}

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

std::string firstPromptWaitingNote() {
  return "Lời nhắc đầu tiên được gõ khi agent khởi động xong và hiện ô nhập; nếu agent hiện một hộp thoại lúc khởi "
         "động, lời nhắc chờ tới khi hộp thoại được trả lời trong terminal của phiên.";
}

namespace {

std::string heldNote(const std::string& sid, const std::string& dialog) {
  return fmt::format("Lời nhắc đầu tiên đang chờ: agent đang hỏi hộp thoại {} — trả lời nó trong terminal của phiên "
                     "(tellvane attach {}, hoặc terminal trên portal), rồi lời nhắc sẽ được gõ.",
                     quote(dialog), sid);
}

std::string inputHeldNote(const std::string& sid) {
  return fmt::format("Lời nhắc đầu tiên đang chờ: ô nhập của agent đang có chữ chưa gửi — gửi hoặc xoá nó trong "
                     "terminal của phiên (tellvane attach {}, hoặc terminal trên portal), rồi lời nhắc sẽ được gõ.",
                     sid);
}

// Why a first prompt was not typed, in the portal's words: carried by the
// delivery's errors beside their text for the log.
struct FirstPromptLoss {
  std::string why;
};

Error lossError(std::string logText, std::string why) {
  return Error::withPayload(std::move(logText), FirstPromptLoss{std::move(why)});
}

// A stored status as the portal says it.
std::string statusWords(std::string_view status) {
  if (status == "exited") return "agent đã thoát";
  if (status == "failed") return "agent không chạy được";
  if (status == "orphaned") return "bị bỏ lại khi TellVane dừng";
  return std::string(status);
}

std::string lostNote(const Error& e) {
  std::string why;
  if (const FirstPromptLoss* loss = e.as<FirstPromptLoss>()) {
    why = loss->why;
  } else if (e.is(ErrNotSignedIn)) {
    why = "agent chưa đăng nhập — đăng nhập agent rồi mở phiên mới";
  } else if (e.is(ErrStartupUnsettled)) {
    why = "agent chưa khởi động xong trong thời hạn";
  } else if (e.is(ErrAtStartupDialog)) {
    why = "agent lại hiện hộp thoại khởi động đúng lúc gõ";
  } else if (e.is(ErrUpdateRestarting)) {
    why = std::string(ErrUpdateRestarting.message());
  } else if (e.is(errPromptTurnBusy)) {
    why = "phiên đang giữa một lượt khác";
  } else {
    why = fmt::format("không gõ được vào terminal của agent ({})", e.message());
  }
  return fmt::format("Lời nhắc đầu tiên không được gõ: {}.", why);
}

// The stored status of a session that has ended; "" while it is live.
std::string endedStatus(Registry& reg, const std::shared_ptr<Live>& live, const std::string& sid) {
  std::string status;
  if (reg.store()) {
    if (auto row = store::Sessions(*reg.store()).Session(sid)) status = row->status;
  }
  if (status == "exited" || status == "failed" || status == "orphaned") return status;
  if (live->exited().isSet() || reg.Get(sid) != live) return status.empty() ? std::string("exited") : status;
  return "";
}

}  // namespace

Error deliverInitialPromptErr(const Ctx& ctx, Registry& reg, const std::string& sid, const std::string& text,
                              std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::discard();
  auto live = reg.Get(sid);
  if (!live) return lossError(fmt::format("session {} không còn sống", sid), fmt::format("phiên {} không còn chạy", sid));
  // However the delivery ends, prompts that wait behind it go on.
  struct Release {
    Live& live;
    ~Release() { live.releaseFirstPrompt(); }
  } release{*live};
  const auto deadline = Clock::now() + kSettleLimit;
  for (;;) {
    Error e = live->awaitStartup(ctx);
    if (e.ok()) break;
    if (!e.is(ErrStartupUnsettled)) return e;
    if (Clock::now() >= deadline)
      return lossError(fmt::format("session {} chưa dựng xong sau 2m0s", sid),
                       "agent chưa khởi động xong sau 2 phút");
  }
  FirstPromptBook& book = reg.firstPrompts();
  // Held while the agent stands at a start-up dialog: typed once the person
  // has answered it in the terminal and the agent shows its prompt, and once
  // the turn that answer may have taken is over.
  bool held = false;
  for (;;) {
    if (std::string ended = endedStatus(reg, live, sid); !ended.empty())
      return lossError(fmt::format("session {} đã kết thúc ({}) trước khi kịp gửi lượt đầu", sid, ended),
                       fmt::format("phiên {} đã kết thúc ({}) trước khi kịp gõ", sid, statusWords(ended)));
    if (!live->checkStartupDialog().ok()) {
      if (!held) {
        held = true;
        const std::string dialog = live->startupDialog();
        book.note(sid, kFirstPromptHeld, heldNote(sid, dialog), text);
        logger->info("lượt đầu chờ hộp thoại khởi động của agent được trả lời trong terminal",
                     {kv("sid", sid), kv("dialog", dialog)});
      }
    } else if (live->inputHoldsText()) {
      // Typed in the agent's input box and not sent: Enter would send it
      // with the first prompt, which waits until it is sent or cleared.
      if (!held) {
        held = true;
        book.note(sid, kFirstPromptHeld, inputHeldNote(sid), text);
        logger->info("lượt đầu chờ ô nhập của agent trống", {kv("sid", sid)});
      }
    } else if (!held && live->activity() == "waiting-input") {
      // A question that is no start-up dialog is not answered for the user.
      return lossError(
          fmt::format("session {} đang chờ người trả lời một hộp thoại của agent; lượt đầu không gửi để khỏi trả lời hộ",
                      sid),
          "agent đang hỏi một câu chờ người trả lời; lời nhắc không được gõ để khỏi trả lời hộ");
    } else if (live->TryAcquireTurn()) {
      break;
    }
    if (Error e = sleepFor(ctx, heldLook()); !e.ok()) return e;
  }
  live->takeFirstPrompt();
  struct GiveBack {
    Live& live;
    ~GiveBack() { live.ReleaseTurn(); }
  } giveBack{*live};
  if (held) book.note(sid, kFirstPromptWaiting, firstPromptWaitingNote(), text);
  PromptPump pump(reg, std::move(logger), ctx);
  return pump.pumpPromptContextHeld(ctx, *live, sid, text, [&] {
    book.note(sid, kFirstPromptSent, "", "");
    live->releaseFirstPrompt();
  });
}

void deliverInitialPrompt(Tasks& tasks, std::shared_ptr<Registry> reg, std::string sid, std::string text,
                          std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::discard();
  auto live = reg->Get(sid);
  // Held from now on: a prompt sent after the spawn's answer goes after it.
  if (live) live->holdFirstPrompt();
  reg->firstPrompts().note(sid, kFirstPromptWaiting, firstPromptWaitingNote(), text);
  auto lost = [reg, sid, text, logger](const Error& e) {
    logger->warn("không gửi được lượt đầu", {kv("sid", sid), kv("err", e)});
    // A turn that began and then ended at a question typed the prompt all
    // the same: its row keeps saying so.
    if (reg->firstPrompts().noteFor(sid).state == kFirstPromptSent) return;
    reg->firstPrompts().note(sid, kFirstPromptLost, lostNote(e), text);
  };
  Error started = tasks.run("initial prompt", [reg, sid, text, logger, lost](const Ctx& ctx) {
    Error e = deliverInitialPromptErr(ctx, *reg, sid, text, logger);
    if (e.ok()) {
      logger->info("đã gửi lượt đầu", {kv("sid", sid)});
      return;
    }
    // The daemon is stopping: the prompt stays where the store has it, held
    // again when the session comes back.
    if (ctx->done() && reg->firstPrompts().noteFor(sid).pending()) {
      logger->info("lượt đầu chưa gõ được giữ lại tới lần chạy sau", {kv("sid", sid), kv("err", e)});
      return;
    }
    lost(e);
  });
  if (!started.ok()) {
    if (live) live->releaseFirstPrompt();
    lost(started);
  }
}

void resumeFirstPrompt(Tasks& tasks, std::shared_ptr<Registry> reg, const std::string& sid,
                       std::shared_ptr<Logger> logger) {
  FirstPromptNote kept = reg->firstPrompts().noteFor(sid);
  if (!kept.pending() || kept.text.empty()) return;
  if (logger) logger->info("giữ lại lượt đầu sau restart", {kv("sid", sid)});
  deliverInitialPrompt(tasks, std::move(reg), sid, std::move(kept.text), std::move(logger));
}

void settleStrandedFirstPrompts(Registry& reg, std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::discard();
  for (auto& [sid, kept] : reg.firstPrompts().pending()) {
    if (reg.Get(sid)) continue;
    std::string status = "exited";
    if (reg.store()) {
      if (auto row = store::Sessions(*reg.store()).Session(sid)) status = row->status;
    }
    logger->warn("không gửi được lượt đầu", {kv("sid", sid), kv("err", "session not launched again after a restart"),
                                            kv("status", status)});
    reg.firstPrompts().note(
        sid, kFirstPromptLost,
        lostNote(lossError("", fmt::format("phiên {} không được mở lại sau khi TellVane khởi động lại ({})", sid,
                                           statusWords(status)))),
        kept.text);
  }
}

}  // namespace tv::session
