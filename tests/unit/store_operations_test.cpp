/*
 * Exercises the record of operations and their traces on the database of the store fixture.
 * EnsureOperation creates a queued row with its "created" event, StartOperation makes it running,
 * and SettleOperation closes it in one of four terminal states, after which further changes are
 * refused. These steps leave events behind, which the tests read back through kinds() to see that
 * a refused call wrote nothing. A trace hangs on an existing operation and goes from pending to
 * exact or to a marker state. StoreTraces builds on the helpers of StoreOperations, since a trace
 * needs an operation first.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "store/operations.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

Time at(std::string_view text) { return parseRFC3339(text).value(); }

class StoreOperations : public test::StoreFixture {
 protected:
  // An empty creation text leaves the time at zero, which EnsureOperation replaces with the
  // current time. Kind and source are passed on untrimmed, so tests can hand in padded values.
  static store::Operation op(std::string kind, std::string source, std::string created = "") {
    store::Operation o;
    // Has to run before the two moves below, which leave kind and source in an unspecified state.
    o.id = OperationID(kind, source);
    o.source_kind = std::move(kind);
    o.source_id = std::move(source);
    if (!created.empty()) o.created_at = at(created);
    return o;
  }

  // Returns the row as stored, which may differ from the argument: trimmed, cleaned, or the older
  // row if the id exists. On an error the failure is recorded and a default operation returned.
  store::Operation ensure(store::Operation o) {
    auto r = store::Operations(*store_).EnsureOperation(std::move(o));
    EXPECT_OK(r);
    return r.value_or(store::Operation{});
  }

  // Gives the event kinds in the order the store lists them. An unknown id gives an empty list,
  // not a failure.
  std::vector<std::string> kinds(std::string_view id) {
    std::vector<std::string> out;
    auto evs = store::Operations(*store_).OperationEvents(id);
    EXPECT_OK(evs);
    for (const auto& e : evs.value_or(std::vector<store::OperationEvent>{})) out.push_back(e.kind);
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST_F(StoreOperations, OperationIDTrimsBothParts) {
  EXPECT_EQ(OperationID(" zalo_batch ", "\tb-1 "), "zalo_batch:b-1");
  EXPECT_EQ(OperationID("schedule_run", "r"), "schedule_run:r");
}

TEST_F(StoreOperations, EnsuringTwiceGivesOneRowAndOneCreatedEvent) {
  auto first = op(" zalo_batch ", " b1 ", "2025-03-04T05:06:07+07:00");
  first.sid = " 1234 ";
  first.title = "  ";
  first.input = "xin chào";
  auto stored = ensure(first);
  EXPECT_EQ(stored.id, "zalo_batch:b1");
  EXPECT_EQ(stored.source_kind, "zalo_batch");
  EXPECT_EQ(stored.sid, "1234");
  EXPECT_EQ(stored.title, "zalo_batch: b1");  // blank title
  EXPECT_EQ(stored.state, "queued");
  // 05:06:07 at +07:00 is 22:06:07Z of the day before.
  EXPECT_EQ(stored.created_at, at("2025-03-03T22:06:07Z"));
  EXPECT_FALSE(stored.started_at);

  // Moves the row on, so the second ensure has to show the present state and not a fresh "queued".
  ASSERT_OK(store::Operations(*store_).StartOperation(stored.id, at("2025-03-04T00:00:00Z")));
  auto second = op("zalo_batch", "b1");
  second.title = "other";
  second.state = "completed";  // never taken from the caller
  // An existing id makes the call a plain read: the new title and state are ignored and no second
  // "created" event is written.
  auto again = ensure(second);
  EXPECT_EQ(again.state, "running");
  EXPECT_EQ(again.title, "zalo_batch: b1");
  EXPECT_EQ(kinds(stored.id), (Strings{"created", "started"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_item"), 1);

  // The created event carries the creation time; the column is in fixed form.
  auto evs = store::Operations(*store_).OperationEvents(stored.id).value();
  EXPECT_EQ(evs[0].created_at, stored.created_at);
  // Nine fraction digits and UTC give the text a fixed width, so comparing such texts gives the
  // order in time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_item WHERE created_at = '2025-03-03T22:06:07.000000000Z'"), 1);

  // A settled operation is returned as it is, too.
  ASSERT_OK(store::Operations(*store_).SettleOperation(stored.id, "completed", "sent", "", at("2025-03-04T00:01:00Z")));
  // Ensuring stays allowed after settlement, whereas starting, settling or adding an event is then
  // refused.
  EXPECT_EQ(ensure(op("zalo_batch", "b1")).state, "completed");

  // A zero creation time becomes now.
  Time before = Time::now();
  auto fresh = ensure(op("schedule_run", "r1"));
  EXPECT_GE(fresh.created_at, before);
}

TEST_F(StoreOperations, EnsureRefusesMissingIdentity) {
  // The id is passed separately here, so a case can lack one part while the others are present.
  // Blanks alone count as missing for kind and source.
  struct Case {
    std::string id, kind, source;
  } cases[] = {{"", "zalo_batch", "b"}, {"x", " ", "b"}, {"x", "zalo_batch", "\t"}};
  for (const auto& c : cases) {
    store::Operation o;
    o.id = c.id;
    o.source_kind = c.kind;
    o.source_id = c.source;
    auto r = store::Operations(*store_).EnsureOperation(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "operation requires id, source_kind and source_id");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_item"), 0);
}

TEST_F(StoreOperations, DetailsAreCleaned) {
  std::string a1200(1200, 'a');
  std::string d1201;
  // The letter takes two bytes in UTF-8, so a limit counted in bytes would cut this text at about
  // half the expected length.
  for (int i = 0; i < 1201; ++i) d1201 += "đ";
  // Input is trimmed, then runs of invalid bytes become one U+FFFD each, and text over 1200
  // characters is cut, with the ellipsis coming on top of the 1200. The literals are split before
  // "b" and "c" because those are hex digits and would otherwise be read as part of the escape.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"exactly 1200 kept", a1200, a1200},
      {"1201 cut with an ellipsis", d1201, std::string(firstRunes(d1201, 1200)) + "…"},
      {"trimmed first", "  \n x \t", "x"},
      {"one replacement per invalid run", "a\xff\xfe\xfd" "b\xc3" "c", "a\uFFFD" "b\uFFFD" "c"},
      {"a real U+FFFD stays", "a\uFFFD\xff", "a\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanOperationDetail(c.in), c.want);
  }

  // The same cleaning is applied by the store itself to title, input and event detail.
  auto o = op("zalo_batch", "b");
  o.title = d1201;
  o.input = "in\xff\xff";
  auto stored = ensure(o);
  EXPECT_EQ(stored.title, std::string(firstRunes(d1201, 1200)) + "…");
  EXPECT_EQ(stored.input, "in\uFFFD");
  // 1500 letters are cut to 1200 plus the ellipsis, and the kind is trimmed.
  ASSERT_OK(store::Operations(*store_).AddOperationEvent(stored.id, " reply_sent ", std::string(1500, 'x'), Time::now()));
  auto evs = store::Operations(*store_).OperationEvents(stored.id).value();
  EXPECT_EQ(evs.back().kind, "reply_sent");
  EXPECT_EQ(evs.back().detail, std::string(1200, 'x') + "…");
}

TEST_F(StoreOperations, StartIsOnceAndSettleIsOnce) {
  auto id = ensure(op("schedule_run", "r")).id;
  ASSERT_OK(store::Operations(*store_).StartOperation(id, at("2025-01-01T00:00:01Z")));
  // Starting a running operation succeeds but changes nothing: the first start time stays and
  // there is no second "started" event.
  ASSERT_OK(store::Operations(*store_).StartOperation(id, at("2025-01-01T00:00:02Z")));
  EXPECT_EQ(store::Operations(*store_).Operation(id)->started_at, at("2025-01-01T00:00:01Z"));
  // Has to come before the settlement, which closes the operation to further events.
  ASSERT_OK(store::Operations(*store_).AddOperationEvent(id, "kb_served", "audit", at("2025-01-01T00:00:03Z")));
  ASSERT_OK(store::Operations(*store_).SettleOperation(id, "failed", " no_reply ", " boom ", at("2025-01-01T00:00:04Z")));
  auto settled = store::Operations(*store_).Operation(id).value();
  EXPECT_EQ(settled.state, "failed");
  EXPECT_EQ(settled.outcome, "no_reply");
  EXPECT_EQ(settled.last_error, "boom");
  EXPECT_EQ(settled.settled_at, at("2025-01-01T00:00:04Z"));
  const Strings events = {"created", "started", "kb_served", "failed"};
  EXPECT_EQ(kinds(id), events);

  // Even the start, which could be repeated while the operation was running, now fails. The calls
  // are stored as functions so that they run inside the loop, under their own trace name.
  struct Case {
    const char* name;
    std::function<Error()> call;
  } after[] = {
      {"start", [&] { return store::Operations(*store_).StartOperation(id, Time::now()); }},
      {"event", [&] { return store::Operations(*store_).AddOperationEvent(id, "reply_sent", "x", Time::now()); }},
      {"settle", [&] { return store::Operations(*store_).SettleOperation(id, "completed", "", "", Time::now()); }},
      {"settle interrupted", [&] { return store::Operations(*store_).SettleOperation(id, "interrupted", "", "", Time::now()); }},
  };
  for (const auto& c : after) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_TRUE(err.is(ErrOperationSettled)) << err.message();
    EXPECT_EQ(err.message(), "operation is already settled");
  }
  // The list and the state are the same as before the four calls, so a refusal writes nothing.
  EXPECT_EQ(kinds(id), events);
  EXPECT_EQ(store::Operations(*store_).Operation(id)->state, "failed");
}

TEST_F(StoreOperations, SettlementRules) {
  // The %s in an expected error takes the source, which differs from case to case.
  struct Case {
    const char* state;
    std::string want_error;  // of the settle call
    std::string last_error;  // stored
  } cases[] = {
      {"completed", "", ""},
      {"skipped", "", ""},
      {"failed", "", "why"},
      {"interrupted", "", "why"},
      {"running", "operation schedule_run:%s: state \"running\" is not terminal", ""},
      {" failed", "operation schedule_run:%s: state \" failed\" is not terminal", ""},
      {"Completed", "operation schedule_run:%s: state \"Completed\" is not terminal", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A source of its own gives the case a new queued operation, untouched by the settlements
    // before it.
    std::string source = "s" + std::to_string(n++);
    auto id = ensure(op("schedule_run", source)).id;
    // The same error text is passed for each state. It reaches last_error just for failed and
    // interrupted, while the closing event keeps it, trimmed, for completed and skipped too.
    Error err = store::Operations(*store_).SettleOperation(id, c.state, "", " why ", Time::now());
    if (c.want_error.empty()) {
      ASSERT_OK(err);
      auto o = store::Operations(*store_).Operation(id).value();
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.last_error, c.last_error);
      EXPECT_FALSE(o.started_at);  // settled straight from queued
      auto evs = store::Operations(*store_).OperationEvents(id).value();
      EXPECT_EQ(evs.back().kind, c.state);
      EXPECT_EQ(evs.back().detail, "why");
    } else {
      std::string want = c.want_error;
      // The case "running" is the fifth, so its text becomes "operation schedule_run:s4: ...".
      want.replace(want.find("%s"), 2, source);
      EXPECT_EQ(err.message(), want);
      // The state is matched exactly, without trimming or folding case, and a mismatch leaves the
      // operation with its first event alone.
      EXPECT_EQ(kinds(id), Strings{"created"});
    }
  }
  // The closing event is named after the state, and a state that is not terminal has no such
  // event.
  EXPECT_EQ(operationEventForState("skipped").value(), "skipped");
  EXPECT_EQ(operationEventForState("queued").error().message(), "invalid terminal operation state \"queued\"");
}

TEST_F(StoreOperations, MissingOperationsAndBlankArguments) {
  // The id is trimmed before it is looked up and put in the message. A blank kind is reported
  // ahead of the missing operation, so that case fails on the kind and not with ErrNotFound.
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string message;
    bool not_found;
  } cases[] = {
      {"start", [&] { return store::Operations(*store_).StartOperation(" nope ", Time::now()); }, "operation nope: not found", true},
      {"event", [&] { return store::Operations(*store_).AddOperationEvent("nope", "k", "", Time::now()); }, "operation nope: not found",
       true},
      {"settle", [&] { return store::Operations(*store_).SettleOperation("nope", "completed", "", "", Time::now()); },
       "operation nope: not found", true},
      {"read", [&] { return store::Operations(*store_).Operation(" nope ").error(); }, "operation nope: not found", true},
      {"blank id", [&] { return store::Operations(*store_).StartOperation("  ", Time::now()); }, "operation id is required", false},
      {"blank kind", [&] { return store::Operations(*store_).AddOperationEvent("nope", "  ", "", Time::now()); },
       "operation event kind is required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.is(ErrNotFound), c.not_found);
  }
  auto id = ensure(op("zalo_batch", "b")).id;
  EXPECT_EQ(store::Operations(*store_).AddOperationEvent(id, " ", "x", Time::now()).message(), "operation event kind is required");
  EXPECT_EQ(kinds(id), Strings{"created"});
  // Reading the events of an unknown id gives an empty list, unlike reading the operation itself.
  EXPECT_TRUE(store::Operations(*store_).OperationEvents("none").value().empty());
}

TEST_F(StoreOperations, ListingOrderFiltersAndPages) {
  // The creation times are mixed on purpose: the newest row is completed and the oldest is
  // running, so ordering by time alone would give a different list.
  struct Row {
    std::string kind, source, created, state, sid, project;
  } rows[] = {
      {"zalo_batch", "q-old", "2025-01-01T00:00:01Z", "queued", "1001", "alpha"},
      {"zalo_batch", "q-new", "2025-01-01T00:00:05Z", "queued", "1001", "beta"},
      {"schedule_run", "r-old", "2025-01-01T00:00:00Z", "running", "1002", "alpha"},
      {"zalo_batch", "done-newest", "2025-01-01T00:00:09Z", "completed", "1002", "alpha"},
      {"zalo_batch", "fail", "2025-01-01T00:00:03Z", "failed", "1001", "alpha"},
      {"schedule_run", "r-new", "2025-01-01T00:00:02Z", "running", "1003", "beta"},
      // Same creation time: the larger id first.
      {"zalo_batch", "tie-a", "2025-01-01T00:00:04Z", "queued", "1003", "beta"},
      {"zalo_batch", "tie-b", "2025-01-01T00:00:04Z", "queued", "1003", "beta"},
  };
  for (const auto& r : rows) {
    auto o = op(r.kind, r.source, r.created);
    o.sid = r.sid;
    o.project = r.project;
    auto id = ensure(o).id;
    // The state is reached through the regular calls, because EnsureOperation ignores the one it
    // is given.
    if (r.state == "running") {
      ASSERT_OK(store::Operations(*store_).StartOperation(id, Time::now()));
    } else if (r.state != "queued") {
      ASSERT_OK(store::Operations(*store_).SettleOperation(id, r.state, "", "", Time::now()));
    }
  }
  // The kb_outcome filter works on these events: "served" finds kb_served, and both "novault" and
  // "unreachable" find kb_novault.
  ASSERT_OK(store::Operations(*store_).AddOperationEvent("zalo_batch:q-old", "kb_novault", "", Time::now()));
  ASSERT_OK(store::Operations(*store_).AddOperationEvent("zalo_batch:tie-a", "kb_served", "", Time::now()));

  // Leaves total untouched if the listing fails, so the caller's starting value shows through.
  auto sources = [&](const store::OperationFilter& f, int64_t* total = nullptr) {
    Strings out;
    auto page = store::Operations(*store_).List(f);
    EXPECT_OK(page);
    if (!page) return out;
    for (const auto& o : page->operations) out.push_back(o.source_id);
    if (total) *total = page->total;
    return out;
  };
  struct Case {
    const char* name;
    store::OperationFilter filter;
    Strings want;
    // Counts the rows that match the filter, before limit and offset are applied.
    int64_t total;
  };
  // Starts from a default filter, so a case names just the fields it tests.
  auto filter = [](auto fn) {
    store::OperationFilter f;
    fn(f);
    return f;
  };
  // Running operations come first, then queued, then settled ones, with the newest first inside a
  // group. The page with limit 2 and offset 3 therefore skips r-new, r-old and q-new. The time
  // bound is inclusive: 07:00:04+07:00 is 00:00:04Z, which both tied rows have. A negative offset
  // acts as 0.
  Case cases[] = {
      {"all", {}, {"r-new", "r-old", "q-new", "tie-b", "tie-a", "q-old", "done-newest", "fail"}, 8},
      {"kind", filter([](auto& f) { f.source_kind = " schedule_run "; }), {"r-new", "r-old"}, 2},
      {"state", filter([](auto& f) { f.state = "queued"; }), {"q-new", "tie-b", "tie-a", "q-old"}, 4},
      {"sid and project", filter([](auto& f) { f.sid = "1001"; f.project = "alpha"; }), {"q-old", "fail"}, 2},
      {"kb novault", filter([](auto& f) { f.kb_outcome = "novault"; }), {"q-old"}, 1},
      {"kb unreachable is novault", filter([](auto& f) { f.kb_outcome = " unreachable "; }), {"q-old"}, 1},
      {"kb served", filter([](auto& f) { f.kb_outcome = "served"; }), {"tie-a"}, 1},
      {"created after", filter([](auto& f) { f.created_after = at("2025-01-01T07:00:04+07:00"); }),
       {"q-new", "tie-b", "tie-a", "done-newest"}, 4},
      {"zero created after is no bound", filter([](auto& f) { f.created_after = Time(); }),
       {"r-new", "r-old", "q-new", "tie-b", "tie-a", "q-old", "done-newest", "fail"}, 8},
      {"page", filter([](auto& f) { f.limit = 2; f.offset = 3; }), {"tie-b", "tie-a"}, 8},
      {"negative offset", filter([](auto& f) { f.limit = 1; f.offset = -5; }), {"r-new"}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A count cannot be -1, so a total that was not filled in is noticed.
    int64_t total = -1;
    EXPECT_EQ(sources(c.filter, &total), c.want);
    EXPECT_EQ(total, c.total);
  }

  // An unknown outcome is an error, so a misspelt filter is not mistaken for an empty result.
  auto bad = store::Operations(*store_).List(filter([](auto& f) { f.kb_outcome = "wet"; }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "kb_outcome không hợp lệ");
}

TEST_F(StoreOperations, PageLimitDefaultsTo50AndCapsAt100) {
  // More rows than the largest page, so the limit and not the data decides the size.
  for (int i = 0; i < 120; ++i) ensure(op("zalo_batch", "b" + std::to_string(i)));
  // A limit above 100 falls back to the default of 50 and is not lowered to 100.
  struct Case {
    int64_t limit;
    size_t n;
  } cases[] = {{0, 50}, {-1, 50}, {101, 50}, {100, 100}, {7, 7}};
  for (const auto& c : cases) {
    store::OperationFilter f;
    f.limit = c.limit;
    auto page = store::Operations(*store_).List(f);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->operations.size(), c.n) << c.limit;
    EXPECT_EQ(page->total, 120);
  }
}

TEST_F(StoreOperations, UnparseableStoredTimeFailsTheRead) {
  auto id = ensure(op("zalo_batch", "b")).id;
  // The calls take a Time, so a text that is no time has to be written by SQL. There is a single
  // row, hence no WHERE.
  ASSERT_TRUE(store_->writeTx([](Tx& tx) -> Error {
    auto r = tx.exec("UPDATE operation_item SET started_at = 'yesterday'");
    return r ? Error() : r.error();
  }).ok());
  auto got = store::Operations(*store_).Operation(id);
  ASSERT_FALSE(got);
  // Checks the part naming the operation and the column; the parser's own text follows it.
  EXPECT_TRUE(got.error().message().starts_with("read operation zalo_batch:b: parse operation started_at: "))
      << got.error().message();
  // A single bad row makes the whole listing fail.
  EXPECT_FALSE(store::Operations(*store_).List({}));
}

// ---- traces

class StoreTraces : public StoreOperations {
 protected:
  // A start without a value means that the beginning of the conversation is not known, which
  // differs from offset 0. An empty state is stored as pending.
  struct OperationTrace trace(std::string id, std::string conv, std::optional<int64_t> start, std::string state = "") {
    struct OperationTrace t;
    t.operation_id = std::move(id);
    t.adapter = "claude-code";
    t.conversation_id = std::move(conv);
    t.cwd = "/w";
    t.start_offset = start;
    t.state = std::move(state);
    return t;
  }
};

TEST_F(StoreTraces, StateMachine) {
  auto id = ensure(op("zalo_batch", "b")).id;
  // Each step runs in order on the one trace; `state` is what the trace is
  // after it (empty: no trace yet).
  struct Step {
    // The steps share one trace, so moving or adding one changes what the later steps meet. An
    // empty error text stands for success.
    const char* name;
    std::function<Error()> call;
    std::string error;
    std::string state;
  } steps[] = {
      {"finalize without trace", [&] { return store::Operations(*store_).FinalizeOperationTrace(id, "c1", 10); },
       "operation trace zalo_batch:b: not found", ""},
      {"mark without trace", [&] { return store::Operations(*store_).MarkOperationTrace(id, "unavailable", "x"); },
       "operation trace zalo_batch:b: not found", ""},
      {"begin", [&] { return store::Operations(*store_).BeginOperationTrace(trace(id, " c1 ", 5)); }, "", "pending"},
      {"second begin keeps the first", [&] { return store::Operations(*store_).BeginOperationTrace(trace(id, "c2", 7, "exact")); }, "",
       "pending"},
      {"finalize other conversation",
       [&] { return store::Operations(*store_).FinalizeOperationTrace(id, "c2", 10); },
       "operation trace zalo_batch:b has no matching pending start boundary", "pending"},
      {"finalize negative", [&] { return store::Operations(*store_).FinalizeOperationTrace(id, "c1", -1); },
       "operation trace end_offset must not be negative", "pending"},
      {"finalize blank conversation", [&] { return store::Operations(*store_).FinalizeOperationTrace(id, " ", 1); },
       "operation trace finalization requires operation_id and conversation_id", "pending"},
      {"mark pending", [&] { return store::Operations(*store_).MarkOperationTrace(id, " unsupported ", "no reader"); }, "",
       "unsupported"},
      {"mark again", [&] { return store::Operations(*store_).MarkOperationTrace(id, "unavailable", "gone"); }, "", "unavailable"},
      {"mark with pending", [&] { return store::Operations(*store_).MarkOperationTrace(id, "pending", ""); },
       "operation trace marker state \"pending\" is invalid", "unavailable"},
      {"mark with exact", [&] { return store::Operations(*store_).MarkOperationTrace(id, "exact", ""); },
       "operation trace marker state \"exact\" is invalid", "unavailable"},
      {"finalize unavailable", [&] { return store::Operations(*store_).FinalizeOperationTrace(id, "c1", 10); },
       "operation trace zalo_batch:b has no matching pending start boundary", "unavailable"},
  };
  // After a step the trace is read back, so a refused call is also shown to have changed nothing.
  // The conversation and the start come from the first begin: " c1 " trimmed to "c1", and 5. The
  // second begin with c2 and 7 succeeds without replacing them.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Error err = s.call();
    EXPECT_EQ(err.message(), s.error);
    auto t = store::Operations(*store_).OperationTrace(id);
    if (s.state.empty()) {
      EXPECT_TRUE(t.error().is(ErrNotFound));
    } else {
      ASSERT_OK(t);
      EXPECT_EQ(t->state, s.state);
      EXPECT_EQ(t->conversation_id, "c1");
      EXPECT_EQ(t->start_offset, 5);
    }
  }
  auto t = store::Operations(*store_).OperationTrace(id).value();
  // The second mark replaced the reason "no reader" of the first, and the refused marks after it
  // did not touch it.
  EXPECT_EQ(t.reason, "gone");

  // A second operation goes pending → exact, and exact is final.
  auto id2 = ensure(op("zalo_batch", "b2")).id;
  ASSERT_OK(store::Operations(*store_).BeginOperationTrace(trace(id2, "c", 3)));
  ASSERT_OK(store::Operations(*store_).FinalizeOperationTrace(id2, "c", 40));
  auto exact = store::Operations(*store_).OperationTrace(id2).value();
  EXPECT_EQ(exact.state, "exact");
  EXPECT_EQ(exact.end_offset, 40);
  EXPECT_EQ(exact.reason, "");
  EXPECT_EQ(store::Operations(*store_).FinalizeOperationTrace(id2, "c", 50).message(),
            "operation trace zalo_batch:b2 has no matching pending start boundary");
  // Marking an exact trace reports success but has no effect, whereas finalizing it again is an
  // error. A caller cannot tell from the result of a mark that the trace was changed.
  ASSERT_OK(store::Operations(*store_).MarkOperationTrace(id2, "unavailable", "late"));
  auto still = store::Operations(*store_).OperationTrace(id2).value();
  EXPECT_EQ(still.state, "exact");
  EXPECT_EQ(still.end_offset, 40);

  // A pending trace without a start offset never becomes exact.
  auto id3 = ensure(op("zalo_batch", "b3")).id;
  ASSERT_OK(store::Operations(*store_).BeginOperationTrace(trace(id3, "c", std::nullopt)));
  // The state is pending and the conversation matches, so the missing start alone causes the
  // refusal.
  EXPECT_EQ(store::Operations(*store_).FinalizeOperationTrace(id3, "c", 9).message(),
            "operation trace zalo_batch:b3 has no matching pending start boundary");
  EXPECT_FALSE(store::Operations(*store_).OperationTrace(id3)->start_offset);
}

TEST_F(StoreTraces, BeginRefusals) {
  auto id = ensure(op("zalo_batch", "b")).id;
  // The negative end is set on a built trace because the helper has no parameter for it.
  struct Case {
    const char* name;
    struct OperationTrace t;
    std::string error;
  } cases[] = {
      {"no operation id", trace(" ", "c", 1), "operation trace requires operation_id"},
      {"bad state", trace(id, "c", 1, "done"), "operation trace state \"done\" is invalid"},
      {"negative start", trace(id, "c", -1), "operation trace start_offset must not be negative"},
      {"negative end",
       [&] {
         auto t = trace(id, "c", 1);
         t.end_offset = -2;
         return t;
       }(),
       "operation trace end_offset must not be negative"},
      {"missing operation", trace("zalo_batch:none", "c", 1), "operation zalo_batch:none: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::Operations(*store_).BeginOperationTrace(c.t).message(), c.error);
  }
  // Refused traces leave no row, including the one whose operation does not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_trace"), 0);
  // The error can be tested by kind, not just by its text.
  EXPECT_TRUE(store::Operations(*store_).BeginOperationTrace(trace("zalo_batch:none", "c", 1)).is(ErrNotFound));
}

TEST_F(StoreTraces, PendingTracesOfSettledOperations) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = ensure(op("zalo_batch", "b" + std::to_string(i))).id;
    auto t = trace(id, "c", 0);
    // For i from 0 to 3 the updates fall on seconds 4, 3, 2 and 1, so the order by update is the
    // reverse of the order of creation.
    t.updated_at = at("2025-01-01T00:00:0" + std::to_string(4 - i) + "Z");  // newer ids older updates
    ASSERT_OK(store::Operations(*store_).BeginOperationTrace(t));
    ids.push_back(id);
  }
  ASSERT_OK(store::Operations(*store_).StartOperation(ids[0], Time::now()));  // running: not listed
  ASSERT_OK(store::Operations(*store_).SettleOperation(ids[1], "completed", "", "", Time::now()));
  ASSERT_OK(store::Operations(*store_).SettleOperation(ids[2], "interrupted", "", "", Time::now()));
  ASSERT_OK(store::Operations(*store_).SettleOperation(ids[3], "skipped", "", "", Time::now()));
  ASSERT_OK(store::Operations(*store_).MarkOperationTrace(ids[3], "unavailable", ""));  // no longer pending

  auto list = [&](int64_t limit) {
    Strings out;
    auto traces = store::Operations(*store_).PendingTerminalOperationTraces(limit);
    EXPECT_OK(traces);
    for (const auto& t : traces.value_or(std::vector<struct OperationTrace>{})) out.push_back(t.operation_id);
    return out;
  };
  // Needs both a settled operation and a pending trace, which leaves ids 1 and 2. The least
  // recently updated comes first: second 2 for ids[2], second 3 for ids[1]. A limit of 0 does not
  // mean an empty result.
  EXPECT_EQ(list(0), (Strings{ids[2], ids[1]}));
  // The limit keeps the front of the list, the trace that has waited longest.
  EXPECT_EQ(list(1), (Strings{ids[2]}));
  // Once its operation is settled, the trace of ids[0] is listed too, and it comes last with its
  // update at second 4.
  ASSERT_OK(store::Operations(*store_).SettleOperation(ids[0], "failed", "", "", Time::now()));
  EXPECT_EQ(list(500), (Strings{ids[2], ids[1], ids[0]}));
}

}  // namespace
}  // namespace tv::store
