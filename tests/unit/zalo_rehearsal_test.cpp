// The routing rehearsal over a real store with stand-in knowledge doors:
// which rules take a sample, the 20-match cap, expectations and source
// endings, the casebook's revision, caps and baseline, the 64 KiB preview
// cut, the retrieval text cut on a character boundary, and a second request
// refused while one runs.
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/fake_exchange.h"
#include "support/records.h"
#include "support/store_fixture.h"
#include "zalo/rehearsal.h"

namespace tv::zalo::rehearsal_test {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the rehearsal through its request handler, as a client would, with the knowledge side
// replaced by lambdas. A test sets rules in the store, saves a case and runs it. The members
// sources_, block_text_ and block_ steer what the knowledge door answers, and retrieved_ keeps the
// texts it was asked for.
class ZaloRehearsalTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The two sessions belong to different projects. That lets a rule be placed inside or outside
    // the project under test just by the session it names.
    ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("1111", "demo", "idle")));
    ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("2222", "other", "idle")));
    RehearsalDoors doors;
    // Accepts the project by id or by name and fails for other references; the message comes back
    // to the client, as the casebook test checks at its end.
    doors.select_project = [](std::string_view ref) -> Result<store::Project> {
      if (ref != "101" && ref != "demo") return fail(Error("Chọn dự án đã đăng ký"));
      store::Project p;
      p.id = "101";
      p.name = "demo";
      return p;
    };
    doors.kb_roots = [](std::string_view, const store::Project&)
        -> Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
      return std::make_pair(std::vector<std::string>{"/vault/space"}, std::vector<std::string>{});
    };
    // The lambda captures this and reads the members at call time, so a test can change them
    // between runs without building a new rehearsal.
    doors.kb_block = [this](const std::vector<std::string>&, std::string_view text, const std::vector<std::string>&) {
      retrieved_.push_back(std::string(text));
      // Runs inside the door, after the text is recorded, so a test can hold a rehearsal halfway
      // through.
      if (block_) block_();
      kb::KBZcaAudit a;
      a.outcome = sources_.empty() ? "dry" : "served";
      a.sources = sources_;
      return std::make_pair(std::string(block_text_), a);
    };
    rehearsal_ = std::make_unique<ZaloRehearsal>(*store_, nullptr, std::move(doors));
  }
  void setRules(const json& rules) { ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.rules", rules.dump())); }
  // A refusal such as 400 or 409 is not an Error from the handler: it lands in the exchange's
  // status and reply. The handler itself must return success in both cases.
  test::FakeExchange call(bool write, const json& body = json::object(), std::string project = "101") {
    test::FakeExchange ex;
    ex.query["project"] = project;
    ex.body = body.dump();
    EXPECT_OK(rehearsal_->handleZaloRehearsal(ex, write));
    return ex;
  }
  // Asks the handler for the current revision before a write, since a stale one is refused. The -1
  // stands for a reply without that field, for example when the read was refused.
  int64_t revision() { return call(false).reply.value("revision", int64_t(-1)); }
  // Saves a new case and answers its id.
  std::string save(json c) {
    auto ex = call(true, {{"action", "save"}, {"revision", revision()}, {"id", ""}, {"case", c}});
    EXPECT_EQ(ex.status, 200) << ex.reply.dump();
    return ex.reply["cases"].back().value("id", "");
  }
  test::FakeExchange run(const std::string& id) {
    return call(true, {{"action", "run"}, {"revision", revision()}, {"id", id}});
  }
  // Sets no expectations, so a run of this sample passes and merely notes that nothing was judged.
  static json sample(bool group = false, std::string thread = "t1") {
    return {{"name", " mẫu "}, {"thread", thread}, {"group", group}, {"text", "giá bao nhiêu"}};
  }

  std::unique_ptr<ZaloRehearsal> rehearsal_;
  std::vector<std::string> retrieved_;
  std::vector<std::string> sources_;
  std::string block_text_;
  std::function<void()> block_;
};

// Compares the routing list, which shows the project's rules, with a run, which picks those that
// fit the sample's kind, thread and account slot.
TEST_F(ZaloRehearsalTest, RulesOfTheProjectTakeTheSampleByKindAndSlot) {
  // Two rules fall outside the project: "gone" names a session that does not exist, and
  // "elsewhere" names one of the other project. The remaining four are listed in their stored
  // order.
  setRules(json::array({
      {{"id", "dm"}, {"session", "1111"}, {"all_dm", true}},
      {{"id", "grp"}, {"session", "1111"}, {"groups", {"t1"}}},
      {{"id", "slot2"}, {"account_slot", "za-0123456789abcdef01234567"}, {"session", "1111"}, {"all_dm", true}},
      {{"id", "gone"}, {"session", "9999"}, {"all_dm", true}},
      {{"id", "elsewhere"}, {"session", "2222"}, {"all_dm", true}, {"filter_script", "/x.py"}},
      {{"id", "hooked"}, {"session", "1111"}, {"groups", {"t1"}}, {"filter_script", "/h.py"}},
  }));
  auto view = call(false);
  ASSERT_EQ(view.status, 200);
  std::vector<std::string> listed;
  for (const auto& r : view.reply["routing"]) listed.push_back(r["id"]);
  EXPECT_THAT(listed, ElementsAre("dm", "grp", "slot2", "hooked"));
  // A rule stored without groups is shown with null, not with an empty array.
  EXPECT_TRUE(view.reply["routing"][0]["groups"].is_null());
  EXPECT_EQ(view.reply["routing"][0]["slot"], "default");

  // A direct message reaches "dm" alone: "slot2" also takes direct messages but belongs to another
  // account slot, and the other two list groups only.
  auto direct = run(save(sample(false)));
  ASSERT_EQ(direct.status, 200) << direct.reply.dump();
  EXPECT_EQ(direct.reply["rules"], json::array({"dm"}));
  EXPECT_TRUE(direct.reply["pass"].get<bool>());
  EXPECT_THAT(direct.reply["checks"].dump(), HasSubstr("Chưa đặt kỳ vọng"));
  const std::string prompt = direct.reply["matches"][0]["prompt"];
  // Searching backwards from position 0 can match only at the start, so this tests that the prompt
  // opens with the warning that it is a rehearsal.
  EXPECT_EQ(prompt.rfind("CHẠY THỬ · không phải lô thật; không sử dụng mã lô/công cụ trong bản xem trước.\nLuật nền: ", 0), 0u);
  EXPECT_THAT(prompt, HasSubstr("\n[Tin gom #REHEARSAL-NOT-LIVE]\n"));

  // The group thread t1 is listed by both "grp" and "hooked". The second has a filter script,
  // which the rehearsal reports as skipped instead of running it.
  auto group = run(save(sample(true)));
  EXPECT_EQ(group.reply["rules"], json::array({"grp", "hooked"}));
  EXPECT_TRUE(group.reply["matches"][1]["hook_skipped"].get<bool>());
  EXPECT_THAT(group.reply["matches"][1]["notes"].dump(), HasSubstr("Không chạy Python hook"));

  // No rule lists thread t9. A run without matches still passes when nothing was expected, and
  // says so in its notes.
  auto none = run(save(sample(true, "t9")));
  EXPECT_TRUE(none.reply["pass"].get<bool>());
  EXPECT_EQ(none.reply["checks"], json::array({"Không có quy tắc nào khớp trong dự án",
                                               "Chưa đặt kỳ vọng; chỉ xem trước, chưa đánh giá đạt/không đạt"}));
}

// The cap is checked on both sides: rules r0 to r19 give 20 matches, and adding r20 makes the
// whole run fail instead of returning the first 20.
TEST_F(ZaloRehearsalTest, TwentyMatchesRunAndATwentyFirstFails) {
  json rules = json::array();
  for (int i = 0; i < 20; ++i) rules.push_back({{"id", "r" + std::to_string(i)}, {"session", "1111"}, {"all_dm", true}});
  setRules(rules);
  const std::string id = save(sample());
  EXPECT_EQ(run(id).reply["matches"].size(), 20u);
  rules.push_back({{"id", "r20"}, {"session", "1111"}, {"all_dm", true}});
  setRules(rules);
  auto over = run(id);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "Quá 20 quy tắc khớp; thu hẹp tình huống");
}

// Both rules match in each run, so the actual list is A and B. The cases vary only what is
// expected of it and of the sources.
TEST_F(ZaloRehearsalTest, ExpectationsAndSourceEndings) {
  setRules(json::array({{{"id", "A"}, {"session", "1111"}, {"all_dm", true}},
                        {{"id", "B"}, {"session", "1111"}, {"all_dm", true}}}));
  // One path uses backslashes and a drive letter, the other forward slashes, so the ending
  // comparison has to cope with both styles.
  sources_ = {"C:\\brain\\topics\\bang-gia.md", "/brain/old-bang-gia.md"};
  struct Case {
    std::vector<std::string> rules, sources;
    bool pass;
    std::vector<std::string> checks;
  };
  // {B, A} passes because order does not matter, but {A, A} fails although A did match.
  // "topics/bang-gia.md" fits the backslash path, and a missing source is reported with the
  // separators it was written with.
  const Case cases[] = {
      {{"B", "A"}, {}, true, {}},
      {{"A", "A"}, {}, false, {"Danh sách quy tắc không khớp kỳ vọng"}},
      {{}, {"topics/bang-gia.md"}, true, {}},
      {{}, {"bang-gia.md"}, true, {}},
      {{}, {"topics\\missing.md", "x.md"}, false, {"Thiếu nguồn kỳ vọng: topics\\missing.md", "Thiếu nguồn kỳ vọng: x.md"}},
  };
  for (const Case& c : cases) {
    json s = sample();
    s["expected_rules"] = c.rules;
    s["expected_sources"] = c.sources;
    auto r = run(save(s));
    ASSERT_EQ(r.status, 200) << r.reply.dump();
    EXPECT_EQ(r.reply["pass"], c.pass) << s.dump();
    EXPECT_EQ(r.reply["checks"], json(c.checks)) << s.dump();
    // The door returns the same two sources for both rules, yet the reply lists them once. They
    // come sorted by byte value, so "/" (0x2F) precedes "C" (0x43), the reverse of the door's
    // order.
    EXPECT_EQ(r.reply["sources"], json::array({"/brain/old-bang-gia.md", "C:\\brain\\topics\\bang-gia.md"}));
  }
}

// Follows one casebook through refused writes, a baseline and the size limit. The steps build on
// each other: the case saved first is the one that is later changed, replaced and deleted.
TEST_F(ZaloRehearsalTest, TheCasebookKeepsItsRevisionCapsAndBaseline) {
  setRules(json::array({{{"id", "A"}, {"session", "1111"}, {"all_dm", true}}}));
  const std::string id = save(sample());
  // A stale revision is refused for every action, "run" included.
  for (const char* action : {"run", "save", "delete", "baseline"}) {
    // The id and the case are valid, so the revision, one behind the current, is the reason for
    // the refusal.
    auto stale = call(true, {{"action", action}, {"revision", revision() - 1}, {"id", id}, {"case", sample()}});
    EXPECT_EQ(stale.status, 409) << action;
    EXPECT_EQ(stale.error(), "Bộ tình huống đã đổi; đọc lại");
  }
  EXPECT_EQ(call(true, {{"action", "x"}, {"revision", revision()}}).error(), "Action không hợp lệ");
  EXPECT_EQ(run("nope").status, 404);
  // The case has no text, which is among the required fields.
  auto bad = call(true, {{"action", "save"}, {"revision", revision()}, {"case", {{"name", "n"}, {"thread", "t"}}}});
  EXPECT_EQ(bad.error(), "Cần tên, hội thoại, tài khoản và nội dung mẫu (tối đa 16 KiB)");
  json many = sample();
  // Twenty-one entries are one over the limit for a kind of expectation.
  many["expected_rules"] = std::vector<std::string>(21, "A");
  EXPECT_EQ(call(true, {{"action", "save"}, {"revision", revision()}, {"case", many}}).error(),
            "Tối đa 20 kỳ vọng mỗi loại");
  // A request with an unknown field is refused, even when the rest of it is valid.
  EXPECT_EQ(call(true, {{"action", "save"}, {"revision", revision()}, {"case", sample()}, {"extra", 1}}).status, 400);

  // A baseline with the current hash is stored; a stale hash is refused.
  const std::string hash = run(id).reply["hash"];
  auto wrong = call(true, {{"action", "baseline"}, {"revision", revision()}, {"id", id}, {"hash", "0"}});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.error(), "Kết quả thay đổi từ lúc xem; chạy lại trước khi lưu mốc");
  auto based = call(true, {{"action", "baseline"}, {"revision", revision()}, {"id", id}, {"hash", hash}});
  ASSERT_EQ(based.status, 200) << based.reply.dump();
  EXPECT_EQ(based.reply["cases"][0]["baseline"]["hash"], hash);
  EXPECT_FALSE(run(id).reply["changed"].get<bool>());
  // The case and its rule stay the same here; a different knowledge text is enough to make the run
  // count as changed. The stored baseline keeps its old hash.
  block_text_ = "\n[KB đổi]";
  auto changed = run(id);
  EXPECT_TRUE(changed.reply["changed"].get<bool>());
  EXPECT_EQ(changed.reply["baseline"]["hash"], hash);
  // Saving the case drops its baseline.
  auto resaved = call(true, {{"action", "save"}, {"revision", revision()}, {"id", id}, {"case", sample()}});
  EXPECT_FALSE(resaved.reply["cases"][0].contains("baseline"));
  EXPECT_FALSE(run(id).reply.contains("baseline"));

  // Forty cases at most; replacing one of forty still works.
  for (int i = 1; i < 40; ++i) save(sample());
  auto full = call(true, {{"action", "save"}, {"revision", revision()}, {"id", ""}, {"case", sample()}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.error(), "Tối đa 40 tình huống");
  EXPECT_EQ(call(true, {{"action", "save"}, {"revision", revision()}, {"id", id}, {"case", sample()}}).status, 200);
  EXPECT_EQ(call(true, {{"action", "delete"}, {"revision", revision()}, {"id", id}}).reply["cases"].size(), 39u);
  EXPECT_EQ(call(false, {}, "nope").error(), "Chọn dự án đã đăng ký");
}

// Covers two separate cuts: the sample's text before it is handed to the knowledge door, and the
// finished prompt in the preview.
TEST_F(ZaloRehearsalTest, LongTextsAreCutOnCharacterBoundaries) {
  setRules(json::array({{{"id", "A"}, {"session", "1111"}, {"all_dm", true}}}));
  json s = sample();
  s["text"] = std::string(4095, 'a') + "ễ và thêm";  // the 3-byte letter straddles byte 4096
  auto r = run(save(s));
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(retrieved_.size(), 1u);
  // A cut at exactly 4096 bytes would keep the first byte of the letter and leave invalid UTF-8,
  // so the whole letter is dropped and 4095 bytes remain.
  EXPECT_EQ(retrieved_[0], std::string(4095, 'a'));
  EXPECT_TRUE(validUTF8(retrieved_[0]));

  block_text_ = "\n" + std::string(70000, 'x');
  auto big = run(save(sample()));
  const std::string prompt = big.reply["matches"][0]["prompt"];
  EXPECT_LE(prompt.size(), 65536u);
  // The lower bound shows that the prompt was cut close to 65536 bytes, and that the oversized
  // block was not simply left out.
  EXPECT_GT(prompt.size(), 65000u);
  EXPECT_THAT(big.reply["matches"][0]["notes"].dump(), HasSubstr("Prompt xem trước đã cắt ở 64 KiB"));
}

// Holds one run inside the knowledge door with a pair of promises: entered tells the test that the
// run is in progress, and release lets it go on.
TEST_F(ZaloRehearsalTest, ASecondRequestIsRefusedWhileOneRuns) {
  setRules(json::array({{{"id", "A"}, {"session", "1111"}, {"all_dm", true}}}));
  const std::string id = save(sample());
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  block_ = [&] {
    // A promise can be set just once, so the hook must fire a single time. One matching rule gives
    // one call of the door.
    entered.set_value();
    released.wait();
  };
  // Read before the run starts, because a read during the run would be refused and give no
  // revision.
  const int64_t rev = revision();
  auto first = std::async(std::launch::async, [&] { return call(true, {{"action", "run"}, {"revision", rev}, {"id", id}}); });
  // Without this wait the second request could arrive before the first had begun, and would then
  // not be refused.
  entered.get_future().wait();
  // This is a plain read, which shows that the refusal is not limited to writes.
  auto second = call(false);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "Đang chạy một tình huống, chờ hoàn tất");
  // Must come before first.get(), since the first run can't finish until the hook is released.
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  block_ = nullptr;
  // After the run has ended requests are accepted again, so the busy state does not outlast it.
  EXPECT_EQ(call(false).status, 200);
}

}  // namespace
}  // namespace tv::zalo::rehearsal_test
