// What teaches an agent session to answer Zalo batches: the onboarding text
// (typed once per version of it, the version kept as a hash mark in the
// settings), the standing Zalo instruction of the launch for a session that
// some routing rule targets, and the role block (the rules' four
// description boxes) that the launch carries when all the session's rules
// agree on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/profile.h"
#include "base/log.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

class ZcaDetailBook;

inline constexpr size_t kZcaRoleBlockMax = 8000;  // code points
inline constexpr std::string_view kZcaRoleLeadIn =
    " NGUYÊN TẮC THƯỜNG TRỰC CỦA PHIÊN NÀY (áp cho mọi lô, không nhắc lại ở từng lô): ";

// The first 8 bytes of the text's SHA-256, in hex.
std::string zcaOnboardingHash(std::string_view text);
// The embedded onboarding text with {URL} as http://127.0.0.1:<port>, {SID}
// and {RULES} filled in one pass.
std::string zcaOnboardingText(int port, std::string_view sid, std::string_view rules);
// The onboarding text for the rule's target session, with its slot's core
// rules behind the preamble.
std::string zcaOnboardingFor(store::Store& st, Logger& log, int port, const ZcaRule& rule);
// Whether the session's mark is this text's hash (an unreadable mark is
// logged and counts as not seen).
bool zcaOnboardingSeen(store::Store& st, Logger& log, const std::string& sid, std::string_view text);
// Stores the text's hash as the session's mark; a failure is only logged.
void zcaMarkOnboarded(store::Store& st, Logger& log, const std::string& sid, std::string_view text);

// The standing Zalo instruction for the base URL (trailing slashes cut),
// with the role block after its lead-in when there is one; "" for a blank URL.
std::string zcaIntroPrompt(std::string_view base_url, std::string_view role_block);
// Whether a stored rule targets the session (ids compared trimmed); false
// without a store or with rules that cannot be read.
bool zcaSessionHasRule(store::Store* st, std::string_view sid);

enum class ZcaRoleResult : uint8_t { None = 0, Agree = 1, Disagree = 2, TooLong = 3 };
// "không có", "đồng nhất", "bất đồng", "quá dài"; any other value "không có".
std::string_view zcaRoleResultText(ZcaRoleResult r);

struct ZcaSessionRole {
  std::string block;
  ZcaRoleResult result = ZcaRoleResult::None;
  std::vector<std::string> conflict;  // the two rule ids that disagree
};
// The session's role block from its rules in stored order: every rule must
// give the same description block (else Disagree with the two ids), which
// must not be blank (else None) and at most 8000 code points (else TooLong,
// the block kept).
ZcaSessionRole zcaRoleForSession(store::Store* st, std::string_view sid);
// The role block that goes into the launch instructions and its block hash;
// both "" when nothing is injected (no instruction channel, no agreeing
// block), each refusal logged.
std::pair<std::string, std::string> zcaDecideRoleInjection(store::Store* st, Logger& log, std::string_view sid,
                                                           const agent::Profile& profile);

// The Zalo part of a session's launch: the role block decided and its hash
// recorded in (or cleared from) the detail book, then the standing
// instruction with that block for a session some rule targets ("" for any
// other).
std::string zcaLaunchInstruction(store::Store* st, Logger& log, ZcaDetailBook* book, const std::string& sid,
                                 const agent::Profile& profile, std::string_view base_url);

}  // namespace tv::zalo
