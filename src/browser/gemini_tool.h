// The agent's Gemini question tool: one question put to the Gemini web app in
// the user's own signed-in browser, in one of two modes the user chooses.
// "takeover" brings a Gemini tab to the front and types with real input,
// then gives the front back; "split" drives only the tab the user opened
// from a one-time local link (the wait page) in a split-screen window, with
// page scripts. The answer is read from the page's captured answer stream,
// else from the page text.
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

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "browser/hub.h"
#include "http/exchange.h"

namespace tv::browser {

inline constexpr std::string_view kGeminiOrigin = "https://gemini.google.com";
inline constexpr std::string_view kGeminiChatPage = "https://gemini.google.com/app";
inline constexpr std::string_view kGeminiWaitPath = "/browser-automation/gemini/wait/";
inline constexpr std::string_view kGeminiToolName = "gemini_question";
extern const std::string_view kGeminiToolDesc;
extern const std::string_view kGeminiToolSchema;
inline constexpr std::string_view kGeminiSplitInstruction =
    "Mở link này bằng Open link in split screen window, giữ khung đó hiện trên màn hình, rồi gọi ask với mode split "
    "và split_token này.";
// How long a split grant is valid; binding a tab does not renew it.
inline constexpr std::chrono::seconds kGeminiGrantLife{7200};

struct GeminiSplitGrant {
  std::string token;  // 32 lower-case hex digits
  Time created_at;
  int64_t tab_id = 0;  // 0 until the first split question binds it
};

// The answer of prepare_split.
struct GeminiPreparedSplit {
  std::string token, url, instruction;
};

// The split grants, in memory only: a daemon restart loses them all.
class GeminiAutomation {
 public:
  using Now = std::function<Time()>;
  // `port` is the daemon's (the link's address); `now` the clock (the
  // current time when empty).
  explicit GeminiAutomation(int port, RandomSource random = secureRandom, Now now = {});

  // A new grant; the expired ones are swept first.
  Result<GeminiPreparedSplit> prepare();
  // The grant of `token`; an expired one is removed and not found.
  std::optional<GeminiSplitGrant> lookup(std::string_view token);
  void setTab(std::string_view token, int64_t tab_id);

  // GET /browser-automation/gemini/wait/{token}: the page that only marks
  // the tab a split question recognises by its address.
  Error handleGeminiSplitWait(http::Exchange& ex);

 private:
  Time now() const { return now_ ? now_() : Time::now(); }
  bool expired(const GeminiSplitGrant& g, const Time& now) const;

  const int port_;
  const RandomSource random_;
  const Now now_;
  std::mutex mu_;
  std::map<std::string, GeminiSplitGrant, std::less<>> splits_;
};

// The answer text of a captured Gemini answer stream: the last candidate
// found in its "wrb.fr" frames, trimmed; empty when there is none.
std::string geminiMarkdownFromStream(std::string_view raw);

// The pace of the answer wait: one poll per tick, and its limit.
struct GeminiPacing {
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds limit{240000};
};

// Runs the agent's call. `gemini` absent: "Gemini automation is
// unavailable". The tab that was in front before a takeover is brought back
// under `closer` (the daemon's context: the caller's may have ended).
Result<std::string> toolGeminiQuestion(const Ctx& ctx, const Ctx& closer, BridgeHub& hub, GeminiAutomation* gemini,
                                       std::string_view args, const GeminiPacing& pacing = {});

}  // namespace tv::browser
