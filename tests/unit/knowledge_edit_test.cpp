// Page writes when the disk changes between the checks and the write: a
// link swapped in for a checked folder leads nothing out of the space, and a
// page made by hand at a create or approval target is kept. The changes are
// made from the write seam, which runs under kbWriteMu.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "http/handler.h"
#include "kb/vault.h"
#include "knowledge/feature.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Parent folders are made first because ofstream does not create them, and a failed open would go
// unnoticed here. Binary mode keeps the bytes as given, so tests can compare a file's text
// exactly.
void seamWrite(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lays out a home with one live page in wiki/sub and one proposal waiting in kb-pending, plus a
// folder beside the home that requests must not reach. The feature works on these real files, so a
// seam can change the disk in the middle of a request.
class KnowledgeEdit : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ::unsetenv("TELLVANE_ZALO_KB_DIRS");
    home_ = dir_.join("home");
    outside_ = dir_.join("outside");
    wiki_ = home_ + "/brain/wiki";
    fs::create_directories(outside_);
    seamWrite(wiki_ + "/sub/p.md", "---\nname: P\n---\nin\n");
    // Has the same name as the page in wiki/sub. Once the folder is swapped for a link,
    // wiki/sub/p.md still names an existing file, so a rewrite or delete that followed the link
    // would visibly damage this one.
    seamWrite(outside_ + "/p.md", "outside\n");
    seamWrite(home_ + "/kb-pending/wiki/t.md", "---\nname: T\nstatus: proposed\n---\nproposal\n");
    KnowledgeDeps deps;
    deps.store = store_.get();
    deps.home = home_;
    deps.log = log_.logger;
    deps.vault_for_request = [this](const http::Exchange&) -> Result<kb::KBVault> { return kb::resolveKBVault(home_); };
    feature_ = std::make_unique<KnowledgeFeature>(std::move(deps));
  }
  // Swaps the checked folder wiki/sub for a link to the outside folder.
  void swapInLink() {
    // The folder is moved aside rather than deleted, which frees its name for the link and keeps
    // the page for the next case.
    fs::rename(wiki_ + "/sub", wiki_ + "/sub-was");
    fs::create_symlink(outside_, wiki_ + "/sub");
  }

  std::string home_, outside_, wiki_;
  test::CapturedLog log_;
  std::unique_ptr<KnowledgeFeature> feature_;
};

// Each case sends a request that is valid when it arrives, then changes the disk from the seam.
// The reply must be a refusal with the exact text, and the files on disk must be as the seam left
// them.
TEST_F(KnowledgeEdit, ChangesAfterTheChecksNeverLeadOutOrReplace) {
  using H = Error (KnowledgeFeature::*)(http::Exchange&);
  struct Case {
    const char* what;
    H handler;
    std::string id;  // the path value
    // A null body stands for a request without one, as in the delete case.
    json body;
    std::function<void()> seam;
    int status;
    std::string error;
    std::function<void()> after;
  } cases[] = {
      {"create below a swapped folder", &KnowledgeFeature::handleKBNodeCreate, "",
       {{"parent_id", "wiki/sub"}, {"name", "new"}}, [this] { swapInLink(); }, 400,
       "đường dẫn nằm ngoài kho tri thức: wiki/sub/new.md đi theo liên kết ra ngoài",
       [this] { EXPECT_FALSE(fs::exists(outside_ + "/new.md")); }},
      {"rewrite below a swapped folder", &KnowledgeFeature::handleKBNodeUpdate, "wiki/sub/p.md",
       {{"name", "P"}, {"body", "changed"}}, [this] { swapInLink(); }, 400,
       "đường dẫn nằm ngoài kho tri thức: wiki/sub/p.md đi theo liên kết ra ngoài",
       [this] { EXPECT_EQ(test::readFile(outside_ + "/p.md"), "outside\n"); }},
      {"status below a swapped folder", &KnowledgeFeature::handleKBNodeStatus, "wiki/sub/p.md",
       {{"status", "draft"}}, [this] { swapInLink(); }, 400,
       "đường dẫn nằm ngoài kho tri thức: wiki/sub/p.md đi theo liên kết ra ngoài",
       [this] { EXPECT_EQ(test::readFile(outside_ + "/p.md"), "outside\n"); }},
      {"delete below a swapped folder", &KnowledgeFeature::handleKBNodeDelete, "wiki/sub/p.md", nullptr,
       [this] { swapInLink(); }, 400, "đường dẫn nằm ngoài kho tri thức: wiki/sub/p.md đi theo liên kết ra ngoài",
       [this] { EXPECT_TRUE(fs::exists(outside_ + "/p.md")); }},
      {"create where a page appeared", &KnowledgeFeature::handleKBNodeCreate, "",
       {{"parent_id", "wiki"}, {"name", "mine"}}, [this] { seamWrite(wiki_ + "/mine.md", "by hand\n"); }, 409,
       "đã có trang wiki/mine.md — sửa nó thay vì tạo lại",
       [this] { EXPECT_EQ(test::readFile(wiki_ + "/mine.md"), "by hand\n"); }},
      {"approval where a page appeared", &KnowledgeFeature::handleKBNodeStatus, "_pending/wiki/t.md",
       {{"status", "active"}}, [this] { seamWrite(wiki_ + "/t.md", "by hand\n"); }, 409,
       "đã có trang wiki/t.md — mở nó ra và gộp tay, đừng để bản duyệt đè lên bản đang chạy",
       [this] {
         // A refused approval must lose neither text: the page made by hand stays live and the
         // proposal stays in the queue.
         EXPECT_EQ(test::readFile(wiki_ + "/t.md"), "by hand\n");
         EXPECT_TRUE(fs::exists(home_ + "/kb-pending/wiki/t.md"));
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the folder as it was.
    if (fs::is_symlink(wiki_ + "/sub")) {
      // Removing a symlink deletes the link and not its target, so the outside folder survives.
      // The link has to go before the rename, since a folder cannot be renamed onto it.
      fs::remove(wiki_ + "/sub");
      fs::rename(wiki_ + "/sub-was", wiki_ + "/sub");
    }
    bool seamed = false;
    // Replaces the seam of the previous case, whose captured locals no longer exist.
    feature_->setKBWriteSeam([&] {
      EXPECT_FALSE(feature_->kbWriteMu().try_lock()) << "the seam runs under kbWriteMu";
      seamed = true;
      c.seam();
    });
    test::FakeExchange ex;
    // Dumping a null value would send the four characters "null", so it is turned into an empty
    // body.
    ex.body = c.body.is_null() ? "" : c.body.dump();
    if (!c.id.empty()) ex.path["id"] = c.id;
    http::answer(ex, (feature_.get()->*c.handler)(ex), "test route", *Logger::discard());
    // Without this a case could pass by being refused before the write, and the late check would
    // go untested.
    EXPECT_TRUE(seamed);
    EXPECT_EQ(ex.status, c.status) << ex.reply.dump();
    EXPECT_EQ(ex.error(), c.error);
    c.after();
    // The lock is free again once the route has answered.
    ASSERT_TRUE(feature_->kbWriteMu().try_lock());
    feature_->kbWriteMu().unlock();
  }
  // Looks at the outside folder once more after the whole table, which also catches files left
  // under names that no single case checks, such as a temporary one. One entry is expected, so the
  // unspecified listing order does not matter.
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(outside_)) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"p.md"});
}

}  // namespace
}  // namespace tv::knowledge
