// The output shaping of the MCP tools: text fields cut on a character
// boundary, list and memory pages bounded by the measured reply size, and
// terminal output cleaned into text.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "mcp/shape.h"
#include "mcp/tools.h"

namespace tv::mcp {
namespace {

using nlohmann::ordered_json;

// cutTextField edits the string in place and returns whether it cut. The limit of 32768 bytes is
// on the kept text and the ellipsis is added on top, so a cut field can reach 32771 bytes. In the
// "é" case the input is 32767 + 2 = 32769 bytes and a cut at 32768 would land inside the two-byte
// character, so 32767 bytes are kept.
TEST(McpTextField, CutsOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::string want;
    bool cut;
  } cases[] = {
      {std::string(32768, 'a'), std::string(32768, 'a'), false},
      {std::string(32769, 'a'), std::string(32768, 'a') + "…", true},
      // "é" would straddle the cut: the kept part ends before it.
      {std::string(32767, 'a') + "é", std::string(32767, 'a') + "…", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(cutTextField(s), c.cut) << c.in.size();
    EXPECT_EQ(s, c.want) << c.in.size();
  }
}

// The same 40000-byte text goes into every string field set here, so the size that comes out tells
// which fields are cut: 32771 bytes for a cut one, 40000 for one passed on whole.
TEST(McpSanitize, CutsTheNamedFieldsOnly) {
  const std::string big(40000, 'x');
  store::Session s;
  s.id = s.project = s.name = s.agent = s.cwd = s.claude_session_id = s.status = s.log_path = s.credential_note = big;
  s.branch = s.git_root = big;
  s.tuning.prompt_prefix = s.tuning.prompt_suffix = big;
  s.tuning.remind_every = 7;
  auto out = sanitizeMCPSession(s);
  EXPECT_TRUE(out.cut);
  // 32768 is the kept text and 3 is the length of "…" in UTF-8.
  for (const std::string* f : {&out.value.id, &out.value.project, &out.value.name, &out.value.agent, &out.value.cwd,
                               &out.value.claude_session_id, &out.value.status, &out.value.log_path,
                               &out.value.credential_note, &out.value.tuning.prompt_prefix,
                               &out.value.tuning.prompt_suffix})
    EXPECT_EQ(f->size(), 32768u + 3);
  // branch and git_root come back at their full 40000 bytes. Bounding them in a list is left to
  // the measured reply size, not to the field cut.
  EXPECT_EQ(out.value.branch, big);
  EXPECT_EQ(out.value.git_root, big);
  EXPECT_EQ(out.value.tuning.remind_every, 7);

  // The name is short and brain_root is not cut, so the flag can come from the nested
  // prompt_suffix alone. It has to be carried up from the tuning to the project.
  store::Project p;
  p.name = "short";
  p.brain.brain_root = big;
  p.tuning.prompt_suffix = big;
  auto po = sanitizeMCPProject(p);
  EXPECT_TRUE(po.cut) << "the prompt tuning's cut counts for the project";
  EXPECT_EQ(po.value.brain.brain_root, big);

  agents::AgentInfo a;
  a.path = big;
  a.enabled = true;
  auto ao = sanitizeMCPAgent(a);
  EXPECT_TRUE(ao.cut);
  EXPECT_TRUE(ao.value.enabled);
  // An agent with nothing long in it must not report a cut, or a page holding it would be marked
  // truncated for no reason.
  EXPECT_FALSE(sanitizeMCPAgent(agents::AgentInfo{}).cut);

  store::MemTopic t;
  t.note = big;
  t.snap_note = big;
  // The topic with nothing to cut comes first, so the list's flag has to be gathered over its
  // elements. The order and the number of topics stay as given, which lets index 1 be checked
  // below.
  auto to = sanitizeMCPTopics({store::MemTopic{}, t});
  ASSERT_EQ(to.value.size(), 2u);
  EXPECT_TRUE(to.cut);
  EXPECT_EQ(to.value[1].note.size(), 32768u + 3);
  EXPECT_EQ(to.value[1].snap_note, big);
  EXPECT_FALSE(sanitizeMCPTopics({}).cut);
}

// Ids start at 1000, so the id of an item tells its index in the full list: "1200" is index 200.
// field_bytes sets the length of cwd and with it the weight of a session in a reply.
std::vector<store::Session> sessions(size_t n, size_t field_bytes = 4) {
  std::vector<store::Session> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].id = std::to_string(1000 + i);
    out[i].cwd = std::string(field_bytes, 'c');
  }
  return out;
}

// Pages sessions the way a list tool does: sanitizeMCPSession shapes the items, and the lambda
// turns the generic page into the tool's own output type, which is the type mcpToolWireSize is
// given in these tests.
Result<ListSessionsOutput> page(const std::vector<store::Session>& items, int64_t cursor, int64_t limit) {
  return boundedMCPPage<store::Session, ListSessionsOutput>(
      items, cursor, limit, sanitizeMCPSession,
      [](Page<store::Session> p) { return ListSessionsOutput{std::move(p.items), p.next_cursor, p.truncated}; });
}

// A limit of 0 means the default of 100 and a larger one is capped at 200. next_cursor is the
// index of the first item not returned, and 0 when nothing is left: 250 items from cursor 200 give
// 50 items and 0.
TEST(McpPage, WindowsAndCursors) {
  struct Case {
    size_t n;
    int64_t cursor, limit;
    size_t want_items;
    int64_t want_next;
    bool want_truncated;
  } cases[] = {
      {250, 0, 0, 100, 100, true},   // the default limit
      {250, 0, 500, 200, 200, true},  // at most 200
      {250, 200, 0, 50, 0, false},   // the last page
      {10, 10, 0, 0, 0, false},      // at the end
      {10, 99, 0, 0, 0, false},      // past the end
      {150, 100, 0, 50, 0, false},
      {0, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto items = sessions(c.n);
    auto out = page(items, c.cursor, c.limit);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->items.size(), c.want_items) << c.n << " " << c.cursor << " " << c.limit;
    EXPECT_EQ(out->next_cursor, c.want_next) << c.n << " " << c.cursor << " " << c.limit;
    EXPECT_EQ(out->truncated, c.want_truncated) << c.n << " " << c.cursor << " " << c.limit;
    // Pages at or past the end are empty, so the first item may be read only after this check.
    if (!out->items.empty()) {
      EXPECT_EQ(out->items[0].id, std::to_string(1000 + c.cursor));
    }
  }
  // Negative values are refused, while a limit that is too large or a cursor past the end is
  // accepted.
  EXPECT_EQ(page(sessions(3), -1, 0).error().message(), "cursor must not be negative");
  EXPECT_EQ(page(sessions(3), 0, -1).error().message(), "limit must not be negative");
  // A cut field makes even the last page truncated.
  auto cut = sessions(2);
  // Both sessions are on the page, so nothing but the cut name can set truncated here.
  cut[1].name = std::string(40000, 'n');
  EXPECT_TRUE(page(cut, 0, 0)->truncated);
}

TEST(McpPage, ShrinksFromTheEndToFit) {
  // Three small sessions, then three of ~60 KB: each large one takes about
  // twice that in a reply (structured and as text), so only two fit.
  auto items = sessions(3);
  // 30000 bytes stay under the 32768 field limit, so sanitizing changes nothing and items must be
  // dropped. A large session has 60000 bytes of text, about 120000 in a reply: two come to 240000,
  // under 262144, and three to 360000.
  auto large = sessions(3, 30000);
  for (auto& s : large) s.name = std::string(30000, 'n');
  items.insert(items.end(), large.begin(), large.end());
  auto out = page(items, 0, 0);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->items.size(), 5u);
  // The cursor counts the items kept, 0 + 5, so the next call starts with the session that was
  // dropped.
  EXPECT_EQ(out->next_cursor, 5);
  EXPECT_TRUE(out->truncated);
  EXPECT_LE(mcpToolWireSize(*out), kMaxReply);

  // An item that alone does not fit is an error, never an empty page.
  std::vector<store::Session> huge = sessions(1);
  // Five fields of 30000 bytes make 150000, or 300000 when sent twice. No field is long enough to
  // be cut, so this one session cannot be made to fit.
  huge[0].cwd = huge[0].name = huge[0].agent = huge[0].log_path = huge[0].project = std::string(30000, 'h');
  EXPECT_EQ(page(huge, 0, 0).error().message(), "one MCP collection item exceeds 262144 bytes after sanitizing");
}

TEST(McpPage, KeepsTheLargestPageThatFitsWithEscapingText) {
  // Texts whose escaped forms are longer than they are (quotes, <, &,
  // controls, U+2028) and multi-byte characters: the page found must fit,
  // and one more item must not.
  const std::string chunk = "\"<&>\\\x01\u2028é漢 ";
  // Names are built from whole 15-byte chunks up to at least bytes + i, so they grow along the
  // list and the size of a page cannot be worked out from one item.
  for (size_t bytes : {2000u, 5003u, 9999u}) {
    std::vector<store::Session> items = sessions(60);
    for (size_t i = 0; i < items.size(); ++i) {
      std::string s;
      while (s.size() < bytes + i) s += chunk;
      items[i].name = s;
    }
    auto out = page(items, 0, 0);
    ASSERT_TRUE(out) << out.error().message();
    // This also guards the index used below: if the page held all 60 sessions there would be no
    // next one to add.
    ASSERT_LT(out->items.size(), items.size()) << bytes;
    EXPECT_LE(mcpToolWireSize(*out), kMaxReply) << bytes;
    // The copy keeps the page's cursor and truncated flag, so the added session is the one
    // difference between the two measured replies. It is sanitized first, as the page's own items
    // were.
    ListSessionsOutput more = *out;
    more.items.push_back(sanitizeMCPSession(items[out->items.size()]).value);
    EXPECT_GT(mcpToolWireSize(more), kMaxReply) << bytes;
  }
}

TEST(McpWireSize, CountsTheLongestIdAndTheLineEnd) {
  StopSessionOutput o{"1234", true};
  std::string result = encodeJSON(toolResultJSON(ipc::toJSON(o)));
  std::string id;
  // The size is taken without the request id, so room is kept for a long one: 128 characters that
  // each escape to six bytes, 768 bytes in all.
  for (int i = 0; i < 128; ++i) id += "\\u0000";
  std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":" + result + "}\n";
  EXPECT_EQ(mcpToolWireSize(o), static_cast<int64_t>(reply.size()));
}

// Two routes to the same bytes, which have to agree on key order, numbers and escapes. The outputs
// cover an empty object, a flat one, and one with control characters, multi-byte text and nesting.
TEST(McpToolResult, TextIsTheEncodedResultByteForByte) {
  using OJ = nlohmann::ordered_json;
  const OJ outputs[] = {
      OJ::object(),
      OJ{{"id", "1234"}, {"stopped", true}},
      OJ{{"text", "quotes \" and \\ backslashes, </script>, a tab\t, a newline\n, \x01"},
         {"vi", "Tiếng Việt có dấu"},
         {"nested", OJ{{"list", OJ::array({1, -2.5, nullptr, "x"})}, {"empty", OJ::array()}}}},
  };
  for (const OJ& o : outputs) {
    SCOPED_TRACE(o.dump());
    EXPECT_EQ(toolResultText(o), encodeJSON(toolResultJSON(o)));
  }
}

// Ids fall from 100, so the records are newest first and the last one has the lowest id, which is
// where the next page has to continue.
std::vector<store::MemRecord> memRecords(size_t n, size_t answer_bytes = 10) {
  std::vector<store::MemRecord> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].id = static_cast<int64_t>(100 - i);
    out[i].answer = std::string(answer_bytes, 'a');
  }
  return out;
}

// A full page cannot tell whether older records exist, so it points onward anyway: 5 records with
// limit 5 have ids 100 to 96, and next_before is 96. With 3 records for a limit of 5 the end is
// known, and next_before is 0.
TEST(McpMemoryPage, FullPagesPointBelowTheirLastRecord) {
  store::MemTopic topic;
  topic.name = "decisions";
  struct Case {
    size_t n;
    int64_t limit;
    int64_t want_next;
    bool want_truncated;
  } cases[] = {
      {5, 5, 96, true},  // full: older records may exist
      {3, 5, 0, false},
      {0, 5, 0, false},
  };
  for (const auto& c : cases) {
    auto out = boundMCPMemoryOutput(memRecords(c.n), {topic}, 42, c.limit);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->records.size(), c.n);
    EXPECT_EQ(out->next_before, c.want_next) << c.n;
    EXPECT_EQ(out->truncated, c.want_truncated) << c.n;
    // The total is passed through as given and is not worked out from the records on the page.
    EXPECT_EQ(out->total, 42);
    ASSERT_EQ(out->topics.size(), 1u);
  }
  // next_before is left out of the JSON when there is none.
  EXPECT_FALSE(ipc::toJSON(*boundMCPMemoryOutput(memRecords(1), {}, 1, 5)).contains("next_before"));

  // Records that do not fit are dropped from the end; topics ride whole.
  auto out = boundMCPMemoryOutput(memRecords(10, 30000), {topic}, 10, 50);
  ASSERT_TRUE(out) << out.error().message();
  // Ten answers of 30000 bytes are 300000 bytes before they are counted twice, so some records
  // must go although 10 is well under the limit of 50.
  EXPECT_LT(out->records.size(), 10u);
  EXPECT_GT(out->records.size(), 0u);
  // next_before comes from the last record kept, not the last one fetched, so the dropped records
  // are found by the next call.
  EXPECT_EQ(out->next_before, out->records.back().id);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->topics.size(), 1u);

  std::vector<store::MemRecord> huge = memRecords(1);
  // Even with all five fields cut to 32771 bytes the record holds 163855 bytes of text, or about
  // 327000 in a reply, so cutting cannot save it.
  huge[0].topic = huge[0].title = huge[0].prompt = huge[0].answer = huge[0].tags = std::string(40000, 'h');
  EXPECT_EQ(boundMCPMemoryOutput(huge, {}, 1, 50).error().message(),
            "one MCP memory record exceeds 262144 bytes after sanitizing");
}

// The cases fix how the rules meet: a backspace takes back the character before it but not a
// newline, a lone carriage return becomes a newline, a bad byte becomes U+FFFD, and blanks are
// trimmed at both ends while a tab inside stays.
TEST(McpPromptOutput, CleansTerminalBytes) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"ab\bc", "ac"},
      {"x\r\ny", "x\ny"},
      {"x\ry", "x\ny"},
      {"a\n\bb", "a\nb"},
      {"\b\bq", "q"},
      {"é\bz", "z"},  // a backspace removes a whole character
      {"a\xffz", "a\uFFFDz"},
      {"\x1b[31mred\x1b[0m \x1b]0;title\x07ok", "red ok"},
      {"\x1b[2J\x1b]0;t\x1b\\", ""},
      {"  \tpad\x01\x7f  \n", "pad"},
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases) {
    auto [text, cut] = cleanMCPPromptOutput(c.raw);
    EXPECT_EQ(text, c.want) << escapeControls(c.raw);
    EXPECT_FALSE(cut);
  }
  std::string long_text(70000, 'z');
  // The different first byte shows which end is kept: of 70000 bytes the last 65536 remain, and
  // the "A" is not among them.
  long_text[0] = 'A';
  auto [tail, cut] = cleanMCPPromptOutput(long_text);
  EXPECT_TRUE(cut);
  EXPECT_EQ(tail, std::string(65536, 'z'));
  // A cut that would split a character starts at the next one.
  std::string wide(4, 'q');
  while (wide.size() < 70000) wide += "漢";
  // The text is 4 + 3 × 23332 = 70000 bytes. The last 65536 start at offset 4464, inside the
  // character that begins at 4462, so the tail starts at 4465 and has 65535 bytes.
  auto [wtail, wcut] = cleanMCPPromptOutput(wide);
  EXPECT_TRUE(wcut);
  EXPECT_LT(wtail.size(), 65536u);
  EXPECT_TRUE(validUTF8(wtail));
  EXPECT_EQ(wtail.substr(0, 3), "漢");
}

}  // namespace
}  // namespace tv::mcp
