/*
 * Pins down the JSON form of the records exchanged with the daemon, byte for byte. Golden cases
 * build a record in code, compare its printed form with a fixture file, then decode the fixture
 * strictly and print it again, so an error in either direction shows. The other tests cover what
 * fixtures cannot: compact encoding and escapes, lenient against strict decoding, the wording of
 * type errors, and decoding over a record that already holds values. Probe records defined here
 * try field options on their own, apart from any feature's records.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agents/wire.h"
#include "base/json.h"
#include "ipc/records.h"
#include "kb/wire.h"
#include "memory/wire.h"
#include "session/wire.h"
#include "store/mem_records.h"
#include "store/mem_topics.h"
#include "store/projects.h"
#include "store/runs.h"
#include "store/sessions.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "zalo/wire.h"

namespace tv::ipc {

// A record of the test's own, described the way any feature describes its
// records: a time marked omit-when-empty, a nested object, an optional flag.
struct ProbeInner {
  std::string label;
};
// Each field shows a different rule for an empty value: the time is written anyway, the nested
// object is written as {}, and the flag and the count are left out.
struct Probe {
  Time seen;
  ProbeInner inner;
  std::optional<bool> flag;
  uint64_t count = 0;
};
// The specialisations stand outside the unnamed namespace below, because they must belong to the
// same namespace as the template they specialise. Each description is a function-local static,
// built on the first call, so the returned reference stays valid.
template <>
const RecordDesc& describe<ProbeInner>() {
  static const RecordDesc d("ProbeInner", {field<&ProbeInner::label>("label", kOmitEmpty)});
  return d;
}
template <>
const RecordDesc& describe<Probe>() {
  // Keys are encoded in the order listed here, which the exact strings in the tests rely on.
  static const RecordDesc d("Probe", {
                                         field<&Probe::seen>("seen", kOmitEmpty),
                                         object<&Probe::inner>("inner"),
                                         field<&Probe::flag>("flag", kOmitEmpty),
                                         field<&Probe::count>("count", kOmitEmpty),
                                     });
  return d;
}

// Nested records held in std::optional: one left out when absent, one null.
struct ProbeMaybe {
  std::optional<ProbeInner> gone;
  std::optional<ProbeInner> shown;
};
template <>
const RecordDesc& describe<ProbeMaybe>() {
  static const RecordDesc d("ProbeMaybe", {object<&ProbeMaybe::gone>("gone", kOmitEmpty),
                                           object<&ProbeMaybe::shown>("shown")});
  return d;
}

namespace {

std::string fixture(const std::string& name) { return test::readTestFixture("ipc/" + name); }

// A text that does not parse is reported as a failure and gives the zero time, so the case goes on
// and its comparison will most likely fail too.
Time at(std::string_view s) {
  auto t = parseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(Time{});
}

// Lets decoders of different result types share one table signature; success becomes a default
// Error.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

// The printed form used by the fixtures, unlike the compact text from encode().
template <class R>
std::string printed(const R& r) {
  std::ostringstream os;
  EXPECT_OK(printJSON(os, toJSON(r)));
  return os.str();
}

// A golden case: the record built in code prints exactly as the fixture, and
// the fixture decodes into a record that prints the same bytes again.
struct Golden {
  // Both functions hide the record type, so one vector can hold cases for different records and
  // for lists.
  std::string file;
  std::function<std::string()> print;
  std::function<Result<std::string>(std::string_view)> reprint;
};

// Chooses the decoder from the type: one with a value_type, such as a vector of topics, goes
// through decodeList, anything else through decode. The value is captured by copy, so the caller
// may go on changing its record after making a case.
template <class R>
Golden golden(std::string file, R value) {
  return {std::move(file), [value] { return printed(value); },
          [](std::string_view text) -> Result<std::string> {
            if constexpr (requires { typename R::value_type; }) {
              auto r = decodeList<typename R::value_type>(text, DecodeMode::kStrict);
              if (!r) return fail(r.error());
              return printed(*r);
            } else {
              auto r = decode<R>(text, DecodeMode::kStrict);
              if (!r) return fail(r.error());
              return printed(*r);
            }
          }};
}

// exit_code stays unset here, which must differ on the wire from an exit code of 0. The two times
// differ in offset and in fraction digits, so the fixture also fixes how both are kept.
store::Session liveSession() {
  store::Session s;
  s.id = "1234";
  s.project = "demo";
  s.agent = "claude-code";
  s.cwd = "/home/u/demo";
  s.status = "running";
  s.pid = 4242;
  s.log_path = "/home/u/.tellvane/logs/1234.log";
  s.created_at = at("2025-03-04T05:06:07.080Z");
  s.updated_at = at("2025-03-04T12:06:07.123456789+07:00");
  return s;
}

// Each case pairs a fixture name with the record expected to produce it. Changing a value here
// means changing that fixture as well, since the comparison covers every byte.
std::vector<Golden> goldenCases() {
  std::vector<Golden> cases;
  // No exit code yet: the key is absent; empty omittable keys are left out.
  cases.push_back(golden("session_live.json", liveSession()));

  // Exit code 0 is written; every omittable key set; offsets kept.
  store::Session ex;
  ex.id = "0007";
  ex.project = "demo";
  ex.name = "Tiếng Việt <bot> & co";
  ex.agent = "codex";
  ex.cwd = "/home/u/demo/wt";
  ex.branch = "feature/x";
  ex.git_root = "/home/u/demo";
  ex.worktree = true;
  ex.claude_session_id = "c0ffee";
  ex.status = "exited";
  ex.pid = 99;
  // The field is optional, so 0 is a present value and must be written, unlike an empty string in
  // an omittable field.
  ex.exit_code = 0;
  ex.log_path = "/home/u/.tellvane/logs/0007.log";
  ex.created_at = at("2025-01-01T00:00:00Z");
  ex.updated_at = at("2024-12-31T18:30:00.500-05:30");
  ex.safe = true;
  ex.rss = 1048576;
  ex.credential_failure = true;
  ex.credential_note = "login expired";
  // Filled by position, so reordering the members of this type would change what each value means.
  ex.tuning = {"Luôn trả lời bằng tiếng Việt", true, "", false, 3, true};
  cases.push_back(golden("session_exited_zero.json", ex));

  // Never checked: zero time written; absent id list written as null.
  UpdateStatus us;
  us.enabled = true;
  us.current = "v0.1.0";
  us.state = "idle";
  cases.push_back(golden("update_status_unchecked.json", us));

  session::SpawnRequest sp;
  sp.project = "demo";
  sp.agent = "claude-code";
  cases.push_back(golden("spawn_minimal.json", sp));

  store::Run run;
  run.id = "r-01";
  run.project = "demo";
  run.prompt = "fix the bug";
  run.n = 2;
  run.created_at = at("2025-06-01T10:00:00+02:00");
  run.base_commit = "abc123";
  cases.push_back(golden("run_listed.json", run));
  // The earlier case holds its own copy of run, so adding members now gives a second case without
  // altering the first. The second member has no finish time, which covers an absent optional time
  // inside a list.
  run.members = {
      {"r-01", 1, "1001", "/h/worktrees/r-01/1", "tellvane/r-01/1", "completed", at("2025-06-01T10:05:00.25+02:00")},
      {"r-01", 2, "1002", "/h/worktrees/r-01/2", "tellvane/r-01/2", "pending", std::nullopt},
  };
  cases.push_back(golden("run_read.json", run));

  // Embedded records' keys come at their place, in their own order.
  store::Project p;
  p.id = "001";
  p.name = "demo";
  p.path = "/home/u/demo";
  p.created_at = Time::fromUnix(at("2025-02-03T04:05:06Z").unix(), 1);
  // The directory list is present and filled, which an absent list must not be confused with.
  p.brain = {"/home/u/demo/brain", "managed", std::vector<std::string>{"docs", "notes"}, false};
  p.tuning.prompt_suffix = "Kiểm tra lại";
  p.tuning.prompt_suffix_on = true;
  cases.push_back(golden("project.json", p));

  // A default list record, for comparison with the full one below.
  cases.push_back(golden("mem_record_list_null.json", memory::MemRecordList{}));

  // Present empty list [] against null; map keys in byte order; an optional
  // time that is set to the zero time is still written.
  memory::MemRecordList ml;
  store::MemRecord r1;
  r1.id = 7;
  r1.topic = "quickNOTE";
  r1.prompt = "note: gọi lại khách";
  r1.created_at = at("2025-05-05T05:05:05Z");
  // Also filled by position. Its last member is a time set to the zero value, and its topic holds
  // a newline that has to be escaped.
  store::MemRecord r2{8, "decisions\nquickNOTE", "db", "chọn db", "sqlite", "arch", "1234", "demo", "b-1", "zalo", "acc",
               "th", 10, 12, 8, at("2025-05-05T12:05:05.9+07:00"), Time{}};
  ml.records = std::vector<store::MemRecord>{r1, r2};
  // Given out of order on purpose: in byte order "Zeta" comes first, since capitals sort before
  // small letters, then "alpha" and "quickNOTE".
  ml.counts = CountMap{{"quickNOTE", 3}, {"alpha", 2}, {"Zeta", 1}};
  ml.topics = std::vector<store::MemTopic>{};
  ml.total = 2;
  ml.unread = {{"alpha", 1}};
  ml.trash = 1;
  cases.push_back(golden("mem_record_list_full.json", ml));

  store::MemTopic root;
  root.name = "root";
  // Sets values the root leaves at their defaults, so the two entries show the sparse and the
  // filled form of the same record.
  store::MemTopic child{"b1", "child", "raw", "d", "r", "n", "nc", 1, true, "sn", 500, "merge", 300, true};
  cases.push_back(golden("mem_topics.json", std::vector<store::MemTopic>{root, child}));

  kb::KBPendingItem item;
  item.node.id = "_pending/ops/deploy.md";
  item.node.parent_id = "_pending/ops";
  item.node.name = "Deploy";
  item.node.short_text = "how to deploy";
  item.node.tags = {"ops"};
  item.node.status = "proposed";
  item.node.writable = true;
  item.target_id = "ops/deploy.md";
  item.target_space = "ops";
  kb::KBPendingResult kb;
  kb.items = std::vector<kb::KBPendingItem>{item};
  kb.truncated = true;
  cases.push_back(golden("kb_pending_result.json", kb));

  zalo::ZaloPendingReviewRequest zr;
  // An empty list that is present, not an absent one.
  zr.members = std::vector<std::string>{};
  cases.push_back(golden("zalo_review_request_null.json", zr));
  return cases;
}

// The first comparison tests the encoder against the fixture. The second decodes the fixture and
// prints it again, so a field the decoder drops or alters also shows. Strict decoding adds that
// the fixture holds no key the record does not describe.
TEST(IpcRecords, GoldenEncodingAndRoundTrip) {
  for (const auto& c : goldenCases()) {
    std::string want = fixture(c.file);
    EXPECT_EQ(c.print(), want) << c.file;
    auto again = c.reprint(want);
    // Fatal, because the next line reads the decoded value.
    ASSERT_TRUE(again.has_value()) << c.file << ": " << again.error().message();
    EXPECT_EQ(*again, want) << c.file;
  }
}

TEST(IpcRecords, CompactEncodingAndEscapes) {
  session::SpawnRequest sp;
  sp.project = "demo";
  sp.agent = "claude-code";
  EXPECT_EQ(encode(sp), R"({"project":"demo","agent":"claude-code"})");

  session::StreamEvent ev{"error", "a<b>&c\u2028d\u2029", ""};
  EXPECT_EQ(encode(ev), R"({"type":"error","data":"a\u003cb\u003e\u0026c\u2028d\u2029"})");
  // Invalid UTF-8 never throws; each bad byte is written as U+FFFD.
  ev.data = "bad\xff\xc3(";
  EXPECT_EQ(encode(ev), R"({"type":"error","data":"bad\ufffd\ufffd("})");

  std::vector<agents::AgentInfo> none;
  // An empty vector is written as [], while an optional that is not set is written as null, as the
  // next case shows.
  EXPECT_EQ(encode(none), "[]");
  zalo::ZaloPendingReview rv{"g1", false, std::nullopt};
  EXPECT_EQ(encode(rv), R"({"group_id":"g1","approve":false,"results":null})");
  // Inserted as u2, u1 but written as u1, u2, so the output does not depend on insertion order.
  rv.results = CountMap{{"u2", 0}, {"u1", 1}};
  EXPECT_EQ(encode(rv), R"({"group_id":"g1","approve":false,"results":{"u1":1,"u2":0}})");
  StatusResponse st;
  st.app = "tellvane";
  // The largest uint64 value. It has to come out digit for digit, which a trip through double or a
  // signed type would spoil.
  st.mem_total = 18446744073709551615ull;
  EXPECT_EQ(encode(st),
            R"({"app":"tellvane","version":"","pid":0,"started_at":"0001-01-01T00:00:00Z","mem_total":18446744073709551615})");
}

// Lenient decoding skips keys the record does not know, so replies may gain keys without breaking
// older readers. Strict decoding refuses the same text and names the key it met.
TEST(IpcRecords, LenientDecodeIgnoresUnknownKeysStrictRefusesThem) {
  std::string text = fixture("session_reply_extra.json");
  auto s = decode<store::Session>(text);
  ASSERT_OK(s);
  EXPECT_EQ(s->id, "1234");
  EXPECT_EQ(s->status, "idle");
  EXPECT_EQ(s->pid, 5);
  // The offset is kept as received and not converted to UTC.
  EXPECT_EQ(formatRFC3339Nano(s->created_at), "2025-03-04T05:06:07+09:00");
  EXPECT_TRUE(s->updated_at.isZero());
  EXPECT_FALSE(s->exit_code.has_value());

  auto strict = decode<store::Session>(text, DecodeMode::kStrict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), R"(json: unknown field "future_field")");

  // Nested records are strict too.
  auto nested = decode<store::Run>(R"({"id":"r","members":[{"idx":1,"bogus":2}]})", DecodeMode::kStrict);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), R"(json: unknown field "bogus")");
  EXPECT_TRUE(decode<store::Run>(R"({"id":"r","members":[{"idx":1,"bogus":2}]})").has_value());

  // Strict text rules come with strict mode: one value, no byte-order mark.
  std::string body = R"({"project":"demo","agent":"codex"})";
  EXPECT_TRUE(decode<session::SpawnRequest>(body, DecodeMode::kStrict).has_value());
  // The three bytes are the UTF-8 byte-order mark, refused in strict mode and skipped in lenient
  // mode.
  auto bom = decode<session::SpawnRequest>("\xEF\xBB\xBF" + body, DecodeMode::kStrict);
  ASSERT_FALSE(bom.has_value());
  EXPECT_NE(bom.error().message().find("invalid character"), std::string::npos);
  EXPECT_TRUE(decode<session::SpawnRequest>("\xEF\xBB\xBF" + body).has_value());
  // Two complete objects back to back: the first is valid alone, so only a check for text after it
  // can refuse this.
  auto two = decode<session::SpawnRequest>(body + body, DecodeMode::kStrict);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "only one JSON value is allowed");
}

// Each row carries its own decoder, because the record type differs from row to row. The expected
// text gives the full path to the bad value: Run.members[1].idx counts elements from 0, a map key
// is quoted as in counts["a"], and a list at the top is called []Session.
TEST(IpcRecords, DecodeTypeErrorsNameTheField) {
  struct Case {
    std::function<Error(std::string_view)> dec;
    std::string in, want;
  } cases[] = {
      {[](auto t) { return errOf(decode<store::Session>(t)); }, R"({"pid":"12"})",
       "json: cannot unmarshal string into field Session.pid of type int64"},
      {[](auto t) { return errOf(decode<store::Session>(t)); }, R"({"pid":1.5})",
       "json: cannot unmarshal number 1.5 into field Session.pid of type int64"},
      {[](auto t) { return errOf(decode<store::Session>(t)); }, R"({"remind_every":true})",
       "json: cannot unmarshal bool into field Session.remind_every of type int64"},
      {[](auto t) { return errOf(decode<store::Session>(t)); }, R"({"exit_code":"0"})",
       "json: cannot unmarshal string into field Session.exit_code of type int64"},
      {[](auto t) { return errOf(decode<store::Session>(t)); }, R"({"created_at":"yesterday"})",
       "json: field Session.created_at: parse time \"yesterday\": not RFC 3339"},
      {[](auto t) { return errOf(decode<StatusResponse>(t)); }, R"({"mem_used":-1})",
       "json: cannot unmarshal number -1 into field StatusResponse.mem_used of type uint64"},
      {[](auto t) { return errOf(decode<store::Run>(t)); }, R"({"members":[{},{"idx":"2"}]})",
       "json: cannot unmarshal string into field Run.members[1].idx of type int64"},
      {[](auto t) { return errOf(decode<store::Run>(t)); }, R"({"members":{}})",
       "json: cannot unmarshal object into field Run.members of type list of RunMember"},
      {[](auto t) { return errOf(decode<memory::MemRecordList>(t)); }, R"({"counts":{"a":"x"}})",
       "json: cannot unmarshal string into field MemRecordList.counts[\"a\"] of type int64"},
      {[](auto t) { return errOf(decode<store::BrainConfig>(t)); }, R"({"published_dirs":["a",3]})",
       "json: cannot unmarshal number 3 into field BrainConfig.published_dirs[1] of type string"},
      {[](auto t) { return errOf(decode<store::Session>(t)); }, R"([1])",
       "json: cannot unmarshal array into field Session of type Session"},
      {[](auto t) { return errOf(decodeList<store::Session>(t)); }, R"({})",
       "json: cannot unmarshal object into field []Session of type list of Session"},
      {[](auto t) { return errOf(decode<store::Session>(t)); }, R"({"pid":)", "parse error"},
  };
  for (const auto& c : cases) {
    Error e = c.dec(c.in);
    ASSERT_FALSE(e.ok()) << c.in;
    // A substring is enough, since the last row fixes only "parse error" and leaves the rest of
    // the message open.
    EXPECT_NE(e.message().find(c.want), std::string::npos) << c.in << "\n got: " << e.message();
  }
}

// Decoding writes over the record it is given. In a fresh record an absent key and a null look the
// same; in a prepared one the test shows where they differ.
TEST(IpcRecords, DecodeOverlaysLikeGo) {
  // Missing and null keys give zero values in a fresh record.
  auto fresh = decode<store::Session>(R"({"id":"1","name":null,"exit_code":null,"members":null})");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->name, "");
  EXPECT_FALSE(fresh->exit_code.has_value());
  EXPECT_FALSE(fresh->tuning.smart_remind);

  // Into a prepared record, absent keys and null scalars keep what was
  // there, null optionals and lists reset.
  store::Session s;
  // smart_remind lives in the nested tuning member but is a key of the session object itself,
  // because embedded records add their keys to the outer one.
  s.tuning.smart_remind = true;
  s.name = "kept";
  s.exit_code = 3;
  // The null leaves the string name alone but clears the optional exit_code.
  ASSERT_OK(decodeTextInto(R"({"id":"9","name":null,"exit_code":null})", s));
  EXPECT_EQ(s.id, "9");
  EXPECT_EQ(s.name, "kept");
  EXPECT_TRUE(s.tuning.smart_remind);
  EXPECT_FALSE(s.exit_code.has_value());
  ASSERT_OK(decodeTextInto(R"({"smart_remind":false,"exit_code":0})", s));
  EXPECT_FALSE(s.tuning.smart_remind);
  // Zero and false are real values: both are stored and neither counts as absent.
  EXPECT_EQ(s.exit_code, 0);

  UpdateStatus us;
  // null clears the list to absent, while [] leaves a present list with no elements. Callers can
  // therefore tell "not known" from "none".
  us.live_session_ids = std::vector<std::string>{"1"};
  ASSERT_OK(decodeTextInto(R"({"live_session_ids":null})", us));
  EXPECT_FALSE(us.live_session_ids.has_value());
  ASSERT_OK(decodeTextInto(R"({"live_session_ids":[]})", us));
  ASSERT_TRUE(us.live_session_ids.has_value());
  EXPECT_TRUE(us.live_session_ids->empty());

  // Keys match without regard to case when no field has them exactly.
  auto folded = decode<store::Session>(R"({"PID":5,"Exit_Code":2,"Smart_Remind":true})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->pid, 5);
  EXPECT_EQ(folded->exit_code, 2);
  EXPECT_TRUE(folded->tuning.smart_remind);
  // Matching without case is not a matter of leniency, so it also holds in strict mode.
  EXPECT_TRUE(decode<store::Session>(R"({"PID":5})", DecodeMode::kStrict).has_value());

  // A null body decodes to the zero record.
  EXPECT_TRUE(decode<store::Session>("null").has_value());
}

// The unknown key "extra" is dropped on decoding and does not come back when the list is encoded.
// Every key of the record is written, even when false or empty.
TEST(IpcRecords, ListsOfRecordsAtTheTop) {
  auto list = decodeList<agents::AgentInfo>(R"([{"id":"codex","installed":true,"extra":1},{"id":"hermes"}])");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].installed);
  EXPECT_EQ((*list)[1].id, "hermes");
  EXPECT_EQ(encode(*list),
            R"([{"id":"codex","name":"","binary":"","installed":true,"supported":false,"enabled":false,"system":false,"locked":false,"can_resume":false},{"id":"hermes","name":"","binary":"","installed":false,"supported":false,"enabled":false,"system":false,"locked":false,"can_resume":false}])");
  // A null in place of the list gives an empty list, not an error.
  auto empty = decodeList<agents::AgentInfo>("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(IpcRecords, TimesAreNeverOmittedNestedObjectsAlwaysWritten) {
  Probe p;
  // seen is marked omit-when-empty and is written all the same. inner appears as {} because its
  // only key is empty and omittable, and the unset flag and zero count are gone.
  EXPECT_EQ(encode(p), R"({"seen":"0001-01-01T00:00:00Z","inner":{}})");
  // A flag set to false is present, so it is written; only an unset one is left out.
  p.flag = false;
  p.inner.label = "x";
  EXPECT_EQ(encode(p), R"({"seen":"0001-01-01T00:00:00Z","inner":{"label":"x"},"flag":false})");
  auto back = decode<Probe>(R"({"inner":{"label":"y","z":1},"flag":true,"count":7})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->inner.label, "y");
  EXPECT_EQ(back->flag, true);
  EXPECT_EQ(back->count, 7u);
  // The stray key is inside the nested object, which is decoded as strictly as its parent.
  auto strict = decode<Probe>(R"({"inner":{"z":1}})", DecodeMode::kStrict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), R"(json: unknown field "z")");
  auto wrong = decode<Probe>(R"({"inner":"y"})");
  ASSERT_FALSE(wrong.has_value());
  // The message gives the path of the field and the record type expected there, not just the JSON
  // kind found.
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal string into field Probe.inner of type ProbeInner");
}

// Covers both ways of marking an optional nested object: gone drops its key when unset, shown
// writes null. Decoding turns null back into an unset optional and {} into a present one.
TEST(IpcRecords, OptionalNestedObjectsOmittedOrNullWhenAbsent) {
  ProbeMaybe m;
  EXPECT_EQ(encode(m), R"({"shown":null})");
  m.gone = ProbeInner{};  // present though empty: still written
  m.shown = ProbeInner{"s"};
  EXPECT_EQ(encode(m), R"({"gone":{},"shown":{"label":"s"}})");
  auto back = decode<ProbeMaybe>(R"({"gone":{"label":"g"},"shown":null})");
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->gone.has_value());
  EXPECT_EQ(back->gone->label, "g");
  EXPECT_FALSE(back->shown.has_value());
  ProbeMaybe over;
  over.shown = ProbeInner{"old"};
  // {} names no keys, so a record already there keeps its label. A null here would have cleared
  // it.
  ASSERT_OK(decodeTextInto(R"({"shown":{}})", over));
  ASSERT_TRUE(over.shown.has_value());
  EXPECT_EQ(over.shown->label, "old");  // overlaid like Go, not replaced
  auto wrong = decode<ProbeMaybe>(R"({"gone":[]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal array into field ProbeMaybe.gone of type ProbeInner");
}

// The status code travels inside the error, not just in its text, so callers can still branch on
// 404 after the error has been wrapped with more context. The "daemon: " prefix is added by
// toError() and is not part of the message given.
TEST(IpcRecords, APIErrorCarriesStatusAndMessage) {
  Error e = APIError{404, "session not found"}.toError();
  EXPECT_EQ(e.message(), "daemon: session not found");
  const APIError* a = wrap(e, "stop").as<APIError>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status_code, 404);
  auto body = decode<ErrorResponse>(R"({"error":"bad"})");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->error, "bad");
}

}  // namespace
}  // namespace tv::ipc
