// The Facebook comment collector: the whole comment tree of one post (root
// comments, their replies and the replies to those, no deeper) read page by
// page inside the operator's logged-in Facebook tab through the extension's
// facebook_comments_page action, and stored in the comment tables. It also
// reads the post targets an agent may name: post ids, feedback ids and links.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "browser/hub.h"
#include "store/facebook.h"

namespace tv::store {
class Store;
}

namespace tv::browser {

inline constexpr std::string_view kFacebookCommentsPageAction = "facebook_comments_page";
inline constexpr std::chrono::seconds kFacebookCommentsPageDelay{4};
// Pages of one list: the first and at most 200 more.
inline constexpr int kFacebookCommentsMaxPages = 201;

inline constexpr std::string_view kFacebookCommentRootQuery = "CommentListComponentsRootQuery";
inline constexpr std::string_view kFacebookCommentPaginationQuery = "CommentsListComponentsPaginationQuery";
inline constexpr std::string_view kFacebookCommentDepth1Query = "Depth1CommentsListPaginationQuery";
inline constexpr std::string_view kFacebookCommentDepth2Query = "Depth2CommentsListPaginationQuery";

// One comment of a page as the extension answers it.
struct FacebookCommentNode {
  std::string id;
  int64_t depth = 0;
  std::string parent;
  std::string author, author_id, author_url, avatar, text;
  int64_t time = 0;
  nlohmann::json react;  // a number or a text
  int64_t replies = 0;
  std::optional<std::string> fid;  // the comment's own feedback id
  std::optional<std::string> tok;  // its expansion token
};

// One page of one comment list.
struct FacebookCommentsSnapshot {
  int64_t status = 0;
  bool blocked = false;
  std::string reason;
  bool has_next_page = false;  // false too when the page carries no paging
  std::string end_cursor;
  int64_t total = 0;
  std::vector<FacebookCommentNode> comments;
};

// The page answer; a status other than 200 marks it blocked, with "HTTP <status>"
// as the reason when it names none.
Result<FacebookCommentsSnapshot> parseFacebookCommentsSnapshot(std::string_view data);

// A reported reaction count: a number truncated, a text of decimal digits
// read as such; anything else (an abbreviated "1,2K" too) is 0.
int64_t facebookCommentNumber(const nlohmann::json& v);

// The variables of the four comment queries. `cursor` empty is null.
nlohmann::ordered_json facebookCommentRootVariables(std::string_view feedback_id);
nlohmann::ordered_json facebookCommentPaginationVariables(std::string_view feedback_id, std::string_view cursor);
// `depth` 1 pages a root comment's replies, 2 a reply's replies.
nlohmann::ordered_json facebookCommentReplyVariables(int depth, std::string_view fid, std::string_view tok,
                                                     std::string_view cursor);

// A post target: its kind ("feedback", "post", "video", "url") and value.
struct FacebookCommentTarget {
  std::string kind;
  std::string value;
};
Result<FacebookCommentTarget> parseFacebookCommentTarget(std::string_view text);
// The post id of a parsed target; kinds other than post and feedback read it
// from `location`, the address the browser shows for the target.
Result<std::string> resolvedFacebookCommentPostID(std::string_view kind, std::string_view value,
                                                  std::string_view location);
// Standard padded base64 of "feedback:" and the trimmed post id, and back.
std::string facebookFeedbackID(std::string_view post_id);
Result<std::string> facebookPostIDFromFeedback(std::string_view feedback_id);

// The collector, one per daemon; a collection runs on its caller's thread.
class FacebookCommentsCollector {
 public:
  using Now = std::function<Time()>;

  // `delay` is the pause between two pages of one list (none at zero).
  FacebookCommentsCollector(store::Store* st, BridgeInvoke bridge,
                            std::chrono::nanoseconds delay = kFacebookCommentsPageDelay, Now now = &Time::now);

  // Collects the post's whole tree through tab `tab_id` and leaves its run
  // completed or needing attention; the error is the cause of a failure.
  Error Collect(const Ctx& ctx, int64_t tab_id, std::string_view post_id);

 private:
  struct Run {
    int64_t tab_id = 0;
    std::string post_id;
    std::string feedback_id;
  };
  Error collectReplies(const Ctx& ctx, const Run& run, const FacebookCommentNode& parent, int depth);
  Result<FacebookCommentsSnapshot> page(const Ctx& ctx, const Run& run, std::string_view name,
                                        const nlohmann::ordered_json& variables, int depth);
  Error save(const Run& run, const FacebookCommentsSnapshot& snap);
  bool wait(const Ctx& ctx);
  Error failRun(const Run& run, Error cause);
  Error write(const Run& run, std::string_view state, std::string_view cursor, int64_t failures, int64_t expected,
              int64_t collected);

  store::Store* st_;
  BridgeInvoke bridge_;
  std::chrono::nanoseconds delay_;
  Now now_;
};

}  // namespace tv::browser
