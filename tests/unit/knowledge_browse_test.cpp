// The knowledge routes over a home vault on disk: what a folder listing and a
// subtree answer for ids that are not readable folders, and the refusal of
// page and folder names Windows keeps for its devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "http/handler.h"
#include "kb/vault.h"
#include "knowledge/feature.h"
#include "support/fake_exchange.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class KnowledgeBrowse : public test::StoreFixture {
 protected:
  void SetUp() override {
    // Has to run first, as the lines below use dir_ and store_ from the base fixture.
    StoreFixture::SetUp();
    ::unsetenv("TELLVANE_ZALO_KB_DIRS");
    home_ = dir_.join("home");
    wiki_ = home_ + "/brain/wiki";
    test::writeFile(wiki_ + "/topics/p.md", "---\nname: P\n---\nbody\n");
    // Planted straight on disk, since the id rules refuse this name; the approval case below needs
    // such a proposal in the queue.
    test::writeFile(home_ + "/kb-pending/wiki/nul.md", "---\nname: Nul\nstatus: proposed\n---\nby hand\n");
    fs::create_directories(home_ + "/brain/raw");
    // The target is relative to the link's own folder, so the link points at itself and opening it
    // fails with ELOOP.
    fs::create_symlink("loop", wiki_ + "/loop");
    KnowledgeDeps deps;
    deps.store = store_.get();
    deps.home = home_;
    deps.log = Logger::discard();
    // Resolves the vault anew for each request, so a folder made by an earlier request counts as
    // existing in the next.
    deps.vault_for_request = [this](const http::Exchange&) -> Result<kb::KBVault> { return kb::resolveKBVault(home_); };
    feature_ = std::make_unique<KnowledgeFeature>(std::move(deps));
  }

  using Handler = Error (KnowledgeFeature::*)(http::Exchange&);
  // Does the router's part: calls the handler and passes the Error it returns to http::answer,
  // which fills in the status and reply. The get() is needed because unique_ptr has no operator
  // for member pointers.
  void serve(Handler h, test::FakeExchange& ex) {
    http::answer(ex, (feature_.get()->*h)(ex), "test route", *Logger::discard());
  }

  std::string home_, wiki_;
  std::unique_ptr<KnowledgeFeature> feature_;
};

TEST_F(KnowledgeBrowse, OnlyAMissingFolderListsAsMissing) {
  // The error texts have three parts: the route's prefix, which differs between children and
  // subtree, then the id as asked, then the system's message. ENOTDIR also covers an id that goes
  // on below a page, which must not pass for a missing folder.
  struct Case {
    const char* what;
    Handler handler;
    std::string id;
    int status;
    std::string error;  // empty for a 200
  } cases[] = {
      {"children of a page", &KnowledgeFeature::handleKBChildren, "wiki/topics/p.md", 500,
       "đọc nhánh: wiki/topics/p.md: " + std::string(std::strerror(ENOTDIR))},
      {"subtree of a page", &KnowledgeFeature::handleKBSubtree, "wiki/topics/p.md", 500,
       "đọc cây: wiki/topics/p.md: " + std::string(std::strerror(ENOTDIR))},
      {"children below a page", &KnowledgeFeature::handleKBChildren, "wiki/topics/p.md/sub", 500,
       "đọc nhánh: wiki/topics/p.md/sub: " + std::string(std::strerror(ENOTDIR))},
      {"children of a link loop", &KnowledgeFeature::handleKBChildren, "wiki/loop", 500,
       "đọc nhánh: wiki/loop: " + std::string(std::strerror(ELOOP))},
      {"subtree of a link loop", &KnowledgeFeature::handleKBSubtree, "wiki/loop", 500,
       "đọc cây: wiki/loop: " + std::string(std::strerror(ELOOP))},
      {"children of a missing folder", &KnowledgeFeature::handleKBChildren, "wiki/none", 200, ""},
      {"subtree of a missing folder", &KnowledgeFeature::handleKBSubtree, "wiki/none", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeExchange ex;
    ex.query["id"] = c.id;
    serve(c.handler, ex);
    EXPECT_EQ(ex.status, c.status) << ex.reply.dump();
    EXPECT_EQ(ex.error(), c.error);
  }

  test::FakeExchange kids;
  kids.query["id"] = "wiki/none";
  serve(&KnowledgeFeature::handleKBChildren, kids);
  // A missing folder gives null here and not an empty array, so a client has to accept both forms.
  EXPECT_TRUE(kids.reply["nodes"].is_null());
  EXPECT_EQ(kids.reply["note"], "thư mục chưa tồn tại");
  test::FakeExchange tree;
  tree.query["id"] = "wiki/none";
  serve(&KnowledgeFeature::handleKBSubtree, tree);
  EXPECT_EQ(tree.reply["node"]["id"], "wiki/none");
  // In the subtree reply the key is left out altogether.
  EXPECT_FALSE(tree.reply["node"].contains("children"));
}

TEST_F(KnowledgeBrowse, DeviceNamesAreRefusedForPagesAndFolders) {
  // The first case sends Con and the error names Con.md, so the check runs on the file name with
  // its extension added. In the second the page name is fine and the parent folder is what gets
  // refused.
  struct Case {
    const char* what;
    Handler handler;
    std::string path_id;
    json body;
    int status;
    std::string error;
    std::string made;  // the file the write makes, relative to the wiki folder
  } cases[] = {
      {"page named like a device", &KnowledgeFeature::handleKBNodeCreate, "",
       {{"parent_id", "wiki/topics"}, {"name", "Con"}}, 400, "tên bị Windows giữ làm tên thiết bị: \"Con.md\"",
       "topics/Con.md"},
      {"page in a folder named like a device", &KnowledgeFeature::handleKBNodeCreate, "",
       {{"parent_id", "wiki/Aux"}, {"name", "giá"}}, 400, "tên bị Windows giữ làm tên thiết bị: \"Aux\"",
       "Aux/giá.md"},
      {"approval of a proposal named like a device", &KnowledgeFeature::handleKBNodeStatus, "_pending/wiki/nul.md",
       {{"status", "active"}}, 400, "tên bị Windows giữ làm tên thiết bị: \"nul.md\"", "nul.md"},
      {"page with a name near a device", &KnowledgeFeature::handleKBNodeCreate, "",
       {{"parent_id", "wiki/com10"}, {"name", "console"}}, 201, "", "com10/console.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeExchange ex;
    ex.body = c.body.dump();
    // Just the approval case carries an id in the path; the create cases name their parent in the
    // body.
    if (!c.path_id.empty()) ex.path["id"] = c.path_id;
    serve(c.handler, ex);
    EXPECT_EQ(ex.status, c.status) << ex.reply.dump();
    EXPECT_EQ(ex.error(), c.error);
    // Ties the disk to the status: the file must exist after a 201 and must not after a refusal.
    // The last case also needs its com10 folder made.
    EXPECT_EQ(fs::exists(wiki_ + "/" + c.made), c.status == 201);
  }
  // The refused approval must leave the proposal in the queue, or the text would be lost.
  EXPECT_TRUE(fs::exists(home_ + "/kb-pending/wiki/nul.md"));
}

}  // namespace
}  // namespace tv::knowledge
