// Comparing a proposal with the active pages of the home vault and settling
// it by append, replace or keep_both, on the real daemon: which pages are
// listed and how, the revisions a review must quote, what each action
// writes, keeps and records in the page history.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kb_fixture.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using test::kbErr;
using test::kbPut;
using test::readFile;

// The daemon's reply must carry this sentence exactly, so a change of wording on either side fails
// the comparison test.
const std::string kCompareNote =
    "So khớp chữ và chủ đề, không phải kết luận mâu thuẫn ngữ nghĩa. Đối chiếu nội dung, số liệu và phạm vi trước "
    "khi duyệt.";
const std::string kReviewed = "Đã duyệt. Bản cũ được giữ khi bổ sung hoặc thay thế.";

// Each line passed in `header` must bring its own newline, because the closing "---" is appended
// straight after it. The body gains one final newline, which is why a page written with "Giá 150k"
// is read back as "Giá 150k\n".
std::string pageText(const std::string& name, const std::string& body, const std::string& header = "") {
  return "---\nname: " + name + "\n" + header + "---\n" + body + "\n";
}

// Pages and proposals are written straight to disk while the daemon is already running, and are
// then read, compared and reviewed over HTTP. The tests therefore rely on the daemon seeing files
// that appeared after it started. A review follows a fixed path: write the proposal under the
// pending folder, read its revision and the target's, post both with an action, then check the
// reply, the files and the history.
class KBReviewE2E : public test::KBVaultE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KBVaultE2E::SetUp());
    fs::create_directories(wiki_);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }
  // Gives the place on disk only. In requests the same proposal goes by the id "_pending/" plus
  // `rel`, so pending("wiki/p.md") is "_pending/wiki/p.md" to the daemon.
  std::string pending(const std::string& rel) const { return home_ + "/kb-pending/" + rel; }
  // A null body is sent as an empty one, not as the text "null". Parsing does not throw: a reply
  // that is not JSON becomes a discarded value, so the caller's comparison fails instead of the
  // test ending in an exception.
  ojson send(const std::string& method, const std::string& path, const ojson& body, int& status) const {
    auto r = call(method, path, body.is_null() ? "" : body.dump());
    status = r.status;
    return ojson::parse(r.body, nullptr, false);
  }
  // The id goes into the query unescaped, so callers must keep to characters that are plain in a
  // URL.
  ojson node(const std::string& id) const {
    int st = 0;
    ojson r = send("GET", "/kb/node?id=" + id, nullptr, st);
    EXPECT_EQ(st, 200) << id << ": " << r.dump();
    return r;
  }
  // Reads the revision as it stands now. Every accepted append or replace changes the target, so
  // tests call this again for each review instead of keeping an older value.
  std::string revision(const std::string& id) const { return node(id).value("revision", ""); }
  ojson compare(const std::string& id) const {
    int st = 0;
    ojson r = send("GET", "/kb/compare?id=" + id, nullptr, st);
    EXPECT_EQ(st, 200) << r.dump();
    return r;
  }
  ojson review(const ojson& body, int& status) const { return send("POST", "/kb/review", body, status); }
  // A reply whose `versions` is null or absent counts as zero versions, so a page that was never
  // rewritten needs no special case.
  size_t historyCount(const std::string& id) const {
    int st = 0;
    ojson r = send("GET", "/kb/history?id=" + id, nullptr, st);
    EXPECT_EQ(st, 200) << r.dump();
    return r["versions"].is_array() ? r["versions"].size() : 0;
  }
};

// The pages sit on or just beside the limits. Scores here equal shared words over distinct words
// of both texts: the names "Giá combo" and "Giá combo cũ xa" share 2 of 4, giving 0.5, and with
// one more word 2 of 5, giving 0.4. For the bodies, 10 + 19 - 9 leaves 20 distinct words, so 9
// shared give 0.45. Adding a word to any of these texts moves its page across a limit.
TEST_F(KBReviewE2E, ComparisonListsDuplicatesAndOverlapsOfActivePages) {
  const std::string ten = "một hai ba bốn năm sáu bảy tám chín mười";
  kbPut(pending("wiki/p.md"), pageText("Giá combo", ten, "status: proposed\n"));
  // Differs only in case and white space: a duplicate, whatever its name.
  kbPut(wiki_ + "/dup.md", pageText("Khác hẳn", "MỘT  hai ba\nbốn năm sáu bảy tám chín Mười"));
  // A name similarity of exactly 0.5 with no body word in common.
  kbPut(wiki_ + "/name.md", pageText("Giá combo cũ xa", "không liên quan"));
  // A body similarity of exactly 0.45: nine shared words of twenty.
  kbPut(wiki_ + "/body.md", pageText("Khác", "một hai ba bốn năm sáu bảy tám chín k1 k2 k3 k4 k5 k6 k7 k8 k9 k10"));
  // Below both thresholds: name 0.4, body 0.2.
  kbPut(wiki_ + "/low.md", pageText("Giá combo cũ xa gần", "một hai"));
  // Never listed: not active, or with an empty body and a far name.
  kbPut(wiki_ + "/draft.md", pageText("Giá combo", ten, "status: draft\n"));
  // This page and its draft and proposed neighbours repeat the proposal's name and body, so
  // nothing but their status can keep them out of the list.
  kbPut(wiki_ + "/old.md", pageText("Giá combo", ten, "status: archived\n"));
  kbPut(wiki_ + "/queued.md", pageText("Giá combo", ten, "status: proposed\n"));
  // An empty body must not count as similar to anything, and the name shares no word with the
  // proposal's.
  kbPut(wiki_ + "/empty.md", pageText("Trống", ""));

  auto raw = call("GET", "/kb/compare?id=_pending/wiki/p.md");
  ASSERT_EQ(raw.status, 200) << raw.body;
  ojson r = ojson::parse(raw.body);
  // The ordered JSON type keeps keys as they arrived, so this checks the order of the fields in
  // the reply as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "note", "proposal", "truncated"}));
  EXPECT_EQ(r["note"], kCompareNote);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["proposal"]["id"], "_pending/wiki/p.md");
  // Reducing each item to id, kind and score lets one comparison check both the selection and the
  // order, which runs from the highest score down.
  ojson rows = ojson::array();
  for (const ojson& item : r["items"]) rows.push_back({item["node"]["id"], item["kind"], item["score"]});
  EXPECT_EQ(rows, ojson::parse(R"([["wiki/dup.md","duplicate",1.0],["wiki/name.md","possible_overlap",0.5],)"
                               R"(["wiki/body.md","possible_overlap",0.45]])"))
      << r.dump();
  // Matching ignores case and spacing, but the page handed back for reading keeps its own
  // capitals, double space and line break.
  EXPECT_EQ(r["items"][0]["node"]["body"], "MỘT  hai ba\nbốn năm sáu bảy tám chín Mười\n");

  // An active page compared is never listed against itself.
  ojson self = compare("wiki/dup.md");
  for (const ojson& item : self["items"]) EXPECT_NE(item["node"]["id"], "wiki/dup.md");
  // The one row left is body.md, whose name shares 1 of 2 words and whose body scores 0.45. The
  // pending proposal has the same words as dup.md and still does not appear, because only active
  // pages are candidates.
  EXPECT_EQ(self["items"].size(), 1u) << self.dump();

  int st = 0;
  // A folder and a missing page get the same refusal, so the caller cannot tell them apart by the
  // error.
  EXPECT_EQ(send("GET", "/kb/compare?id=wiki", nullptr, st), kbErr("Không đọc được đề xuất hợp lệ"));
  EXPECT_EQ(st, 400);
  EXPECT_EQ(send("GET", "/kb/compare?id=wiki/none.md", nullptr, st), kbErr("Không đọc được đề xuất hợp lệ"));
  EXPECT_EQ(st, 400);
}

TEST_F(KBReviewE2E, NineCandidatesListEightInIdOrder) {
  kbPut(pending("wiki/p.md"), pageText("P", "giá combo mới", "status: proposed\n"));
  // All nine bodies match the proposal apart from case, so their scores tie and the id has to
  // decide. Writing them from n9 down to n1 keeps creation order from giving the expected result
  // by accident; n9 is the one cut off.
  for (int i = 9; i >= 1; --i) kbPut(wiki_ + "/n" + std::to_string(i) + ".md", pageText("N", "Giá combo MỚI"));
  ojson r = compare("_pending/wiki/p.md");
  EXPECT_EQ(r["truncated"], true);
  std::vector<std::string> ids;
  for (const ojson& item : r["items"]) ids.push_back(item["node"]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"wiki/n1.md", "wiki/n2.md", "wiki/n3.md", "wiki/n4.md", "wiki/n5.md",
                                           "wiki/n6.md", "wiki/n7.md", "wiki/n8.md"}));
}

TEST_F(KBReviewE2E, RevisionsAndActionsAreCheckedBeforeAnythingIsWritten) {
  kbPut(pending("wiki/p.md"), pageText("P", "đề xuất", "status: proposed\n"));
  kbPut(wiki_ + "/t.md", pageText("T", "đích"));
  kbPut(wiki_ + "/raw-note.md", pageText("R", "x"));
  // Both revisions are read once for the whole table. That works only because every case is
  // refused: a single accepted review would use up the proposal and break the rows after it.
  const std::string rev = revision("_pending/wiki/p.md");
  const std::string trev = revision("wiki/t.md");
  struct Case {
    ojson body;
    int status;
    std::string error;
  } cases[] = {
      {{{"id", "_pending/wiki/p.md"}, {"revision", ""}, {"action", "append"}}, 409,
       "Đề xuất đã thay đổi; đọc lại trước khi duyệt"},
      {{{"id", "_pending/wiki/p.md"}, {"revision", "0" + rev.substr(1)}, {"action", "append"}}, 409,
       "Đề xuất đã thay đổi; đọc lại trước khi duyệt"},
      {{{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "merge"}}, 400,
       "Chọn bổ sung, thay thế hoặc giữ riêng"},
      {{{"id", "wiki/t.md"}, {"revision", trev}, {"action", "append"}}, 400, "Chỉ duyệt đề xuất hợp lệ trong hàng chờ"},
      {{{"id", "_pending/wiki/none.md"}, {"revision", rev}, {"action", "append"}}, 400,
       "Chỉ duyệt đề xuất hợp lệ trong hàng chờ"},
      {{{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "replace"}}, 400,
       "Chọn tài liệu để bổ sung hoặc thay thế"},
      {{{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "append"}, {"target_id", "_pending/wiki/p.md"}},
       400, "Đích không phải tài liệu trong nguồn Bot đọc"},
      {{{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "append"}, {"target_id", "wiki/none.md"}}, 400,
       "Không đọc được tài liệu đích"},
      {{{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "append"}, {"target_id", "wiki/t.md"},
        {"target_revision", "0" + trev.substr(1)}},
       409, "Tài liệu đích đã thay đổi; đối chiếu lại"},
      {{{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "keep_both"}, {"target_id", "wiki/t.md"},
        {"target_revision", trev}, {"scopes", {"bad scope!"}}},
       400, ""},
      {{{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "keep_both"}, {"extra", 1}}, 400, ""},
  };
  // The raw bytes are kept, so even a rewrite that leaves the page's meaning unchanged would be
  // noticed.
  const std::string before = readFile(wiki_ + "/t.md");
  for (const Case& c : cases) {
    int st = 0;
    ojson r = review(c.body, st);
    EXPECT_EQ(st, c.status) << c.body.dump() << ": " << r.dump();
    // An empty `error` marks the rows for a malformed scope and an unknown field, where only the
    // status is fixed by this test.
    if (!c.error.empty()) {
      EXPECT_EQ(r, kbErr(c.error)) << c.body.dump();
    }
  }
  EXPECT_TRUE(fs::exists(pending("wiki/p.md")));
  EXPECT_EQ(readFile(wiki_ + "/t.md"), before);
  EXPECT_EQ(historyCount("wiki/t.md"), 0u);
}

// The three reviews build on one another: the second append extends the body left by the first,
// and the replacement then supersedes both. Their order decides the bodies and the history counts
// checked along the way.
TEST_F(KBReviewE2E, AppendAndReplaceKeepTheOldVersion) {
  // The creation stamp is a fixed past date, so a stamp renewed by a review could not be mistaken
  // for the original.
  kbPut(wiki_ + "/t.md", pageText("T", "Giá cũ", "scopes: [sales]\nrefs:\n  - wiki/a.md\n"
                                                 "kb_created_at: \"2025-01-01T00:00:00Z\"\n"));
  kbPut(pending("wiki/p.md"), pageText("Giá mới", "Giá 120k", "status: proposed\nrefs:\n  - wiki/b.md\n"
                                                              "kb_source: \"Lô zalo_batch:b1\"\n"));
  int st = 0;
  ojson r = review({{"id", "_pending/wiki/p.md"}, {"revision", revision("_pending/wiki/p.md")}, {"action", "append"},
                    {"target_id", "wiki/t.md"}, {"target_revision", revision("wiki/t.md")}},
                   st);
  ASSERT_EQ(st, 200) << r.dump();
  EXPECT_EQ(r["id"], "wiki/t.md");
  EXPECT_EQ(r["note"], kReviewed);
  ojson t = node("wiki/t.md");
  // The revision in the reply is that of the page after writing, so a client can go on to its next
  // review without reading the page again.
  EXPECT_EQ(r["revision"], t["revision"]);
  // The old body with its newline comes first, then a rule, a heading made from the proposal's
  // name, its body and its source. The page's own name, scopes and creation stamp stay, while the
  // references of both are joined, the target's first.
  EXPECT_EQ(t["body"], "Giá cũ\n\n\n---\n\n## Bổ sung: Giá mới\n\nGiá 120k\n\n\nNguồn bổ sung: Lô zalo_batch:b1\n");
  EXPECT_EQ(t["name"], "T");
  EXPECT_EQ(t["refs"], ojson({"wiki/a.md", "wiki/b.md"}));
  EXPECT_EQ(t["scopes"], ojson({"sales"}));
  EXPECT_EQ(t["lifecycle"]["created_at"], "2025-01-01T00:00:00Z");
  EXPECT_TRUE(t["lifecycle"].contains("reviewed_at"));
  EXPECT_FALSE(fs::exists(pending("wiki/p.md")));
  EXPECT_EQ(historyCount("wiki/t.md"), 1u);

  // Without a source the body ends with the bare label.
  kbPut(pending("wiki/q.md"), pageText("Q", "thêm", "status: proposed\n"));
  r = review({{"id", "_pending/wiki/q.md"}, {"revision", revision("_pending/wiki/q.md")}, {"action", "append"},
              {"target_id", "wiki/t.md"}, {"target_revision", revision("wiki/t.md")}},
             st);
  ASSERT_EQ(st, 200) << r.dump();
  const std::string body = node("wiki/t.md")["body"];
  // Only the end is compared, because the text of the first append is still in front of it.
  EXPECT_TRUE(body.ends_with("## Bổ sung: Q\n\nthêm\n\n\nNguồn bổ sung: \n")) << body;

  // Replace: the proposal takes the page's place, its creation stamp and scopes.
  const std::string old_rev = revision("wiki/t.md");
  kbPut(pending("wiki/r.md"), pageText("Bảng giá", "Giá 150k", "status: proposed\nscopes: [vip]\n"
                                                              "kb_source: \"Agent\"\n"));
  r = review({{"id", "_pending/wiki/r.md"}, {"revision", revision("_pending/wiki/r.md")}, {"action", "replace"},
              {"target_id", "wiki/t.md"}, {"target_revision", old_rev}},
             st);
  ASSERT_EQ(st, 200) << r.dump();
  t = node("wiki/t.md");
  EXPECT_EQ(t["name"], "Bảng giá");
  EXPECT_EQ(t["body"], "Giá 150k\n");
  EXPECT_EQ(t["status"], "active");
  // The proposal asked for the scope vip, but the page keeps sales: replacing the content does not
  // change who may read it.
  EXPECT_EQ(t["scopes"], ojson({"sales"}));
  EXPECT_EQ(t["lifecycle"]["created_at"], "2025-01-01T00:00:00Z");
  // The page names the revision it took over from, which is the one the review quoted as its
  // target.
  EXPECT_EQ(t["lifecycle"]["supersedes"], old_rev);
  EXPECT_EQ(t["lifecycle"]["source"], "Agent");
  // Two appends and one replacement each stored the version they overwrote, hence three.
  EXPECT_EQ(historyCount("wiki/t.md"), 3u);
  EXPECT_FALSE(fs::exists(pending("wiki/r.md")));
}

TEST_F(KBReviewE2E, KeepBothNeedsScopesOfItsOwnAndNeverReplaces) {
  kbPut(wiki_ + "/t.md", pageText("T", "Giá combo 120k", "scopes: [sales]\n"));
  const std::string proposal = pageText("Giá combo", "giá COMBO 120k", "status: proposed\n");
  kbPut(pending("wiki/p.md"), proposal);
  const std::string rev = revision("_pending/wiki/p.md");
  const std::string trev = revision("wiki/t.md");
  // There is no target here. Because the proposal repeats t.md apart from case, keeping both is
  // refused until the request names the related page and separate scopes.
  const ojson base = {{"id", "_pending/wiki/p.md"}, {"revision", rev}, {"action", "keep_both"}};
  int st = 0;
  EXPECT_EQ(review(base, st), kbErr("Có tài liệu liên quan. Chọn tài liệu để đối chiếu và phạm vi riêng trước khi "
                                    "giữ hai bản."));
  EXPECT_EQ(st, 409);
  const std::string shared =
      "Giữ hai bản cần phạm vi riêng không dùng shared. Chọn phạm vi khác với tài liệu đang có.";
  // The three refusals are no scopes at all, the shared scope, and a list where one entry
  // collides. In the last, vip would be free, but "SALES" equals the target's sales when case is
  // ignored, and one collision is enough.
  for (const ojson& scopes : {ojson(nullptr), ojson({"shared"}), ojson({"vip", "SALES"})}) {
    ojson body = base;
    body["target_id"] = "wiki/t.md";
    body["target_revision"] = trev;
    if (!scopes.is_null()) body["scopes"] = scopes;
    EXPECT_EQ(review(body, st), kbErr(shared)) << scopes.dump();
    EXPECT_EQ(st, 409);
  }
  // A page of its own at the plain id, once; then renamed after the revision.
  ojson body = base;
  body["target_id"] = "wiki/t.md";
  body["target_revision"] = trev;
  // Scopes are trimmed and lowercased before they are stored, so " VIP " comes back as vip.
  body["scopes"] = {" VIP "};
  ojson r = review(body, st);
  ASSERT_EQ(st, 200) << r.dump();
  EXPECT_EQ(r["id"], "wiki/p.md");
  ojson kept = node("wiki/p.md");
  EXPECT_EQ(kept["scopes"], ojson({"vip"}));
  EXPECT_EQ(kept["status"], "active");
  EXPECT_EQ(r["revision"], kept["revision"]);

  // The same text at the same path has the same revision as before, so the request built earlier
  // can be sent again unchanged.
  kbPut(pending("wiki/p.md"), proposal);
  r = review(body, st);
  ASSERT_EQ(st, 200) << r.dump();
  // The plain id is taken by now, so the first eight characters of the proposal's revision go into
  // the file name: a revision starting "ab12cd34" would give wiki/p-ab12cd34.md.
  const std::string renamed = "wiki/p-" + rev.substr(0, 8) + ".md";
  EXPECT_EQ(r["id"], renamed);
  EXPECT_EQ(node(renamed)["body"], "giá COMBO 120k\n");

  // With both the plain and the renamed id in use there is no third choice. The review is refused
  // and the proposal stays in the queue instead of overwriting a page.
  kbPut(pending("wiki/p.md"), proposal);
  EXPECT_EQ(review(body, st), kbErr("Đã có tài liệu đích; đọc lại hàng chờ"));
  EXPECT_EQ(st, 409);
  EXPECT_TRUE(fs::exists(pending("wiki/p.md")));
  // The target served only for comparison in all of this; it was never rewritten, so it has no
  // history.
  EXPECT_EQ(historyCount("wiki/t.md"), 0u);
}

}  // namespace
}  // namespace tv
