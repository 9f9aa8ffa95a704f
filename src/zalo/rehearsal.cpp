/*
 * Keeps a book of sample chat messages for each project in the settings store and dry-runs them
 * against the stored Zalo rules. A run picks the project's rules that would take the sample,
 * builds the prompt each would give, and hashes the matches; the result is checked against the
 * case's expectations and its saved baseline. The HTTP handler drives it all: it selects the
 * project, takes a mutex, loads the book, then answers a view or carries out one action. Edits are
 * written back under a raised revision, which clients must send with their next request. The
 * record descriptions come first because both the stored book and the JSON answers depend on them.
 */
#include "zalo/rehearsal.h"

#include <algorithm>

#include "base/text.h"
#include "http/project_paths.h"
#include "kb/paths.h"
#include "session/claude_prompt.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "zalo/accounts.h"
#include "zalo/prompt_text.h"
#include "zalo/rules.h"
#include "zalo/settings.h"

namespace tv::ipc {

// This record is nested in the saved book, so its keys are a storage format as well as an answer:
// a renamed key no longer matches what is already stored.
template <>
const RecordDesc& describe<zalo::RehearsalBaseline>() {
  using B = zalo::RehearsalBaseline;
  static const RecordDesc d("rehearsalBaseline", {field<&B::hash>("hash"), field<&B::at>("at"),
                                                  field<&B::rules>("rules"), field<&B::sources>("sources")});
  return d;
}

template <>
const RecordDesc& describe<zalo::RehearsalCase>() {
  using C = zalo::RehearsalCase;
  static const RecordDesc d(
      "rehearsalCase",
      {field<&C::id>("id"), field<&C::name>("name"), field<&C::slot>("slot"), field<&C::thread>("thread"),
       field<&C::group>("group"), field<&C::text>("text"), field<&C::expected_rules>("expected_rules"),
       field<&C::expected_sources>("expected_sources"), object<&C::baseline>("baseline", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<zalo::RehearsalBook>() {
  using B = zalo::RehearsalBook;
  static const RecordDesc d("rehearsalBook", {field<&B::revision>("revision"), list<&B::cases>("cases")});
  return d;
}

// rehearsalHash digests the JSON made from this description. Adding or renaming a field therefore
// changes the hash of any run with a match, and its saved baseline then shows as changed.
template <>
const RecordDesc& describe<zalo::RehearsalMatch>() {
  using M = zalo::RehearsalMatch;
  static const RecordDesc d("rehearsalMatch",
                            {field<&M::rule>("rule"), field<&M::session>("session"), field<&M::prompt>("prompt"),
                             field<&M::sources>("sources"), field<&M::kb>("kb"),
                             field<&M::hook_skipped>("hook_skipped"), field<&M::notes>("notes")});
  return d;
}

template <>
const RecordDesc& describe<zalo::RehearsalResult>() {
  using R = zalo::RehearsalResult;
  static const RecordDesc d(
      "rehearsalResult",
      {list<&R::matches>("matches"), field<&R::rules>("rules"), field<&R::sources>("sources"),
       field<&R::hash>("hash"), field<&R::pass>("pass"), field<&R::checks>("checks"), field<&R::changed>("changed"),
       object<&R::baseline>("baseline", kOmitEmpty)});
  return d;
}

// The member is case_ because "case" is a C++ keyword; clients send plain "case". One record
// serves every action: "run" uses id and revision, "baseline" also hash, and "save" also the case.
template <>
const RecordDesc& describe<zalo::RehearsalRequest>() {
  using R = zalo::RehearsalRequest;
  static const RecordDesc d("rehearsalRequest",
                            {field<&R::action>("action"), field<&R::revision>("revision"),
                             object<&R::case_>("case"), field<&R::id>("id"), field<&R::hash>("hash")});
  return d;
}

template <>
const RecordDesc& describe<zalo::RehearsalRoute>() {
  using R = zalo::RehearsalRoute;
  static const RecordDesc d("rehearsalRoute", {field<&R::id>("id"), field<&R::slot>("slot"),
                                               field<&R::session>("session"), field<&R::groups>("groups"),
                                               field<&R::all_dm>("all_dm")});
  return d;
}

template <>
const RecordDesc& describe<zalo::RehearsalView>() {
  using V = zalo::RehearsalView;
  static const RecordDesc d("rehearsalView", {field<&V::revision>("revision"), list<&V::cases>("cases"),
                                              list<&V::routing>("routing")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

// The project id is appended, giving one settings entry per project. Another prefix would leave
// the saved books unread.
constexpr std::string_view kRehearsalKeyPrefix = "zalo.rehearsal.v1.";
constexpr std::string_view kRehearsalBusy = "Đang chạy một tình huống, chờ hoàn tất";
constexpr std::string_view kRehearsalNoCase = "Không có tình huống";
constexpr std::string_view kRehearsalRulesUnreadable = "Không đọc được cấu hình quy tắc";

std::string rehearsalKey(const store::Project& p) { return std::string(kRehearsalKeyPrefix) + p.id; }

// Rules and cases may leave the slot empty. Both sides pass through here before comparing, so ""
// and "default" count as the same slot.
std::string slotOrDefault(std::string_view slot) { return slot.empty() ? std::string("default") : std::string(slot); }

// The stored rules; "Cấu hình quy tắc quá lớn" over 2 MiB.
Result<std::vector<ZcaRule>> rehearsalRules(store::Store& st) {
  // The size is checked before decoding, so an oversized setting is not parsed. A decoding error
  // is replaced by one fixed message, without the decoder's detail.
  auto value = zcaRulesSetting(st);
  if (!value) return fail(value.error());
  if (value->size() > kZcaRulesMax) return fail(Error("Cấu hình quy tắc quá lớn"));
  // A blank setting means no rules yet and is read as an empty list rather than as broken JSON.
  std::string text = trimSpace(*value).empty() ? std::string("[]") : *value;
  auto rules = decodeZcaRules(text);
  if (!rules) return fail(Error(std::string(kRehearsalRulesUnreadable)));
  return rules;
}

// Whether the rule's target session row exists and belongs to the project.
bool rehearsalSessionOf(store::Store& st, const ZcaRule& r, const store::Project& p, store::Session* out) {
  // A row that cannot be read counts as not belonging, so the rule is left out rather than failing
  // the run. The session stores the project's name, not its id. `out` may be null when only the
  // yes or no matters.
  auto row = store::Sessions(st).Session(r.session);
  if (!row || row->project != p.name) return false;
  if (out) *out = *row;
  return true;
}

std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

void sortUnique(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

}  // namespace

// Fingerprint of a run: compact JSON of the matches, three characters escaped, SHA-256, then hex.
// The order of the matches counts, so moving a matching rule in the settings can change it. Saved
// baselines hold these values, so any change to the steps makes them differ.
std::string rehearsalHash(const std::vector<RehearsalMatch>& matches) {
  // The replace handler matters because a dump throws on invalid UTF-8 by default, and prompts
  // carry text from outside.
  std::string text = ipc::toJSON(matches).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
    if (ch == '<')
      escaped += "\\u003c";
    else if (ch == '>')
      escaped += "\\u003e";
    else if (ch == '&')
      escaped += "\\u0026";
    else
      escaped += ch;
  }
  const session::Digest d = session::sha256(escaped);
  // Half of the 32-byte digest is kept, which gives 32 hex digits.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

// Checks and normalises a case before it is saved: the name is trimmed and an empty slot becomes
// "default", while the sample text keeps its blanks because they are part of what is tested.
Result<RehearsalCase> cleanRehearsal(RehearsalCase c) {
  c.name = trimmed(c.name);
  if (c.slot.empty()) c.slot = "default";
  // The limits count bytes, not letters: a letter such as "ế" takes 3 bytes in UTF-8, so a name
  // made of those alone ends at 53.
  if (c.name.empty() || c.name.size() > 160 || trimSpace(c.text).empty() || c.text.size() > 16384 ||
      c.thread.empty() || c.thread.size() > 256 || !validZcaSlot(c.slot))
    return fail(Error("Cần tên, hội thoại, tài khoản và nội dung mẫu (tối đa 16 KiB)"));
  if (c.expected_rules.size() > kRehearsalExpectationsMax || c.expected_sources.size() > kRehearsalExpectationsMax)
    return fail(Error("Tối đa 20 kỳ vọng mỗi loại"));
  for (const auto* list : {&c.expected_rules, &c.expected_sources})
    for (const std::string& e : *list)
      if (e.size() > 512 || trimSpace(e).empty()) return fail(Error("Kỳ vọng không rỗng, tối đa 512 byte"));
  // A baseline cannot be set by a client through a save. Saving an edited case also drops its old
  // one, which was taken from other input; the "baseline" action sets a new one.
  c.baseline.reset();
  return c;
}

// A null logger is replaced by a discarding one, so log_ can be dereferenced without a test.
ZaloRehearsal::ZaloRehearsal(store::Store& st, std::shared_ptr<Logger> log, RehearsalDoors doors)
    : st_(st), log_(log ? std::move(log) : Logger::discard()), doors_(std::move(doors)) {}

// A project without a stored book gets an empty one, not an error. The size is checked before
// decoding.
Result<RehearsalBook> ZaloRehearsal::readRehearsal(const store::Project& project) {
  auto value = store::Settings(st_).Setting(rehearsalKey(project), "");
  if (!value) return fail(value.error());
  RehearsalBook book;
  if (value->empty()) return book;
  if (value->size() > kRehearsalBookMax) return fail(Error("Bộ tình huống quá lớn"));
  if (Error e = ipc::decodeRecordText(ipc::describe<RehearsalBook>(), *value, &book, ipc::DecodeMode::kLenient);
      !e.ok())
    return fail(e);
  return book;
}

// Walks the rules in stored order and adds one match for each that would take the sample, then
// judges the whole. Nothing is saved here. `pass` is only ever lowered to false, with a line in
// `checks` giving the reason.
Result<RehearsalResult> ZaloRehearsal::runRehearsal(const store::Project& project, const RehearsalCase& c) {
  RehearsalResult result;
  result.baseline = c.baseline;
  auto rules = rehearsalRules(st_);
  if (!rules) return fail(rules.error());
  ZcaMessage sample;
  sample.thread_id = c.thread;
  sample.is_group = c.group;
  sample.text = c.text;
  sample.slot_id = c.slot;
  sample.received_at = Time::now();
  ZcaSettingsBook settings(st_, *log_);
  // A rule takes part when its session belongs to this project and its slot equals the case's,
  // with empty read as "default".
  for (const ZcaRule& r : *rules) {
    store::Session row;
    if (!rehearsalSessionOf(st_, r, project, &row) || slotOrDefault(r.account_slot) != slotOrDefault(c.slot))
      continue;
    // A group sample needs its thread id listed in the rule's groups. A direct sample matches on
    // all_dm alone, whatever its thread.
    const bool taken = c.group ? std::find(r.groups.begin(), r.groups.end(), c.thread) != r.groups.end() : r.all_dm;
    if (!taken) continue;
    // Tested before adding, so one match beyond the limit fails the whole run instead of giving a
    // shortened list that would look complete.
    if (result.matches.size() >= kRehearsalMatchesMax) return fail(Error("Quá 20 quy tắc khớp; thu hẹp tình huống"));
    RehearsalMatch m;
    m.rule = r.id;
    m.session = r.session;
    std::vector<std::string> roots;
    // Both knowledge doors are optional. Without this one the roots stay empty, and if it fails
    // the run stops, since a prompt without its knowledge would mislead.
    if (doors_.kb_roots) {
      auto found = doors_.kb_roots(r.session, project);
      if (!found) return fail(found.error());
      roots = std::move(found->first);
      m.notes = std::move(found->second);
    }
    std::string block;
    // The outcome shown when no knowledge door is connected; otherwise the audit's outcome
    // replaces it.
    m.kb = std::string(kb::kKBNoVault);
    if (doors_.kb_block) {
      auto [text, audit] = doors_.kb_block(roots, kb::kbClip(c.text, kRehearsalRetrievalMax), r.kb_scopes);
      block = std::move(text);
      m.kb = audit.outcome;
      for (const std::string& s : audit.sources)
        if (std::find(m.sources.begin(), m.sources.end(), s) == m.sources.end()) m.sources.push_back(s);
    }
    // The order is the dry-run warning, the slot's core rules, the batch prompt and last the
    // knowledge block. The batch prompt comes from the shared batch builder, with a fixed batch
    // id, no handles and no late notice; row.agent picks the reply footer.
    std::string prompt = "CHẠY THỬ · không phải lô thật; không sử dụng mã lô/công cụ trong bản xem trước.\nLuật nền: ";
    prompt += settings.coreRules(slotOrDefault(r.account_slot));
    prompt += "\n";
    prompt += zcaBatchPromptTextWithAttachments(kRehearsalBatchID, {sample}, {}, true, r, "", row.agent);
    prompt += block;
    // The cut is made before the match is stored, so the hash covers the prompt as shown and not
    // its full text.
    if (prompt.size() > kRehearsalPromptMax) {
      prompt = kb::kbClip(prompt, kRehearsalPromptMax);
      m.notes.emplace_back("Prompt xem trước đã cắt ở 64 KiB");
    }
    m.prompt = std::move(prompt);
    // The filter script is not run, so the real prompt may differ or the message may be dropped;
    // the note and flag tell the reader so.
    if (!r.filter_script.empty()) {
      m.notes.emplace_back("Không chạy Python hook; hook có thể đổi/bỏ tin hoặc prompt thật");
      m.hook_skipped = true;
    }
    result.rules.push_back(m.rule);
    // Sources are merged across the matches without repeats, because two rules can draw on the
    // same file.
    for (const std::string& s : m.sources)
      if (std::find(result.sources.begin(), result.sources.end(), s) == result.sources.end())
        result.sources.push_back(s);
    result.matches.push_back(std::move(m));
  }
  sortUnique(result.rules);
  sortUnique(result.sources);
  // The expected rules must equal the matched ones as a whole, in any order: wanting b, a passes
  // for a, b, but one more matched rule fails it just as a missing one does.
  if (!c.expected_rules.empty()) {
    std::vector<std::string> want = c.expected_rules;
    std::sort(want.begin(), want.end());
    if (want != result.rules) {
      result.pass = false;
      result.checks.emplace_back("Danh sách quy tắc không khớp kỳ vọng");
    }
  }
  // Sources are looser than rules: each expectation needs one source that ends with it, and extra
  // sources do no harm. With slashes made alike, "docs\gia.md" is met by "/kb/docs/gia.md".
  for (const std::string& want : c.expected_sources) {
    const std::string tail = slashed(want);
    const bool met = std::any_of(result.sources.begin(), result.sources.end(),
                                 [&](const std::string& s) { return slashed(s).ends_with(tail); });
    if (!met) {
      result.pass = false;
      result.checks.push_back("Thiếu nguồn kỳ vọng: " + want);
    }
  }
  // Finding no rule adds a remark but does not by itself lower `pass`; only unmet expectations do.
  if (result.matches.empty()) result.checks.emplace_back("Không có quy tắc nào khớp trong dự án");
  if (c.expected_rules.empty() && c.expected_sources.empty())
    result.checks.emplace_back("Chưa đặt kỳ vọng; chỉ xem trước, chưa đánh giá đạt/không đạt");
  result.hash = rehearsalHash(result.matches);
  // Without a baseline there is nothing to compare, and `changed` is false.
  result.changed = c.baseline && c.baseline->hash != result.hash;
  return result;
}

// Serves both the view (`write` false) and the actions. Failures are written to the exchange here,
// so the returned Error is empty on every path.
Error ZaloRehearsal::handleZaloRehearsal(http::Exchange& ex, bool write) {
  ex.setHeader("Cache-Control", "no-store");
  if (!doors_.select_project) {
    ex.writeErr(400, "Chọn dự án đã đăng ký");
    return Error();
  }
  auto project = doors_.select_project(ex.queryValue("project"));
  if (!project) {
    ex.writeErr(400, project.error().message());
    return Error();
  }
  // One mutex serves all projects and is held until the answer is written, so loading, changing
  // and storing a book cannot interleave with another request. A second request, even a plain
  // view, gets 409 at once instead of waiting.
  std::unique_lock<std::mutex> held(rehearsal_mu_, std::try_to_lock);
  if (!held.owns_lock()) {
    ex.writeErr(409, kRehearsalBusy);
    return Error();
  }
  auto book = readRehearsal(*project);
  if (!book) {
    ex.writeErr(500, book.error().message());
    return Error();
  }

  if (!write) {
    auto rules = rehearsalRules(st_);
    if (!rules) {
      ex.writeErr(500, kRehearsalRulesUnreadable);
      return Error();
    }
    RehearsalView view{book->revision, book->cases, {}};
    for (const ZcaRule& r : *rules) {
      if (!rehearsalSessionOf(st_, r, *project, nullptr)) continue;
      // `groups` starts unset and is filled only when the rule lists some, so a rule without
      // groups differs from one with an empty list.
      RehearsalRoute route{r.id, slotOrDefault(r.account_slot), r.session, std::nullopt, r.all_dm};
      if (!r.groups.empty()) route.groups = r.groups;
      view.routing.push_back(std::move(route));
    }
    ex.writeJSON(200, ipc::toJSON(view));
    return Error();
  }

  RehearsalRequest body;
  if (Error e = ex.read(body); !e.ok()) {
    ex.writeErr(400, e.message());
    return Error();
  }
  auto found = book->cases.end();
  for (auto it = book->cases.begin(); it != book->cases.end(); ++it)
    if (it->id == body.id) found = it;
  // Applies to every action, "run" included. If two clients read revision 4 and one saves, the
  // book is at 5; the other still sends 4 and must read again, so it cannot overwrite the first
  // change.
  if (body.revision != book->revision) {
    ex.writeErr(409, "Bộ tình huống đã đổi; đọc lại");
    return Error();
  }
  const bool exists = found != book->cases.end();
  if (body.action == "run" || body.action == "baseline") {
    if (!exists) {
      ex.writeErr(404, kRehearsalNoCase);
      return Error();
    }
    auto result = runRehearsal(*project, *found);
    if (!result) {
      ex.writeErr(400, result.error().message());
      return Error();
    }
    // A plain run ends here, before the write below, so the revision stays as it was.
    if (body.action == "run") {
      ex.writeJSON(200, ipc::toJSON(*result));
      return Error();
    }
    // The case was just run again, and its hash must equal the one the client saw. A rule or
    // knowledge change in between is refused, so a baseline is not stored for a result nobody
    // looked at.
    if (result->hash != body.hash) {
      ex.writeErr(409, "Kết quả thay đổi từ lúc xem; chạy lại trước khi lưu mốc");
      return Error();
    }
    found->baseline = RehearsalBaseline{result->hash, Time::now().utc(), result->rules, result->sources};
  } else if (body.action == "save") {
    // A request without a case is treated as an empty one, which the cleaning turns away for its
    // missing name.
    auto cleaned = cleanRehearsal(body.case_.value_or(RehearsalCase{}));
    if (!cleaned) {
      ex.writeErr(400, cleaned.error().message());
      return Error();
    }
    if (exists) {
      // The id inside the sent case is not used: an edit keeps the stored id and a new case gets a
      // random one. The request's own id decides which of the two it is.
      cleaned->id = found->id;
      *found = std::move(*cleaned);
    } else {
      // The limit is for new cases only, so a full book can still be edited.
      if (book->cases.size() >= kRehearsalCasesMax) {
        ex.writeErr(409, "Tối đa 40 tình huống");
        return Error();
      }
      cleaned->id = http::projectRandomID();
      book->cases.push_back(std::move(*cleaned));
    }
  } else if (body.action == "delete") {
    if (!exists) {
      ex.writeErr(404, kRehearsalNoCase);
      return Error();
    }
    book->cases.erase(found);
  } else {
    ex.writeErr(400, "Action không hợp lệ");
    return Error();
  }

  // Only successful edits get here. The book is a local copy, so if the size check or the store
  // fails below, the stored book and its revision are untouched.
  ++book->revision;
  std::string text = ipc::encodeRecordText(ipc::describe<RehearsalBook>(), &*book);
  // The same limit that readRehearsal applies; without it a book could be saved that would then be
  // refused on every later read.
  if (text.size() > kRehearsalBookMax) {
    ex.writeErr(413, "Bộ tình huống vượt 512 KiB");
    return Error();
  }
  if (Error e = store::Settings(st_).SetSetting(rehearsalKey(*project), text); !e.ok()) {
    ex.writeErr(500, e.message());
    return Error();
  }
  // The whole book goes back with its new revision, which the client needs for its next action.
  ex.writeJSON(200, ipc::toJSON(*book));
  return Error();
}

}  // namespace tv::zalo
