/*
 * Turns records of the store, the hand-off ledger, the transcripts and Zalo into the types that
 * the insight routes and the alert checks use. The builders mostly wire callbacks, and the reading
 * happens when a callback runs, so each call sees the state of that moment. The closures share
 * ownership of the ledger but hold the store and the Zalo feature by plain address, so those two
 * must outlive whatever keeps the bundles. Ledger reads go through one helper, which drops the
 * lock before any conversion starts.
 */
#include "daemon/insight_sources.h"

#include <mutex>

#include "coord/handoffs.h"
#include "daemon/ops_sources.h"
#include "ops/trace.h"
#include "projectfiles/name_walk.h"
#include "session/discovery.h"
#include "transcripts/material.h"
#include "zalo/accounts.h"
#include "zalo/feature.h"
#include "zalo/rules.h"

namespace tv::daemon {

namespace {

// The ledger's tasks, read holding its lock for the read alone.
Result<std::vector<coord::HandoffTask>> insightHandoffs(coord::HandoffLedger& ledger) {
  std::lock_guard<std::mutex> hold(ledger.mu());
  return ledger.readHandoffs();
}

}  // namespace

projects::ProjectInsightSources projectInsightSources(
    store::Store& st, std::shared_ptr<coord::HandoffLedger> ledger,
    std::function<Result<store::Project>(std::string_view ref)> select) {
  projects::ProjectInsightSources src;
  src.store = &st;
  src.select_project = std::move(select);
  // A ledger that cannot be read comes back as the error, never as an empty list, so a caller can
  // tell failure from no hand-offs.
  src.handoffs = [ledger]() -> Result<std::vector<projects::ProjectHandoff>> {
    auto tasks = insightHandoffs(*ledger);
    if (!tasks) return fail(tasks.error());
    std::vector<projects::ProjectHandoff> out;
    for (coord::HandoffTask& t : *tasks) {
      // The request and result texts can be moved out because `tasks` is this call's own copy. The
      // `{}` stands in the place of the versions, which the loop below fills with ids and file
      // paths.
      projects::ProjectHandoff h{t.id,       t.project, t.title, std::move(t.request), std::move(t.result),
                                 t.progress, t.created, {},      t.accepted_version};
      for (const coord::HandoffVersion& v : t.versions) {
        projects::ProjectHandoff::Version pv{v.id, {}};
        for (const coord::HandoffArtifact& f : v.files) pv.paths.push_back(f.path);
        h.versions.push_back(std::move(pv));
      }
      out.push_back(std::move(h));
    }
    return out;
  };
  // An agent other than these two gives an empty path, which means no conversation file.
  src.conversation_file = [](std::string_view agent, const std::string& cwd, const std::string& conv) -> std::string {
    if (agent == "claude-code") return transcripts::claudeTranscriptPath("", cwd, conv);
    if (agent == "codex") return session::codexRolloutPath("", conv);
    return "";
  };
  // Feeds the lines in order into one material, since a turn reader adds to what earlier lines
  // built. Any agent but codex goes to the Claude reader. The same conversion as the operation
  // traces then picks the turns, with `n` passed on.
  src.conversation_turns = [](std::string_view agent, const std::vector<std::string_view>& lines, size_t n) {
    transcripts::MemMaterial m;
    for (std::string_view line : lines) {
      if (agent == "codex")
        transcripts::codexMaterialTurn(line, m);
      else
        transcripts::claudeMaterialTurn(line, m);
    }
    return ops::operationTraceTurnsFromMaterial(n, opsMaterialOf(m));
  };
  src.search_files = [](const Ctx& ctx, std::string_view lowered, const std::function<void(const std::string&)>& hit,
                        const std::string& dir) {
    projectfiles::NameWalk w = projectfiles::projectSearchFiles(ctx, lowered, hit, dir);
    return projects::ProjectFileWalk{w.visited, std::move(w.note)};
  };
  return src;
}

std::function<std::vector<ops::AlertDaemonProblem>()> storeProblems(store::Store& st,
                                                                    std::vector<std::string> start_warnings,
                                                                    std::vector<std::string> set_aside) {
  // Held by shared pointer so that copies of the returned function agree on when a problem was
  // first listed, and because the closure itself is const.
  struct Seen {
    std::mutex mu;  // guards replaced_at, log_at, log_note
    Time replaced_at;
    Time log_at;
    std::string log_note;
  };
  auto seen = std::make_shared<Seen>();
  // `started` is taken once, when the function is built, so the start-up warnings keep one time
  // over all later calls.
  return [&st, seen, warnings = std::move(start_warnings), set_aside = std::move(set_aside), started = Time::now()] {
    std::vector<ops::AlertDaemonProblem> out;
    for (const std::string& w : warnings) out.push_back({"store-sessions", "Cơ sở dữ liệu: thiếu phiên", w, started});
    for (const std::string& w : set_aside)
      out.push_back({"store-set-aside", "Cơ sở dữ liệu: còn dữ liệu để riêng chưa đưa về", w, started});
    if (Error refusal = st.replaced(); !refusal.ok()) {
      std::lock_guard g(seen->mu);
      // Set on the first listing only. Later calls repeat that time, so the alert does not look
      // new at each poll.
      if (seen->replaced_at.isZero()) seen->replaced_at = Time::now();
      out.push_back({"store-replaced", "Cơ sở dữ liệu: bị thay khi daemon đang chạy", refusal.message(), seen->replaced_at});
    }
    if (std::string note = st.logLost(); !note.empty()) {
      std::lock_guard g(seen->mu);
      // A changed note counts as a new problem and takes a new time; the same note keeps its old
      // one. If note A is listed at 10:00 and again at 10:05, both show 10:00, while note B at
      // 10:10 shows 10:10.
      if (note != seen->log_note) {
        seen->log_note = note;
        seen->log_at = Time::now();
      }
      out.push_back({"store-log-lost", "Cơ sở dữ liệu: nhật ký (-wal) mất tên khi daemon đang chạy", note, seen->log_at});
    }
    return out;
  };
}

ops::AlertSources alertSources(store::Store& st, std::shared_ptr<coord::HandoffLedger> ledger,
                               std::function<Result<store::Project>(std::string_view ref)> select,
                               std::function<ops::OperationsHealth()> health, zalo::ZaloFeature* zalo) {
  ops::AlertSources src;
  src.store = &st;
  // The alerts need just the project's name, so the selector's full record is cut down to it and
  // its error passed on.
  src.select_project = [select = std::move(select)](std::string_view ref) -> Result<std::string> {
    auto p = select(ref);
    if (!p) return fail(p.error());
    return p->name;
  };
  src.health = std::move(health);
  // A slot's last known account, and the one its running bridge holds.
  zalo::ZcaLiveAccount live = zalo ? zalo->liveAccount() : zalo::ZcaLiveAccount();
  // Maps account id to slot id. The last known accounts go in first and the live ones second, so a
  // running bridge wins over an old login. With slots s1 (last 111) and s2 (last 222), and s1 now
  // holding 222, the result is 111 to s1 and 222 to s1.
  src.zalo_account_slots = [&st, live]() -> Result<std::map<std::string, std::string>> {
    auto slots = zalo::zcaAccountsForHealth(st);
    if (!slots) return fail(slots.error());
    std::map<std::string, std::string> out;
    for (const zalo::ZcaAccount& a : *slots)
      if (!a.last_account_id.empty()) out[a.last_account_id] = a.id;
    if (live)
      for (const zalo::ZcaAccount& a : *slots)
        if (std::string id = live(a.id); !id.empty()) out[id] = a.id;
    return out;
  };
  src.handoffs = [ledger]() -> Result<std::vector<ops::AlertHandoff>> {
    auto tasks = insightHandoffs(*ledger);
    if (!tasks) return fail(tasks.error());
    std::vector<ops::AlertHandoff> out;
    for (const coord::HandoffTask& t : *tasks) out.push_back({t.id, t.revision, t.project, t.title, t.state, t.updated});
    return out;
  };
  // Failing to read the setting is an error, but a setting that was read and does not parse is a
  // normal result marked `unreadable` with no rules, so the alerts can report it.
  src.zalo_rules = [&st]() -> Result<ops::AlertRules> {
    auto value = zalo::zcaRulesSetting(st);
    if (!value) return fail(value.error());
    ops::AlertRules out;
    auto rules = zalo::zcaRulesFromSetting(*value);
    if (!rules) {
      out.unreadable = true;
      return out;
    }
    for (zalo::ZcaRule& r : *rules)
      out.rules.push_back({std::move(r.account_slot), r.all_dm, std::move(r.groups), std::move(r.session)});
    return out;
  };
  // Without the Zalo feature this callback stays unset, so a caller has to test it before use.
  if (zalo)
    src.retry_count = [zalo](const std::string& account, const std::string& msg_id) {
      return zalo->inbox().retries().count(account, msg_id);
    };
  return src;
}

}  // namespace tv::daemon
