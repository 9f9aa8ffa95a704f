/*
 * Gives the hand-off ledger its JSON form, its load and save through the settings table, and the
 * helpers its writers share. The record descriptions tie each struct member to a JSON key, and the
 * list codec uses them to turn the stored text into tasks and back. A writer reads the whole list,
 * checks and edits a task in memory, stamps the change and saves the whole list again, with the
 * ledger's lock held throughout. None of the functions here take that lock themselves.
 */
#include "coord/handoffs.h"

#include "agentsetup/release.h"

#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"

namespace tv::ipc {

// The keys are the stored format as well as the wire format, so a renamed key would no longer
// match ledgers already written. The same record serves a task's source, target and reporter.
template <>
const RecordDesc& describe<coord::HandoffSession>() {
  using R = coord::HandoffSession;
  // A function-local static is built on the first call, once even when threads race, and the
  // returned reference stays valid for the life of the program.
  static const RecordDesc d("handoffSession", {field<&R::id>("id"), field<&R::name>("name"),
                                               field<&R::agent>("agent"), field<&R::cwd>("cwd"),
                                               field<&R::created>("created")});
  return d;
}

template <>
const RecordDesc& describe<coord::HandoffChange>() {
  using R = coord::HandoffChange;
  // `action` and `actor` may be "", and these two are the ones marked to be left out when empty;
  // `state`, `note` and `target` are written even when blank.
  static const RecordDesc d("handoffChange",
                            {field<&R::action>("action", kOmitEmpty), field<&R::at>("at"), field<&R::state>("state"),
                             field<&R::note>("note"), field<&R::target>("target"),
                             field<&R::actor>("actor", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<coord::HandoffArtifact>() {
  using R = coord::HandoffArtifact;
  // `sha256` is the digest of one file's bytes, unlike a version's `hash`, which covers the result
  // text and the whole file list.
  static const RecordDesc d("handoffArtifact", {field<&R::id>("id"), field<&R::path>("path"),
                                                field<&R::size>("size"), field<&R::sha256>("sha256")});
  return d;
}

template <>
const RecordDesc& describe<coord::HandoffVersion>() {
  using R = coord::HandoffVersion;
  // `files` goes through `list` because its elements are records with a description of their own.
  static const RecordDesc d("handoffVersion", {field<&R::id>("id"), field<&R::number>("number"), field<&R::at>("at"),
                                               field<&R::actor>("actor"), field<&R::result>("result"),
                                               field<&R::hash>("hash"), list<&R::files>("files")});
  return d;
}

template <>
const RecordDesc& describe<coord::HandoffReport>() {
  using R = coord::HandoffReport;
  // The fields up to `bound_at` are written in every binding. The rest are marked to be left out
  // when empty, so a binding without a send attempt carries no `attempted_at`.
  static const RecordDesc d("handoffReport", {
                                                 field<&R::operation>("operation"),
                                                 field<&R::account>("account"),
                                                 field<&R::thread>("thread"),
                                                 field<&R::sender>("sender"),
                                                 field<&R::is_group>("is_group"),
                                                 field<&R::message_hash>("message_hash"),
                                                 field<&R::bound_at>("bound_at"),
                                                 field<&R::event_id>("event_id", kOmitEmpty),
                                                 field<&R::version>("version", kOmitEmpty),
                                                 field<&R::version_hash>("version_hash", kOmitEmpty),
                                                 field<&R::send_files>("send_files", kOmitEmpty),
                                                 field<&R::attempted_at>("attempted_at", kOmitEmpty),
                                                 field<&R::bundle_hash>("bundle_hash", kOmitEmpty),
                                                 field<&R::message_id>("message_id", kOmitEmpty),
                                                 field<&R::attachment_ids>("attachment_ids", kOmitEmpty),
                                             });
  return d;
}

template <>
const RecordDesc& describe<coord::HandoffTask>() {
  using R = coord::HandoffTask;
  // The members without kOmitEmpty are the task's fixed core; those with it hold optional stages
  // such as the report, versions and acceptance. `object` and `list` members nest the records
  // described above.
  static const RecordDesc d("handoffTask", {
                                               field<&R::id>("id"),
                                               field<&R::revision>("revision"),
                                               field<&R::project>("project"),
                                               field<&R::title>("title"),
                                               field<&R::request>("request"),
                                               field<&R::result>("result"),
                                               field<&R::evidence>("evidence"),
                                               field<&R::operation>("operation", kOmitEmpty),
                                               object<&R::source>("source"),
                                               object<&R::target>("target"),
                                               object<&R::reporter>("reporter"),
                                               field<&R::state>("state"),
                                               field<&R::created>("created"),
                                               field<&R::updated>("updated"),
                                               list<&R::history>("history"),
                                               field<&R::progress>("progress", kOmitEmpty),
                                               object<&R::report>("report", kOmitEmpty),
                                               field<&R::evidence_kind>("evidence_kind", kOmitEmpty),
                                               list<&R::versions>("versions", kOmitEmpty),
                                               field<&R::requires_review>("requires_review", kOmitEmpty),
                                               field<&R::review_reason>("review_reason", kOmitEmpty),
                                               field<&R::approved_version>("approved_version", kOmitEmpty),
                                               field<&R::reported_version>("reported_version", kOmitEmpty),
                                               field<&R::accepted_version>("accepted_version", kOmitEmpty),
                                               field<&R::acceptance_note>("acceptance_note", kOmitEmpty),
                                               field<&R::knowledge>("knowledge", kOmitEmpty),
                                           });
  return d;
}

}  // namespace tv::ipc

namespace tv::coord {

// The size is checked before parsing, so an oversized document costs no decode. Exactly 8388608
// bytes is still accepted, one more is refused. The decoder's own message is dropped in favour of
// the fixed text.
Result<std::vector<HandoffTask>> handoffsFromSetting(std::string_view value) {
  if (value.size() > kHandoffLedgerMax) return fail(Error(std::string(kHandoffTooLarge)));
  auto tasks = ipc::decodeList<HandoffTask>(value);
  if (!tasks) return fail(Error(std::string(kHandoffUnreadable)));
  return tasks;
}

Result<std::vector<HandoffTask>> HandoffLedger::readHandoffs() {
  // The default "[]" makes a ledger that was never written read as an empty list instead of an
  // error.
  auto value = store::Settings(st_).Setting(kHandoffsKey, "[]");
  if (!value) return fail(value.error());
  return handoffsFromSetting(*value);
}

}  // namespace tv::coord

namespace tv::coord {

// The limit is the same as on reading and is tested on the encoded text, so a list that is saved
// is not later refused for its size. On refusal the previous document stays as it was.
Error HandoffLedger::saveHandoffs(const std::vector<HandoffTask>& tasks) {
  const std::string doc = ipc::encode(tasks);
  if (doc.size() > kHandoffLedgerMax) return Error(std::string(kHandoffFull));
  return store::Settings(st_).SetSetting(kHandoffsKey, doc);
}

bool HandoffLedger::handoffSessionValid(std::string_view project, const HandoffSession& s) {
  // An empty id means the task names no session, so it fails without a store query.
  if (s.id.empty()) return false;
  auto row = store::Sessions(st_).Session(s.id);
  // Matching the id alone is not enough: a row with the same id but another creation instant is
  // taken for a different session.
  return row && row->project == project && row->agent == s.agent && row->cwd == s.cwd && row->created_at == s.created;
}

// The caller sets the task's new state and target before this call, since both are copied from the
// task into the entry. It fills in only `action`, `note` and `actor`; its `at`, `state` and
// `target` are overwritten.
void stampHandoffChange(HandoffTask& task, HandoffChange change, const Time& at, bool history) {
  task.updated = at;
  ++task.revision;
  // The revision has already moved here, so a change without history still shows: revision 4
  // becomes 5 while the history keeps its length.
  if (!history) return;
  change.at = at;
  change.state = task.state;
  change.target = task.target.id;
  task.history.push_back(std::move(change));
}

std::string handoffMessageHash(std::string_view sentence,
                               const std::function<std::string(std::string_view)>& normalize) {
  // Digests agree only when both sides were made with the same `normalize`. An empty std::function
  // would throw std::bad_function_call here.
  return agentsetup::sha256Hex(normalize(sentence));
}

// Walks the batch in order and stops at the first message that breaks a rule. For senders u1, u1,
// u2 the third message ends it with "mixed senders".
Result<HandoffSender> handoffBatchSender(store::Store& st, const store::ZaloBatch& batch) {
  if (batch.msg_ids.empty() || batch.msg_ids.size() > 1000) return fail(Error("missing source messages"));
  std::optional<HandoffSender> first;
  for (const std::string& msg_id : batch.msg_ids) {
    auto msg = store::ZaloInbox(st).ZaloInboxMessageFor(batch.account_id, batch.thread_id, msg_id);
    // Three cases share one error: the lookup failed, it found no message, or the message has no
    // sender id.
    if (!msg || !*msg || (*msg)->from_uid.empty()) return fail(Error("missing sender evidence"));
    HandoffSender one{(*msg)->from_uid, (*msg)->is_group};
    // The first message sets the reference and later ones must match it in both user id and group
    // flag.
    if (!first) first = one;
    else if (first->uid != one.uid || first->is_group != one.is_group) return fail(Error("mixed senders"));
  }
  // `first` is set here, because the empty batch was refused above and the loop ran at least once.
  return *first;
}

}  // namespace tv::coord
