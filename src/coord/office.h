// The office view's server side: GET /office/state answers one snapshot of
// the daemon (projects, coordinator teams, every session as a desk, the
// coordinator tasks worth showing, notes on what was left out) with the
// office events since the page's cursor; and the prompt exchange, which
// records the prompts one session sends another with `tellvane send`.
// The office only observes: nothing here changes or delays work.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "base/log.h"
#include "base/timer_seam.h"
#include "coord/book.h"
#include "coord/office_events.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "session/pump.h"
#include "session/routes.h"

namespace tv::session {
class Live;
class Registry;
}  // namespace tv::session

namespace tv::coord {

inline constexpr size_t kOfficeSessionsMax = 500;
inline constexpr size_t kOfficeTasksMax = 300;
inline constexpr int64_t kOfficeFeedPage = 64;
inline constexpr size_t kOfficeRulesMax = 4u << 20;  // bytes of "zalo.zca.rules" read
inline constexpr std::string_view kOfficeCursorInvalid = "cursor văn phòng không hợp lệ";

// One event as the snapshot returns it.
struct OfficeFeedEvent {
  std::string speech;
  int64_t seq = 0;
  std::string kind;
  std::string task_id;
  std::string from_sid;
  std::string to_sid;
  std::string subject_sid;
  Time at;
};

// The cursor of one request: `after` and `epoch` when given.
struct OfficeFeedQuery {
  std::optional<std::string> after;
  std::optional<std::string> epoch;
};

struct OfficeFeed {
  std::vector<OfficeFeedEvent> events;
  int64_t floor = 0;
  int64_t cursor = 0;
  bool gap = false;
};

// The events of the journal past the query's cursor that a page may show:
// at most 64, none older than 60 s (or more than 5 s ahead), their actors
// still the same sessions and, for coordinator tasks, still of the task's
// team. Without `after` it answers only where the journal stands; an epoch
// other than the journal's gives a gap and no events.
Result<OfficeFeed> officeEventFeed(store::Store& st, const OfficeFeedQuery& q, const OfficeSessions& sessions,
                                   const std::vector<CoordinatorConfig>& configs,
                                   const std::vector<CoordinatorTask>& tasks, const Time& now);

// The snapshot's own reads that come from other features.
struct OfficeDeps {
  std::shared_ptr<Coordinators> book;
  std::shared_ptr<session::Registry> registry;  // null: no session is live
  std::shared_ptr<Logger> log;
  std::map<std::string, agent::Profile> profiles;
};

// One session-to-session prompt, alive for its request.
class OfficePromptExchange final : public session::PromptExchange {
 public:
  // Records one step: the kind towards the target, or back from it when
  // `reverse`; only while both sessions are as they were and the origin
  // still holds the capability it presented.
  void record(std::string_view kind, std::string_view step, bool reverse) override;
  void setSpeech(std::string_view prompt) override { speech_ = officeSpeech(prompt); }

 private:
  friend class OfficeFeature;
  class OfficeFeature* office_ = nullptr;
  CoordinatorRef from_;
  CoordinatorRef to_;
  std::string source_capability_;
  std::string key_;
  std::shared_ptr<session::Live> target_live_;
  std::string speech_;
};

class OfficeFeature final : public http::Feature {
 public:
  explicit OfficeFeature(OfficeDeps deps);

  std::string_view name() const override { return "office"; }
  Error routes(http::Routes& routes) override;

  Error handleOfficeState(http::Exchange& ex);

  // The exchange of a prompt request that comes from another live session
  // presenting its hook capability; null otherwise.
  std::shared_ptr<OfficePromptExchange> officePromptSource(const http::Exchange& ex, std::string_view target_sid,
                                                           const std::shared_ptr<session::Live>& target);
  // Stores one session event; its failures are logged, never returned.
  void recordOfficeSessionEvent(std::string_view kind, std::string_view sender, std::string_view receiver,
                                std::string_view key_part, std::string_view speech, bool keep_speech);

  // The receipt of one Zalo batch pumped into `live` (session `sid`): the
  // step to hand the prompt pump as its Delivered callback. It records one
  // "zalo_received" with the batch's speech at most once, and only when the
  // session's row was read now, the registry still holds `live` under the
  // id when it runs and the row still matches.
  session::PromptPump::Delivered zaloDeliveryReceipt(const std::string& sid, std::shared_ptr<session::Live> live,
                                                     std::vector<OfficeZaloMessage> messages);

 private:
  friend class OfficePromptExchange;
  bool liveIs(std::string_view sid, const std::shared_ptr<session::Live>& live) const;

  OfficeDeps deps_;
  store::Store& st_;
  // The office page reads GET /office/state every 5 s. A daemon started with
  // TELLVANE_TEST_OFFICE_POLL_MS (base/timer_seam.h) tells the page a shorter
  // period in the X-Tellvane-Poll-Ms header of each reply; unset, no header.
  std::optional<std::chrono::milliseconds> page_poll_ = timerSeamValue("OFFICE_POLL");
};

}  // namespace tv::coord
