/*
 * Keeps a ledger of operations in SQLite, with an event log per operation and at most one trace
 * each. An operation is created queued, may become running, and ends in one of four terminal
 * states, after which it takes no more changes or events. The public methods take the store's
 * connection and hand it to the Locked functions, whose changes to existing operations go through
 * withOpenOperation, so a row and its event commit together. Traces hang off an existing
 * operation: they normally begin pending, then become exact or are marked, and the pending
 * listings find those left over once their operation has settled.
 */
#include "store/operations.h"

#include <array>

#include "base/text.h"
#include "store/store.h"

namespace tv::ipc {

using store::Operation;
using store::OperationEvent;
using store::OperationFilter;
using store::OperationList;
using store::OperationTraceTurn;

// The session_name and session_status fields are not among kOperationColumns, so operations read
// from the ledger here leave them as constructed.
template <>
const RecordDesc& describe<Operation>() {
  using O = Operation;
  static const RecordDesc d(
      "Operation",
      {field<&O::id>("id"), field<&O::source_kind>("source_kind"), field<&O::source_id>("source_id"),
       field<&O::sid>("sid", kOmitEmpty), field<&O::project>("project", kOmitEmpty),
       field<&O::agent>("agent", kOmitEmpty), field<&O::title>("title"), field<&O::input>("input", kOmitEmpty),
       field<&O::state>("state"), field<&O::outcome>("outcome", kOmitEmpty),
       field<&O::last_error>("last_error", kOmitEmpty), field<&O::created_at>("created_at"),
       field<&O::started_at>("started_at", kOmitEmpty), field<&O::settled_at>("settled_at", kOmitEmpty),
       field<&O::session_name>("session_name", kOmitEmpty),
       field<&O::session_status>("session_status", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<OperationEvent>() {
  using E = OperationEvent;
  static const RecordDesc d("OperationEvent",
                            {field<&E::id>("id"), field<&E::operation_id>("operation_id"), field<&E::kind>("kind"),
                             field<&E::detail>("detail", kOmitEmpty), field<&E::created_at>("created_at")});
  return d;
}

template <>
const RecordDesc& describe<OperationFilter>() {
  using F = OperationFilter;
  static const RecordDesc d(
      "OperationFilter",
      {field<&F::source_kind>("source_kind", kOmitEmpty), field<&F::state>("state", kOmitEmpty),
       field<&F::kb_outcome>("kb_outcome", kOmitEmpty), field<&F::created_after>("created_after", kOmitEmpty),
       field<&F::sid>("sid", kOmitEmpty), field<&F::project>("project", kOmitEmpty),
       field<&F::limit>("limit", kOmitEmpty), field<&F::offset>("offset", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<OperationList>() {
  using L = OperationList;
  static const RecordDesc d("OperationList", {list<&L::operations>("operations"), field<&L::total>("total")});
  return d;
}

template <>
const RecordDesc& describe<OperationTraceTurn>() {
  using T = OperationTraceTurn;
  static const RecordDesc d("OperationTraceTurn", {field<&T::role>("role"), field<&T::text>("text")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

// Start, add-event and settle return this unwrapped when the operation is already terminal, so a
// caller can tell it from a database failure.
const Error ErrOperationSettled = Error::sentinel("operation is already settled");

namespace {

// scanOperation reads these by position, so the order here and there must change together.
constexpr std::string_view kOperationColumns =
    "id, source_kind, source_id, sid, project, agent, title, input, state, outcome, last_error, created_at, "
    "started_at, settled_at";

// The order must match scanOperationTrace. The two pending-trace queries spell out the same nine
// columns with a t. prefix, because their join brings in a second state column, so a new column
// has to be added there too.
constexpr std::string_view kTraceColumns =
    "operation_id, adapter, conversation_id, cwd, start_offset, end_offset, state, reason, updated_at";


// Time columns of the ledger are always written in the fixed form, so text
// comparison of them is chronological.
std::string stamp(const Time& t) { return ts(t); }

// Times are stored as text and parsed after the scan. started_at and settled_at may be NULL, for
// an operation that has not reached that step; created_at may not. A bad time fails the read with
// an error that names its column.
Result<store::Operation> scanOperation(const Row& row) {
  store::Operation op;
  std::string created;
  std::optional<std::string> started, settled;
  if (auto err = row.scan(op.id, op.source_kind, op.source_id, op.sid, op.project, op.agent, op.title, op.input,
                          op.state, op.outcome, op.last_error, created, started, settled); !err.ok()) {
    return fail(err);
  }
  auto c = parseTime(created);
  if (!c) return fail(wrap(c.error(), "parse operation created_at"));
  auto s = parseNullableTime(started);
  if (!s) return fail(wrap(s.error(), "parse operation started_at"));
  auto d = parseNullableTime(settled);
  if (!d) return fail(wrap(d.error(), "parse operation settled_at"));
  op.created_at = *c;
  op.started_at = *s;
  op.settled_at = *d;
  return op;
}

// Expects the five columns in the order that OperationEvents selects them.
Result<store::OperationEvent> scanOperationEvent(const Row& row) {
  store::OperationEvent ev;
  std::string created;
  if (auto err = row.scan(ev.id, ev.operation_id, ev.kind, ev.detail, created); !err.ok()) return fail(err);
  auto c = parseTime(created);
  if (!c) return fail(wrap(c.error(), "parse operation event created_at"));
  ev.created_at = *c;
  return ev;
}

// The operation row `id`, or ErrNoRows.
Result<store::Operation> readOperation(Sql& db, std::string_view id) {
  auto st = db.queryRow(fmt::format("SELECT {} FROM operation_item WHERE id = ?", kOperationColumns), id);
  if (!st) return fail(st.error());
  return scanOperation(st->row());
}

// Turns a missing row into ErrNotFound and keeps other failures as read errors, each naming the
// id. The id is matched as given, so callers trim it first.
Result<store::Operation> operationByID(Sql& db, std::string_view id) {
  auto op = readOperation(db, id);
  if (!op) {
    if (op.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "operation {}", id));
    return fail(wrap(op.error(), "read operation {}", id));
  }
  return op;
}

// Empty passes because it means no filter on the outcome.
bool kbOutcomeValid(std::string_view v) {
  return v.empty() || v == "dry" || v == "served" || v == "noterms" || v == "novault" || v == "unreachable";
}

// The event kind under which knowledge-base coverage records an outcome; an
// unreachable knowledge base is recorded as kb_novault.
std::string_view kbEventKind(std::string_view outcome) {
  if (outcome == "dry") return "kb_dry";
  if (outcome == "served") return "kb_served";
  if (outcome == "noterms") return "kb_noterms";
  // Both novault and unreachable end here, so filtering by either one finds the same operations.
  return "kb_novault";
}

// The placeholders in sql and the entries of args stand in the same order. List uses one value for
// both its count and its page query.
struct OperationWhere {
  std::string sql;
  std::vector<std::string> args;  // every argument of the filter is text
};

// Blank fields add no condition. A state of " running " with project "x" gives " WHERE state = ?
// AND project = ?" and the arguments "running" and "x"; an empty filter gives empty sql, which can
// be appended to a query unchanged. Filter values are bound, not written into the SQL.
OperationWhere operationWhere(const store::OperationFilter& f) {
  std::vector<std::string> conds;
  OperationWhere w;
  auto add = [&](std::string cond, std::string arg) {
    conds.push_back(std::move(cond));
    w.args.push_back(std::move(arg));
  };
  if (auto v = trimmed(f.source_kind); !v.empty()) add("source_kind = ?", v);
  if (auto v = trimmed(f.state); !v.empty()) add("state = ?", v);
  if (auto v = trimmed(f.sid); !v.empty()) add("sid = ?", v);
  if (auto v = trimmed(f.project); !v.empty()) add("project = ?", v);
  if (auto v = trimmed(f.kb_outcome); !v.empty()) {
    // EXISTS rather than a join, so an operation with several matching events still appears and
    // counts once.
    add("EXISTS (SELECT 1 FROM operation_event e WHERE e.operation_id = operation_item.id AND e.kind = ?)",
        std::string(kbEventKind(v)));
  }
  // Inclusive bound, compared as text, which works because created_at is written through the same
  // stamp.
  if (f.created_after && !f.created_after->isZero()) add("created_at >= ?", stamp(*f.created_after));
  if (!conds.empty()) w.sql = " WHERE " + joinStrings(conds, " AND ");
  return w;
}

// SQLite numbers parameters from 1, hence the default for first: args[0] goes to parameter 1.
Error bindTexts(Stmt& st, const std::vector<std::string>& args, int first = 1) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto err = st.bindText(first + static_cast<int>(i), args[i]); !err.ok()) return err;
  }
  return {};
}

Result<struct OperationTrace> scanOperationTrace(const Row& row) {
  struct OperationTrace t;
  std::string updated;
  if (auto err = row.scan(t.operation_id, t.adapter, t.conversation_id, t.cwd, t.start_offset, t.end_offset, t.state,
                          t.reason, updated); !err.ok()) {
    return fail(err);
  }
  auto u = parseTime(updated);
  if (!u) return fail(wrap(u.error(), "parse operation trace updated_at"));
  t.updated_at = *u;
  return t;
}

// Separates a trace that does not exist (ErrNotFound) from one that could not be read or parsed.
Result<struct OperationTrace> traceByID(Sql& db, std::string_view id) {
  auto st = db.queryRow(fmt::format("SELECT {} FROM operation_trace WHERE operation_id = ?", kTraceColumns), id);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "operation trace {}", id));
    return fail(wrap(st.error(), "read operation trace {}", id));
  }
  auto t = scanOperationTrace(st->row());
  if (!t) return fail(wrap(t.error(), "read operation trace {}", id));
  return t;
}

bool traceState(std::string_view s) {
  return s == "pending" || s == "exact" || s == "unavailable" || s == "unsupported";
}

}  // namespace

// ---- helpers

std::string OperationID(std::string_view source_kind, std::string_view source_id) {
  // Trimming both halves makes the id independent of padding: "job " and " 42" give "job:42".
  return trimmed(source_kind) + ":" + trimmed(source_id);
}

// The comparison is exact, so padded or differently cased names count as not terminal. The
// pending-trace queries repeat these four states in their SQL; a new terminal state must be added
// there as well.
bool terminalOperationState(std::string_view state) {
  return state == "completed" || state == "failed" || state == "skipped" || state == "interrupted";
}

// The closing event of an operation has the same name as its terminal state.
Result<std::string> operationEventForState(std::string_view state) {
  if (!terminalOperationState(state)) return fail(errorf("invalid terminal operation state {}", quote(state)));
  return std::string(state);
}

// Trims first, so that surrounding space does not use up the rune limit, then repairs the
// encoding, and cuts to the limit last.
std::string cleanOperationDetail(std::string_view text) {
  std::string_view t = trimSpace(text);
  std::string out;
  if (validUTF8(t)) {
    out.assign(t);
  } else {
    // One U+FFFD per run of invalid bytes, not per byte.
    out.reserve(t.size());
    bool in_bad = false;
    for (size_t i = 0; i < t.size();) {
      size_t len = 1;
      char32_t cp = decodeRune(t, i, len);
      // A real U+FFFD in the text also decodes to kRuneError but is three bytes long, so the
      // length tells it from a broken byte and it is copied as it is.
      bool bad = cp == kRuneError && len == 1;
      if (bad) {
        if (!in_bad) appendRune(out, kRuneError);
      } else {
        out.append(t.substr(i, len));
      }
      // A good rune ends the run, so "a", two bad bytes, "b", one bad byte gives "a", one mark,
      // "b", one mark.
      in_bad = bad;
      i += len;
    }
  }
  return limitRunes(out, kOperationDetailMax);
}

// Runs inside the caller's transaction, so the event lands or is dropped with the row change
// beside it. It does not look at the operation's state; callers check that before they append.
Error insertOperationEvent(Tx& tx, std::string_view id, std::string_view kind, std::string_view detail,
                           const Time& at) {
  std::string k = trimmed(kind);
  if (k.empty()) return Error("operation event kind is required");
  auto r = tx.exec("INSERT INTO operation_event(operation_id, kind, detail, created_at) VALUES(?, ?, ?, ?)", id, k,
                   cleanOperationDetail(detail), stamp(at));
  if (!r) return wrap(r.error(), "append operation event {}", id);
  return {};
}

// Reads the operation and runs step on it in one transaction, committing only if step succeeds.
// The state is not checked here: each step decides what a settled operation means and returns
// ErrOperationSettled itself.
Error withOpenOperation(Db& db, std::string_view id_in, const OpenOperationStep& step) {
  std::string id = trimmed(id_in);
  if (id.empty()) return Error("operation id is required");
  // Immediate takes the write lock before the row is read, so no other connection can change the
  // state between the step's check and its update.
  auto tx = Tx::begin(db, Tx::Mode::Immediate);
  if (!tx) return wrap(tx.error(), "begin operation {}", id);
  auto op = operationByID(*tx, id);
  if (!op) return op.error();
  // The step's error goes back unwrapped, which keeps ErrOperationSettled as it is.
  if (auto err = step(*tx, *op); !err.ok()) return err;  // the Tx destructor rolls back
  if (auto err = tx->commit(); !err.ok()) return wrap(err, "commit operation {}", id);
  return {};
}

// ---- ledger writers

Result<store::Operation> ensureOperationLocked(Db& db, store::Operation op) {
  // Trimmed before the check below, so a field of only spaces counts as missing.
  op.id = trimmed(op.id);
  op.source_kind = trimmed(op.source_kind);
  op.source_id = trimmed(op.source_id);
  if (op.id.empty() || op.source_kind.empty() || op.source_id.empty()) {
    return fail(Error("operation requires id, source_kind and source_id"));
  }
  if (op.created_at.isZero()) op.created_at = Time::now().utc();
  op.sid = trimmed(op.sid);
  op.project = trimmed(op.project);
  op.agent = trimmed(op.agent);
  op.title = cleanOperationDetail(op.title);
  op.input = cleanOperationDetail(op.input);
  // Runs after cleaning, so a blank title also gets the fallback, for example "job: 42".
  if (op.title.empty()) op.title = op.source_kind + ": " + op.source_id;

  auto tx = Tx::begin(db, Tx::Mode::Immediate);
  if (!tx) return fail(wrap(tx.error(), "begin ensure operation"));
  // Formatted once, so the row and its created event carry the same time text.
  const std::string created = stamp(op.created_at);
  // The conflict clause names no column, so a clash on any unique key leaves the existing row
  // untouched instead of failing.
  auto r = tx->exec(
      "INSERT INTO operation_item(id, source_kind, source_id, sid, project, agent, title, input, state, outcome, "
      "last_error, created_at, started_at, settled_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 'queued', '', '', ?, NULL, NULL) ON CONFLICT DO NOTHING",
      op.id, op.source_kind, op.source_id, op.sid, op.project, op.agent, op.title, op.input, created);
  if (!r) return fail(wrap(r.error(), "create operation {}", op.id));
  // Exactly one change means that this call made the row, so repeated ensures do not log a second
  // created event.
  if (r->changes == 1) {
    auto e = tx->exec("INSERT INTO operation_event(operation_id, kind, detail, created_at) VALUES(?, 'created', '', ?)",
                      op.id, created);
    if (!e) return fail(wrap(e.error(), "create operation event {}", op.id));
  }
  // By source, not by id: a second ensure of the same work returns the row
  // that the first one made, in whatever state it has reached.
  auto st = tx->queryRow(
      fmt::format("SELECT {} FROM operation_item WHERE source_kind = ? AND source_id = ?", kOperationColumns),
      op.source_kind, op.source_id);
  // If the insert gave way to a row that has the same id but another source, this lookup finds
  // nothing and the call fails rather than returning someone else's operation.
  if (!st) return fail(wrap(st.error(), "read ensured operation {}", op.id));
  auto stored = scanOperation(st->row());
  if (!stored) return fail(wrap(stored.error(), "read ensured operation {}", op.id));
  st = Stmt();  // finish the read before committing
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit ensure operation {}", op.id));
  // This is the stored row, so for a repeated ensure its title, input and times are those of the
  // first call, not the ones passed in.
  return stored;
}

Error startOperationLocked(Db& db, std::string_view id, const Time& at) {
  return withOpenOperation(db, id, [&](Tx& tx, const store::Operation& op) -> Error {
    // Starting twice succeeds but writes nothing, which keeps the first started_at and a single
    // started event.
    if (op.state == "running") return {};
    if (terminalOperationState(op.state)) return ErrOperationSettled;
    auto r = tx.exec("UPDATE operation_item SET state = 'running', started_at = ? WHERE id = ?", stamp(at), op.id);
    if (!r) return wrap(r.error(), "start operation {}", op.id);
    return insertOperationEvent(tx, op.id, "started", "", at);
  });
}

Error addOperationEventLocked(Db& db, std::string_view id, std::string_view kind, std::string_view detail,
                              const Time& at) {
  // Checked before the transaction opens, so a blank kind is reported ahead of an unknown id and
  // without taking the write lock.
  if (trimSpace(kind).empty()) return Error("operation event kind is required");
  return withOpenOperation(db, id, [&](Tx& tx, const store::Operation& op) -> Error {
    if (terminalOperationState(op.state)) return ErrOperationSettled;
    return insertOperationEvent(tx, op.id, kind, detail, at);
  });
}

Error settleOperationLocked(Db& db, std::string_view id, std::string_view state, std::string_view outcome,
                            std::string_view detail, const Time& at) {
  // The state is used untrimmed, so "failed " is refused here before the database is touched.
  auto event = operationEventForState(state);
  if (!event) return errorf("operation {}: state {} is not terminal", trimSpace(id), quote(state));
  return withOpenOperation(db, id, [&](Tx& tx, const store::Operation& op) -> Error {
    // Only terminal states are refused, so a queued operation may settle without ever running; its
    // started_at then stays NULL.
    if (terminalOperationState(op.state)) return ErrOperationSettled;
    // Only failed and interrupted fill last_error. Skipping with detail "no input" leaves
    // last_error empty, and the text is kept in the event alone.
    std::string last_error = state == "failed" || state == "interrupted" ? cleanOperationDetail(detail) : "";
    auto r = tx.exec("UPDATE operation_item SET state = ?, outcome = ?, last_error = ?, settled_at = ? WHERE id = ?",
                     state, cleanOperationDetail(outcome), last_error, stamp(at), op.id);
    if (!r) return wrap(r.error(), "settle operation {}", op.id);
    return insertOperationEvent(tx, op.id, *event, detail, at);
  });
}

// ---- Store: ledger

Result<store::Operation> Operations::EnsureOperation(store::Operation op) {
  auto c = st_.lock();
  // The Locked functions take a plain Db and do no locking of their own; c stays alive until the
  // return and so covers their whole transaction. The three methods below work the same way.
  return ensureOperationLocked(c.db(), std::move(op));
}

Error Operations::StartOperation(std::string_view id, const Time& at) {
  auto c = st_.lock();
  return startOperationLocked(c.db(), id, at);
}

Error Operations::AddOperationEvent(std::string_view id, std::string_view kind, std::string_view detail, const Time& at) {
  auto c = st_.lock();
  return addOperationEventLocked(c.db(), id, kind, detail, at);
}

Error Operations::SettleOperation(std::string_view id, std::string_view state, std::string_view outcome,
                             std::string_view detail, const Time& at) {
  auto c = st_.lock();
  return settleOperationLocked(c.db(), id, state, outcome, detail, at);
}

// The type is written store::Operation because inside this class the bare name finds this method.
Result<store::Operation> Operations::Operation(std::string_view id) {
  auto c = st_.lock();
  return operationByID(c, trimSpace(id));
}

// An unknown id gives an empty list, not ErrNotFound, as the operation itself is not looked up.
Result<std::vector<store::OperationEvent>> Operations::OperationEvents(std::string_view id_in) {
  std::string id = trimmed(id_in);
  auto c = st_.lock();
  auto st = c.query(
      "SELECT id, operation_id, kind, detail, created_at FROM operation_event WHERE operation_id = ? ORDER BY id", id);
  if (!st) return fail(wrap(st.error(), "read operation events {}", id));
  return st->all<store::OperationEvent>(scanOperationEvent);
}

Result<store::OperationList> Operations::List(const store::OperationFilter& filter) {
  if (!kbOutcomeValid(trimSpace(filter.kb_outcome))) return fail(Error("kb_outcome không hợp lệ"));
  OperationWhere w = operationWhere(filter);
  // Values out of range fall back to the default instead of being clamped: a limit of 101 gives
  // 50, not 100.
  const int64_t limit = filter.limit >= 1 && filter.limit <= 100 ? filter.limit : 50;
  const int64_t offset = filter.offset >= 0 ? filter.offset : 0;

  auto c = st_.lock();
  store::OperationList page;
  {
    // Same conditions but no limit, so total counts every match and not just the rows of this
    // page.
    auto st = c.db().prepare("SELECT COUNT(*) FROM operation_item" + w.sql);
    Error err = st ? bindTexts(*st, w.args) : st.error();
    if (err.ok()) {
      auto more = st->next();
      if (!more) err = more.error();
      else if (*more) err = st->scan(page.total);
    }
    if (!err.ok()) return fail(wrap(err, "count operations"));
  }
  // Running operations come first, then queued, then settled, newest first within each group. The
  // id breaks ties between equal times, so paging by offset has a definite order.
  auto st = c.db().prepare(fmt::format(
      "SELECT {} FROM operation_item{} ORDER BY CASE state WHEN 'running' THEN 0 WHEN 'queued' THEN 1 ELSE 2 END, "
      "created_at DESC, id DESC LIMIT ? OFFSET ?",
      kOperationColumns, w.sql));
  if (!st) return fail(wrap(st.error(), "list operations"));
  Error err = bindTexts(*st, w.args);
  // Limit and offset follow the filter's parameters: with two filter arguments they are parameters
  // 3 and 4.
  if (err.ok()) err = st->bindInt64(static_cast<int>(w.args.size()) + 1, limit);
  if (err.ok()) err = st->bindInt64(static_cast<int>(w.args.size()) + 2, offset);
  if (!err.ok()) return fail(wrap(err, "list operations"));
  auto ops = st->all<store::Operation>(scanOperation);
  if (!ops) return fail(ops.error());
  page.operations = std::move(*ops);
  return page;
}

// ---- Store: traces

Error Operations::BeginOperationTrace(struct OperationTrace t) {
  t.operation_id = trimmed(t.operation_id);
  t.adapter = trimmed(t.adapter);
  t.conversation_id = trimmed(t.conversation_id);
  t.cwd = trimmed(t.cwd);
  t.state = trimmed(t.state);
  t.reason = cleanOperationDetail(t.reason);
  if (t.operation_id.empty()) return Error("operation trace requires operation_id");
  // Only a pending trace can be finalized later, so this default leaves that way open.
  if (t.state.empty()) t.state = "pending";
  if (!traceState(t.state)) return errorf("operation trace state {} is invalid", quote(t.state));
  // Offsets may be absent. A trace begun without a start_offset is accepted, but
  // FinalizeOperationTrace will not match it.
  if (t.start_offset && *t.start_offset < 0) return Error("operation trace start_offset must not be negative");
  if (t.end_offset && *t.end_offset < 0) return Error("operation trace end_offset must not be negative");
  if (t.updated_at.isZero()) t.updated_at = Time::now().utc();

  auto c = st_.lock();
  // Gives ErrNotFound for an unknown operation. The operation's state does not matter, so a trace
  // can also begin after it has settled.
  if (auto op = operationByID(c, t.operation_id); !op) return op.error();
  // The first begin of an operation wins; a later one changes nothing.
  auto r = c.exec(
      "INSERT INTO operation_trace(operation_id, adapter, conversation_id, cwd, start_offset, end_offset, state, "
      "reason, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(operation_id) DO NOTHING",
      t.operation_id, t.adapter, t.conversation_id, t.cwd, t.start_offset, t.end_offset, t.state, t.reason,
      stamp(t.updated_at));
  if (!r) return wrap(r.error(), "begin operation trace {}", t.operation_id);
  return {};
}

Error Operations::FinalizeOperationTrace(std::string_view id_in, std::string_view conversation_in, int64_t end_offset) {
  std::string id = trimmed(id_in);
  std::string conversation = trimmed(conversation_in);
  if (id.empty() || conversation.empty()) {
    return Error("operation trace finalization requires operation_id and conversation_id");
  }
  if (end_offset < 0) return Error("operation trace end_offset must not be negative");
  auto c = st_.lock();
  // All the conditions sit in the UPDATE, so check and change are one statement. The trace must
  // still be pending, belong to this conversation and have a start offset.
  auto r = c.exec(
      "UPDATE operation_trace SET end_offset = ?, state = 'exact', reason = '', updated_at = ? "
      "WHERE operation_id = ? AND conversation_id = ? AND start_offset IS NOT NULL AND state = 'pending'",
      end_offset, stamp(Time::now()), id, conversation);
  if (!r) return wrap(r.error(), "finalize operation trace {}", id);
  if (r->changes > 0) return {};
  // No row matched, so look up why: a missing trace gives ErrNotFound, and everything else the
  // error below. That includes finalizing twice, since the first call made the trace exact.
  if (auto t = traceByID(c, id); !t) return t.error();
  return errorf("operation trace {} has no matching pending start boundary", id);
}

Error Operations::MarkOperationTrace(std::string_view id_in, std::string_view state_in, std::string_view reason) {
  std::string id = trimmed(id_in);
  std::string state = trimmed(state_in);
  if (id.empty()) return Error("operation trace requires operation_id");
  if (state != "unavailable" && state != "unsupported") {
    return errorf("operation trace marker state {} is invalid", quote(state));
  }
  auto c = st_.lock();
  // An exact trace is left alone. One already marked can be marked again, which replaces its
  // state, reason and time. Once marked, it is no longer pending and cannot be finalized.
  auto r = c.exec(
      "UPDATE operation_trace SET state = ?, reason = ?, updated_at = ? WHERE operation_id = ? AND state <> 'exact'",
      state, cleanOperationDetail(reason), stamp(Time::now()), id);
  if (!r) return wrap(r.error(), "mark operation trace {}", id);
  if (r->changes > 0) return {};
  // Nothing changed: either there is no trace, or it is exact and stays so.
  if (auto t = traceByID(c, id); !t) return t.error();
  return {};
}

Result<struct OperationTrace> Operations::OperationTrace(std::string_view id) {
  auto c = st_.lock();
  return traceByID(c, trimSpace(id));
}

// Lists traces whose operation has settled while they are still pending, oldest update first, with
// operation_id as the tie-break. That pair is also the order in which the cursor version below
// walks.
Result<std::vector<struct OperationTrace>> Operations::PendingTerminalOperationTraces(int64_t limit) {
  if (limit < 1 || limit > 100) limit = 50;
  auto c = st_.lock();
  auto st = c.query(
      "SELECT t.operation_id, t.adapter, t.conversation_id, t.cwd, t.start_offset, t.end_offset, t.state, t.reason, "
      "t.updated_at FROM operation_trace t JOIN operation_item o ON o.id = t.operation_id "
      "WHERE t.state = 'pending' AND o.state IN ('completed', 'failed', 'interrupted', 'skipped') "
      "ORDER BY t.updated_at, t.operation_id LIMIT ?",
      limit);
  if (!st) return fail(wrap(st.error(), "list pending operation traces"));
  // The struct keyword is needed because inside this class the plain name OperationTrace finds the
  // method.
  return st->all<struct OperationTrace>(scanOperationTrace);
}

// Continues the walk after the given cursor and wraps to the start when the end is reached, so
// traces that stay pending at the head do not keep later ones from being listed.
Result<std::vector<struct OperationTrace>> Operations::PendingTerminalOperationTracesAfter(
    const std::optional<TraceCursor>& after, int64_t limit) {
  if (!after) return PendingTerminalOperationTraces(limit);
  if (limit < 1 || limit > 100) limit = 50;
  // Ends in AND, so each query below must add its own condition. Sharing the text keeps both
  // halves of the walk on the same set of traces.
  constexpr std::string_view kPendingSettled =
      "SELECT t.operation_id, t.adapter, t.conversation_id, t.cwd, t.start_offset, t.end_offset, t.state, t.reason, "
      "t.updated_at FROM operation_trace t JOIN operation_item o ON o.id = t.operation_id "
      "WHERE t.state = 'pending' AND o.state IN ('completed', 'failed', 'interrupted', 'skipped') AND ";
  const std::string at = stamp(after->updated_at);
  // Held across both queries, so the two halves are read without another user of this store's
  // connection in between.
  auto c = st_.lock();
  // Takes what lies strictly after the cursor. With (T1,a), (T2,b), (T2,c), (T3,a), cursor (T2,b)
  // and limit 3, this returns (T2,c) and (T3,a), which leaves room for one more.
  auto st = c.query(fmt::format("{}(t.updated_at > ? OR (t.updated_at = ? AND t.operation_id > ?)) "
                                "ORDER BY t.updated_at, t.operation_id LIMIT ?",
                                kPendingSettled),
                    at, at, after->operation_id, limit);
  if (!st) return fail(wrap(st.error(), "list pending operation traces"));
  auto out = st->all<struct OperationTrace>(scanOperationTrace);
  if (!out) return fail(wrap(out.error(), "list pending operation traces"));
  const int64_t rest = limit - static_cast<int64_t>(out->size());
  if (rest <= 0) return out;
  // Wrapped around: the head of the order, up to where the last pass stopped.
  auto head = c.query(fmt::format("{}(t.updated_at < ? OR (t.updated_at = ? AND t.operation_id <= ?)) "
                                  "ORDER BY t.updated_at, t.operation_id LIMIT ?",
                                  kPendingSettled),
                      at, at, after->operation_id, rest);
  // The second condition is the exact complement of the first, so no trace is listed twice. In the
  // example it adds (T1,a); with limit 4 it would add (T2,b), the cursor's own row, as the last
  // one.
  if (!head) return fail(wrap(head.error(), "list pending operation traces"));
  auto more = head->all<struct OperationTrace>(scanOperationTrace);
  if (!more) return fail(wrap(more.error(), "list pending operation traces"));
  // The wrapped rows go behind the others, so the result is in walking order and not sorted by
  // time as a whole.
  out->insert(out->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  return out;
}

}  // namespace tv::store
