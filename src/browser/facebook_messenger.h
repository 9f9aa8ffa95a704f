// The agent's Facebook Messenger tool: the chats of the inbox's left bar,
// the history of one chat, one approved message typed with real keys and
// checked in the history, and a bounded background auto-reply over named
// chats whose answers the gateway writes. All of it happens in one browser
// tab (the first Messenger tab), and one lock over that tab keeps a list,
// read, send or a run's thread from crossing another's: each holds it from
// finding the tab and opening the chat to the end of its reading or its
// send's verification. The runs live in memory, one per agent session; their
// tasks run under the daemon's context, so its shutdown ends and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/tasks.h"
#include "base/timefmt.h"
#include "base/timer_seam.h"
#include "browser/hub.h"
#include "http/feature.h"

namespace tv::browser {

inline constexpr std::string_view kMessengerToolName = "facebook_messenger";
inline constexpr std::string_view kFacebookWebOrigin = "https://www.facebook.com";
inline constexpr std::string_view kMessengerComposer = "[contenteditable='true'][role='textbox']";
extern const std::string_view kMessengerToolDesc;
std::string messengerToolSchema();

// One chat of the left bar.
struct MessengerChat {
  std::string href;     // the link's href attribute as the page writes it
  std::string name;     // first text line
  std::string preview;  // second text line, "" when absent
  std::string meta;     // the other lines joined by blanks
  bool from_them = true;
};

// One history row of an open chat.
struct MessengerMessage {
  std::string at;
  std::string from;  // "me" for the owner
  std::string text;  // "[ảnh/tệp]" for a row without text
};

// One chat of an auto-reply run.
struct MessengerAutoThread {
  std::string href, name, address;
};

// The rows of a history text, oldest first.
std::vector<MessengerMessage> parseMessengerHistory(std::string_view text);
// Picks the chat `target` names: a link beginning with "/messages/" as it
// is, else the one chat whose name contains it (case folded).
Result<MessengerChat> resolveMessengerChat(const std::vector<MessengerChat>& chats, std::string_view target);
// The system prompt and the question of one auto reply.
std::pair<std::string, std::string> messengerAutoPrompt(const MessengerAutoThread& thread,
                                                        const std::vector<MessengerMessage>& history);

// The pace of the tool's waits. Tests shorten them; `second` is the unit of
// a run's interval and `minute` of its duration. A daemon started with
// TELLVANE_TEST_MESSENGER_TICK_MS polls a chat's opening and a sent
// message's arrival that often and scrolls the chat list at that pace, and
// with TELLVANE_TEST_MESSENGER_SECOND_MS counts a run's interval in that
// unit (base/timer_seam.h); read once when the daemon makes the tool.
struct MessengerPacing {
  std::chrono::milliseconds open_tick = timerSeam("MESSENGER_TICK", std::chrono::milliseconds(1000));
  std::chrono::milliseconds verify_tick = timerSeam("MESSENGER_TICK", std::chrono::milliseconds(1500));
  std::chrono::milliseconds scroll_pause = timerSeam("MESSENGER_TICK", std::chrono::milliseconds(1500));
  std::chrono::milliseconds second = timerSeam("MESSENGER_SECOND", std::chrono::milliseconds(1000));
  std::chrono::milliseconds minute{60000};
};

// The gateway's automation ask for session `sid`.
using MessengerAsk = std::function<Result<std::string>(const Ctx& ctx, std::string_view sid, std::string_view system,
                                                       std::string_view question)>;

struct MessengerDeps {
  std::shared_ptr<BridgeHub> hub;
  Ctx base_ctx;  // the daemon's: runs end with it
  MessengerAsk ask;
  MessengerPacing pacing;
};

class FacebookMessenger final : public http::Feature {
 public:
  explicit FacebookMessenger(MessengerDeps deps);
  ~FacebookMessenger() override;

  std::string_view name() const override { return "facebook-messenger"; }
  // Ends every run and joins its task.
  void stop() override { tasks_.stop(); }

  // One tool call of session `sid`; `args` is the raw JSON.
  Result<std::string> tool(const Ctx& ctx, std::string_view sid, std::string_view args);
  struct Args;

  // The session's run: its start and threads; nullopt without one.
  std::optional<std::pair<Time, std::vector<MessengerAutoThread>>> snapshot(std::string_view sid);

 private:
  struct Run {
    CancelFn cancel;
    Time started;
    std::vector<MessengerAutoThread> threads;
  };
  using RunPtr = std::shared_ptr<const Run>;
  struct TabLock;

  Result<TabLock> lockTab(const Ctx& ctx);
  Result<int64_t> messengerTab(const Ctx& ctx);
  Result<std::vector<MessengerChat>> messengerChats(const Ctx& ctx, int64_t tab);
  Result<MessengerChat> resolveInTab(const Ctx& ctx, int64_t tab, std::string_view target);
  Error openChat(const Ctx& ctx, int64_t tab, const std::string& href, Clock::time_point deadline);
  Result<std::string> history(const Ctx& ctx, int64_t tab);
  // list, read and send under the tab's lock, which the caller holds.
  Result<std::string> browse(const Ctx& ctx, const Args& args, std::chrono::seconds timeout);
  Result<std::string> startAuto(const Ctx& ctx, std::string_view sid, const Args& args);
  void runAuto(const Ctx& ctx, const std::string& sid, const RunPtr& run, std::chrono::nanoseconds duration, int64_t max,
               std::chrono::nanoseconds interval);
  // One thread of a cycle: whether a reply was sent.
  bool answerThread(const Ctx& ctx, const std::string& sid, const MessengerAutoThread& thread,
                    const std::map<std::string, MessengerChat>& shown, std::map<std::string, std::string>& answered);

  bool stopRun(std::string_view sid);
  void finishRun(const std::string& sid, const RunPtr& run);

  MessengerDeps deps_;
  std::timed_mutex tab_mu_;  // the one Messenger tab
  Guarded<std::map<std::string, RunPtr, std::less<>>> runs_;
  Tasks tasks_;  // the runs, under the daemon's context
};

}  // namespace tv::browser
