/*
 * Prepares what an agent session must know to answer Zalo batches, along two separate routes. For
 * onboarding, the embedded template is filled for a rule, its hash is compared with the session's
 * stored mark, and the mark is replaced once the caller has delivered the text. For a launch,
 * zcaLaunchInstruction settles the role block from the session's rules, brings the detail book in
 * line with that decision, and then wraps the block in the standing instruction. Both routes read
 * the stored settings afresh on each call; the template is the one thing cached here.
 */
#include "zalo/onboarding.h"

#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "base/text.h"
#include "session/claude_prompt.h"
#include "session/context_loss.h"
#include "store/settings.h"
#include "store/store.h"
#include "zalo/detail_book.h"
#include "zalo/prompt_text.h"
#include "zalo/rules.h"
#include "zalo/settings.h"

namespace tv::zalo {

namespace {

// Read on first use and kept for the life of the process, so the returned view stays valid. If the
// embedded file is absent the text is empty, and zcaOnboardingText then returns an empty string
// too.
std::string_view onboardingTemplate() {
  static const std::string text = [] {
    auto f = embed::file("zalo/onboarding.txt");
    return f ? std::string(trimSpace(*f)) : std::string();
  }();
  return text;
}

// The stored rules; none when they cannot be read.
std::vector<ZcaRule> onboardingRules(store::Store* st) {
  if (!st) return {};
  auto value = zcaRulesSetting(*st);
  if (!value) return {};
  auto rules = zcaRulesFromSetting(*value);
  return rules ? std::move(*rules) : std::vector<ZcaRule>{};
}

}  // namespace

std::string zcaOnboardingHash(std::string_view text) {
  const session::Digest d = session::sha256(text);
  // Eight bytes give a 16-character mark. Changing this length makes every mark already stored
  // differ, so those sessions would count as not onboarded.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

std::string zcaOnboardingText(int port, std::string_view sid, std::string_view rules) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::pair<std::string_view, std::string_view> fills[] = {{"{URL}", url}, {"{SID}", sid}, {"{RULES}", rules}};
  std::string_view t = onboardingTemplate();
  std::string out;
  out.reserve(t.size() + 512);
  // Filled values go straight to the output and are not scanned again: rules that contain the
  // literal text {SID} keep it. A brace that starts none of the three names is copied as an
  // ordinary character.
  for (size_t i = 0; i < t.size();) {
    bool filled = false;
    for (const auto& [name, value] : fills) {
      if (t.substr(i).starts_with(name)) {
        out += value;
        i += name.size();
        filled = true;
        break;
      }
    }
    if (!filled) out += t[i++];
  }
  return out;
}

std::string zcaOnboardingFor(store::Store& st, Logger& log, int port, const ZcaRule& rule) {
  ZcaSettingsBook book(st, log);
  return zcaOnboardingText(port, rule.session, book.coreRules(rule.account_slot));
}

bool zcaOnboardingSeen(store::Store& st, Logger& log, const std::string& sid, std::string_view text) {
  auto v = store::Settings(st).Setting(session::zcaOnboardedKey(sid), "");
  if (!v) {
    log.warn("zca: đọc dấu onboarding", {kv("sid", sid), kv("err", v.error())});
    return false;
  }
  // A session without a mark reads as the default "", which the first test turns into not seen.
  return !v->empty() && *v == zcaOnboardingHash(text);
}

void zcaMarkOnboarded(store::Store& st, Logger& log, const std::string& sid, std::string_view text) {
  if (Error e = store::Settings(st).SetSetting(session::zcaOnboardedKey(sid), zcaOnboardingHash(text)); !e.ok())
    log.warn("zca: ghi dấu onboarding", {kv("sid", sid), kv("err", e)});
}

std::string zcaIntroPrompt(std::string_view base_url, std::string_view role_block) {
  std::string_view base = trimSpace(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A URL made of slashes alone is cut down to nothing and counts as blank too.
  if (base.empty()) return "";
  std::string out =
      "TIN ZALO: phiên này nhận tin khách từ Zalo, bơm vào theo LÔ, mỗi lô mở đầu bằng dòng [Tin gom #<mã lô>]. Khi "
      "nhận một lô: TUYỆT ĐỐI KHÔNG in câu trả lời ra màn hình — in ra thì khách KHÔNG nhận được gì và lô kế tiếp "
      "KHÔNG được bơm. Phải gọi POST ";
  out += base;
  out += "/zalo/zca/reply, header 'Authorization: Bearer <mã lô>', ";
  // ordered_json keeps the keys in the written order, batch_id, action, message; the plain json
  // type would sort them by name.
  out += "body " + nlohmann::ordered_json{{"batch_id", "<mã lô>"}, {"action", "send"}, {"message", "..."}}.dump();
  out += ", rồi chốt lô bằng ";
  out += "action 'done'. Lô đầu của phiên có kèm hướng dẫn đầy đủ; nếu bạn không còn nhớ hướng dẫn ";
  out += "đó thì cứ theo đúng câu này, đừng đoán và đừng trả lời ra màn hình.";
  if (std::string_view role = trimSpace(role_block); !role.empty()) {
    out += kZcaRoleLeadIn;
    out += oneLineRule(role);
  }
  return out;
}

// Checks the raw JSON and is strict about it: one entry that is not an object, or whose session is
// not a string, makes the answer false for every session. An entry with a missing or null session
// is just skipped.
bool zcaSessionHasRule(store::Store* st, std::string_view sid_in) {
  const std::string_view sid = trimSpace(sid_in);
  if (!st || sid.empty()) return false;
  auto value = zcaRulesSetting(*st);
  if (!value || trimSpace(*value).empty()) return false;
  auto doc = nlohmann::json::parse(*value, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return false;
  bool found = false;
  for (const auto& r : doc) {
    if (!r.is_object()) return false;
    auto it = r.find("session");
    if (it == r.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    // No early return here, because a malformed entry further down must still turn the answer to
    // false.
    if (trimSpace(it->get_ref<const std::string&>()) == sid) found = true;
  }
  return found;
}

std::string_view zcaRoleResultText(ZcaRoleResult r) {
  switch (r) {
    case ZcaRoleResult::Agree:
      return "đồng nhất";
    case ZcaRoleResult::Disagree:
      return "bất đồng";
    case ZcaRoleResult::TooLong:
      return "quá dài";
    default:
      return "không có";
  }
}

ZcaSessionRole zcaRoleForSession(store::Store* st, std::string_view sid_in) {
  const std::string_view sid = trimSpace(sid_in);
  if (!st || sid.empty()) return {};
  // Points into `rules`, which outlives it. Being null means no rule matched yet, which differs
  // from a first rule with an empty description: an empty first block and a filled second one are
  // a disagreement, not None.
  const ZcaRule* reference = nullptr;
  std::string block;
  const std::vector<ZcaRule> rules = onboardingRules(st);
  for (const ZcaRule& r : rules) {
    if (trimSpace(r.session) != sid) continue;
    std::string detail = zcaGroupDetail(r);
    if (!reference) {
      reference = &r;
      block = std::move(detail);
    } else if (detail != block) {
      return {"", ZcaRoleResult::Disagree, {reference->id, r.id}};
    }
  }
  if (!reference || trimSpace(block).empty()) return {};
  // The limit counts code points, not bytes, so accented Vietnamese text is not cut short by its
  // longer UTF-8 form: 8000 code points pass and 8001 do not.
  const ZcaRoleResult verdict = runeCount(block) <= kZcaRoleBlockMax ? ZcaRoleResult::Agree : ZcaRoleResult::TooLong;
  return {std::move(block), verdict, {}};
}

std::pair<std::string, std::string> zcaDecideRoleInjection(store::Store* st, Logger& log, std::string_view sid,
                                                           const agent::Profile& profile) {
  // Without the channel the rules are not even read, and the empty hash makes zcaLaunchInstruction
  // clear any earlier record.
  if (!profile.HasInstructionChannel()) return {};
  ZcaSessionRole role = zcaRoleForSession(st, sid);
  const auto runes = static_cast<int64_t>(runeCount(role.block));
  switch (role.result) {
    case ZcaRoleResult::Agree: {
      // Hashed before the block is moved into the result; the order matters because the move may
      // leave it empty.
      std::string hash = zcaBlockHash("chitiet", role.block);
      log.info("zca: tiêm khối vai vào kênh chỉ dẫn", {kv("sid", sid), kv("so_rune", runes), kv("bam", hash)});
      return {std::move(role.block), std::move(hash)};
    }
    case ZcaRoleResult::None:
      return {};
    case ZcaRoleResult::Disagree:
      log.warn("zca: quy tắc của phiên bất đồng ở bốn ô mô tả, không tiêm vai",
               {kv("sid", sid), kv("quy_tac", joinStrings(role.conflict, " vs "))});
      return {};
    case ZcaRoleResult::TooLong:
      log.warn("zca: khối vai quá dài, không tiêm vào kênh chỉ dẫn",
               {kv("sid", sid), kv("so_rune", runes), kv("tran", static_cast<int64_t>(kZcaRoleBlockMax))});
      return {};
  }
  // Reached only by a value outside the four enumerators, since each case above returns.
  log.warn("zca: trạng thái vai lạ, không tiêm", {kv("sid", sid), kv("trang_thai", zcaRoleResultText(role.result))});
  return {};
}

std::string zcaLaunchInstruction(store::Store* st, Logger& log, ZcaDetailBook* book, const std::string& sid,
                                 const agent::Profile& profile, std::string_view base_url) {
  auto [block, hash] = zcaDecideRoleInjection(st, log, sid, profile);
  // An empty hash means no role was injected this time, so an earlier record has to go; otherwise
  // the book would claim that the new launch carries a role it lacks.
  if (book) {
    if (!hash.empty())
      book->recordInjected(sid, hash);
    else if (book->clearInjected(sid))
      log.info("zca: xoá dấu vai cấp phiên vì lần dựng này không tiêm được vai", {kv("sid", sid)});
  }
  // Independent of the role decision: a session whose rules disagree, or whose block is too long,
  // still gets the standing instruction, only without a role.
  if (!zcaSessionHasRule(st, sid)) return "";
  return zcaIntroPrompt(base_url, block);
}

}  // namespace tv::zalo
