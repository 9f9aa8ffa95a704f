// The runner of one Zalo account slot: the live state of its bridge and the
// daemon's half of the bridge's line protocol. The bridge writes events and
// command replies to its standard output, one JSON object a line; `line`
// reads each of them, and `ask` writes a command to the bridge's standard
// input and waits for the reply that carries its id. Starting the bridge,
// its reader and its waiter are not here: they hand this object the stdin
// stream (`started`) and report the exit (`stopped`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "platform/captured.h"

namespace tv::zalo {

// What every caller of `ask` shows when no bridge runs, or when it stopped
// while the command waited.
inline constexpr std::string_view kZcaNotRunning = "Trình duyệt ẩn chưa chạy";
// Followed by the wait as a compact duration ("25s", "1m30s").
inline constexpr std::string_view kZcaNoAnswer = "Trình duyệt ẩn không trả lời trong ";

// The writable, closable end of a bridge's standard input.
class ZcaStdin {
 public:
  virtual ~ZcaStdin() = default;
  // Writes the whole line in one call; concurrent writes never interleave.
  virtual Error write(std::string_view line) = 0;
  virtual void close() = 0;
};

// The write end of a pipe (owned, closed by close() or the destructor).
class ZcaPipeStdin final : public ZcaStdin {
 public:
  explicit ZcaPipeStdin(int fd) : in_(fd, "stdin của cầu nối đã đóng") {}

  Error write(std::string_view line) override { return in_.write(line); }
  void close() override { in_.close(); }

 private:
  platform::ChildInput in_;  // keeps one line's writes together
};

// The live state of a slot's bridge, for the console.
struct ZcaState {
  bool running = false;
  bool connected = false;
  std::string account;
  std::string account_id;
  std::string avatar;
  std::string global_id;
  std::string qr;  // a data URL
  bool qr_expired = false;
  bool qr_scanned = false;
  int64_t received = 0;
  // Lines of the bridge that could not be read as an event (logged at WARN
  // and dropped) since the bridge started.
  int64_t unreadable = 0;
  std::string err;
};

// "10s", "25s", "1m30s": whole minutes with "m" when there are any, then
// seconds with "s"; below a second, milliseconds with "ms".
std::string zcaCompactDuration(std::chrono::milliseconds d);

// The daemon's wait for a command's reply: 10 s for "typing", 15 s for
// "userinfo", 20 s for "undo" and "send", 90 s for a "send" that carries a
// `handoff_bundle`, 25 s for the others.
std::chrono::milliseconds zcaCommandWait(std::string_view kind, const nlohmann::json& fields);

// How `ask` waits: until `ready` holds (true) or `timeout` passes (false).
// Tests give one that lets the time-out pass at once.
using ZcaWaitFn = std::function<bool(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                     std::chrono::milliseconds timeout, const std::function<bool()>& ready)>;

class ZcaRunner {
 public:
  explicit ZcaRunner(ZcaWaitFn wait = {});
  ZcaRunner(const ZcaRunner&) = delete;
  ZcaRunner& operator=(const ZcaRunner&) = delete;

  // A bridge was launched: keeps its pid and stdin, and the state becomes
  // running only (every other field cleared, `err` too).
  void started(int64_t pid, std::shared_ptr<ZcaStdin> stdin_stream);
  // The bridge exited: closes its stdin, clears the state except `err`, and
  // fails every command still waiting at once.
  void stopped();
  bool running() const;
  int64_t pidOf() const;
  ZcaState snapshot() const;
  void setError(std::string_view text);

  // Parses and routes one line of the bridge's standard output; answers its
  // kind. A line that is not a JSON event answers "": it is counted in the
  // state's `unreadable` and logged at WARN with the slot, the account and
  // the start of the line. A command reply goes to its waiter, other kinds
  // change the state.
  std::string line(std::string_view raw, Logger& log, std::string_view slot = "");
  // Hands a reply to the `ask` waiting for `id`; a reply nobody waits for
  // is dropped. Never blocks.
  void deliver(const std::string& id, std::string_view raw);
  // Sends one command (`fields` an object, or null) and waits up to
  // `timeout` for its reply; answers the raw reply line with its line feed.
  // The caller reads the reply's kind itself.
  Result<std::string> ask(std::string_view kind, const nlohmann::json& fields, std::chrono::milliseconds timeout);

 private:
  struct Waiter;

  mutable std::mutex mu_;  // guards everything below
  int64_t pid_ = 0;
  std::shared_ptr<ZcaStdin> stdin_;
  ZcaState st_;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  // The last command id handed out; never reset, so ids keep growing across
  // bridge restarts and a late reply of an earlier bridge matches nothing.
  uint64_t seq_ = 0;
  ZcaWaitFn wait_;
};

}  // namespace tv::zalo
