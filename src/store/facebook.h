// The Facebook group-post collector's tables: one job row, the posts it
// gathered (keyed by job and the source's own post key, so a page read twice
// stores nothing twice), the source cursor apart from the shown progress, and
// the opt-in historical-search options. Nothing is ever deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

class Store;

// A state change the job's state machine refuses (also a move to the same state).
extern const Error ErrFacebookCollectorTransition;  // "facebook collector state transition is not allowed"

inline constexpr std::string_view kFacebookCollectorQueued = "queued";
inline constexpr std::string_view kFacebookCollectorRunning = "running";
inline constexpr std::string_view kFacebookCollectorPaused = "paused";
inline constexpr std::string_view kFacebookCollectorNeedsAttention = "needs_attention";
inline constexpr std::string_view kFacebookCollectorCompleted = "completed";
inline constexpr std::string_view kFacebookCollectorFailed = "failed";
inline constexpr std::string_view kFacebookCollectorCancelled = "cancelled";

inline constexpr int64_t kFacebookCollectorMaxLimit = 1000;
inline constexpr size_t kFacebookCollectorMaxKeywords = 30;
inline constexpr size_t kFacebookCollectorKeywordRunes = 120;
inline constexpr size_t kFacebookCollectorIDBytes = 120;

// The two web hosts of the group URL check.
inline constexpr std::string_view kFacebookHost = "facebook.com";
inline constexpr std::string_view kFacebookWebHost = "www.facebook.com";

// The reason every running job is paused with when the daemon starts.
inline constexpr std::string_view kFacebookCollectorRestartReason = "TellVane restarted; choose Resume to continue";

struct FacebookCollectorJob {
  std::string id;
  int64_t tab_id = 0;
  std::string group_url;
  int64_t limit = 0;
  std::string format;  // "csv" or "json"
  std::string state;
  std::string reason;
  std::string output_path;
  int64_t collected_count = 0;
  int64_t empty_batches = 0;
  Time created_at;
  Time updated_at;
  std::optional<Time> completed_at;  // set on entering completed, failed or cancelled
};

struct FacebookCollectorPost {
  std::string job_id;
  std::string dedupe_key;
  std::string author;
  std::string displayed_at;  // decimal Unix seconds as the source gives it; "" when unknown
  std::string text;
  std::string permalink;
  Time collected_at;  // zero: the time of the insert
};

struct FacebookCollectorCheckpoint {
  std::string job_id;
  std::string feed_cursor;  // "" is the first page
  bool feed_done = false;
  std::string search_month;  // YYYY-MM; "" before the search starts
  int64_t search_keyword = 0;  // index into the job's keyword list
  std::string search_cursor;
  int64_t failures = 0;  // consecutive failed page reads
  Time updated_at;
};

struct FacebookCollectorSearchOptions {
  std::string job_id;
  bool enabled = false;
  std::string oldest_month;  // YYYY-MM, the last month searched
  std::vector<std::string> keywords;
};

// The keywords of an enabled search that names none, in this order.
const std::vector<std::string>& facebookCollectorDefaultKeywords();

// True for an https URL on one of the two Facebook web hosts (exactly, no
// port) whose path lies under /groups.
bool IsFacebookCollectorGroupURL(std::string_view url);
// One of the seven states.
bool isFacebookCollectorState(std::string_view state);
// Whether the state machine lets a job move from `from` to `to`.
bool facebookCollectorTransitionAllowed(std::string_view from, std::string_view to);
// Trims and checks the options; an enabled search with no keyword gets the
// default list. Also used on options of a job not made yet (any job id).
Result<FacebookCollectorSearchOptions> normalizeFacebookCollectorSearchOptions(FacebookCollectorSearchOptions opts);
// Trims and checks a new job; both its times become `now` (the clock when zero).
Result<FacebookCollectorJob> normalizeFacebookCollectorJob(FacebookCollectorJob job, Time now);

// The table group (see store.h): `store::FacebookCollector(st).Method(...)`.
class FacebookCollector {
 public:
  explicit FacebookCollector(Store& st) : st_(st) {}

  // Validates and stores the job with its checkpoint and disabled options.
  Result<FacebookCollectorJob> CreateFacebookCollectorJob(FacebookCollectorJob job);
  Result<FacebookCollectorJob> FacebookCollectorJobByID(std::string_view id);
  // Every job, the most recently changed first.
  Result<std::vector<FacebookCollectorJob>> FacebookCollectorJobs();
  // Moves the job to `state` when the state machine allows it from the state
  // it holds at the moment of the write (check and write in one transaction).
  Result<FacebookCollectorJob> UpdateFacebookCollectorJobState(std::string_view id, std::string_view state,
                                                               std::string_view reason);
  Result<FacebookCollectorJob> SetFacebookCollectorOutputPath(std::string_view id, std::string_view path);
  // Every running job becomes paused with the reason.
  Error PauseRunningFacebookCollectorJobs(std::string_view reason);

  Result<FacebookCollectorCheckpoint> FacebookCollectorCheckpointOf(std::string_view id);
  Error SaveFacebookCollectorCheckpoint(FacebookCollectorCheckpoint cp);

  Result<FacebookCollectorSearchOptions> FacebookCollectorSearchOptionsOf(std::string_view id);
  Error SaveFacebookCollectorSearchOptions(FacebookCollectorSearchOptions opts);

  // Stores the posts not stored yet and returns how many were new.
  Result<int64_t> InsertFacebookCollectorPosts(std::string_view job_id, const std::vector<FacebookCollectorPost>& posts);
  // The job's posts in the order they were taken.
  Result<std::vector<FacebookCollectorPost>> FacebookCollectorPosts(std::string_view job_id);

 private:
  Store& st_;
};

// The comment collector's tables: the latest collection of each post, and
// every comment of a post (roots, replies and replies to replies) stored
// once; a later collection never changes a stored comment.
inline constexpr std::string_view kFacebookCommentRunning = "running";
inline constexpr std::string_view kFacebookCommentCompleted = "completed";
inline constexpr std::string_view kFacebookCommentNeedsAttention = "needs_attention";

struct FacebookCommentRun {
  std::string post_id;
  std::string feedback_id;
  std::string state;
  std::string root_cursor;
  int64_t failure_count = 0;
  int64_t expected_total = 0;
  int64_t collected_count = 0;
  Time updated_at;
};

struct FacebookComment {
  std::string post_id;
  std::string comment_id;
  std::string parent_id;  // "" for a root comment
  int64_t depth = 0;      // 0 root, 1 reply, 2 reply to a reply
  std::string author;
  std::string author_id;
  std::string author_url;
  std::string avatar;
  std::string text;
  int64_t created_at = 0;  // Unix seconds
  int64_t reactions = 0;
  int64_t replies = 0;
  Time collected_at;  // zero: the time of the insert
};

// The table group: `store::FacebookComments(st).Method(...)`.
class FacebookComments {
 public:
  explicit FacebookComments(Store& st) : st_(st) {}

  // Inserts the post's run or overwrites every column but completed_at;
  // updated_at becomes the current time.
  Error SaveFacebookCommentRun(const FacebookCommentRun& run);
  Result<FacebookCommentRun> FacebookCommentRunOf(std::string_view post_id);
  // Stores, in one transaction and under `post_id`, the comments not stored
  // yet; returns how many were new. A comment without an id rolls back all.
  Result<int64_t> InsertFacebookComments(std::string_view post_id, const std::vector<FacebookComment>& comments);
  // The post's comments by depth, then time, then id.
  Result<std::vector<FacebookComment>> FacebookCommentsOf(std::string_view post_id);

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <>
const RecordDesc& describe<store::FacebookCommentRun>();
template <>
const RecordDesc& describe<store::FacebookCollectorJob>();
template <>
const RecordDesc& describe<store::FacebookCollectorPost>();
template <>
const RecordDesc& describe<store::FacebookCollectorCheckpoint>();
template <>
const RecordDesc& describe<store::FacebookCollectorSearchOptions>();
}  // namespace tv::ipc
