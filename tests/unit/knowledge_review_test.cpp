// Review and learning when the disk changes between the checks and the
// write (changes made from the write seam, under kbWriteMu): a page made by
// hand where keep_both or a learned proposal was about to go is kept and the
// request refused; a proposal that cannot be removed after its review leaves
// a longer note. And how the writer's answer is cut out and decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http/handler.h"
#include "kb/page.h"
#include "kb/vault.h"
#include "knowledge/feature.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Makes the parent folders first, since ofstream would not, and replaces an existing file's text.
// The seams use it to play the person who writes a page by hand.
void reviewPut(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Starts each test with a live page wiki/t.md and a queued proposal wiki/p.md. The live name
// wiki/p.md is still free, so a seam can occupy it just before keep_both writes there.
class KnowledgeReview : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ::unsetenv("TELLVANE_ZALO_KB_DIRS");
    home_ = dir_.join("home");
    wiki_ = home_ + "/brain/wiki";
    reviewPut(wiki_ + "/t.md", "---\nname: T\nscopes: [sales]\n---\nđích\n");
    reviewPut(home_ + "/kb-pending/wiki/p.md", kProposal);
    KnowledgeDeps deps;
    deps.store = store_.get();
    deps.home = home_;
    deps.log = log_.logger;
    deps.vault_for_request = [this](const http::Exchange&) -> Result<kb::KBVault> { return kb::resolveKBVault(home_); };
    feature_ = std::make_unique<KnowledgeFeature>(std::move(deps));
  }
  // Computes the revision from what is on disk at the moment of the call, with the page parser.
  // Requests carry it as proof of what was read, and a reply's revision can be compared with it.
  std::string revisionOf(const std::string& path) const {
    return kb::parseKBNode("x", test::readFile(path)).revision;
  }
  // Runs the handler with `seam` under kbWriteMu; the reply.
  test::FakeExchange run(Error (KnowledgeFeature::*handler)(http::Exchange&), const json& body,
                         std::function<void()> seam) {
    // Shows that the handler reached its write. A request refused by an earlier check would leave
    // it false and fail the test.
    bool seamed = false;
    feature_->setKBWriteSeam([&] {
      EXPECT_FALSE(feature_->kbWriteMu().try_lock()) << "the seam runs under kbWriteMu";
      seamed = true;
      seam();
    });
    test::FakeExchange ex;
    ex.body = body.dump();
    http::answer(ex, (feature_.get()->*handler)(ex), "test route", *Logger::discard());
    EXPECT_TRUE(seamed);
    return ex;
  }
  // A valid keep_both request for the two pages. As an argument of run() it is built before the
  // handler starts, so both revisions match the disk at the checks and only the seam's change can
  // cause a refusal.
  json keepBoth() const {
    // The pairs make this a JSON object, and the inner braces around "vip" make a one-element
    // array.
    return {{"id", "_pending/wiki/p.md"},
            {"revision", revisionOf(home_ + "/kb-pending/wiki/p.md")},
            {"action", "keep_both"},
            {"target_id", "wiki/t.md"},
            {"target_revision", revisionOf(wiki_ + "/t.md")},
            {"scopes", {"vip"}}};
  }

  // Kept as a constant so that a test can check that the queued file is byte for byte what was put
  // there.
  static constexpr const char* kProposal = "---\nname: P\nstatus: proposed\n---\nđề xuất\n";
  std::string home_, wiki_;
  test::CapturedLog log_;
  std::unique_ptr<KnowledgeFeature> feature_;
};

// The seam takes the name that the approved proposal would get. Both texts must survive the 409:
// the handmade page stays live and the proposal stays queued.
TEST_F(KnowledgeReview, KeepBothNeverReplacesAPageMadeMeanwhile) {
  auto ex = run(&KnowledgeFeature::handleKBReview, keepBoth(), [this] { reviewPut(wiki_ + "/p.md", "by hand\n"); });
  EXPECT_EQ(ex.status, 409) << ex.reply.dump();
  EXPECT_EQ(ex.error(), "Đã có tài liệu đích; đọc lại hàng chờ");
  EXPECT_EQ(test::readFile(wiki_ + "/p.md"), "by hand\n");
  EXPECT_EQ(test::readFile(home_ + "/kb-pending/wiki/p.md"), kProposal);
}

TEST_F(KnowledgeReview, AProposalThatCannotBeRemovedStaysWithALongerNote) {
  // A folder in the proposal's place cannot be removed as a file.
  const std::string queued = home_ + "/kb-pending/wiki/p.md";
  auto ex = run(&KnowledgeFeature::handleKBReview, keepBoth(), [&] {
    fs::rename(queued, queued + ".was");
    // The folder inside makes the new folder non-empty, because an empty one could still be
    // deleted by a plain remove call.
    fs::create_directories(queued + "/inside");
  });
  // The page is already live when the clean-up fails, so the review counts as done and the
  // leftover is reported in the note instead of as an error.
  ASSERT_EQ(ex.status, 200) << ex.reply.dump();
  EXPECT_EQ(ex.reply["note"], "Đã duyệt. Bản cũ được giữ khi bổ sung hoặc thay thế. Không dọn được đề xuất; kiểm tra "
                              "hàng chờ trước khi duyệt lại.");
  EXPECT_EQ(ex.reply["id"], "wiki/p.md");
  EXPECT_TRUE(fs::is_directory(queued));
  // The reply must describe the live page as written, so that a client can use this revision for
  // its next edit.
  EXPECT_EQ(ex.reply["revision"], revisionOf(wiki_ + "/p.md"));
}

// The proposal's name comes from the model's answer, so the clash with a file in the queue is only
// met at the write.
TEST_F(KnowledgeReview, LearningNeverReplacesAProposalMadeMeanwhile) {
  ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("s1", "", "idle")));
  store::Operation op;
  op.id = "zalo_batch:b1";
  op.source_kind = "zalo_batch";
  op.source_id = "b1";
  op.sid = "s1";
  // Contains the answer's evidence, "combo gia đình là 450k", word for word.
  op.input = "Giá combo gia đình là 450k cuối tuần";
  ASSERT_TRUE(store::Operations(*store_).EnsureOperation(op).has_value());
  KBLearnDoors doors;
  // Both doors return fixed values, so the test needs no model and the answer is the same on each
  // run.
  doors.writer = [] { return std::string("llm"); };
  doors.ask_llm = [](const Ctx&, std::string_view) -> Result<std::string> {
    return std::string(R"({"name":"Giá","kind":"topics","body":"450k","evidence":"combo gia đình là 450k"})");
  };
  feature_->setKBLearnDoors(std::move(doors));
  // Follows from the answer below: kind "topics" gives the folder and name "Giá" the file.
  const std::string target = home_ + "/kb-pending/wiki/topics/Giá.md";
  auto ex = run(&KnowledgeFeature::handleKBLearn, {{"operation_id", "zalo_batch:b1"}},
                [&] { reviewPut(target, "by hand\n"); });
  EXPECT_EQ(ex.status, 409) << ex.reply.dump();
  EXPECT_EQ(ex.error(), "Đã có đề xuất cùng tên trong hàng chờ; không ghi đè");
  EXPECT_EQ(test::readFile(target), "by hand\n");
  // The learning lock is free again.
  ASSERT_TRUE(feature_->kbLearnMu().try_lock());
  feature_->kbLearnMu().unlock();
}

// The span runs from the first opening brace to the last closing one, so text and code fences
// around it drop away. Two objects in a row become one span, which is bad JSON. Keys match in any
// letter case, but an exact key wins; null leaves a field empty and a wrong type fails the whole
// answer. The two long cases give spans of 24001 bytes, which decodes, and 24011 bytes, which is
// refused as if no JSON were there.
TEST(KBLearnAnswer, TheSpanIsCutAndDecodedStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    std::string name, evidence;
    bool skip = false;
  } cases[] = {
      {R"(ok {"name":"A","evidence":"e"} done)", "", "A", "e"},
      {"```json\n{\"NAME\":\"A\",\"Evidence\":\"e\",\"extra\":{\"x\":1}}\n```", "", "A", "e"},
      {R"({"Name":"fold","name":"exact"})", "", "exact", ""},
      {R"({"skip":true,"reason":"r"})", "", "", "", true},
      {R"({"name":null})", "", "", ""},
      {"không có", "Mô hình không trả JSON đề xuất hợp lệ", "", ""},
      {"} ngược {", "Mô hình không trả JSON đề xuất hợp lệ", "", ""},
      {"{\"name\":\"" + std::string(24000, 'x') + "\"}", "Mô hình không trả JSON đề xuất hợp lệ", "", ""},
      {"{\"name\":\"" + std::string(23990, 'x') + "\"}", "", std::string(23990, 'x'), ""},
      {R"({"a":1} {"b":2})", "Mô hình trả JSON lỗi", "", ""},
      {R"({"name":"A",})", "Mô hình trả JSON lỗi", "", ""},
      {R"({"skip":"yes"})", "Mô hình trả JSON lỗi", "", ""},
      {R"({"tags":["a",1]})", "Mô hình trả JSON lỗi", "", ""},
      {R"({"operation_id":5})", "Mô hình trả JSON lỗi", "", ""},
  };
  for (const Case& c : cases) {
    auto got = kbLearnAnswerIn(c.text);
    if (!c.error.empty()) {
      // The failure text is cut to 60 bytes because two cases are about 24000 bytes long.
      ASSERT_FALSE(got.has_value()) << c.text.substr(0, 60);
      EXPECT_EQ(got.error().message(), c.error) << c.text.substr(0, 60);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text.substr(0, 60) << ": " << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->evidence, c.evidence);
    EXPECT_EQ(got->skip, c.skip);
  }
}

}  // namespace
}  // namespace tv::knowledge
