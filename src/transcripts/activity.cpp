/*
 * Answers a request for several sessions with one small JSON row per known session, condensed from
 * its newest answered turn. The handler finds each id in the stored rows, reuses a cached digest
 * while it still fits, and otherwise has sessionBubble read the transcript and sessionActivityRow
 * reduce it to excerpt, revision and usage note. The digest cache and the cached session list are
 * shared by the requests and touched only under the handler's lock. The text helpers keep no
 * state.
 */
#include "transcripts/activity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "http/routes.h"
#include "ipc/codec.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::transcripts {

namespace {

constexpr size_t kActivityUsageScanRunes = 1500;
constexpr size_t kActivityUsageLines = 8;
constexpr size_t kActivityUsageNoteRunes = 300;

constexpr std::array<std::string_view, 5> kActivityUsagePhrases = {
    "you've hit your weekly limit", "you've hit your daily limit", "you've hit your usage limit",
    "you've hit your limit", "usage limit reached"};

}  // namespace

// Walks the lines from the last one upwards, so the latest match wins, and a phrase counts only at
// the start of a line. Blank lines use up the eight looks as well. Matching runs on a lower-case
// copy while the result is cut from the original line.
std::string observedUsageLimit(std::string_view reply) {
  std::string_view text = trimSpace(lastRunes(reply, kActivityUsageScanRunes));
  std::vector<std::string_view> lines = split(text, "\n");
  size_t looked = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && looked < kActivityUsageLines; ++it, ++looked) {
    std::string_view line = trimSpace(*it);
    const std::string lower = toLowerUnicode(line);
    for (std::string_view phrase : kActivityUsagePhrases)
      if (lower.starts_with(phrase)) return std::string(firstRunes(line, kActivityUsageNoteRunes));
  }
  return "";
}

std::string activityExcerpt(std::string_view reply) {
  // Controls become blanks: C0 and DEL are single bytes, C1 (U+0080 to
  // U+009F) the two bytes 0xC2 0x80..0x9F of valid UTF-8.
  std::string blanked = toValidUTF8(reply);
  // In valid UTF-8 a byte from 0x80 to 0xBF must follow 0xC2, so the upper bound alone decides:
  // 0xC2 0x85 becomes two blanks, 0xC2 0xA9 stays.
  for (size_t i = 0; i < blanked.size(); ++i) {
    auto b = static_cast<unsigned char>(blanked[i]);
    if (b < 0x20 || b == 0x7F) {
      blanked[i] = ' ';
    } else if (b == 0xC2 && i + 1 < blanked.size() && static_cast<unsigned char>(blanked[i + 1]) <= 0x9F) {
      blanked[i] = ' ';
      blanked[++i] = ' ';
    }
  }
  std::string folded;
  folded.reserve(blanked.size());
  for (std::string_view word : fields(blanked)) {
    if (!folded.empty()) folded += ' ';
    folded += word;
  }
  if (runeCount(folded) <= kActivityExcerptRunes) return folded;
  // Counts code points, so no character is cut in half; the ellipsis comes on top, which makes at
  // most 201.
  return "\u2026" + std::string(lastRunes(folded, kActivityExcerptRunes));
}

// The NULs keep neighbouring fields apart: "ab" with "c" must not equal "a" with "bc". The result
// both guards cache entries and feeds the revision.
std::string activityIdentity(const store::Session& s) {
  std::string id = s.agent;
  id += '\0';
  id += s.cwd;
  id += '\0';
  id += s.claude_session_id;
  return id;
}

std::string activityRevision(std::string_view identity, std::string_view prompt, std::string_view response) {
  std::string input(identity);
  input += '\0';
  input += prompt;
  input += '\0';
  input += response;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

SessionActivity sessionActivityRow(const std::string& sid, const store::Session& s, const SessionBubble& b) {
  SessionActivity row;
  row.id = sid;
  row.supported = b.supported;
  // Whatever the bubble's own reason says, it is replaced by one of two fixed texts, chosen by
  // whether the agent has a reader.
  if (!b.reason.empty()) row.reason = std::string(b.supported ? kActivityUnread : kActivityUnsupported);
  // Goes from the newest turn back and skips those without a reply, so while a new prompt is being
  // worked on the row still describes the previous answer. Testing before decrementing keeps an
  // empty list from wrapping: three turns give 2, 1, 0.
  for (size_t i = b.turns.size(); i-- > 0;) {
    const SessionBubbleTurn& turn = b.turns[i];
    if (trimSpace(turn.response).empty()) continue;
    row.revision = activityRevision(activityIdentity(s), turn.prompt, turn.response);
    // Only the latest turn of a session that waits for input tells of a
    // limit in force now; an older one may long have been lifted.
    if (i + 1 == b.turns.size() && s.status == "waiting-input") {
      row.usage_note = observedUsageLimit(turn.response);
      row.usage_limited = !row.usage_note.empty();
    }
    row.excerpt = activityExcerpt(turn.response);
    break;
  }
  if (row.excerpt.empty() && row.reason.empty()) row.reason = std::string(kActivityNoReply);
  return row;
}

ActivityFeature::ActivityFeature(store::Store& st, BubbleSources src, Now now)
    : st_(st), src_(std::move(src)), now_(std::move(now)) {
  // sessionBubble checks Codex and Claude conversation ids against these profiles; an empty map
  // would refuse them all.
  if (src_.profiles.empty()) src_.profiles = agent::BuiltIn();
}

Error ActivityFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<ActivityFeature> kRoutes[] = {
      {"GET /sessions/activity", "handleSessionActivity", &ActivityFeature::handleSessionActivity},
  };
  return routes.add(this, kRoutes);
}

Error ActivityFeature::handleSessionActivity(http::Exchange& ex) {
  const std::vector<std::string> sids = ex.queryValues("sid");
  // Duplicates count here: one id sent 13 times is refused, although the loop below would answer
  // it once.
  if (sids.empty() || sids.size() > kActivityMaxSessions)
    return http::clientError(400, std::string(kActivitySessionCount));
  ex.setHeader("Cache-Control", "no-store");
  std::lock_guard lock(mu_);
  std::vector<SessionActivity> rows;
  std::set<std::string, std::less<>> handled;
  // One read of the rows serves every id; it fails like a read of each.
  std::optional<Result<std::shared_ptr<const std::vector<store::Session>>>> stored;
  for (const std::string& sid : sids) {
    // A client that went away gets nothing more read for it.
    if (ex.ctx()->done()) return Error();
    if (!handled.insert(sid).second) continue;
    if (!stored) stored = sessions_.list(st_);
    // A failed list stays in `stored`, so it is not retried within the request: every id is
    // skipped and the answer is an empty array with status 200. Unknown ids are left out in the
    // same silent way.
    if (!*stored) continue;
    const std::vector<store::Session>& all = ***stored;
    auto s = std::find_if(all.begin(), all.end(), [&sid](const store::Session& row) { return row.id == sid; });
    if (s == all.end()) continue;
    const std::string identity = activityIdentity(*s);
    const Clock::time_point now = now_();
    if (auto it = entries_.find(sid); it != entries_.end() && it->second.identity == identity &&
                                      it->second.status == s->status && now < it->second.until) {
      rows.push_back(it->second.value);
      continue;
    }
    SessionActivity row = sessionActivityRow(sid, *s, sessionBubble(*s, src_));
    // Makes room before the insert, even when this id already has a stale entry, so the map never
    // exceeds its limit. All entries get the same lifetime, so the smallest `until` belongs to the
    // one refreshed longest ago.
    if (entries_.size() >= kActivityCacheEntries) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
      entries_.erase(oldest);
    }
    // The clock is read again so that a slow transcript read does not shorten the entry's life.
    // The row is copied here before the next line moves it away.
    entries_[sid] = CacheEntry{s->status, row, identity, now_() + kActivityCacheTTL};
    rows.push_back(std::move(row));
  }
  // Created explicitly as an array so that no rows yield [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SessionActivity& row : rows) out.push_back(ipc::toJSON(row));
  ex.writeJSON(200, out);
  return Error();
}

}  // namespace tv::transcripts
