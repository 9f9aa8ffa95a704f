// The Facebook group-post collector's runner: one task per running job reads
// the group's feed page by page in the operator's tab through the bridge,
// stores the posts and a checkpoint after every page, optionally searches
// back month by month and keyword by keyword, and writes the export file
// (CSV or JSON) under the home folder's "facebook-collector".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/timefmt.h"
#include "browser/hub.h"
#include "store/facebook.h"

namespace tv::store {
class Store;
}

namespace tv::browser {

inline constexpr std::string_view kFacebookGroupPageAction = "facebook_group_page";
inline constexpr std::string_view kFacebookGroupSearchPageAction = "facebook_group_search_page";
inline constexpr std::chrono::milliseconds kFacebookCollectorPageDelay{1400};
inline constexpr std::chrono::seconds kFacebookCollectorCallLimit{20};
inline constexpr int kFacebookCollectorMaxFailures = 7;

// One page as the two actions answer it.
struct FacebookFeedSnapshot {
  std::string group_url;
  bool blocked = false;
  std::string reason;
  std::string next;
  bool has_next = false;
  std::vector<store::FacebookCollectorPost> posts;  // job id and time unset
};

// A page answer, or nothing when it is not the snapshot's shape.
std::optional<FacebookFeedSnapshot> parseFacebookFeedSnapshot(std::string_view data);
// The feed action's arguments: the tab and the trimmed cursor (left out when empty).
std::string facebookCollectorArgs(int64_t tab_id, std::string_view cursor);
// The search action's arguments for one keyword and month.
std::string facebookCollectorSearchArgs(int64_t tab_id, std::string_view keyword, std::string_view month,
                                        std::string_view cursor);
// The month to search: the checkpoint's, else that of the oldest post with a
// positive Unix time, else the current month; months are taken in UTC+07:00.
std::string facebookCollectorSearchMonth(std::string_view checkpoint_month,
                                         const std::vector<store::FacebookCollectorPost>& posts, Time now);
// The month before YYYY-MM; "" for text that is not a month.
std::string facebookCollectorPreviousMonth(std::string_view month);
// The first and last day of YYYY-MM as YYYY-MM-DD; empty texts for a bad month.
std::pair<std::string, std::string> facebookCollectorMonthRange(std::string_view month);
// True when a blocked page's reason asks the user to look at the source.
bool facebookCollectorRequiresAttention(std::string_view reason);
// The two URLs name the same group: trimmed, query cut, one trailing slash dropped.
bool sameFacebookGroup(std::string_view a, std::string_view b);
// The export's bytes for the job's posts.
std::string facebookCollectorCSV(const std::vector<store::FacebookCollectorPost>& posts);
std::string facebookCollectorJSON(const store::FacebookCollectorJob& job,
                                  const std::vector<store::FacebookCollectorPost>& posts);

// The runner, one per daemon.
class FacebookCollectorRunner {
 public:
  using Now = std::function<Time()>;

  // `tasks` carries the jobs' tasks (the daemon's context ends them);
  // `home` is the daemon's home folder.
  FacebookCollectorRunner(store::Store* st, BridgeInvoke bridge, std::string home, Tasks& tasks,
                          std::chrono::nanoseconds delay = kFacebookCollectorPageDelay, Now now = &Time::now);

  // Starts or resumes the job on a task of its own.
  Error Start(std::string_view id);
  Result<store::FacebookCollectorJob> Pause(std::string_view id);
  Result<store::FacebookCollectorJob> Cancel(std::string_view id);
  // True while the job's task runs.
  bool Active(std::string_view id);
  // Pauses every job left running (at start-up).
  Error PauseLeftRunning();
  // The export file of a job.
  std::string exportPath(const store::FacebookCollectorJob& job) const;

 private:
  void run(const Ctx& ctx, const std::string& id);
  void runSearch(const Ctx& ctx, const std::string& id, store::FacebookCollectorCheckpoint cp,
                 const store::FacebookCollectorSearchOptions& opts);
  BridgeReply call(const Ctx& ctx, std::string_view action, const std::string& args);
  bool wait(const Ctx& ctx);
  void complete(const std::string& id, std::string_view reason);
  Result<std::string> writeExport(const std::string& id);
  void stop(const std::string& id, std::string_view state, std::string_view reason);
  // Stores the page's posts up to the job's remaining count.
  Error storePosts(const store::FacebookCollectorJob& job, const FacebookFeedSnapshot& snap);

  store::Store* st_;
  BridgeInvoke bridge_;
  std::string home_;
  Tasks& tasks_;
  std::chrono::nanoseconds delay_;
  Now now_;

  std::mutex mu_;  // guards active_
  std::set<std::string> active_;
};

}  // namespace tv::browser
