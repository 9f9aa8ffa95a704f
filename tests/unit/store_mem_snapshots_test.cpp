/*
 * Checks the parts of the memory store that keep history or wait for a decision: topic trees,
 * configuration bundles, branch snapshots, topic proposals and conflicts. Saving a tree, bundle or
 * snapshot first files the value being replaced as a version, and the tests read those versions
 * back under the same kind, project and subject. Proposals move between a pending and a rejected
 * list under a cap per project, and conflicts are resolved once. Each test builds up its own state
 * step by step, so later expectations depend on the earlier writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipc/codec.h"
#include "store/mem_proposals.h"
#include "store/mem_records.h"
#include "store/mem_snapshots.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

// No project rows are created here: saving trees, snapshots and proposals works for names that are
// not in the projects table.
class StoreMemory : public test::StoreFixture {
 protected:
  // Bodies of a subject's versions, newest first.
  std::vector<std::string> bodies(std::string_view kind, std::string_view project, std::string_view subject) {
    // Versions are read in two steps, first the list and then each body by id. The three keys are
    // passed on untouched, so a padded project name finds just versions filed under that same
    // padded name.
    auto list = store::MemSnapshots(*store_).MemVersions(kind, project, subject);
    EXPECT_OK(list);
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& v : *list) {
      // The list leaves the body empty, so a caller that wants the text has to fetch it.
      EXPECT_TRUE(v.body.empty());
      auto body = store::MemSnapshots(*store_).MemVersionBody(v.id, kind, project, subject);
      EXPECT_OK(body);
      // A body that cannot be read still adds an empty entry, which keeps positions in line with
      // the list.
      out.push_back(body ? *body : "");
    }
    return out;
  }
};

// ---- versioned settings

TEST_F(StoreMemory, TreeSavesKeepTheFiftyNewestVersions) {
  // A first save replaces nothing, so there is no old value to file.
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("alpha", "[]"));
  EXPECT_TRUE(bodies("tree", "alpha", "").empty());  // nothing replaced yet
  for (int i = 1; i <= 51; ++i) ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics(" alpha ", "[" + std::to_string(i) + "]"));

  // The padded name was trimmed for the settings key, so these saves replaced the tree written
  // first under "alpha".
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'mem.topics:alpha'"), "[51]");
  auto got = bodies("tree", " alpha ", "");
  // The 51 saves filed "[]" and then "[1]" to "[50]", which is 51 versions. The limit of 50 drops
  // the oldest, "[]".
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "[50]");
  EXPECT_EQ(got.back(), "[1]");  // "[]" and nothing older survive
  // The version's project is the argument as passed; the key is trimmed.
  EXPECT_TRUE(bodies("tree", "alpha", "").empty());

  // Another subject's history is its own.
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("", R"([{"id":"a"}])"));
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("", R"([{"id":"a"}])"));  // an equal tree is still filed
  // The second save of the same tree filed the first one, so an unchanged tree still uses up a
  // place in the history. Snapshots differ: an equal body files nothing there.
  EXPECT_EQ(bodies("tree", "", ""), std::vector<std::string>{R"([{"id":"a"}])"});
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'mem.topics'"), R"([{"id":"a"}])");
}

// Each list entry carries two sizes worked out from its body: the number of items when it is a
// JSON array, and its length in characters.
TEST_F(StoreMemory, VersionListsCountItemsAndCharacters) {
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("p", R"([{"id":"a","name":"Ý"},{"id":"b"}])"));
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("p", "[]"));
  // The returned flag says whether the body changed. It must be true each time here, since an
  // unchanged save would file no version and upset the sizes below.
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "Tóm tắt"));
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "[1,2,3] thêm"));
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "cuối"));

  auto tree = store::MemSnapshots(*store_).MemVersions("tree", "p", "");
  ASSERT_OK(tree);
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].items, 2);
  // The length is in characters, not bytes: "Ý" takes two bytes in UTF-8, so a byte count would
  // give 35.
  EXPECT_EQ((*tree)[0].chars, 34);
  EXPECT_EQ((*tree)[0].kind, "tree");
  EXPECT_FALSE((*tree)[0].at.isZero());

  auto snap = store::MemSnapshots(*store_).MemVersions("snap", "p", "a");
  ASSERT_OK(snap);
  ASSERT_EQ(snap->size(), 2u);
  // Versions come newest first, and ids grow with each filing.
  EXPECT_GT((*snap)[0].id, (*snap)[1].id);
  EXPECT_EQ((*snap)[0].items, 0);  // "[1,2,3] thêm" is not a JSON array
  EXPECT_EQ((*snap)[0].chars, 12);
  EXPECT_EQ((*snap)[1].chars, 7);
}

// A version id alone is not enough to read a body: kind, project and subject must match as well,
// so one branch's history cannot be read through another.
TEST_F(StoreMemory, VersionBodyIsFoundOnlyUnderItsSubject) {
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "one"));
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "two"));
  auto list = store::MemSnapshots(*store_).MemVersions("snap", "p", "a");
  ASSERT_TRUE(list && list->size() == 1u);
  int64_t id = (*list)[0].id;
  EXPECT_EQ(*store::MemSnapshots(*store_).MemVersionBody(id, "snap", "p", "a"), "one");

  struct Case {
    const char* name;
    int64_t id;
    const char* kind;
    const char* project;
    const char* subject;
  };
  // Every case changes a single key and leaves the other three correct, so each one is shown to
  // matter by itself. Unlike the saves, this lookup does not trim the project.
  for (const auto& c : std::vector<Case>{{"other id", id + 1, "snap", "p", "a"},
                                         {"other kind", id, "tree", "p", "a"},
                                         {"other project", id, "snap", "q", "a"},
                                         {"other branch", id, "snap", "p", "b"},
                                         {"untrimmed project", id, "snap", " p", "a"}}) {
    SCOPED_TRACE(c.name);
    auto body = store::MemSnapshots(*store_).MemVersionBody(c.id, c.kind, c.project, c.subject);
    ASSERT_FALSE(body);
    // The error must be the plain not-found one with no cause beneath it, so a database failure
    // wrapped as not found would not pass.
    EXPECT_TRUE(body.error().is(ErrNotFound) && body.error().cause().ok()) << body.error().message();
  }
}

// Tree keys are closed to the plain settings writer, because a write that way would replace a tree
// without filing the old one.
TEST_F(StoreMemory, TreeKeysRefusePlainWritersButNotSaveMemTopics) {
  auto err = store::Settings(*store_).SetSetting("mem.topics:alpha", "[]");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), R"(khoá "mem.topics:alpha" phải ghi qua Store.SaveMemTopics để lịch sử không bị bỏ qua)");
  // The refusal happens without leaving a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mem.topics:alpha'"), 0);
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("alpha", "[]"));
  // Reading stays open to the plain settings call. The default "none" differs from the stored
  // value, so a missing row would show.
  EXPECT_EQ(*store::Settings(*store_).Setting("mem.topics:alpha", "none"), "[]");
}

TEST_F(StoreMemory, ConfigBundleFilesAndWritesTogether) {
  // Builds the callback that writes the new setting. It runs inside the transaction that files the
  // old bundle, so the two succeed or fail together. It keeps just a view of the value, which
  // works because string literals are passed in.
  auto write = [](std::string_view value) {
    return [value](Tx& tx) { return SetSettingTx(tx, "mem.threshold", value); };
  };
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemConfigBundle("", write("5")));  // first bundle: nothing to file
  // The first argument is the bundle as it was before this write, supplied by the caller, and it
  // becomes the filed version.
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemConfigBundle(R"({"mem.threshold":"5"})", write("7")));
  EXPECT_EQ(*store::Settings(*store_).Setting("mem.threshold", ""), "7");
  EXPECT_EQ(bodies("memcfg", "", ""), std::vector<std::string>{R"({"mem.threshold":"5"})"});

  // A failing write leaves neither the new value nor a filed version.
  auto err = store::MemSnapshots(*store_).SaveMemConfigBundle(R"({"mem.threshold":"7"})", [](Tx& tx) -> Error {
    // The setting is changed before the failure is returned, so the check for "7" below proves
    // that a completed write is undone.
    if (auto e = SetSettingTx(tx, "mem.threshold", "9"); !e.ok()) return e;
    return Error("disk full");
  });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(*store::Settings(*store_).Setting("mem.threshold", ""), "7");
  // The one version is from the earlier successful call. The bundle holding 7 was not kept.
  EXPECT_EQ(bodies("memcfg", "", "").size(), 1u);
}

TEST_F(StoreMemory, TopicsInUseCountLiveRecordsOnly) {
  exec("INSERT INTO mem_record(topic, project, created_at, deleted_at) VALUES "
       "('a', 'p', 't', ''), ('a', 'p', 't', ''), ('b', 'p', 't', 'x'), ('c', 'q', 't', '')");
  // Of the four rows, "b" is in the trash and "c" belongs to another project, so two uses of "a"
  // remain. The project name is trimmed before the lookup.
  auto used = store::MemSnapshots(*store_).MemTopicsInUse(" p ");
  ASSERT_OK(used);
  EXPECT_EQ(*used, (std::map<std::string, int64_t>{{"a", 2}}));
}

// ---- snapshots

TEST_F(StoreMemory, SnapshotWritesFileWhatTheyReplace) {
  // The steps run in order on one snapshot, and each builds on the body and versions left by the
  // step before.
  struct Step {
    const char* name;
    const char* topic_name;
    const char* body;
    bool changed;
    std::vector<std::string> versions;  // snap versions afterwards, newest first
    bool at_moves;
  };
  // The second step changes just the label: the new name is stored, but the call returns false,
  // files nothing and leaves the time alone. The last step shows that bodies are compared exactly,
  // without trimming.
  const std::vector<Step> steps = {
      {"first write files nothing", "Khách", "body one", true, {}, true},
      {"same body only relabels", "Khách hàng", "body one", false, {}, false},
      {"new body files the old", "Khách hàng", "body two", true, {"body one"}, true},
      {"trailing space is a change", "Khách hàng", "body two ", true, {"body two", "body one"}, true},
  };
  std::string last_at;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Project and branch id are passed with spaces and read back without them, so both are trimmed
    // on saving. The body is not.
    auto changed = store::MemSnapshots(*store_).SaveMemSnap(" p ", " a ", s.topic_name, s.body);
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, s.changed);
    EXPECT_EQ(bodies("snap", "p", "a"), s.versions);
    auto snaps = store::MemSnapshots(*store_).MemSnaps("p");
    ASSERT_OK(snaps);
    ASSERT_EQ(snaps->count("a"), 1u);
    const auto& snap = snaps->at("a");
    EXPECT_EQ(snap.body, s.body);
    EXPECT_EQ(snap.topic_name, s.topic_name);
    std::string at = text("SELECT at FROM mem_snap WHERE project = 'p' AND topic_id = 'a'");
    EXPECT_EQ(at.size(), 30u);  // fixed form
    // The first step has no earlier time to compare with. Afterwards the stored text must differ
    // exactly when the body changed.
    if (!last_at.empty()) {
      EXPECT_EQ(at != last_at, s.at_moves);
    }
    last_at = at;
  }

  // An id made of spaces trims to nothing and is refused, since it would name no branch. The row
  // count confirms that nothing was stored.
  auto blank = store::MemSnapshots(*store_).SaveMemSnap("p", "  ", "X", "body");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "snap phải có id nhánh");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mem_snap"), 1);
}

TEST_F(StoreMemory, SnapshotHistoryKeepsFiftyPerBranch) {
  // These are 52 saves, a0 to a51. The current one, a51, is not a version until something replaces
  // it, so 51 bodies are filed.
  for (int i = 0; i <= 51; ++i) ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "a" + std::to_string(i)));
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "b", "B", "b0"));
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "b", "B", "b1"));

  auto a = bodies("snap", "p", "a");
  ASSERT_EQ(a.size(), 50u);  // 51 filings: a0 fell out
  EXPECT_EQ(a.front(), "a50");
  EXPECT_EQ(a.back(), "a1");
  // The limit applies to each branch by itself, so filing b0 pushes nothing out of the history of
  // "a".
  EXPECT_EQ(bodies("snap", "p", "b"), std::vector<std::string>{"b0"});

  auto snaps = store::MemSnapshots(*store_).MemSnaps("p");
  ASSERT_TRUE(snaps);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *snaps) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(snaps->at("a").project, "p");
  // A project without snapshots gives an empty map, not an error.
  EXPECT_TRUE(store::MemSnapshots(*store_).MemSnaps("q")->empty());
}

// Restoring needs no call of its own: an old body is read by its version id and saved again like
// any new one.
TEST_F(StoreMemory, RestoringASnapshotFilesTheReplacedBody) {
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "first"));
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A", "second"));
  auto list = store::MemSnapshots(*store_).MemVersions("snap", "p", "a");
  ASSERT_TRUE(list && list->size() == 1u);
  auto old = store::MemSnapshots(*store_).MemVersionBody((*list)[0].id, "snap", "p", "a");
  ASSERT_TRUE(old);

  // Saving "first" again counts as a change because the current body is "second", which is then
  // filed. A label given with the restore replaces the old one too.
  ASSERT_TRUE(*store::MemSnapshots(*store_).SaveMemSnap("p", "a", "A (renamed)", *old));
  EXPECT_EQ(store::MemSnapshots(*store_).MemSnaps("p")->at("a").body, "first");
  EXPECT_EQ(store::MemSnapshots(*store_).MemSnaps("p")->at("a").topic_name, "A (renamed)");
  // The restore can itself be undone.
  EXPECT_EQ(bodies("snap", "p", "a"), (std::vector<std::string>{"second", "first"}));
}

// ---- topic proposals

MemTopicProposal proposal(std::string project, std::string name, std::string why = "vì cần") {
  // The reason has a default because a blank one is refused. Tests about names or the cap can then
  // leave it out.
  MemTopicProposal p;
  p.project = std::move(project);
  p.name = std::move(name);
  p.why = std::move(why);
  return p;
}

// Name and reason are both required after trimming. Overlong fields are cut and marked with "…"
// instead of being refused.
TEST_F(StoreMemory, ProposalsAreCheckedAndCut) {
  struct Case {
    const char* name;
    MemTopicProposal in;
    std::string error;  // empty: stored
  };
  // Each long field is one character past its limit: 81 against 80, 1001 against 1000 and 401
  // against 400. The padding must go before the cut, or it would take up places in the result.
  MemTopicProposal full = proposal("  p  ", " " + std::string(81, 'n') + " ", " " + std::string(1001, 'w'));
  full.desc = std::string(401, 'd');
  full.note = " note ";
  full.sid = " 1234 ";
  const std::vector<Case> cases = {
      {"blank name", proposal("p", " \t", "why"), "bản ghi bộ nhớ không hợp lệ: đề xuất thiếu tên nhánh"},
      {"blank why", proposal("p", "Khách", "  "), "bản ghi bộ nhớ không hợp lệ: đề xuất thiếu lý do"},
      {"long texts", full, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = store::MemProposals(*store_).AddMemTopicProposal(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().is(ErrInvalidMemRecord));
      EXPECT_EQ(id.error().message(), c.error);
      continue;
    }
    ASSERT_OK(id);
    EXPECT_GT(*id, 0);
  }
  auto list = store::MemProposals(*store_).MemTopicProposals("p");
  // A size of one also proves that the two refused proposals stored nothing.
  ASSERT_TRUE(list && list->size() == 1u);
  const auto& p = (*list)[0];
  EXPECT_EQ(p.project, "p");
  EXPECT_EQ(p.name, std::string(80, 'n') + "…");
  EXPECT_EQ(p.why, std::string(1000, 'w') + "…");
  EXPECT_EQ(p.desc, std::string(400, 'd') + "…");
  EXPECT_EQ(p.note, "note");
  EXPECT_EQ(p.sid, "1234");
  EXPECT_FALSE(p.created_at.isZero());
  EXPECT_EQ(text("SELECT created_at FROM mem_topic_proposal").size(), 30u);
  // The encoded form has to start with the id and use the key "desc", so changing the field order
  // or that key breaks this check.
  auto json = ipc::encode(p);
  EXPECT_TRUE(json.starts_with(R"({"id":)")) << json;
  EXPECT_NE(json.find(R"("desc":")"), std::string::npos);
}

// The cap counts pending proposals per project, so a full queue in "p" does not hold up "q".
TEST_F(StoreMemory, TwentyPendingProposalsFillTheQueue) {
  for (int i = 0; i < 20; ++i) ASSERT_GT(*store::MemProposals(*store_).AddMemTopicProposal(proposal("p", "n" + std::to_string(i))), 0);
  auto full = store::MemProposals(*store_).AddMemTopicProposal(proposal("p", "n20"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrInvalidMemRecord));
  EXPECT_EQ(full.error().message(),
            "bản ghi bộ nhớ không hợp lệ: hàng chờ đã có 20 đề xuất, duyệt bớt rồi hãy đề xuất tiếp");
  EXPECT_GT(*store::MemProposals(*store_).AddMemTopicProposal(proposal("q", "n20")), 0);  // another project

  // Rejecting one brings the pending count down to 19 and makes room. The name "n20" can be
  // offered again because the refused attempt stored nothing under it.
  auto first = (*store::MemProposals(*store_).MemTopicProposals("p"))[0].id;
  ASSERT_OK(store::MemProposals(*store_).RejectMemTopicProposal(first));
  EXPECT_GT(*store::MemProposals(*store_).AddMemTopicProposal(proposal("p", "n20")), 0);
  EXPECT_EQ(*store::MemProposals(*store_).countPendingProposals(" p "), 20);
  // Restoring ignores the cap.
  ASSERT_OK(store::MemProposals(*store_).RestoreMemTopicProposal(first));
  // The 20 pending ones plus the restored one make 21. The count may therefore go above the cap,
  // and code that tests for exactly 20 would miss this.
  EXPECT_EQ(*store::MemProposals(*store_).countPendingProposals("p"), 21);
}

// With 19 waiting there is a single free place, and eight threads try to take it. Counting and
// inserting in separate steps would let several see 19 and all insert.
TEST_F(StoreMemory, ConcurrentProposalsCannotPassTheCap) {
  for (int i = 0; i < 19; ++i) ASSERT_GT(*store::MemProposals(*store_).AddMemTopicProposal(proposal("p", "n" + std::to_string(i))), 0);
  // A second connection on the same file: only the transaction keeps the
  // count and the insert of one proposal together.
  auto other = Store::Open(dir_.join("tellvane.db"));
  ASSERT_OK(other);
  // Even thread numbers use one connection and odd numbers the other, so threads compete within a
  // connection as well as between the two.
  Store* stores[2] = {store_.get(), other->get()};

  // The third counter catches any other outcome, such as a database error or a returned 0. The
  // names are all different, so a 0 for a repeated name is not expected.
  std::atomic<int> stored{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, so the threads must be joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      auto id = store::MemProposals(*stores[t % 2]).AddMemTopicProposal(proposal("p", "race" + std::to_string(t)));
      if (id && *id > 0) {
        ++stored;
      } else if (!id && id.error().is(ErrInvalidMemRecord)) {
        ++refused;
      } else {
        ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(*store::MemProposals(*store_).countPendingProposals("p"), 20);
}

// A repeated name is not an error: the call succeeds with id 0 and stores nothing, so callers need
// to tell 0 from a real id.
TEST_F(StoreMemory, ARepeatedNameReturnsZero) {
  auto id = store::MemProposals(*store_).AddMemTopicProposal(proposal("p", "Khách"));
  ASSERT_TRUE(id && *id > 0);
  EXPECT_EQ(*store::MemProposals(*store_).AddMemTopicProposal(proposal("p", " Khách ")), 0);  // pending
  ASSERT_OK(store::MemProposals(*store_).RejectMemTopicProposal(*id));
  EXPECT_EQ(*store::MemProposals(*store_).AddMemTopicProposal(proposal("p", "Khách")), 0);  // rejected keeps it taken
  EXPECT_GT(*store::MemProposals(*store_).AddMemTopicProposal(proposal("q", "Khách")), 0);
  // One row each for "p" and "q": names need to be unique within a project only.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mem_topic_proposal"), 2);
  // Deleting removes the row and frees the name, which rejecting does not.
  ASSERT_OK(store::MemProposals(*store_).DeleteMemTopicProposal(*id));
  EXPECT_GT(*store::MemProposals(*store_).AddMemTopicProposal(proposal("p", "Khách")), 0);
}

TEST_F(StoreMemory, RejectAndRestoreMoveBetweenLists) {
  std::vector<int64_t> ids;
  for (const char* n : {"a", "b", "c"}) ids.push_back(*store::MemProposals(*store_).AddMemTopicProposal(proposal("p", n)));
  ASSERT_OK(store::MemProposals(*store_).RejectMemTopicProposal(ids[1]));
  ASSERT_OK(store::MemProposals(*store_).RejectMemTopicProposal(ids[2]));
  ASSERT_OK(store::MemProposals(*store_).RejectMemTopicProposal(ids[2]));  // already rejected: no change, no error
  // An unknown id is accepted quietly as well, so success does not prove that a proposal was
  // rejected.
  ASSERT_OK(store::MemProposals(*store_).RejectMemTopicProposal(999));

  auto names = [](const Result<std::vector<MemTopicProposal>>& list) {
    std::vector<std::string> out;
    for (const auto& p : *list) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(store::MemProposals(*store_).MemTopicProposals("p")), std::vector<std::string>{"a"});
  // Rejected proposals come in the opposite order to pending ones: "c" before "b" here, but "a"
  // before "b" below.
  EXPECT_EQ(names(store::MemProposals(*store_).RejectedMemTopicProposals("p")), (std::vector<std::string>{"c", "b"}));

  // Reading one proposal by id finds pending ones only. For a rejected one the error is ErrNoRows
  // with the id added to its text, not ErrNotFound, so callers have to test for the right one.
  auto rejected = store::MemProposals(*store_).MemTopicProposal(ids[1]);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().is(ErrNoRows));
  EXPECT_FALSE(rejected.error().is(ErrNotFound));
  EXPECT_EQ(rejected.error().message(), fmt::format("read topic proposal {}: sql: no rows in result set", ids[1]));

  ASSERT_OK(store::MemProposals(*store_).RestoreMemTopicProposal(ids[1]));
  EXPECT_EQ(names(store::MemProposals(*store_).MemTopicProposals("p")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store::MemProposals(*store_).MemTopicProposal(ids[1])->name, "b");
  ASSERT_OK(store::MemProposals(*store_).DeleteMemTopicProposal(ids[2]));
  // One of the two rejected proposals was restored and the other deleted, so none are left here.
  EXPECT_TRUE(store::MemProposals(*store_).RejectedMemTopicProposals("p")->empty());
}

// ---- conflicts

TEST_F(StoreMemory, ConflictsAreListedAndResolvedOnce) {
  // Project and topic are stored trimmed, but the old and new texts keep their spaces, as the
  // check on " cũ " further down shows.
  auto a = store::MemProposals(*store_).CreateMemConflict(" p ", " Khách ", 3, 7, " cũ ", "mới", "ngược nhau");
  auto b = store::MemProposals(*store_).CreateMemConflict("q", "Giá", 0, 0, "x", "y", "");
  auto c = store::MemProposals(*store_).CreateMemConflict("p", "Giá", 1, 2, "x", "y", "");
  ASSERT_TRUE(a && b && c);

  auto ids = [](const Result<std::vector<MemConflict>>& list) {
    EXPECT_OK(list);
    std::vector<int64_t> out;
    for (const auto& m : *list) out.push_back(m.id);
    return out;
  };
  // An empty project or status means no filter on it, and the newest conflict comes first.
  EXPECT_EQ(ids(store::MemProposals(*store_).MemConflicts("", "")), (std::vector<int64_t>{*c, *b, *a}));
  EXPECT_EQ(ids(store::MemProposals(*store_).MemConflicts(" p ", "")), (std::vector<int64_t>{*c, *a}));

  struct Case {
    const char* name;
    int64_t id;
    const char* resolution;
    std::string error;  // empty: resolved
    bool no_rows;
  };
  // The order matters: the fourth case fails because the third has already resolved the same
  // conflict. Words are trimmed but keep their case, so " merge " works and "Merge" does not, and
  // the error quotes the trimmed word.
  const std::vector<Case> cases = {
      {"case matters", *a, "Merge", R"(invalid memory conflict resolution "Merge")", false},
      {"unknown word", *a, " drop\n", R"(invalid memory conflict resolution "drop")", false},
      {"trimmed word", *a, " merge ", "", false},
      {"second resolve", *a, "keep_old", "sql: no rows in result set", true},
      {"no such id", 999, "keep_new", "sql: no rows in result set", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto err = store::MemProposals(*store_).ResolveMemConflict(k.id, k.resolution);
    if (k.error.empty()) {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), k.error);
    EXPECT_EQ(err.is(ErrNoRows) && err.cause().ok(), k.no_rows);  // the no-row error itself, unwrapped
  }

  // The resolved conflict has left the pending list. The status is trimmed like the project.
  EXPECT_EQ(ids(store::MemProposals(*store_).MemConflicts("", " pending ")), (std::vector<int64_t>{*c, *b}));
  auto resolved = store::MemProposals(*store_).MemConflicts("p", "resolved");
  ASSERT_TRUE(resolved && resolved->size() == 1u);
  const auto& m = (*resolved)[0];
  EXPECT_EQ(m.project, "p");
  EXPECT_EQ(m.topic, "Khách");
  EXPECT_EQ(m.old_record_id, 3);
  EXPECT_EQ(m.new_record_id, 7);
  EXPECT_EQ(m.old_text, " cũ ");
  EXPECT_EQ(m.reason, "ngược nhau");
  EXPECT_EQ(m.resolution, "merge");
  ASSERT_TRUE(m.resolved_at.has_value());
  EXPECT_FALSE(m.created_at.isZero());

  auto pending = store::MemProposals(*store_).MemConflicts("q", "");
  ASSERT_TRUE(pending && pending->size() == 1u);
  // A pending conflict has no resolution time, and its JSON leaves that key out. The zero record
  // id is dropped in the same way, so readers must treat a missing key as not set.
  EXPECT_FALSE((*pending)[0].resolved_at.has_value());
  EXPECT_EQ(ipc::encode((*pending)[0]).find("resolved_at"), std::string::npos);
  EXPECT_EQ(ipc::encode((*pending)[0]).find("old_record_id"), std::string::npos);
}

}  // namespace
}  // namespace tv::store
