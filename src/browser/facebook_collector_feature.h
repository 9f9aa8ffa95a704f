// The doors of the Facebook group-post collector: the operator's routes
// under /facebook-collector/ (candidate tabs, jobs, their actions and the
// export download), the agent tool facebook_group_posts and its session hook
// POST /hooks/browser/facebook-group-posts/{sid}. Jobs run on the runner's
// tasks under the daemon's context, so a request or tool call only creates
// and starts one; a start-up pauses every job a dead daemon left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "browser/facebook_collector.h"
#include "browser/hub.h"
#include "http/feature.h"
#include "http/request.h"
#include "ipc/codec.h"

namespace tv::store {
class Store;
}
namespace tv::session {
class Registry;
}

namespace tv::browser {

inline constexpr std::string_view kFacebookGroupPostsToolName = "facebook_group_posts";
extern const std::string_view kFacebookGroupPostsToolDesc;
extern const std::string_view kFacebookGroupPostsToolSchema;
// The creation route's and the hook's body limit.
inline constexpr std::size_t kFacebookCollectorBodyLimit = 8192;
inline constexpr int64_t kFacebookGroupPostsDefaultLimit = 10;

// One open browser tab showing a Facebook group.
struct FacebookCollectorTab {
  int64_t id = 0;
  std::string title;
  std::string url;
};

// The historical search as a creation body or the tool's arguments carry it.
struct FacebookCollectorSearchRequest {
  bool enabled = false;
  std::string oldest_month;
  std::vector<std::string> keywords;
};

// The creation body of the route; the tool's arguments add `action`.
struct FacebookCollectorCreateRequest {
  std::string action;
  int64_t tab_id = 0;
  int64_t limit = 0;
  std::string format;
  FacebookCollectorSearchRequest historical_search;
};

// What the tool answers: the job as stored right after its start.
struct FacebookGroupPostsResult {
  std::string job_id;
  std::string state;
  std::string group_url;
  int64_t limit = 0;
  std::string format;
};

// The open group tabs in the extension's order (id above 0, a group URL),
// title and URL trimmed; `invoke`'s error is returned as it is.
Result<std::vector<FacebookCollectorTab>> facebookCollectorTabs(const Ctx& ctx, const BridgeInvoke& invoke);

struct FacebookCollectorDeps {
  store::Store* store = nullptr;
  std::shared_ptr<BridgeHub> hub;  // absent: the bridge is unavailable
  std::string dir;                 // the home folder
  Ctx base_ctx;                    // the daemon's: jobs outlive requests
  std::shared_ptr<session::Registry> reg;
  std::shared_ptr<Logger> log;
  std::chrono::nanoseconds delay = kFacebookCollectorPageDelay;
};

class FacebookCollectorFeature final : public http::Feature {
 public:
  explicit FacebookCollectorFeature(FacebookCollectorDeps deps);
  ~FacebookCollectorFeature() override;

  std::string_view name() const override { return "facebook-collector"; }
  // Pauses every job a dead daemon left running; none resumes by itself.
  Error recover() override;
  Error routes(http::Routes& routes) override;
  // Ends the jobs' tasks: each stops at its bridge call or page delay.
  void stop() override { tasks_.stop(); }

  FacebookCollectorRunner& runner() { return *runner_; }
  // The store, the collector, a live link and the package switch on.
  bool toolAvailable();
  // The agent tool: creates and starts one job and answers it as JSON text.
  Result<std::string> toolFacebookGroupPosts(const Ctx& ctx, std::string_view args);

  void handleFacebookCollectorTabs(http::ResponseWriter& w, http::Request& r);
  void handleFacebookCollectorJobs(http::ResponseWriter& w, http::Request& r);
  void handleFacebookCollectorJobAction(http::ResponseWriter& w, http::Request& r);
  void handleFacebookGroupPostsHook(http::ResponseWriter& w, http::Request& r);

 private:
  void createJob(http::ResponseWriter& w, http::Request& r);
  void serveExport(http::ResponseWriter& w, http::Request& r, std::string_view id);
  BridgeInvoke invoker() const;

  FacebookCollectorDeps deps_;
  Tasks tasks_;  // the jobs' tasks, under the daemon's context
  std::unique_ptr<FacebookCollectorRunner> runner_;
};

}  // namespace tv::browser

namespace tv::ipc {
template <>
const RecordDesc& describe<browser::FacebookCollectorTab>();
template <>
const RecordDesc& describe<browser::FacebookCollectorSearchRequest>();
template <>
const RecordDesc& describe<browser::FacebookCollectorCreateRequest>();
template <>
const RecordDesc& describe<browser::FacebookGroupPostsResult>();
}  // namespace tv::ipc
