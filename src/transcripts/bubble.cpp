/*
 * Serves a stored session's conversation as prompt-and-answer pairs. sessionBubble picks a reader
 * by the agent's name; each reader passes its texts through MemMaterial::addTurn, which filters
 * them, and pairBubbleTurns joins what is left and keeps the newest pairs. A reader that fails
 * does not fail the request: the bubble then carries a reason in place of turns, and only a
 * problem with the session row itself becomes an HTTP error. Nothing read is kept between
 * requests.
 */
#include "transcripts/bubble.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "http/routes.h"
#include "ipc/codec.h"
#include "platform/rooted.h"
#include "session/agent_data.h"
#include "session/discovery.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace tv::transcripts {

namespace {

constexpr int kBubbleOK = 200, kBubbleNotFound = 404;

constexpr std::string_view kBubbleNoReader =
    "Agent này chưa có bộ đọc transcript chuẩn; về CLI để xem màn hình gốc.";
constexpr std::string_view kBubbleNoConversation =
    "Agent chưa ghi mã hội thoại; Bubble sẽ tự có lịch sử sau lượt trả lời đầu tiên.";
constexpr std::string_view kBubbleUnread =
    "Chưa đọc được transcript của phiên này; Bubble sẽ thử lại khi agent ghi xong lượt.";

// Folds "not an object", "absent" and "null" into nullptr. The pointer leads into `j` and is good
// only while `j` lives unchanged.
const nlohmann::json* bubbleMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// A text field: "" when absent or null; nothing when of another type (the
// record does not decode).
std::optional<std::string> bubbleText(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = bubbleMember(j, key);
  if (!v) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// One "response_item" line of an older rollout into at most one turn.
void codexLegacyBubbleTurn(std::string_view line, MemMaterial& m) {
  constexpr std::string_view kItem = "\"response_item\"";
  // A cheap byte search spares parsing lines that cannot match. The needle may also sit elsewhere
  // in a line, which is why the type is compared again after parsing.
  if (!::memmem(line.data(), line.size(), kItem.data(), kItem.size())) return;
  // With exceptions switched off, a malformed line gives a discarded value, which is no object and
  // ends here.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return;
  auto type = bubbleText(j, "type");
  const nlohmann::json* payload = bubbleMember(j, "payload");
  if (!type || *type != "response_item" || (payload && !payload->is_object()) || !payload) return;
  auto ptype = bubbleText(*payload, "type");
  auto role = bubbleText(*payload, "role");
  if (!ptype || !role || *ptype != "message") return;
  const nlohmann::json* content = bubbleMember(*payload, "content");
  if (content && !content->is_array()) return;
  std::string text;
  if (content) {
    // An item of the wrong shape drops the whole message, while a well-formed item of another type
    // is only passed over. The accepted pieces are trimmed and joined by line feeds.
    for (const auto& item : *content) {
      if (item.is_null()) continue;
      if (!item.is_object()) return;
      auto itype = bubbleText(item, "type");
      auto itext = bubbleText(item, "text");
      if (!itype || !itext) return;
      if (*itype != "input_text" && *itype != "output_text") continue;
      std::string_view t = trimSpace(*itext);
      if (t.empty()) continue;
      if (!text.empty()) text += '\n';
      text += t;
    }
  }
  text = trimmed(text);
  if (*role == "user") {
    if (!codexLegacyGeneratedContext(text)) m.addTurn(kHumanRole, text);
  } else if (*role == "assistant") {
    m.addTurn(kAgentRole, text);
  }
}

// The JSON object a database column holds; nothing when it is not one.
std::optional<nlohmann::json> bubbleObject(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // JSON null is let through as well; bubbleText then reads each of its fields as "".
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  return j;
}

// An agent without a profile fails too, so its id is never used to look for a file.
bool conversationShapeOK(const BubbleSources& src, const std::string& agent, const std::string& conv) {
  auto p = src.profiles.find(agent);
  return p != src.profiles.end() && p->second.CheckSessionID(conv).ok();
}

}  // namespace

// Human "a", agent "b", agent "c", human "d" become {"a", "b\n\nc"} and {"d", ""}. A prompt still
// waiting for its answer therefore shows up with an empty response.
std::vector<SessionBubbleTurn> pairBubbleTurns(const std::vector<MemTurn>& turns, size_t limit) {
  std::vector<SessionBubbleTurn> out;
  bool current = false;
  for (const MemTurn& t : turns) {
    std::string_view text = trimSpace(t.text);
    if (text.empty()) continue;
    if (t.role == kHumanRole) {
      out.push_back({std::string(text), ""});
      current = true;
    } else if (t.role == kAgentRole) {
      // Without this branch an answer ahead of any prompt would call back() on an empty vector.
      if (!current) {
        out.push_back({"", std::string(text)});
        current = true;
        continue;
      }
      std::string& r = out.back().response;
      if (!r.empty()) r += "\n\n";
      r += text;
    }
  }
  // Drops from the front: 50 pairs with a limit of 40 lose the first 10. A limit of 0 keeps them
  // all.
  if (limit > 0 && out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

bool codexLegacyGeneratedContext(std::string_view text) {
  std::string_view t = trimSpace(text);
  return t.starts_with("<environment_context>") || t.starts_with("<skills_instructions>") ||
         t.starts_with("<developer>");
}

std::optional<MemMaterial> readCodexBubbleMaterial(const std::string& path, const std::string& conv) {
  auto m = readCodexMaterial(path, conv, 0);
  if (!m) return std::nullopt;
  // The older format is tried only when the event lines gave no turn, so a rollout holding both
  // kinds is not counted twice.
  if (!m->turns.empty()) return m;
  // An older rollout: the conversation is in its "response_item" messages.
  platform::DirFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f.valid()) return std::nullopt;
  MemMaterial legacy;
  legacy.from = {conv, 0, 0};
  MaterialScan scan = scanMaterialLines(f.get(), 0, [&](std::string_view line) { codexLegacyBubbleTurn(line, legacy); });
  legacy.to = {conv, scan.offset, 0};
  // A read error after some turns still returns those turns; only an error with nothing gathered
  // counts as unreadable.
  if (!scan.err.ok() && legacy.turns.empty()) return std::nullopt;
  return legacy;
}

std::optional<MemMaterial> readOpenCodeBubbleMaterial(const std::string& dbPath, const std::string& conv) {
  if (trimSpace(conv).empty()) return std::nullopt;
  auto db = session::openOpenCodeDB(dbPath);
  if (!db) return std::nullopt;
  // The ordering puts all parts of one message next to each other, which the walk below relies on
  // to detect where a message ends. The inner join means a message without parts gives no row.
  auto st = db->query(
      "SELECT m.id, m.data, p.data FROM message AS m JOIN part AS p ON p.message_id = m.id "
      "WHERE m.session_id = ? AND p.session_id = ? ORDER BY m.time_created, m.id, p.time_created, p.id",
      conv, conv);
  if (!st) return std::nullopt;
  MemMaterial m;
  std::string message_id, role, text;
  bool open = false;
  auto finish = [&] {
    if (role == "user") m.addTurn(kHumanRole, text);
    else if (role == "assistant") m.addTurn(kAgentRole, text);
    text.clear();
  };
  bool bad = false;
  Error walk = st->each([&](const store::Row& row) -> Error {
    std::string id, mdata, pdata;
    if (Error e = row.scan(id, mdata, pdata); !e.ok()) {
      bad = true;
      return e;
    }
    // `open` marks the first row, when there is no earlier message to close. finish() must run
    // before `role` is replaced, because it files the gathered text under the previous message's
    // role.
    if (!open || id != message_id) {
      if (open) finish();
      auto msg = bubbleObject(mdata);
      auto r = msg ? bubbleText(*msg, "role") : std::nullopt;
      if (!r) {
        bad = true;
        return Error("opencode message data");
      }
      message_id = id;
      role = *r;
      open = true;
    }
    auto part = bubbleObject(pdata);
    auto ptype = part ? bubbleText(*part, "type") : std::nullopt;
    auto ptext = part ? bubbleText(*part, "text") : std::nullopt;
    // Absent fields read as "", so parts without text pass; only a field of another type or
    // undecodable JSON stops the walk.
    if (!ptype || !ptext) {
      bad = true;
      return Error("opencode part data");
    }
    if (*ptype == "text" && !trimSpace(*ptext).empty()) {
      if (!text.empty()) text += '\n';
      text += *ptext;
    }
    return Error();
  });
  // One bad row discards everything, so a conversation with a hole in it is never shown as
  // complete.
  if (bad || !walk.ok()) return std::nullopt;
  // The last message has no following row to close it. With no rows at all, the material comes
  // back empty but present.
  if (open) finish();
  return m;
}

std::optional<MemMaterial> readHermesBubbleMaterial(const std::string& dbPath, const std::string& conv) {
  if (trimSpace(conv).empty()) return std::nullopt;
  auto db = session::openHermesDB(dbPath);
  if (!db) return std::nullopt;
  // The conversation is looked up by title. An exact match sorts as 1 and so after the "title
  // #..." ones: with "abc", "abc #2" and "abc #3" the most recently started numbered session wins,
  // and "abc" is taken only when neither exists. escapeLike keeps % and _ in the title from acting
  // as wildcards.
  auto pick = db->queryRow(
      "SELECT id FROM sessions WHERE title = ? OR title LIKE ? ESCAPE '\\' "
      "ORDER BY CASE WHEN title = ? THEN 1 ELSE 0 END, started_at DESC LIMIT 1",
      conv, session::escapeLike(conv) + " #%", conv);
  if (!pick) return std::nullopt;
  std::string hermes_id;
  if (Error e = pick->scan(hermes_id); !e.ok()) return std::nullopt;
  // IS NOT 0 also keeps rows whose `active` is NULL, which a plain <> would drop.
  auto st = db->query(
      "SELECT role, content FROM messages WHERE session_id = ? AND role IN ('user', 'assistant') "
      "AND active IS NOT 0 ORDER BY timestamp, id",
      hermes_id);
  if (!st) return std::nullopt;
  MemMaterial m;
  Error walk = st->each([&](const store::Row& row) -> Error {
    std::string role, content;
    if (Error e = row.scan(role, content); !e.ok()) return e;
    if (role == "user") m.addTurn(kHumanRole, content);
    else if (role == "assistant") m.addTurn(kAgentRole, content);
    return Error();
  });
  if (!walk.ok()) return std::nullopt;
  return m;
}

std::optional<MemMaterial> readYarrowgateBubbleMaterial(const ChatFileReader& read, const std::string& sid) {
  // Calling an empty std::function would throw, so an unset callback counts as unreadable data.
  if (!read) return std::nullopt;
  auto messages = read(sid);
  if (!messages) return std::nullopt;
  MemMaterial m;
  for (const BubbleChatMessage& msg : *messages) {
    if (msg.role == "user") m.addTurn(kHumanRole, msg.content);
    else if (msg.role == "assistant") m.addTurn(kAgentRole, msg.content);
  }
  return m;
}

SessionBubble sessionBubble(const store::Session& s, const BubbleSources& src) {
  SessionBubble b;
  b.agent = s.agent;
  b.status = s.status;
  b.waiting = s.status == "running";
  b.waiting_input = s.status == "waiting-input";
  const std::string& a = s.agent;
  if (a != "codex" && a != "hermes" && a != "opencode" && a != "yarrowgate" && a != "claude-code") {
    b.reason = std::string(kBubbleNoReader);
    return b;
  }
  b.supported = true;
  std::string conv = trimmed(s.claude_session_id);
  std::optional<MemMaterial> m;
  if (a == "yarrowgate") {
    m = readYarrowgateBubbleMaterial(src.chat_file, s.id);
  } else {
    // Hermes is searched by title, and the session's own id stands in when no conversation id was
    // recorded; the other agents stop below without one.
    if (a == "hermes" && conv.empty()) conv = s.id;
    if (conv.empty()) {
      b.reason = std::string(kBubbleNoConversation);
      return b;
    }
    if (a == "hermes") {
      m = readHermesBubbleMaterial(session::hermesDBPath(), conv);
    } else if (a == "opencode") {
      m = readOpenCodeBubbleMaterial(session::openCodeDBPath(), conv);
    } else if (!conversationShapeOK(src, a, conv)) {
      // The id came from the row, where hooks put it: one that is no
      // conversation id of the agent never reaches a file name.
    } else if (a == "codex") {
      m = readCodexBubbleMaterial(session::codexRolloutPath("", conv), conv);
    } else {
      m = readClaudeMaterial("", s.cwd, conv, 0);
    }
  }
  // An empty material is still a success: the bubble then has no turns and no reason. A refused
  // conversation id leaves `m` unset and ends in the "unread" reason.
  if (m) b.turns = pairBubbleTurns(m->turns, kBubbleTurns);
  else b.reason = std::string(kBubbleUnread);
  return b;
}

BubbleFeature::BubbleFeature(store::Store& st, BubbleSources src) : st_(st), src_(std::move(src)) {
  if (src_.profiles.empty()) src_.profiles = agent::BuiltIn();
}

Error BubbleFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<BubbleFeature> kRoutes[] = {
      {"GET /sessions/{sid}/bubble", "handleSessionBubble", &BubbleFeature::handleSessionBubble},
  };
  return routes.add(this, kRoutes);
}

Error BubbleFeature::handleSessionBubble(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  auto row = store::Sessions(st_).Session(sid);
  if (!row) {
    // Only a row that does not exist is the client's error; any other store failure is reported as
    // internal, with its cause wrapped.
    if (row.error().is(store::ErrNotFound))
      return http::clientError(kBubbleNotFound, fmt::format("session {} not found", sid));
    return http::internalError("failed to load session", wrap(row.error(), "load session"));
  }
  ex.writeJSON(kBubbleOK, ipc::toJSON(sessionBubble(*row, src_)));
  return Error();
}

}  // namespace tv::transcripts
