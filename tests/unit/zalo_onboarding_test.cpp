// What teaches a session to answer Zalo batches, on a real store: the
// onboarding text and its mark, the standing instruction, the role block the
// rules of a session agree on (or not) and whether a profile can carry it,
// the launch's record of it in the detail marks; the detail marks
// themselves; the template, the media line and the hooks' payload.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/profile.h"
#include "base/text.h"
#include "session/context_loss.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/store_fixture.h"
#include "zalo/detail_book.h"
#include "zalo/groups.h"
#include "zalo/hook_payload.h"
#include "zalo/onboarding.h"
#include "zalo/prompt_text.h"
#include "zalo/rules.h"
#include "zalo/settings.h"

namespace tv::zalo::onboarding_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;

// The session id is stored as given, spaces included, which lets tests check that readers trim it.
// With role and tone left empty the rule has no role block, as the blank boxes case below needs.
ZcaRule ruleFor(std::string id, std::string sid, std::string role = "", std::string tone = "") {
  ZcaRule r;
  r.id = std::move(id);
  r.session = std::move(sid);
  r.role = std::move(role);
  r.tone = std::move(tone);
  r.all_dm = true;
  return r;
}

// Tests write settings straight into the fixture's store and call functions that read them back
// from there, so each change counts from the next call. Decisions that return only empty values
// are told apart by the captured log.
class ZcaOnboarding : public test::StoreFixture {
 protected:
  // Replaces the whole list, since all rules live as one JSON text under one key; rules of an
  // earlier case do not linger.
  void storeRules(const std::vector<ZcaRule>& rules) {
    ASSERT_OK(store::Settings(*store_).SetSetting(kZcaRulesKey, ipc::toJSON(rules).dump()));
  }
  void setSetting(const std::string& key, const std::string& value) {
    ASSERT_OK(store::Settings(*store_).SetSetting(key, value));
  }
  std::string setting(const std::string& key) { return *store::Settings(*store_).Setting(key, "<none>"); }

  test::CapturedLog log_;
  std::map<std::string, agent::Profile> profiles_ = agent::BuiltIn();
};

TEST_F(ZcaOnboarding, TheTextFollowsPortSessionAndTheSlotsCoreRules) {
  ZcaRule r = ruleFor("r1", "1234");
  const std::string a = zcaOnboardingFor(*store_, *log_.logger, 8771, r);
  // The same input must give the same text, because its hash is what marks a session as taught; a
  // text that changed from call to call would be given again each time.
  EXPECT_EQ(a, zcaOnboardingFor(*store_, *log_.logger, 8771, r));
  EXPECT_TRUE(a.starts_with("Tao đang dùng mày làm agent xử lý tin nhắn Zalo.")) << a.substr(0, 80);
  EXPECT_THAT(a, HasSubstr("POST http://127.0.0.1:8771/zalo/zca/reply"));
  EXPECT_THAT(a, HasSubstr("http://127.0.0.1:8771/hooks/zalo/history/1234?thread=<thread_id>"));
  EXPECT_THAT(a, HasSubstr("http://127.0.0.1:8771/hooks/kb/propose/1234"));
  EXPECT_THAT(a, HasSubstr("Bearer $TELLVANE_STOP_HOOK_TOKEN"));
  // A placeholder left unfilled would reach the agent as a useless address or rule.
  for (const char* placeholder : {"{URL}", "{SID}", "{RULES}"}) EXPECT_THAT(a, Not(HasSubstr(placeholder)));
  // The rules close the text, with the preamble ahead of the core rules and both folded into one
  // line.
  EXPECT_TRUE(a.ends_with("Quy tắc xử lý của tao: " + oneLineRule(std::string(kZcaSecurityPreamble) +
                                                                   std::string(kZcaDefaultCoreRules))));
  const std::string hash = zcaOnboardingHash(a);
  EXPECT_THAT(hash, ::testing::MatchesRegex("[0-9a-f]{16}"));

  // Another port, another session, other core rules: another text each.
  EXPECT_NE(zcaOnboardingFor(*store_, *log_.logger, 8772, r), a);
  EXPECT_NE(zcaOnboardingFor(*store_, *log_.logger, 8771, ruleFor("r1", "1235")), a);
  setSetting(std::string(kZcaCoreRulesKey), "  \n ");
  EXPECT_EQ(zcaOnboardingFor(*store_, *log_.logger, 8771, r), a) << "blank core rules are the default";
  setSetting(std::string(kZcaCoreRulesKey), "chào ngắn\nkhông hứa");
  const std::string custom = zcaOnboardingFor(*store_, *log_.logger, 8771, r);
  EXPECT_NE(zcaOnboardingHash(custom), hash);
  // The line break between the two stored rules has become " · ".
  EXPECT_TRUE(custom.ends_with("chào ngắn · không hứa")) << custom.substr(custom.size() - 60);
  // A rule of another slot reads that slot's core rules, not these.
  r.account_slot = "za-0123456789abcdef01234567";
  // The result equals the very first text, which also shows that the slot id itself is not written
  // anywhere in it.
  EXPECT_EQ(zcaOnboardingFor(*store_, *log_.logger, 8771, r), a);
}

TEST_F(ZcaOnboarding, TheMarkHoldsTheHashOfTheTextLastGiven) {
  const std::string text = zcaOnboardingFor(*store_, *log_.logger, 8771, ruleFor("r1", "1234"));
  // Nothing is stored for this session yet, and a missing mark means not seen.
  EXPECT_FALSE(zcaOnboardingSeen(*store_, *log_.logger, "1234", text));
  zcaMarkOnboarded(*store_, *log_.logger, "1234", text);
  EXPECT_EQ(setting("zalo.onboarded.1234"), zcaOnboardingHash(text));
  EXPECT_TRUE(zcaOnboardingSeen(*store_, *log_.logger, "1234", text));
  EXPECT_FALSE(zcaOnboardingSeen(*store_, *log_.logger, "1234", text + "!")) << "a changed text is given again";
  // The session id is part of the key, so the mark of one session says nothing about another.
  EXPECT_FALSE(zcaOnboardingSeen(*store_, *log_.logger, "4321", text));
  // This reader takes no text: it tells only that some mark is present, while zcaOnboardingSeen
  // also compares the hash with the current text.
  EXPECT_TRUE(session::zcaOnboardedMarked(*store_, *log_.logger, "1234"));

  // Cleared to empty text (a fresh launch, a compaction): neither seen nor marked.
  setSetting("zalo.onboarded.1234", "");
  EXPECT_FALSE(zcaOnboardingSeen(*store_, *log_.logger, "1234", text));
  EXPECT_FALSE(session::zcaOnboardedMarked(*store_, *log_.logger, "1234"));
  // An empty text must not count as equal to the empty mark.
  EXPECT_FALSE(zcaOnboardingSeen(*store_, *log_.logger, "1234", ""));
}

TEST(ZcaIntroPrompt, TheStandingInstruction) {
  // Spaces around the address and slashes at its end are cut off; otherwise the path of the reply
  // address would start with several slashes.
  const std::string plain = zcaIntroPrompt(" http://127.0.0.1:8770// ", "");
  EXPECT_TRUE(plain.starts_with("TIN ZALO: phiên này nhận tin khách từ Zalo, bơm vào theo LÔ,")) << plain;
  EXPECT_THAT(plain, HasSubstr("Phải gọi POST http://127.0.0.1:8770/zalo/zca/reply, header 'Authorization: Bearer "
                               "<mã lô>', body {\"batch_id\":\"<mã lô>\",\"action\":\"send\",\"message\":\"...\"}, "
                               "rồi chốt lô bằng action 'done'. Lô đầu"));
  EXPECT_TRUE(plain.ends_with("đừng đoán và đừng trả lời ra màn hình.")) << plain;
  // A blank role block adds nothing, not even the lead-in.
  EXPECT_EQ(plain, zcaIntroPrompt("http://127.0.0.1:8770", "  \n "));
  // The block is folded into one line behind the lead-in: its inner line break turns into " · "
  // and the last one is dropped.
  EXPECT_EQ(zcaIntroPrompt("http://127.0.0.1:8770", "- Vai trò của bạn: bán hàng\n- Tông giọng: vui\n"),
            plain + std::string(kZcaRoleLeadIn) + "- Vai trò của bạn: bán hàng · - Tông giọng: vui");
  // An address that trims down to nothing gives no instruction at all, even with a role at hand,
  // since the agent would have nowhere to send its reply.
  EXPECT_EQ(zcaIntroPrompt("  / ", "- Vai trò của bạn: bán hàng\n"), "");
  EXPECT_EQ(zcaIntroPrompt("", "x"), "");
}

TEST_F(ZcaOnboarding, TheRoleBlockOfASessionsRules) {
  ZcaRule base = ruleFor("a", "1234", "bán hàng", "vui vẻ");
  base.goal = "chốt đơn";
  base.workflow = "hỏi\nbáo giá\nchốt";
  const std::string block = zcaGroupDetail(base);
  // Each filled box makes one line of the block. The three workflow lines are folded with " · " so
  // that this box keeps to a single line as well.
  EXPECT_EQ(block,
            "- Vai trò của bạn: bán hàng\n- Tông giọng: vui vẻ\n- Mục tiêu: chốt đơn\n"
            "- Quy trình xử lý: hỏi · báo giá · chốt\n");
  // Makes rule b as a copy of base with one change, so a conflict can come only from that change
  // and names a and b.
  auto with = [&](auto change) {
    ZcaRule r = base;
    r.id = "b";
    change(r);
    return r;
  };
  ZcaRule other_session = ruleFor("c", "9999", "khác");
  ZcaRule long_block = ruleFor("d", "1234");
  // The label and the closing line break count toward the limit, so the role is filled with what
  // remains and the block comes to exactly kZcaRoleBlockMax characters. The label has letters of
  // several bytes, which puts the block above that number in bytes; it still passes, as characters
  // are counted.
  const size_t lead = runeCount("- Vai trò của bạn: \n");
  long_block.role = std::string(kZcaRoleBlockMax - lead, 'x');
  ZcaRule too_long = long_block;
  // One character more, though two bytes in UTF-8, takes the block to 8001 characters.
  too_long.role += "é";
  struct Case {
    const char* name;
    std::vector<ZcaRule> rules;
    ZcaRoleResult result;
    std::string block;
    std::vector<std::string> conflict;
  };
  // The block is empty for None and Disagree but filled for TooLong, so a caller must go by the
  // result and not by whether a block came back. Rules of one session agree when their blocks
  // match; a box emptied in one of them is already a disagreement.
  const Case cases[] = {
      {"no rule", {other_session}, ZcaRoleResult::None, "", {}},
      {"blank boxes", {ruleFor("a", "1234")}, ZcaRoleResult::None, "", {}},
      {"one rule", {base, other_session}, ZcaRoleResult::Agree, block, {}},
      {"same boxes, ids trimmed", {base, with([](ZcaRule& r) { r.session = " 1234 "; })}, ZcaRoleResult::Agree, block, {}},
      {"forbidden takes no part", {base, with([](ZcaRule& r) { r.forbidden = "chửi"; })}, ZcaRoleResult::Agree, block, {}},
      {"tone differs", {base, with([](ZcaRule& r) { r.tone = "nghiêm"; })}, ZcaRoleResult::Disagree, "", {"a", "b"}},
      {"goal differs", {base, with([](ZcaRule& r) { r.goal = ""; })}, ZcaRoleResult::Disagree, "", {"a", "b"}},
      {"8000 characters", {long_block}, ZcaRoleResult::Agree, zcaGroupDetail(long_block), {}},
      {"8001 characters", {too_long}, ZcaRoleResult::TooLong, zcaGroupDetail(too_long), {}},
  };
  EXPECT_EQ(runeCount(zcaGroupDetail(long_block)), kZcaRoleBlockMax);
  for (const Case& c : cases) {
    storeRules(c.rules);
    // The id is trimmed on both sides of the comparison: the asked one has a leading space here,
    // and a stored one has spaces around it in the fourth case.
    ZcaSessionRole got = zcaRoleForSession(store_.get(), " 1234");
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.block, c.block) << c.name;
    EXPECT_EQ(got.conflict, c.conflict) << c.name;
  }
  // Rules that cannot be read, as here with a number for the session, and a missing store both
  // count as having no rule; neither is reported as an error through the result.
  setSetting(std::string(kZcaRulesKey), "[{\"session\": 5}]");
  EXPECT_EQ(zcaRoleForSession(store_.get(), "1234").result, ZcaRoleResult::None);
  EXPECT_EQ(zcaRoleForSession(nullptr, "1234").result, ZcaRoleResult::None);
  // The text function must also answer for a value outside the enum.
  EXPECT_EQ(zcaRoleResultText(static_cast<ZcaRoleResult>(9)), "không có");
  EXPECT_EQ(zcaRoleResultText(ZcaRoleResult::TooLong), "quá dài");
}

TEST_F(ZcaOnboarding, OnlyAProfileWithAnInstructionChannelGetsTheRoleBlock) {
  ZcaRule r = ruleFor("a", "1234", "bán hàng");
  storeRules({r});
  const std::string block = zcaGroupDetail(r);
  // The tag "chitiet" is the one the batch side hashes with too, so the value recorded at launch
  // can later be compared with the block of a batch.
  const std::string hash = zcaBlockHash("chitiet", block);
  struct Case {
    std::string profile;
    bool injected;
  };
  // Claude Code takes a system prompt, Codex developer instructions; OpenCode
  // reads a file, which carries no role block.
  for (const Case& c : {Case{"claude-code", true}, Case{"codex", true}, Case{"opencode", false}}) {
    // Block and hash come back together or not at all. An empty hash tells the caller that this
    // launch carries no role and that there is nothing to record.
    auto [got_block, got_hash] = zcaDecideRoleInjection(store_.get(), *log_.logger, "1234", profiles_.at(c.profile));
    EXPECT_EQ(got_block, c.injected ? block : "") << c.profile;
    EXPECT_EQ(got_hash, c.injected ? hash : "") << c.profile;
  }
  EXPECT_THAT(log_.text(), HasSubstr("zca: tiêm khối vai vào kênh chỉ dẫn"));
  EXPECT_THAT(log_.text(), HasSubstr("bam=" + hash));

  ZcaRule b = r;
  b.id = "b";
  b.role = "chăm sóc";
  // Both rules belong to session 1234 and differ in the role alone, which is enough to leave the
  // role out.
  storeRules({r, b});
  EXPECT_EQ(zcaDecideRoleInjection(store_.get(), *log_.logger, "1234", profiles_.at("claude-code")).second, "");
  EXPECT_THAT(log_.text(), HasSubstr("zca: quy tắc của phiên bất đồng ở bốn ô mô tả, không tiêm vai"));
  EXPECT_THAT(log_.text(), HasSubstr("quy_tac=\"a vs b\""));
  // The role alone fills the whole limit here, so the label in front of it pushes the block over.
  r.role = std::string(kZcaRoleBlockMax, 'x');
  storeRules({r});
  EXPECT_EQ(zcaDecideRoleInjection(store_.get(), *log_.logger, "1234", profiles_.at("claude-code")).second, "");
  EXPECT_THAT(log_.text(), HasSubstr("zca: khối vai quá dài, không tiêm vào kênh chỉ dẫn"));
  EXPECT_THAT(log_.text(), HasSubstr("tran=8000"));
}

TEST_F(ZcaOnboarding, TheLaunchCarriesTheInstructionAndRecordsTheRoleBlock) {
  ZcaDetailBook book;
  const agent::Profile& claude = profiles_.at("claude-code");
  const std::string host = "http://127.0.0.1:8770";
  // No rule for the session: nothing, and nothing recorded.
  storeRules({ruleFor("x", "9999", "khác")});
  EXPECT_EQ(zcaLaunchInstruction(store_.get(), *log_.logger, &book, "1234", claude, host), "");
  EXPECT_FALSE(zcaSessionHasRule(store_.get(), "1234"));

  ZcaRule r = ruleFor("a", " 1234 ", "bán hàng");
  storeRules({r});
  // The rule was stored with spaces around its session id and is asked for with a trailing one;
  // both are trimmed before they are compared.
  EXPECT_TRUE(zcaSessionHasRule(store_.get(), "1234 "));
  const std::string block = zcaGroupDetail(r);
  // One call does two things: it returns the instruction with the role block folded in, and it
  // records the hash of the block in the book, as the next check shows.
  EXPECT_EQ(zcaLaunchInstruction(store_.get(), *log_.logger, &book, "1234", claude, host), zcaIntroPrompt(host, block));
  EXPECT_TRUE(book.injected("1234", zcaBlockHash("chitiet", block)));
  // No batch of g1 has carried the block, yet it is left out: the mark of a launch holds for all
  // conversations of the session.
  EXPECT_FALSE(zcaIncludeDetail(&book, "1234", "g1", block).first) << "the launch carries it";

  // Relaunched as an agent that takes no role block: the instruction alone,
  // the mark cleared and logged, the block back in batches.
  const agent::Profile& opencode = profiles_.at("opencode");
  EXPECT_EQ(zcaLaunchInstruction(store_.get(), *log_.logger, &book, "1234", opencode, host), zcaIntroPrompt(host, ""));
  // A mark left over from the earlier launch would keep the block out of batches although the new
  // launch did not carry it, and the agent would never see its role.
  EXPECT_FALSE(book.injected("1234", zcaBlockHash("chitiet", block)));
  EXPECT_THAT(log_.text(), HasSubstr("zca: xoá dấu vai cấp phiên vì lần dựng này không tiêm được vai"));
  EXPECT_TRUE(zcaIncludeDetail(&book, "1234", "g1", block).first);

  // Text that is not JSON, an object instead of a list, a list of numbers and a session of the
  // wrong type each read as no rules, so the launch goes on without the instruction.
  for (const char* bad : {"nope", "{}", "[1]", "[{\"session\":7}]"}) {
    setSetting(std::string(kZcaRulesKey), bad);
    EXPECT_FALSE(zcaSessionHasRule(store_.get(), "1234")) << bad;
    EXPECT_EQ(zcaLaunchInstruction(store_.get(), *log_.logger, &book, "1234", claude, host), "") << bad;
  }
}

TEST(ZcaDetailMarks, ABlockIsShownOncePerConversationAndVersion) {
  ZcaDetailBook book;
  const std::string detail = "- Vai trò của bạn: bán hàng\n";
  // Plays one batch: it asks whether the block is due and, if so, records that it went in.
  // Deciding and recording are separate calls, and only the second leaves the mark that keeps the
  // block out of the next batch.
  auto include = [&](const ZcaDetailBook* b, const std::string& sid, const std::string& thread, const std::string& d) {
    auto [yes, hash] = zcaIncludeDetail(b, sid, thread, d);
    if (yes && b) book.recordEntered(sid, thread, hash);
    return yes;
  };
  EXPECT_TRUE(include(&book, "12", "g1", detail)) << "first batch";
  EXPECT_FALSE(include(&book, "12", "g1", detail)) << "same conversation, same session";
  EXPECT_TRUE(include(&book, "12", "g2", detail)) << "another conversation";
  EXPECT_TRUE(include(&book, "123", "g1", detail)) << "another session";
  // The hash is taken over the block, so an edited one has no mark yet and is shown again in the
  // same conversation.
  EXPECT_TRUE(include(&book, "12", "g1", detail + "- Tông giọng: vui\n")) << "a changed block";
  // An empty block is never due and gets no hash, so there is nothing to record for it.
  EXPECT_EQ(zcaIncludeDetail(&book, "12", "g1", ""), std::make_pair(false, std::string()));

  book.recordInjected("12", zcaBlockHash("chitiet", detail));
  // Three marks go: the first block in g1 and in g2, and the changed block in g1. The hash of the
  // launch is not among them. Session 123 shares the prefix "12", so ids have to be compared
  // whole.
  EXPECT_EQ(book.forget("12"), 3) << "the marks of 12 only, not those of 123";
  EXPECT_FALSE(include(&book, "12", "g1", detail)) << "the launch hash stays";
  // Returns whether there was a mark to clear, which is why the second call says no.
  EXPECT_TRUE(book.clearInjected("12"));
  EXPECT_FALSE(book.clearInjected("12"));
  // With the launch hash and the batch marks both gone the block is due again. This call leaves
  // one new mark, the one that the next forget counts.
  EXPECT_TRUE(include(&book, "12", "g1", detail));
  // The mark that session 123 got near the start has outlived the forget of 12.
  EXPECT_FALSE(include(&book, "123", "g1", detail));
  EXPECT_EQ(book.forget("12"), 1);
  EXPECT_EQ(book.forget("12"), 0);

  // Without a book nothing can be remembered, so the block is due each time: shown too often
  // rather than not at all.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(include(nullptr, "12", "g1", detail)) << "a missing book";
  EXPECT_EQ(zcaBlockHash("chitiet", detail).size(), 16u);
  // The tag is part of the hash, so the same text used for another purpose does not pass for an
  // already shown block.
  EXPECT_NE(zcaBlockHash("chitiet", detail), zcaBlockHash("media", detail));
}

TEST(ZcaTemplate, PlaceholdersAndTheMediaLine) {
  ZcaMessage m;
  m.d_name = "Lan";
  m.from_uid = "u1";
  m.thread_id = "t9";
  m.text = "giá {nick}?";
  m.is_group = false;
  m.group_name = "Nhóm A";
  // Replacement does not go over its own output: the {nick} that came in with the message text
  // stays as written. An unknown name and an unclosed brace are left alone too, and a direct
  // message says "tin nhắn riêng" even though a group name is set.
  EXPECT_EQ(renderZcaTemplate("{nick} ({zalo_uid}) trong {group} #{thread_id}: {message} {other} {nick", m),
            "Lan (u1) trong tin nhắn riêng #t9: giá {nick}? {other} {nick");
  m.is_group = true;
  // Only the inner pair of braces is consumed; the outer one stays as plain text.
  EXPECT_EQ(renderZcaTemplate("{{group}}", m), "{Nhóm A}");

  struct Case {
    const char* name;
    ZcaMessage m;
    std::string line;
  };
  auto media = [](auto fill) {
    ZcaMessage x;
    fill(x);
    return x;
  };
  // One message gives one form of the line. A handle replaces the path, which is then not shown; a
  // hidden path leaves its place empty but still says that the file was saved; a missing kind
  // reads "tệp". Title and kind are cleaned first: the line break in "Bài\nviết" becomes a space
  // and the slashes around "báo giá.pdf" go.
  const Case cases[] = {
      {"no media", media([](ZcaMessage&) {}), ""},
      {"shared link", media([](ZcaMessage& x) {
         x.media_url = "https://a.vn/p";
         x.media_kind = " chat.recommended ";
         x.media_title = "Bài\nviết";
       }),
       "[Liên kết khách gửi: https://a.vn/p · Bài viết]"},
      {"saved photo", media([](ZcaMessage& x) {
         x.media_kind = "chat.photo";
         x.media_path = "/c/a.jpg";
         x.media_type = "image/jpeg";
         x.media_size = 2048;
       }),
       "[Media Zalo đã lưu: /c/a.jpg · image/jpeg · 2048 byte · chat.photo]"},
      {"hidden path", media([](ZcaMessage& x) {
         x.media_path = "/c/a.jpg";
         x.hide_media_path = true;
       }),
       "[Media Zalo đã lưu:  · tệp]"},
      {"handle", media([](ZcaMessage& x) {
         x.media_title = "/báo giá.pdf/";
         x.media_path = "/c/b.pdf";
         x.attachment_handle = "A12";
       }),
       "[Tệp Zalo đã lưu: handle=A12 · báo giá.pdf]"},
      {"failed download", media([](ZcaMessage& x) {
         x.media_kind = "chat.file";
         x.media_error = std::string(300, 'e');
       }),
       "[Media Zalo không mở được: chat.file — " + std::string(240, 'e') + "…]"},
      {"not fetched", media([](ZcaMessage& x) { x.media_url = "https://z/x"; }), "[Media Zalo chưa có tệp cục bộ: tệp]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zcaMediaPromptLine(c.m), c.line) << c.name;
    // The media line takes the place of {message} because these messages have no text; with no
    // media either, the result is a bare "[]".
    EXPECT_EQ(renderZcaTemplate("[{message}]", c.m), "[" + c.line + "]") << c.name << ": an empty text shows the media";
  }
  // Trimming comes before cutting, so the two leading spaces do not use up the limit of 3. A text
  // exactly at its limit, as in the next check, gets no ellipsis.
  EXPECT_EQ(zcaPromptField("  abcde\n", 3), "abc…");
  EXPECT_EQ(zcaPromptField("abcde", 5), "abcde");
}

TEST(ZcaHookPayloads, TheBatchTheRuleItsGroupsAndTheWayBack) {
  // hookPayload is given no group list, so names and totals have to be remembered for the slot
  // before it is called.
  rememberZcaGroupsFor("default", {{"g1", "Nhóm Một", 12, ""}});
  ZcaRule r = ruleFor("r1", "1234");
  // The second id is not in the remembered list.
  r.groups = {"g1", "g-unknown"};
  r.debounce_sec = 9;
  ZcaMessage a;
  a.msg_id = "m1";
  a.thread_id = "g1";
  a.is_group = true;
  a.group_name = "Nhóm Một";
  a.d_name = "Lan";
  a.from_uid = "u1";
  a.text = "chào";
  // A copy of a with its own id, nick and text; thread, group and uid stay the same, as in a real
  // batch of one conversation.
  ZcaMessage b = a;
  b.msg_id = "m2";
  b.text = "";
  b.d_name = "Huệ";
  json p = ipc::toJSON(hookPayload("before", {a, b}, r, 8771, "/h/home"));
  EXPECT_EQ(p["phase"], "before");
  // The nick of the batch is that of its first message. Texts are joined with a line break, so the
  // empty second one leaves "chào\n".
  EXPECT_EQ(p["batch"], json::parse(R"({"thread_id":"g1","is_group":true,"group":"Nhóm Một","nick":"Lan",
      "msg_ids":["m1","m2"],"text":"chào\n","messages":[{"id":"m1","nick":"Lan","zalo_uid":"u1","text":"chào"},
      {"id":"m2","nick":"Huệ","zalo_uid":"u1","text":""}]})"));
  // The rule was given no slot and appears under "default".
  EXPECT_EQ(p["rule"], json::parse(R"({"id":"r1","account_slot":"default","session":"1234",
      "groups":["g1","g-unknown"],"all_dm":true,"debounce_sec":9})"));
  // An unknown group keeps its place with an empty name and a total of 0, so this list still
  // follows the order of the rule's groups.
  EXPECT_EQ(p["rule_groups"], json::parse(R"([{"id":"g1","name":"Nhóm Một","total":12},
      {"id":"g-unknown","name":"","total":0}])"));
  // A hook gets the path of the token file and not the token itself.
  EXPECT_EQ(p["tools"], json::parse(R"({"send_url":"http://127.0.0.1:8771/zalo/zca/accounts/default/send",
      "groups_url":"http://127.0.0.1:8771/zalo/zca/accounts/default/groups","token_file":"/h/home/token"})"));
  // Fields that do not apply in this phase are left out altogether, so a hook has to test for
  // their presence.
  for (const char* absent : {"default_prompt", "default_reply", "message", "sent"})
    EXPECT_FALSE(p.contains(absent)) << absent;

  // A receive time on the first message goes with the send address; no
  // messages give empty values, never null.
  a.received_at = *parseRFC3339("2026-12-17T09:30:01.250+07:00");
  r.account_slot = "za-0123456789abcdef01234567";
  r.groups.clear();
  json q = ipc::toJSON(hookPayload("on_message", {a}, r, 8771, "/h/home"));
  // The time is percent-encoded because a bare plus sign in a query is widely read as a space,
  // which would spoil the offset. The fraction .250 is written as .25. In the first payload the
  // message had no receive time, and the address had no query.
  EXPECT_EQ(q["tools"]["send_url"], "http://127.0.0.1:8771/zalo/zca/accounts/za-0123456789abcdef01234567/send"
                                    "?source_at=2026-12-17T09%3A30%3A01.25%2B07%3A00");
  // A rule without groups must give an empty list here, not null or a missing field, so a hook can
  // loop over it unchecked.
  EXPECT_EQ(q["rule"]["groups"], json::array());
  EXPECT_EQ(q["rule_groups"], json::array());
  json none = ipc::toJSON(hookPayload("after", {}, r, 8771, "/h/home"));
  EXPECT_EQ(none["batch"], json::parse(R"({"thread_id":"","is_group":false,"group":"","nick":"","msg_ids":[],
      "text":"","messages":[]})"));

  ZcaHookPayload withMessage = hookPayload("on_message", {a}, r, 8771, "/h/home");
  a.media_size = 10;
  // The single message is attached by the caller after the payload is built. It is made from a as
  // it stands now, so the size set just before is included.
  withMessage.message = zcaHookMessage(a);
  json m = ipc::toJSON(withMessage)["message"];
  EXPECT_EQ(m["id"], "m1");
  EXPECT_EQ(m["media_size"], 10);
  // An empty media field is omitted, while the size that was set is present.
  EXPECT_FALSE(m.contains("media_url"));
}

}  // namespace
}  // namespace tv::zalo::onboarding_test
