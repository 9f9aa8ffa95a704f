// The pre-retrieval of Zalo batches over a real store and real folders, with
// stand-in vaults for the Company Brain: outcomes and their blocks, the
// nudge, the counters and the health card they feed, the detail sentences.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/ops_sources.h"
#include "kb/vault.h"
#include "knowledge/feature.h"
#include "ops/health.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/store_fixture.h"

namespace tv::knowledge {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Creates the folders a page needs before writing it, since a missing parent would make the stream
// fail without a word.
void zcaWrite(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds the exact text expected in the prompt for a served batch, so tests can compare the whole
// prompt and not just search in it. The rendered passages must bring their own final newline, and
// the nudge, when due, comes last.
std::string servedBlock(const std::string& rendered, const std::string& source_line, bool nudge) {
  std::string b = "\n\n[Tri thức đã tra sẵn cho lô này, đoạn khớp nhất trước]\n"
                  "Mỗi đoạn kèm đường dẫn tuyệt đối của trang nó tới từ.\n\n" +
                  rendered +
                  "\nNếu một đoạn ở trên trả lời được thì DÙNG NÓ và đừng đi tìm lại: mỗi lần gọi thêm công cụ là "
                  "vài giây khách phải chờ.\nNếu không đoạn nào khớp thì mới tự tra trong kho: " +
                  source_line + "\nKhông có căn cứ trong kho thì nói thẳng là chưa có, đừng suy ra.\n";
  if (nudge) b += kKBNudge;
  return b;
}

// Gives the feature two knowledge sources, the Company Brain and the home vault. Tests steer the
// first with company_ok_ and with the folders they create, and the second with the pages they
// write.
class KnowledgeZca : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    home_ = dir_.join("home");
    company_ = dir_.join("company");
    // The home wiki exists from the start but is empty, so it can be read in each test and yields
    // nothing until a page is added.
    fs::create_directories(home_ + "/brain/wiki");
    KnowledgeDeps deps;
    deps.store = store_.get();
    deps.home = home_;
    deps.log = log_.logger;
    // No project can be found, which is what makes a policy that names one stale.
    deps.project_by_ref = [](std::string_view) -> Result<store::Project> { return fail(Error("no project")); };
    deps.vault_for_project = [this](const store::Project&) { return kb::resolveKBVault(home_); };
    deps.vault_for_company = [this]() -> Result<kb::KBVault> {
      // Read at each call through the captured fixture, so a test can switch the Company Brain on
      // or off between two batches.
      if (!company_ok_) return fail(Error("company brain unavailable"));
      kb::KBVault v;
      v.root = company_;
      v.origin = "project-external";
      // The last value is looked up on disk at each call. Without the wiki folder the vault still
      // resolves, but its only space does not exist, and that is a different case from a vault
      // that fails to resolve.
      v.spaces.push_back({"wiki", company_ + "/wiki", true, true, kb::isDir(company_ + "/wiki")});
      return v;
    };
    deps.vault_for_request = [this](const http::Exchange&) -> Result<kb::KBVault> { return kb::resolveKBVault(home_); };
    // Joins the three values with bars so that a log entry can be compared as one string.
    deps.zalo_log = [this](std::string_view kind, std::string_view thread, std::string_view text) {
      zlog_.push_back(std::string(kind) + "|" + std::string(thread) + "|" + std::string(text));
    };
    feature_ = std::make_unique<KnowledgeFeature>(std::move(deps));
  }

  // Sends the texts as one batch from the same thread. The prompt is extended in place, so a test
  // sets it to a known start before comparing it.
  kb::KBZcaAudit attach(std::string& prompt, const std::string& sid, const Strings& texts) {
    std::vector<KBBatchMessage> msgs;
    for (const std::string& t : texts) msgs.push_back({"t1", t});
    return feature_->attachKBToZcaPrompt(prompt, sid, {}, msgs);
  }
  // Stores the raw JSON under the chat's own key, without checking it, so a test can also plant a
  // policy that the feature cannot read.
  void policy(const std::string& sid, const std::string& json) {
    ASSERT_OK(store::Settings(*store_).SetSetting("kb.session." + sid, json));
  }

  std::string home_, company_;
  bool company_ok_ = true;
  test::CapturedLog log_;
  Strings zlog_;
  std::unique_ptr<KnowledgeFeature> feature_;
};

TEST_F(KnowledgeZca, OutcomesAndTheirBlocks) {
  zcaWrite(company_ + "/wiki/gia.md", "---\nname: gia\n---\n\nGiá vé người lớn 100k");
  // Sources are reported by canonical path, so the expected one is resolved too; the temporary
  // folder may itself lie behind a link. The roots below are compared as configured.
  const std::string page = fs::canonical(company_ + "/wiki/gia.md").string();
  const std::string line =
      "Company Brain là nguồn ưu tiên khi nguồn mâu thuẫn: " + company_ + "; Project Brain: " + home_ + "/brain";

  // Batch 1 of the chat: served, with the nudge.
  std::string prompt = "P";
  // The terms come out without the spaces and the question mark, and the empty second message adds
  // nothing.
  kb::KBZcaAudit a = attach(prompt, "1001", {" giá vé? ", ""});
  EXPECT_EQ(a.outcome, "served");
  EXPECT_EQ(a.terms, (Strings{"giá", "vé"}));
  EXPECT_EQ(a.sources, (Strings{page}));
  EXPECT_EQ(a.roots, (Strings{company_ + "/wiki", home_ + "/brain/wiki"}));
  EXPECT_EQ(prompt, "P" + servedBlock("--- file: " + page + "\nGiá vé người lớn 100k\n", line, true));
  EXPECT_EQ(a.detail(), "Kho tri thức đã đưa sẵn đoạn khớp từ 1 nguồn. Từ khoá: giá, vé. Nguồn: " + page + ".");

  // Batches 2 to 5: dry, noterms, dry, and a dry batch 5 carries the nudge alone.
  const std::vector<std::tuple<Strings, std::string, std::string>> later = {
      {{"thời tiết hôm nay"}, "dry", "P"},
      {{"", "  "}, "noterms", "P"},
      {{"thời tiết"}, "dry", "P"},
      {{"thời tiết"}, "dry", "P" + std::string(kKBNudge)},
  };
  // The order matters, because the batches of one chat are counted together. The served batch was
  // the first and the noterms one counts as well, so the last row is the fifth batch and gets the
  // nudge although nothing was found.
  for (const auto& [texts, outcome, want] : later) {
    SCOPED_TRACE(outcome);
    prompt = "P";
    EXPECT_EQ(attach(prompt, "1001", texts).outcome, outcome);
    EXPECT_EQ(prompt, want);
  }
  // The first entry belongs to the dry second batch, so the served batch before it logged nothing
  // here.
  EXPECT_EQ(zlog_.front(), "step|t1|kho tri thức không có gì cho: thời, tiết, hôm, nay");

  // Only the first 4096 bytes of the batch are searched.
  prompt = "P";
  // The first message fills 4095 bytes and a separator takes the last one, so "giá vé" falls
  // beyond the limit. Were it searched, the page above would match and the outcome would be
  // served.
  a = attach(prompt, "1001", {std::string(4095, 'a'), "giá vé"});
  EXPECT_EQ(a.outcome, "dry");
  EXPECT_EQ(a.terms, (Strings{std::string(4095, 'a')}));

  // A chat set to use no knowledge base: novault with the fixed note.
  policy("2002", R"({"mode":"custom","project":"","sources":[]})");
  prompt = "P";
  a = attach(prompt, "2002", {"giá vé"});
  EXPECT_EQ(a.outcome, "novault");
  EXPECT_EQ(a.note, "Cuộc chat được cấu hình không dùng Knowledge Base.");
  EXPECT_EQ(a.detail(), "Không có Knowledge Base nào đang đọc được cho lô này.");
  // This is the chat's first batch, when a nudge would be due, but advice to search is left out
  // when there is no vault to search.
  EXPECT_EQ(prompt, "P");
  EXPECT_NE(log_.text().find("kb: không kho tri thức nào đọc được cho lô zca"), std::string::npos);

  // A policy that cannot be read, and a stale one: unreachable with the reason.
  policy("4004", R"({"mode":"weird"})");
  // The JSON is well formed, but the project lookup fails, so the choice counts as stale instead
  // of falling back to other sources.
  policy("5005", R"({"mode":"custom","project":"gone","sources":[]})");
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"4004", "Không đọc được lựa chọn nguồn KB: invalid source mode"},
      {"5005", "Nguồn KB đã chọn không khả dụng: dự án đã thay đổi; chọn lại nguồn"}};
  for (const auto& [sid, entry] : broken) {
    SCOPED_TRACE(sid);
    prompt = "P";
    a = attach(prompt, sid, {"giá vé"});
    EXPECT_EQ(a.outcome, "unreachable");
    EXPECT_EQ(a.unreachable, (Strings{entry}));
    // The reason travels in the unreachable list and not in the note, which belongs to the chat
    // set to use no knowledge base.
    EXPECT_TRUE(a.note.empty());
    // Again a first batch without a nudge: only the block about the failed source is added.
    EXPECT_EQ(prompt, "P" + kb::kbUnreachableBlock({entry}));
  }
}

TEST_F(KnowledgeZca, AnUnreachableVaultStillLetsTheReadableOneServe) {
  fs::create_directories(company_);  // configured, but none of its spaces exists
  zcaWrite(home_ + "/brain/wiki/gia.md", "Giá vé 100k");
  const std::string page = fs::canonical(home_ + "/brain/wiki/gia.md").string();
  std::string prompt = "P";
  kb::KBZcaAudit a = attach(prompt, "3003", {"giá vé"});  // batch 1: the nudge would be due
  // A configured source that cannot be read decides the outcome even though a passage was found,
  // so the gap is not hidden behind a partial answer.
  EXPECT_EQ(a.outcome, "unreachable");
  EXPECT_EQ(a.unreachable, (Strings{company_}));
  EXPECT_EQ(a.sources, (Strings{page}));
  // The passages come first, then the warning about the missing source. The source line names only
  // the vault that was read.
  EXPECT_EQ(prompt, "P" +
                        servedBlock("--- file: " + page + "\nGiá vé 100k\n", "Project Brain: " + home_ + "/brain",
                                    false) +
                        kb::kbUnreachableBlock({company_}));
  EXPECT_EQ(a.detail(), "Knowledge Base không truy cập được: " + company_ + ".");
  EXPECT_EQ(zlog_, (Strings{"step|t1|kho tri thức không truy cập được: " + company_}));
  EXPECT_NE(log_.text().find("kb: kho khai báo nhưng không đọc được"), std::string::npos);

  // A Company Brain that fails drops out with a warning; the home vault serves.
  company_ok_ = false;
  prompt = "P";
  a = attach(prompt, "3003", {"giá vé"});
  EXPECT_EQ(a.outcome, "served");
  // A vault that fails to resolve adds neither a root nor an unreachable entry, so the same batch
  // now counts as served.
  EXPECT_EQ(a.roots, (Strings{home_ + "/brain/wiki"}));
  EXPECT_NE(log_.text().find("kb: Company Brain không dùng được"), std::string::npos);
}

// The first batch is due, then each fifth: of 15 ticks, numbers 1, 5, 10 and 15.
TEST_F(KnowledgeZca, TheNudgeComesOnBatchesOneFiveAndTen) {
  KBNudgeBook book;
  std::vector<int> due;
  for (int i = 1; i <= 15; ++i) {
    if (book.tick("a")) due.push_back(i);
    if (i == 3) {
      // The first tick of "b" is due although "a" stands at 3, and it does not move the count of
      // "a", whose next due batch is still 5.
      EXPECT_TRUE(book.tick("b"));  // another chat counts on its own
    }
  }
  EXPECT_EQ(due, (std::vector<int>{1, 5, 10, 15}));
}

// The audits are filled by hand, so each sentence is checked without a search. Lists are joined
// with commas for terms and semicolons for paths, and an unknown outcome gets the same sentence as
// novault.
TEST_F(KnowledgeZca, DetailSentences) {
  auto audit = [](std::string outcome, Strings terms, Strings sources, Strings unreachable) {
    kb::KBZcaAudit a;
    a.outcome = std::move(outcome);
    a.terms = std::move(terms);
    a.sources = std::move(sources);
    a.unreachable = std::move(unreachable);
    return a;
  };
  const std::vector<std::pair<kb::KBZcaAudit, std::string>> cases = {
      {audit("served", {"giá", "vé"}, {"/a.md", "/b.md"}, {}),
       "Kho tri thức đã đưa sẵn đoạn khớp từ 2 nguồn. Từ khoá: giá, vé. Nguồn: /a.md; /b.md."},
      {audit("noterms", {}, {}, {}), "Bỏ tra Knowledge Base: lô không có từ khoá đủ nghĩa để tra."},
      {audit("dry", {"giá"}, {}, {}), "Kho tri thức không có đoạn phù hợp. Từ khoá đã tra: giá."},
      {audit("novault", {}, {}, {}), "Không có Knowledge Base nào đang đọc được cho lô này."},
      {audit("unreachable", {}, {}, {"/x", "/y"}), "Knowledge Base không truy cập được: /x; /y."},
      {audit("mystery", {}, {}, {}), "Không có Knowledge Base nào đang đọc được cho lô này."},
  };
  for (const auto& [a, want] : cases) {
    SCOPED_TRACE(a.outcome);
    EXPECT_EQ(a.detail(), want);
  }
}

// Three batches give one served, one unreachable and one novault. The counters have no field of
// their own for unreachable, so it is added to novault and the sum still matches the turns.
TEST_F(KnowledgeZca, CountersFeedTheHealthCard) {
  zcaWrite(home_ + "/brain/wiki/gia.md", "Giá vé 100k");
  company_ok_ = false;
  std::string prompt;
  EXPECT_EQ(attach(prompt, "6006", {"giá vé"}).outcome, "served");
  // Only the top folder is made, not its wiki, so the Company Brain resolves but cannot be read.
  // The home page still matches, yet the outcome is unreachable.
  fs::create_directories(company_);
  company_ok_ = true;
  EXPECT_EQ(attach(prompt, "6006", {"giá vé"}).outcome, "unreachable");
  policy("7007", R"({"mode":"custom","project":"","sources":[]})");
  EXPECT_EQ(attach(prompt, "7007", {"giá vé"}).outcome, "novault");
  KBCoverage c = feature_->kbStat().snapshot();
  EXPECT_EQ(c.served, 1);
  EXPECT_EQ(c.dry, 0);
  EXPECT_EQ(c.noterms, 0);
  // One from the unreachable batch of chat 6006 and one from chat 7007.
  EXPECT_EQ(c.novault, 2);
  EXPECT_EQ(c.turns, 3);
  // The check-style direct call counts nothing.
  (void)kbZcaBlockWithAudit({home_ + "/brain/wiki"}, "giá", "", {}, false);
  // Counting is done by the attach call and not by the search itself, so a check from elsewhere
  // does not distort the coverage.
  EXPECT_EQ(feature_->kbStat().snapshot().turns, 3);

  // The health card reads the same counter object that the batches wrote to. The two null sources
  // are not needed for this card.
  ops::HealthSources src = daemon::opsHealthSources(*store_, home_, nullptr, nullptr, &feature_->kbStat());
  ops::OperationHealthComponent card = ops::operationsHealthKB(src);
  EXPECT_EQ(card.state, "ok");
  // Served batches over all turns, 1 of 3.
  EXPECT_EQ(card.summary, "1/3 lượt Zalo có tri thức");
}

}  // namespace
}  // namespace tv::knowledge
