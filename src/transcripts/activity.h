// Session activity, GET /sessions/activity: for up to twelve sessions at once,
// a digest of each one's latest answered turn as the agent's own transcript
// records it (read through the bubble view): a one-line excerpt of the
// reply, a revision that changes whenever that turn changes, whether the
// agent has a transcript reader, and whether its last words report an
// exhausted usage limit. Rows are kept 15 s in a cache of at most 256
// entries, bypassed at once when a session's status or identity changes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "transcripts/bubble.h"
#include "transcripts/wire.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::transcripts {

inline constexpr size_t kActivityMaxSessions = 12;
inline constexpr size_t kActivityCacheEntries = 256;
inline constexpr std::chrono::seconds kActivityCacheTTL{15};
inline constexpr size_t kActivityExcerptRunes = 200;

constexpr std::string_view kActivitySessionCount = "Choose between 1 and 12 sessions";
constexpr std::string_view kActivityUnread = "Chưa đọc được hội thoại gốc của phiên này.";
constexpr std::string_view kActivityUnsupported = "Agent này chưa hỗ trợ xem lời trả lời gần nhất.";
constexpr std::string_view kActivityNoReply = "Chưa có lời trả lời trong transcript gốc.";

// The usage-limit line among the last 8 lines of the reply's last 1500 code
// points (trimmed, capitals kept, at most 300 code points), or "".
std::string observedUsageLimit(std::string_view reply);
// A reply folded to one line: controls become blanks, runs of white space
// one blank; longer than 200 code points: "…" and the last 200.
std::string activityExcerpt(std::string_view reply);
// Agent, NUL, working folder, NUL, the agent's conversation id.
std::string activityIdentity(const store::Session& s);
// SHA-256 (64 lower-case hex digits) of identity, NUL, prompt, NUL, reply.
std::string activityRevision(std::string_view identity, std::string_view prompt, std::string_view response);
// The row of one stored session, from its bubble.
SessionActivity sessionActivityRow(const std::string& sid, const store::Session& s, const SessionBubble& b);

class ActivityFeature final : public http::Feature {
 public:
  using Now = std::function<Clock::time_point()>;
  ActivityFeature(store::Store& st, BubbleSources src, Now now = Clock::now);

  std::string_view name() const override { return "activity"; }
  Error routes(http::Routes& routes) override;

  Error handleSessionActivity(http::Exchange& ex);

 private:
  struct CacheEntry {
    std::string status;  // the session's status when the row was made
    SessionActivity value;
    std::string identity;
    Clock::time_point until;
  };

  store::Store& st_;
  BubbleSources src_;
  Now now_;
  // Held for a whole request, store and transcript reads included: it
  // serialises the requests and bounds their work. Guards entries_.
  std::mutex mu_;
  std::map<std::string, CacheEntry, std::less<>> entries_;
  // The session rows, decoded again only once the database has changed.
  store::SessionListCache sessions_;
};

}  // namespace tv::transcripts
