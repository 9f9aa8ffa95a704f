// The pre-retrieval of a chat's batch: the chat's sources, the block with
// its audit, the counters and the nudge.
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "kb/paths.h"
#include "kb/retrieve.h"
#include "knowledge/feature.h"
#include "session/registry.h"
#include "session/session_project.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::knowledge {

namespace {

// The folders of a vault that pre-retrieval reads.
std::vector<std::string> zcaVaultRoots(const kb::KBVault& v) {
  std::vector<std::string> out;
  // Pending and reference pages are not published knowledge, so they stay out of retrieval. A
  // folder that does not exist is dropped here without a word; callers report it through
  // kbUnreachableRoots.
  for (const kb::KBSpace& s : v.spaces)
    if (s.name != kb::kPendingSpace && s.name != kb::kReferenceSpace && s.exists) out.push_back(s.dir);
  return out;
}

}  // namespace

// Gives the source checks the same list that retrieval uses, so a page can be chosen exactly where
// the bot would also read by default.
std::vector<std::string> kbPublishedRoots(const kb::KBVault& vault) { return zcaVaultRoots(vault); }

// The sources of a chat without a custom choice: the company vault and one project vault. Either
// may be missing; the scope is then built from what is left.
KBScope KnowledgeFeature::zcaKBDefaultScope(std::string_view sid) {
  // The home folder's vault is the starting value and stays when there is no live session or it
  // has no project. A named project replaces it.
  std::optional<kb::KBVault> project_vault = kb::resolveKBVault(home_);
  if (registry_) {
    if (auto live = registry_->Get(sid); live && !live->Project.empty()) {
      auto p = deps_.project_by_ref(live->Project);
      if (p) {
        project_vault = deps_.vault_for_project(*p);
      } else {
        // The home vault is not used as a substitute: a chat tied to a lost project would
        // otherwise answer from pages that are not its own.
        project_vault.reset();
        log_->warn("kb: project của session không còn tồn tại", {kv("sid", std::string(sid)), kv("project", live->Project)});
      }
    }
  }
  std::optional<kb::KBVault> company_vault;
  if (auto c = deps_.vault_for_company()) {
    company_vault = std::move(*c);
  } else {
    log_->warn("kb: Company Brain không dùng được", {kv("sid", std::string(sid)), kv("err", c.error())});
  }
  KBScope out;
  std::vector<std::string> company_roots = company_vault ? zcaVaultRoots(*company_vault) : std::vector<std::string>{};
  std::vector<std::string> project_roots = project_vault ? zcaVaultRoots(*project_vault) : std::vector<std::string>{};
  out.roots = kb::uniqueKBRoots({company_roots, project_roots});
  std::vector<std::string> parts;
  // The line names a vault only if it gave at least one folder, so the prompt does not send the
  // bot to a place with nothing to read. Both present gives two parts joined by "; ".
  if (!company_roots.empty())
    parts.push_back("Company Brain là nguồn ưu tiên khi nguồn mâu thuẫn: " + company_vault->root);
  if (!project_roots.empty()) parts.push_back("Project Brain: " + project_vault->root);
  out.source_line = joinStrings(parts, "; ");
  std::vector<kb::KBVault> configured;
  if (company_vault) configured.push_back(*company_vault);
  if (project_vault) configured.push_back(*project_vault);
  // Works on whole vaults, including those that gave no folder, since these are the ones to
  // report. A vault that could not be determined at all is not in the list and shows up in the log
  // alone.
  out.unreachable = kb::kbUnreachableRoots(configured);
  return out;
}

// The same choice of folders as for a real batch, but with the project passed in rather than the
// live session's. Only an unreadable policy is an error; other trouble is returned as notes beside
// the roots.
Result<KBRehearsalRoots> KnowledgeFeature::rehearsalKBRoots(std::string_view sid, const store::Project& project) {
  auto policy = readSessionKBPolicy(sid);
  if (!policy) return fail(policy.error());
  KBRehearsalRoots out;
  if (policy->mode == kModeCustom) {
    auto roots = resolveSessionKBSources(sid, policy->project, policy->sources.value_or(std::vector<SessionKBSource>{}));
    if (roots)
      out.roots = std::move(*roots);
    else
      out.notes.push_back("Nguồn tùy chọn không khả dụng: " + roots.error().message());
    // Custom mode ends here even when its sources failed, with empty roots and a note. Going on
    // would rehearse with default sources that the chat did not choose.
    return out;
  }
  std::vector<kb::KBVault> configured;
  auto company = deps_.vault_for_company();
  if (company) configured.push_back(*company);
  kb::KBVault own = deps_.vault_for_project(project);
  configured.push_back(own);
  std::vector<std::vector<std::string>> lists;
  for (const kb::KBVault& v : configured) lists.push_back(zcaVaultRoots(v));
  out.roots = kb::uniqueKBRoots(lists);
  out.notes = kb::kbUnreachableRoots(configured);
  if (!company) out.notes.push_back("Company Brain không khả dụng");
  return out;
}

// Picks between the default and the chosen sources and does not widen a choice on failure: an
// unreadable policy or an unusable source gives no roots and puts the reason in unreachable, which
// attachKBToZcaPrompt passes on to the prompt and the audit.
KBScope KnowledgeFeature::zcaKBScope(std::string_view sid) {
  auto policy = readSessionKBPolicy(sid);
  if (!policy) return KBScope{{}, "", {"Không đọc được lựa chọn nguồn KB: " + policy.error().message()}};
  if (policy->mode != kModeCustom) return zcaKBDefaultScope(sid);
  auto roots = resolveSessionKBSources(sid, policy->project, policy->sources.value_or(std::vector<SessionKBSource>{}));
  if (!roots) return KBScope{{}, "", {"Nguồn KB đã chọn không khả dụng: " + roots.error().message()}};
  KBScope out;
  // Built before the roots are moved out on the next statement; afterwards the list could no
  // longer be read.
  out.source_line = "Nguồn Knowledge Base đã chọn cho cuộc chat (Bộ nhớ chung ưu tiên khi nguồn mâu thuẫn): " +
                    joinStrings(*roots, "; ");
  out.roots = std::move(*roots);
  return out;
}

// Returns the text for the prompt with a record of how it came about. The first condition met
// decides the outcome: no roots, no search terms, no passage found, else served. The first two
// give an empty block even when a nudge is due.
std::pair<std::string, kb::KBZcaAudit> kbZcaBlockWithAudit(const std::vector<std::string>& roots,
                                                           std::string_view text, std::string_view source_line,
                                                           const std::vector<std::string>& allowed_scopes, bool nudge) {
  kb::KBZcaAudit audit;
  audit.roots = roots;
  audit.at = Time::now().utc();
  // Taken before the early returns so that the audit shows the terms even when there was nowhere
  // to look.
  audit.terms = kb::queryTerms(text);
  if (roots.empty()) {
    audit.outcome = kb::kKBNoVault;
    return {"", std::move(audit)};
  }
  if (audit.terms.empty()) {
    audit.outcome = kb::kKBNoTerms;
    return {"", std::move(audit)};
  }
  audit.passages = kb::retrieveScoped(text, roots, allowed_scopes);
  if (audit.passages.empty()) {
    audit.outcome = kb::kKBDry;
    return {nudge ? std::string(kKBNudge) : std::string(), std::move(audit)};
  }
  audit.outcome = kb::kKBServed;
  // Lists each file once, in the order of its first passage: passages from a, b, a give a, b.
  for (const kb::Passage& p : audit.passages)
    if (!p.file.empty() && std::find(audit.sources.begin(), audit.sources.end(), p.file) == audit.sources.end())
      audit.sources.push_back(p.file);
  std::string block = "\n\n[Tri thức đã tra sẵn cho lô này, đoạn khớp nhất trước]\n";
  block += "Mỗi đoạn kèm đường dẫn tuyệt đối của trang nó tới từ.\n\n";
  block += kb::renderRetrieved(audit.passages);
  block +=
      "\nNếu một đoạn ở trên trả lời được thì DÙNG NÓ và đừng đi tìm lại: mỗi lần gọi thêm công cụ là vài giây khách "
      "phải chờ.\nNếu không đoạn nào khớp thì mới tự tra trong kho: ";
  // Completes the sentence before it, which tells the bot where to search by itself if no passage
  // fits.
  block += source_line;
  block += "\n";
  block += "Không có căn cứ trong kho thì nói thẳng là chưa có, đừng suy ra.\n";
  if (nudge) block += kKBNudge;
  return {std::move(block), std::move(audit)};
}

// Tells a deliberate choice of no sources from a failure. A policy that cannot be read gives
// false, so an error is not noted as the user's wish.
bool KnowledgeFeature::customWithoutSources(std::string_view sid) {
  auto policy = readSessionKBPolicy(sid);
  return policy && policy->mode == kModeCustom && (!policy->sources || policy->sources->empty());
}

// Joins the batch's texts into one query, retrieves, appends the block to the prompt and returns
// the audit. The outcome must be final before it is counted and logged, which is why the
// unreachable case is settled first.
kb::KBZcaAudit KnowledgeFeature::attachKBToZcaPrompt(std::string& prompt, std::string_view sid,
                                                     const std::vector<std::string>& allowed_scopes,
                                                     const std::vector<KBBatchMessage>& messages) {
  std::vector<std::string> texts;
  // Messages that are blank after trimming add nothing to the query; a batch made up of these ends
  // with no terms.
  for (const KBBatchMessage& m : messages)
    if (std::string t = trimmed(m.text); !t.empty()) texts.push_back(std::move(t));
  std::string text = joinStrings(texts, "\n");
  // A cut inside a character only separates words.
  if (text.size() > kKBBatchTextMax) text.resize(kKBBatchTextMax);
  const std::string thread = messages.empty() ? std::string() : messages.front().thread_id;

  KBScope scope = zcaKBScope(sid);
  // Called for every batch, whatever comes of it, so the nudge's rhythm does not depend on whether
  // the vaults can be read. An unreachable source then suppresses the nudge itself.
  bool nudge = kb_nudge_.tick(sid);
  if (!scope.unreachable.empty()) nudge = false;
  auto [block, audit] = kbZcaBlockWithAudit(scope.roots, text, scope.source_line, allowed_scopes, nudge);
  // Both lists empty means that nothing failed and nothing was found to read; the note is added
  // when that is the chat's own custom choice.
  if (scope.roots.empty() && scope.unreachable.empty() && customWithoutSources(sid))
    audit.note = std::string(kKBNoKnowledgeNote);
  if (!scope.unreachable.empty()) {
    block += kb::kbUnreachableBlock(scope.unreachable);
    // Overrides even a served outcome: passages from the readable folders stay in the prompt, but
    // the batch is counted as unreachable so that the missing source is noticed.
    audit.outcome = kb::kKBUnreachable;
    audit.unreachable = scope.unreachable;
  }
  kb_stat_.record(audit.outcome);
  prompt += block;

  const std::string sid_text(sid);
  // A batch without search terms matches none of these branches and is not logged, though it has
  // been counted above.
  if (audit.outcome == kb::kKBDry) {
    if (deps_.zalo_log) deps_.zalo_log("step", thread, "kho tri thức không có gì cho: " + joinStrings(audit.terms, ", "));
    log_->info("kb: kho rỗng cho lô zca", {kv("sid", sid_text), kv("tu_khoa", joinStrings(audit.terms, ", "))});
  } else if (audit.outcome == kb::kKBServed) {
    log_->info("kb: tra sẵn cho lô zca", {kv("sid", sid_text), kv("kho", scope.source_line), kv("nhac", nudge)});
  } else if (audit.outcome == kb::kKBNoVault) {
    log_->warn("kb: không kho tri thức nào đọc được cho lô zca", {kv("sid", sid_text)});
  } else if (audit.outcome == kb::kKBUnreachable) {
    if (deps_.zalo_log)
      deps_.zalo_log("step", thread, "kho tri thức không truy cập được: " + joinStrings(audit.unreachable, "; "));
    log_->error("kb: kho khai báo nhưng không đọc được",
                {kv("sid", sid_text), kv("kho", joinStrings(audit.unreachable, "; "))});
  }
  return audit;
}

}  // namespace tv::knowledge
