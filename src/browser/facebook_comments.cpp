/*
 * Walks a Facebook post's comments page by page over the browser bridge and stores each page
 * before asking for the next. Collect drives the root list: page sends the query variables and
 * parses the answer, save writes the rows, and collectReplies does the same for a comment's
 * replies, calling itself for the level below. The run record in the store carries the root
 * cursor, so a collection can pick up where an earlier one stopped. The free functions turn ids
 * and links into the post id and feedback id these steps work with.
 */
#include "browser/facebook_comments.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "store/store.h"

namespace tv::browser {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kFeedbackPrefix = "feedback:";
// Nine bytes encode to exactly twelve base64 characters without padding, so a feedback id can be
// recognized by this start without decoding it.
constexpr std::string_view kFeedbackBase64Prefix = "ZmVlZGJhY2s6";  // "feedback:" in standard base64
constexpr std::string_view kIntentToken = "REVERSE_CHRONOLOGICAL_UNFILTERED_INTENT_V1";
constexpr std::string_view kFeedLocation = "POST_PERMALINK_DIALOG";

// The title segment is optional, so both /videos/1234567 and /videos/some-title/1234567 match;
// fewer than six digits do not.
const RE2& videoPattern() {
  static const RE2 re(R"((?:[?&]v=|/videos/(?:[^/?]+/)?|/reel/)(\d{6,}))");
  return re;
}
// The captured digits are the post id itself. A link whose id is not decimal, such as
// /posts/pfbid0abc, does not match and has to be resolved through its address.
const RE2& postPattern() {
  static const RE2 re(R"((?:/posts/|/permalink/|story_fbid=|multi_permalinks=|[?&]fbid=)(\d{6,}))");
  return re;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The three variables every comment query carries.
void commonVariables(ojson& v) {
  v["feedLocation"] = kFeedLocation;
  v["scale"] = 2;
  v["useDefaultActor"] = false;
}

json orNull(std::string_view s) { return s.empty() ? json(nullptr) : json(std::string(s)); }

Error decodeError(const std::string& why) { return Error("decode Facebook comments page: " + why); }

// Reads one optional field of `obj` into `out` when present and not null.
Error readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null field leaves `out` as it was, so the struct's default stands; a value of the
  // wrong type is an error.
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_string()) {
    out = it->get<std::string>();
    return Error();
  }
  if (it->is_number_integer()) {  // an id sent as a number
    out = it->dump();
    return Error();
  }
  return decodeError(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key +
                     " of type string");
}
Error readInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_number_integer())
    return decodeError(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key +
                       " of type int");
  out = it->get<int64_t>();
  return Error();
}
// Keeps absent apart from empty: a missing or null field leaves the optional unset, while an empty
// string sets it.
Error readOptText(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  std::string v;
  if (Error e = readText(obj, key, v); !e.ok()) return e;
  out = std::move(v);
  return Error();
}

}  // namespace

// One malformed field fails the whole page, so no half-read page reaches the store. The exceptions
// are `has_next_page`, which stays false when it is not a boolean, and `react`, which is kept raw
// for facebookCommentNumber.
Result<FacebookCommentsSnapshot> parseFacebookCommentsSnapshot(std::string_view data) {
  auto doc = parseJSONStrict(data);
  if (!doc) return fail(decodeError(doc.error().message()));
  if (!doc->is_object())
    return fail(decodeError("json: cannot unmarshal " + std::string(doc->type_name()) + " into the page"));
  const json& d = *doc;
  FacebookCommentsSnapshot s;
  if (Error e = readInt(d, "status", s.status); !e.ok()) return fail(e);
  if (auto it = d.find("blocked"); it != d.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(decodeError("json: cannot unmarshal into field blocked of type bool"));
    s.blocked = it->get<bool>();
  }
  if (Error e = readText(d, "reason", s.reason); !e.ok()) return fail(e);
  if (Error e = readInt(d, "total", s.total); !e.ok()) return fail(e);
  if (auto it = d.find("page_info"); it != d.end() && !it->is_null()) {
    if (!it->is_object()) return fail(decodeError("json: cannot unmarshal into field page_info"));
    if (auto h = it->find("has_next_page"); h != it->end() && h->is_boolean()) s.has_next_page = h->get<bool>();
    if (Error e = readText(*it, "end_cursor", s.end_cursor); !e.ok()) return fail(e);
  }
  if (auto it = d.find("comments"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) return fail(decodeError("json: cannot unmarshal into field comments"));
    for (const json& c : *it) {
      if (!c.is_object()) return fail(decodeError("json: cannot unmarshal a comment"));
      FacebookCommentNode n;
      const std::pair<const char*, std::string*> texts[] = {
          {"id", &n.id},         {"parent", &n.parent},         {"author", &n.author}, {"author_id", &n.author_id},
          {"author_url", &n.author_url}, {"avatar", &n.avatar}, {"text", &n.text}};
      for (const auto& [key, out] : texts)
        if (Error e = readText(c, key, *out); !e.ok()) return fail(e);
      const std::pair<const char*, int64_t*> ints[] = {{"depth", &n.depth}, {"time", &n.time}, {"replies", &n.replies}};
      for (const auto& [key, out] : ints)
        if (Error e = readInt(c, key, *out); !e.ok()) return fail(e);
      if (Error e = readOptText(c, "fid", n.fid); !e.ok()) return fail(e);
      if (Error e = readOptText(c, "tok", n.tok); !e.ok()) return fail(e);
      if (auto r = c.find("react"); r != c.end()) n.react = *r;
      s.comments.push_back(std::move(n));
    }
  }
  // A missing status stays 0 and so counts as blocked, with the reason "HTTP 0" unless the page
  // names one. With status 200 the page's own `blocked` value stands.
  if (s.status != 200) {
    s.blocked = true;
    if (s.reason.empty()) s.reason = "HTTP " + std::to_string(s.status);
  }
  return s;
}

int64_t facebookCommentNumber(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound sits just below 2^63, about 9.22e18, because casting a double outside the int64
    // range is undefined.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (!v.is_string()) return 0;
  std::string t = trimmed(v.get<std::string>());
  std::string_view s = t;
  // from_chars takes no leading plus, so one is removed first. It also stops at the first
  // character it cannot read, hence the test for the end: "+12" gives 12, while "12K" and a number
  // too large for int64 give 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

ojson facebookCommentRootVariables(std::string_view feedback_id) {
  ojson v;
  v["commentsIntentToken"] = kIntentToken;
  v["feedbackSource"] = 2;
  v["focusCommentID"] = nullptr;
  v["id"] = std::string(feedback_id);
  commonVariables(v);
  return v;
}

ojson facebookCommentPaginationVariables(std::string_view feedback_id, std::string_view cursor) {
  ojson v;
  v["commentsAfterCount"] = -1;
  v["commentsAfterCursor"] = orNull(cursor);
  v["commentsBeforeCount"] = nullptr;
  v["commentsBeforeCursor"] = nullptr;
  v["commentsIntentToken"] = kIntentToken;
  v["focusCommentID"] = nullptr;
  v["id"] = std::string(feedback_id);
  commonVariables(v);
  return v;
}

ojson facebookCommentReplyVariables(int depth, std::string_view fid, std::string_view tok, std::string_view cursor) {
  // The field names change with the level: the cursor goes out as `repliesAfterCursor` at depth 1
  // and as `subRepliesAfterCursor` at depth 2.
  const std::string p = depth >= 2 ? "subReplies" : "replies";
  ojson v;
  v["clientKey"] = nullptr;
  v["expansionToken"] = std::string(tok);
  v["focusCommentID"] = nullptr;
  v["id"] = std::string(fid);
  v[p + "AfterCount"] = nullptr;
  v[p + "AfterCursor"] = orNull(cursor);
  v[p + "BeforeCount"] = nullptr;
  v[p + "BeforeCursor"] = nullptr;
  commonVariables(v);
  return v;
}

// The order of the tests decides the kind. Video links are tested before post links and keep their
// full text, since their number is not taken as a post id: a link with /reel/1234567 stays whole,
// while one with /posts/1234567 is cut down to 1234567. Other http links become a url to resolve.
Result<FacebookCommentTarget> parseFacebookCommentTarget(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.starts_with(kFeedbackBase64Prefix)) return FacebookCommentTarget{"feedback", t};
  if (allDigits(t)) return FacebookCommentTarget{"post", t};
  if (RE2::PartialMatch(t, videoPattern())) return FacebookCommentTarget{"video", t};
  std::string digits;
  if (RE2::PartialMatch(t, postPattern(), &digits)) return FacebookCommentTarget{"post", digits};
  if (t.starts_with("http://") || t.starts_with("https://")) return FacebookCommentTarget{"url", t};
  return fail(Error("Facebook comment collector does not recognize this post link or ID"));
}

std::string facebookFeedbackID(std::string_view post_id) {
  return encodeBase64(std::string(kFeedbackPrefix) + trimmed(post_id));
}

// Undoes facebookFeedbackID and also takes ids with a suffix: the decoded text "feedback:123_456"
// loses its prefix, is cut at the underscore and gives "123". Without an underscore, find returns
// npos and substr keeps everything.
Result<std::string> facebookPostIDFromFeedback(std::string_view feedback_id) {
  auto raw = decodeBase64(trimmed(feedback_id));
  if (!raw) return fail(raw.error());
  std::string_view s = *raw;
  if (s.starts_with(kFeedbackPrefix)) s.remove_prefix(kFeedbackPrefix.size());
  s = s.substr(0, s.find('_'));
  if (!allDigits(s)) return fail(Error("invalid Facebook feedback ID"));
  return std::string(s);
}

Result<std::string> resolvedFacebookCommentPostID(std::string_view kind, std::string_view value,
                                                  std::string_view location) {
  if (kind == "post") return std::string(value);
  if (kind == "feedback") return facebookPostIDFromFeedback(value);
  // A video or url value does not give the post id, so the address decides. One that still reads
  // as a video or plain link is an error here, which FacebookCommentsTool::resolve takes as a
  // reason to look again.
  auto at = parseFacebookCommentTarget(location);
  if (!at) return fail(at.error());
  if (at->kind == "post") return at->value;
  if (at->kind == "feedback") return facebookPostIDFromFeedback(at->value);
  return fail(Error("Facebook did not resolve this link to a post ID; open the post itself and try again"));
}

FacebookCommentsCollector::FacebookCommentsCollector(store::Store* st, BridgeInvoke bridge,
                                                     std::chrono::nanoseconds delay, Now now)
    : st_(st), bridge_(std::move(bridge)), delay_(delay), now_(std::move(now)) {}

Error FacebookCommentsCollector::write(const Run& run, std::string_view state, std::string_view cursor,
                                       int64_t failures, int64_t expected, int64_t collected) {
  store::FacebookCommentRun r;
  r.post_id = run.post_id;
  r.feedback_id = run.feedback_id;
  r.state = std::string(state);
  r.root_cursor = std::string(cursor);
  r.failure_count = failures;
  r.expected_total = expected;
  r.collected_count = collected;
  return store::FacebookComments(*st_).SaveFacebookCommentRun(r);
}

Error FacebookCommentsCollector::Collect(const Ctx& ctx, int64_t tab_id, std::string_view post_id) {
  if (!st_ || !bridge_) return Error("facebook comments collector is unavailable");
  Run run;
  run.tab_id = tab_id;
  run.post_id = trimmed(post_id);
  if (tab_id < 1 || run.post_id.empty()) return Error("facebook comments collector needs a Facebook tab and post ID");
  run.feedback_id = facebookFeedbackID(run.post_id);
  std::string cursor;
  int64_t expected = 0;
  // An earlier run supplies its feedback id, which replaces the one built from the post id, and
  // its cursor, which makes the loop start at that page with the pagination query instead of the
  // root query.
  if (auto prev = store::FacebookComments(*st_).FacebookCommentRunOf(run.post_id)) {
    if (!trimSpace(prev->feedback_id).empty()) run.feedback_id = prev->feedback_id;
    cursor = prev->root_cursor;
    expected = prev->expected_total;
  }
  if (Error e = write(run, store::kFacebookCommentRunning, cursor, 0, 0, 0); !e.ok()) return e;
  for (int n = 0; n < kFacebookCommentsMaxPages; ++n) {
    const bool first = cursor.empty();
    auto snap = page(ctx, run, first ? kFacebookCommentRootQuery : kFacebookCommentPaginationQuery,
                     first ? facebookCommentRootVariables(run.feedback_id)
                           : facebookCommentPaginationVariables(run.feedback_id, cursor),
                     0);
    if (!snap) return failRun(run, snap.error());
    if (snap->blocked) return failRun(run, Error("Facebook source: " + snap->reason));
    // A page without a total leaves the known one in place. This write is progress only, so its
    // result is ignored, and its cursor is still the current page's.
    if (snap->total > 0) {
      expected = snap->total;
      (void)write(run, store::kFacebookCommentRunning, cursor, 0, expected, 0);
    }
    if (Error e = save(run, *snap); !e.ok()) return failRun(run, e);
    for (const FacebookCommentNode& c : snap->comments) {
      // collectReplies dereferences both the feedback id and the expansion token unchecked, so a
      // comment lacking either must be skipped here.
      if (c.depth != 0 || c.replies <= 0 || !c.fid || !c.tok) continue;
      if (Error e = collectReplies(ctx, run, c, 1); !e.ok()) return failRun(run, e);
    }
    if (!snap->has_next_page || trimSpace(snap->end_cursor).empty()) break;
    // The cursor moves on only after the page and its replies are stored. If the process ends
    // during the replies of page 3, the record still points at page 3, and the next Collect reads
    // that page again rather than skipping the rest of its replies.
    cursor = snap->end_cursor;
    if (Error e = write(run, store::kFacebookCommentRunning, cursor, 0, expected, 0); !e.ok()) return e;
    if (!wait(ctx)) return failRun(run, ctx->err());
  }
  // The final count is what the store returns for the post, not a sum over the pages read, so a
  // resumed run also counts comments stored before it was resumed.
  auto stored = store::FacebookComments(*st_).FacebookCommentsOf(run.post_id);
  if (!stored) return stored.error();
  return write(run, store::kFacebookCommentCompleted, "", 0, expected, static_cast<int64_t>(stored->size()));
}

// At depth 1, replies that can be expanded are followed at depth 2 before the next page is asked
// for; depth 2 calls nothing further, which bounds the recursion. Errors go back up to Collect,
// which marks the run.
Error FacebookCommentsCollector::collectReplies(const Ctx& ctx, const Run& run, const FacebookCommentNode& parent,
                                                int depth) {
  const std::string_view name = depth >= 2 ? kFacebookCommentDepth2Query : kFacebookCommentDepth1Query;
  std::string cursor;
  for (int n = 0; n < kFacebookCommentsMaxPages; ++n) {
    auto snap = page(ctx, run, name, facebookCommentReplyVariables(depth, *parent.fid, *parent.tok, cursor), depth);
    if (!snap) return snap.error();
    if (snap->blocked) return Error("Facebook source: " + snap->reason);
    if (Error e = save(run, *snap); !e.ok()) return e;
    if (depth == 1) {
      for (const FacebookCommentNode& c : snap->comments) {
        if (c.depth != 1 || c.replies <= 0 || !c.fid || !c.tok) continue;
        if (Error e = collectReplies(ctx, run, c, 2); !e.ok()) return e;
      }
    }
    if (!snap->has_next_page || trimSpace(snap->end_cursor).empty()) return Error();
    cursor = snap->end_cursor;
    if (!wait(ctx)) return ctx->err();
  }
  // Reached when 201 pages were read and the last still named a next one, so a list whose cursor
  // never ends cannot loop forever.
  return Error("Facebook comment pagination exceeded 200 pages");
}

// A blocked page comes back as a value, not an error, so the callers test `blocked` themselves.
// `depth` is 0 for the root list and 1 or 2 for reply lists.
Result<FacebookCommentsSnapshot> FacebookCommentsCollector::page(const Ctx& ctx, const Run& run,
                                                                 std::string_view name, const ojson& variables,
                                                                 int depth) {
  ojson req;
  req["tab_id"] = run.tab_id;
  req["name"] = std::string(name);
  req["variables"] = variables;
  req["depth"] = depth;
  BridgeReply r = bridge_(ctx, kFacebookCommentsPageAction, req.dump());
  if (!r.error.ok()) return fail(r.error);
  return parseFacebookCommentsSnapshot(r.result.data);
}

Error FacebookCommentsCollector::save(const Run& run, const FacebookCommentsSnapshot& snap) {
  std::vector<store::FacebookComment> rows;
  rows.reserve(snap.comments.size());
  const Time at = now_();
  for (const FacebookCommentNode& n : snap.comments) {
    store::FacebookComment c;
    c.comment_id = n.id;
    c.parent_id = n.parent;
    c.depth = n.depth;
    c.author = n.author;
    c.author_id = n.author_id;
    c.author_url = n.author_url;
    c.avatar = n.avatar;
    c.text = n.text;
    c.created_at = n.time;
    c.reactions = facebookCommentNumber(n.react);
    c.replies = n.replies;
    c.collected_at = at;
    rows.push_back(std::move(c));
  }
  auto added = store::FacebookComments(*st_).InsertFacebookComments(run.post_id, rows);
  return added ? Error() : added.error();
}

// False means the context has ended. With no delay the context is still checked, so a cancelled
// run stops between pages.
bool FacebookCommentsCollector::wait(const Ctx& ctx) {
  if (delay_ <= std::chrono::nanoseconds::zero()) return !ctx->done();
  return sleepFor(ctx, std::chrono::duration_cast<Clock::duration>(delay_)).ok();
}

// Hands the cause back so callers can return it directly. A failed count leaves 0 and the write's
// result is dropped, so a store error here does not hide the original cause.
Error FacebookCommentsCollector::failRun(const Run& run, Error cause) {
  int64_t count = 0;
  if (auto stored = store::FacebookComments(*st_).FacebookCommentsOf(run.post_id))
    count = static_cast<int64_t>(stored->size());
  (void)write(run, store::kFacebookCommentNeedsAttention, "", 1, 0, count);
  return cause;
}

}  // namespace tv::browser
