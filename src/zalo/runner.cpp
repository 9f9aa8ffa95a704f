/*
 * Tracks the state of one bridge and pairs commands with their replies. ask registers a waiter
 * under a fresh id, writes the command and blocks; line, fed with the bridge's output, passes
 * reply kinds to deliver, which wakes the waiter of that id, so the two must run on different
 * threads. stopped wakes whatever still waits. mu_ guards the state and the pending map, while
 * each waiter has its own mutex, so nobody holds mu_ while waiting for a reply.
 */
#include "zalo/runner.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "ipc/codec.h"
#include "base/text.h"
#include "platform/captured.h"
#include "zalo/wire.h"

namespace tv::zalo {

namespace {

// The replies the bridge sends to commands, routed by their `id`.
const std::set<std::string, std::less<>>& replyKinds() {
  static const std::set<std::string, std::less<>> k = {
      "sent",          "groups",        "undone",         "members",
      "reacted",       "deleted",       "friends",        "userinfo",
      "send_error",    "undo_error",    "react_error",    "typing_sent",
      "delete_error",  "groups_error",  "typing_error",   "friends_error",
      "members_error", "userinfo_error", "pending_members", "pending_members_error",
      "review_pending_members", "review_pending_members_error",
  };
  return k;
}

constexpr std::size_t kRunnerLogCut = 200;

bool waitOnCondition(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                     const std::function<bool()>& ready) {
  // The predicate is tested before sleeping and after each wake-up, so an early reply is not
  // missed and a spurious wake-up does not end the wait.
  return cv.wait_for(lock, timeout, ready);
}

std::string lostLink(std::string_view msg) {
  std::string s(trimSpace(msg));
  return s.empty() ? "kết nối Zalo đã ngắt" : s;
}

}  // namespace

// One command waiting for its reply: room for exactly one reply.
struct ZcaRunner::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reply;
  bool closed = false;

  void put(std::string_view raw) {
    {
      std::lock_guard<std::mutex> g(mu);
      // The first reply wins; one that comes after a second reply or a close is ignored.
      if (reply || closed) return;
      reply.emplace(raw);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu);
      // Leaves a reply already stored in place, and ask looks at the reply first.
      closed = true;
    }
    cv.notify_all();
  }
};

std::string zcaCompactDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t minutes = ms / 60000;
  int64_t rest = ms % 60000;
  std::string out = minutes > 0 ? fmt::format("{}m", minutes) : "";
  // 90000 ms is 1 minute and 30000 ms, giving "1m30s"; 60000 ms gives "1m0s".
  if (rest % 1000 == 0) return out + fmt::format("{}s", rest / 1000);
  // 1500 ms gives "500", trimmed to "5", so "1.5s". This point is reached only with a nonzero
  // remainder, so the trimming cannot empty the string.
  std::string frac = fmt::format("{:03}", rest % 1000);
  while (frac.back() == '0') frac.pop_back();
  return out + fmt::format("{}.{}s", rest / 1000, frac);
}

std::chrono::milliseconds zcaCommandWait(std::string_view kind, const nlohmann::json& fields) {
  using std::chrono::seconds;
  if (kind == "typing") return seconds(10);
  if (kind == "userinfo") return seconds(15);
  if (kind == "undo") return seconds(20);
  if (kind == "send") {
    // contains must come before the index, since reading a missing key of a const JSON object is
    // undefined. A null bundle counts as none.
    bool bundle = fields.is_object() && fields.contains("handoff_bundle") && !fields["handoff_bundle"].is_null();
    return bundle ? seconds(90) : seconds(20);
  }
  return seconds(25);
}

ZcaRunner::ZcaRunner(ZcaWaitFn wait) : wait_(wait ? std::move(wait) : ZcaWaitFn(waitOnCondition)) {}

void ZcaRunner::started(int64_t pid, std::shared_ptr<ZcaStdin> stdin_stream) {
  std::lock_guard<std::mutex> g(mu_);
  pid_ = pid;
  stdin_ = std::move(stdin_stream);
  st_ = ZcaState{};
  st_.running = true;
}

// Takes the waiters out under mu_ but closes them after releasing it, so the two kinds of lock are
// never held together.
void ZcaRunner::stopped() {
  std::map<std::string, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stdin_) stdin_->close();
    stdin_.reset();
    pid_ = 0;
    // Saved before the reset so that the reason for the exit can still be shown.
    std::string err = std::move(st_.err);
    st_ = ZcaState{};
    st_.err = std::move(err);
    waiting.swap(pending_);
  }
  for (auto& [id, w] : waiting) w->close();
}

bool ZcaRunner::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return pid_ > 0;
}

int64_t ZcaRunner::pidOf() const {
  std::lock_guard<std::mutex> g(mu_);
  return pid_;
}

ZcaState ZcaRunner::snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return st_;
}

void ZcaRunner::setError(std::string_view text) {
  std::lock_guard<std::mutex> g(mu_);
  st_.err = std::string(trimSpace(text));
}

std::string ZcaRunner::line(std::string_view raw, Logger& log, std::string_view slot) {
  auto ev = ipc::decode<ZcaEvent>(raw);
  if (!ev) {
    // A message the daemon cannot read is lost to every reader: say so where
    // the operator looks, and count it in the account's state.
    std::string_view text = raw;
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::string cut(text.substr(0, kRunnerLogCut));
    if (text.size() > kRunnerLogCut) cut += "…";
    std::string account;
    {
      std::lock_guard<std::mutex> g(mu_);
      ++st_.unreadable;
      account = st_.account_id;
    }
    log.warn("zca: bỏ dòng cầu nối không đọc được",
             {kv("slot", slot), kv("account", account), kv("err", ev.error()), kv("line", cut)});
    return "";
  }
  const std::string& t = ev->t;
  // The account's own messages are never replies, whatever keys they carry.
  if (t == "self") return t;
  // Must stay above the lock below: deliver takes mu_ itself, and std::mutex is not recursive.
  if (replyKinds().contains(t)) {
    deliver(ev->id, raw);
    return t;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (t == "qr") {
    st_.qr = "data:image/png;base64," + ev->image;
    // A fresh code starts neither expired nor scanned, whatever happened to the previous one.
    st_.qr_expired = st_.qr_scanned = false;
    st_.err.clear();
  } else if (t == "qr_url") {
    st_.err = "Zalo chỉ trả về đường dẫn QR, không có ảnh: " + ev->url;
  } else if (t == "qr_scanned") {
    st_.qr_scanned = true;
  } else if (t == "qr_expired") {
    st_.qr_expired = true;
  } else if (t == "qr_declined") {
    st_.qr_expired = true;
    st_.err = "đã từ chối đăng nhập trên điện thoại";
  } else if (t == "need_login") {
    // Only the link flag falls; the account fields keep their last values.
    st_.connected = false;
  } else if (t == "login") {
    // Login does not set `connected`; "listening" or "heartbeat" does.
    st_.account_id = ev->account_id;
    st_.account = ev->account_name;
    st_.avatar = ev->account_avatar;
    st_.global_id = ev->global_id;
    st_.qr.clear();
    st_.qr_expired = st_.qr_scanned = false;
    st_.err.clear();
    log.info("zca: đã đăng nhập Zalo", {kv("account", st_.account), kv("id", st_.account_id)});
  } else if (t == "listening") {
    st_.connected = true;
    st_.err.clear();
    log.info("zca: đã bắt đầu nghe tin Zalo");
  } else if (t == "heartbeat") {
    // Unlike "listening", a heartbeat leaves an earlier error text in place.
    st_.connected = true;
  } else if (t == "msg") {
    ++st_.received;
  } else if (t == "err") {
    st_.err = ev->msg;
    log.warn("zca: cầu nối báo lỗi", {kv("err", ev->msg)});
  } else if (t == "disconnected" || t == "closed" || t == "listener_stale") {
    st_.connected = false;
    // lostLink supplies a default text for a blank message, so a lost link always leaves an error
    // to show.
    st_.err = lostLink(ev->msg);
    log.warn("zca: listener đã ngắt", {kv("err", st_.err)});
  }
  return t;
}

void ZcaRunner::deliver(const std::string& id, std::string_view raw) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    w = std::move(it->second);
    // Removing the entry as it is taken means a second reply with the same id finds no waiter.
    pending_.erase(it);
  }
  w->put(raw);
}

Result<std::string> ZcaRunner::ask(std::string_view kind, const nlohmann::json& fields,
                                   std::chrono::milliseconds timeout) {
  std::string id;
  std::shared_ptr<ZcaStdin> in;
  // Shared because deliver or stopped may still hold the waiter after ask has timed out and
  // returned.
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stdin_) return std::unexpected(Error(std::string(kZcaNotRunning)));
    id = std::to_string(++seq_);
    // Registered before the command is written, or a fast reply could arrive with no waiter to
    // take it.
    pending_[id] = w;
    in = stdin_;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> g(mu_);
    pending_.erase(id);
  };

  // A plain (sorted) object: the keys go out in lexicographic order.
  nlohmann::json cmd = nlohmann::json::object();
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) cmd[it.key()] = it.value();
  }
  // Set after the copy, so a "t" or "id" inside `fields` cannot replace the real ones.
  cmd["t"] = std::string(kind);
  cmd["id"] = id;
  std::string text;
  // dump throws on strings that are not valid UTF-8; the entry must then be removed, since no
  // reply will come.
  try {
    text = cmd.dump();
  } catch (const std::exception& e) {
    forget();
    return std::unexpected(Error(e.what()));
  }
  text += '\n';
  if (Error err = in->write(text); !err.ok()) {
    forget();
    return std::unexpected(err);
  }

  std::unique_lock<std::mutex> lock(w->mu);
  bool answered = wait_(w->cv, lock, timeout, [&] { return w->reply.has_value() || w->closed; });
  // Tested before `closed` and regardless of the wait's result, so a reply that came just before
  // the exit or the time-out is still returned.
  if (w->reply) return std::move(*w->reply);
  if (w->closed) return std::unexpected(Error(std::string(kZcaNotRunning)));
  (void)answered;
  // Released before forget locks mu_, keeping the two locks apart. A reply landing in between is
  // discarded with the waiter.
  lock.unlock();
  forget();
  return std::unexpected(Error(std::string(kZcaNoAnswer) + zcaCompactDuration(timeout)));
}

}  // namespace tv::zalo
