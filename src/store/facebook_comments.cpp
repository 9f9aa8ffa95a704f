/*
 * Stores comment collection runs and the comments themselves, and reads both back. A run is one
 * row per post that each save overwrites, while a comment is inserted once and later copies are
 * skipped. The two are written separately: inserting comments neither needs a run nor changes its
 * counters, so the caller saves the new totals through SaveFacebookCommentRun. Every method works
 * under the store lock, and a batch of comments also runs in one transaction.
 */
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/facebook.h"
#include "store/store.h"
#include "store/timecol.h"

namespace tv::ipc {

// These wire names are in capitalised form, unlike the snake_case names of the collector records,
// so the two styles cannot be swapped without breaking readers.
template <>
const RecordDesc& describe<store::FacebookCommentRun>() {
  using R = store::FacebookCommentRun;
  static const RecordDesc d(
      "FacebookCommentRun",
      {field<&R::post_id>("PostID"), field<&R::feedback_id>("FeedbackID"), field<&R::state>("State"),
       field<&R::root_cursor>("RootCursor"), field<&R::failure_count>("FailureCount"),
       field<&R::expected_total>("ExpectedTotal"), field<&R::collected_count>("CollectedCount"),
       field<&R::updated_at>("UpdatedAt")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

Error FacebookComments::SaveFacebookCommentRun(const FacebookCommentRun& run) {
  // Trimming here serves only the blank test; the values are stored as given.
  if (trimSpace(run.post_id).empty() || trimSpace(run.feedback_id).empty())
    return Error("facebook comment run requires post and feedback IDs");
  if (run.failure_count < 0 || run.expected_total < 0 || run.collected_count < 0)
    return Error("facebook comment run counters cannot be negative");
  auto c = st_.lock();
  // A single upsert covers the first save and later ones, so no read is needed beforehand. Every
  // listed value is replaced, so the caller must pass the full run, and run.updated_at gives way
  // to the clock.
  auto r = c.exec(
      "INSERT INTO facebook_comment_run(post_id, feedback_id, state, root_cursor, failure_count, expected_total, "
      "collected_count, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(post_id) DO UPDATE SET "
      "feedback_id = excluded.feedback_id, state = excluded.state, root_cursor = excluded.root_cursor, "
      "failure_count = excluded.failure_count, expected_total = excluded.expected_total, "
      "collected_count = excluded.collected_count, updated_at = excluded.updated_at",
      run.post_id, run.feedback_id, run.state, run.root_cursor, run.failure_count, run.expected_total,
      run.collected_count, ts(Time::now()));
  if (!r) return wrap(r.error(), "save facebook comment run");
  return Error();
}

Result<FacebookCommentRun> FacebookComments::FacebookCommentRunOf(std::string_view post_id) {
  const std::string id = trimmed(post_id);
  auto c = st_.lock();
  auto st = c.queryRow(
      "SELECT post_id, feedback_id, state, root_cursor, failure_count, expected_total, collected_count, updated_at "
      "FROM facebook_comment_run WHERE post_id = ?",
      id);
  if (!st) {
    // A post without a run gives ErrNotFound, which a caller can treat as not collected yet, apart
    // from a real query failure.
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "facebook comment run {}", id));
    return fail(wrap(st.error(), "read facebook comment run {}", id));
  }
  FacebookCommentRun run;
  std::string updated;
  if (auto err = st->row().scan(run.post_id, run.feedback_id, run.state, run.root_cursor, run.failure_count,
                                run.expected_total, run.collected_count, updated);
      !err.ok()) {
    return fail(wrap(err, "read facebook comment run {}", id));
  }
  auto t = parseTime(updated);
  if (!t) return fail(wrap(t.error(), "parse facebook comment run updated_at"));
  run.updated_at = *t;
  return run;
}

Result<int64_t> FacebookComments::InsertFacebookComments(std::string_view post_id,
                                                         const std::vector<FacebookComment>& comments) {
  auto c = st_.lock();
  // One transaction covers the batch, so a failure at the last comment leaves none of the earlier
  // ones stored.
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin facebook comment insert"));
  int64_t added = 0;
  // Leaving without commit rolls the transaction back.
  for (const FacebookComment& cm : comments) {
    if (trimSpace(cm.comment_id).empty()) return fail(Error("facebook comment requires comment id"));
    const Time at = cm.collected_at.isZero() ? Time::now() : cm.collected_at;
    // The post_id argument is written, not the one inside the comment. A row that is already there
    // keeps its old text, reactions and replies, even when the new copy differs.
    auto r = tx->exec(
        "INSERT OR IGNORE INTO facebook_comment(post_id, comment_id, parent_id, depth, author, author_id, author_url, "
        "avatar, text, created_at, reactions, replies, collected_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        post_id, cm.comment_id, cm.parent_id, cm.depth, cm.author, cm.author_id, cm.author_url, cm.avatar, cm.text,
        cm.created_at, cm.reactions, cm.replies, ts(at));
    if (!r) return fail(wrap(r.error(), "insert facebook comment"));
    // An ignored row adds 0, so a batch of five comments with two already stored returns 3.
    added += r->changes;
  }
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit facebook comments"));
  return added;
}

// Sorting by depth puts every root (0) before the replies (1) and those before replies to replies
// (2), so a reader can attach each comment to a parent it has already met. The id settles equal
// times.
Result<std::vector<FacebookComment>> FacebookComments::FacebookCommentsOf(std::string_view post_id) {
  auto c = st_.lock();
  auto st = c.query(
      "SELECT post_id, comment_id, parent_id, depth, author, author_id, author_url, avatar, text, created_at, "
      "reactions, replies, collected_at FROM facebook_comment WHERE post_id = ? "
      "ORDER BY depth, created_at, comment_id",
      trimmed(post_id));
  if (!st) return fail(wrap(st.error(), "list facebook comments"));
  return st->all<FacebookComment>(
      [](const Row& row) -> Result<FacebookComment> {
        FacebookComment cm;
        std::string at;
        if (auto err = row.scan(cm.post_id, cm.comment_id, cm.parent_id, cm.depth, cm.author, cm.author_id,
                                cm.author_url, cm.avatar, cm.text, cm.created_at, cm.reactions, cm.replies, at);
            !err.ok()) {
          return fail(wrap(err, "scan facebook comment"));
        }
        // Only collected_at is text that needs parsing; created_at is scanned straight into its
        // integer field.
        auto t = parseTime(at);
        if (!t) return fail(wrap(t.error(), "parse facebook comment collected_at"));
        cm.collected_at = *t;
        return cm;
      },
      "list facebook comments");
}

}  // namespace tv::store
