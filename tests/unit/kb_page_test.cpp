/*
 * Turns page text into nodes and back, and checks the dates, quoting and files that go with it.
 * parseKBNode reads the header between the --- lines and fills gaps from the page id or from
 * defaults; a bad header does not stop it, as the reason goes into parse_err and the node is still
 * returned. serializeKBNode writes the header in an order of its own, so text may change on the
 * first round trip but must not on the second. stampKBNode brings lifecycle fields into one form,
 * which kbReviewWarning relies on. The last test takes the same pages through the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "kb/page.h"
#include "kb/paths.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;

// Lower case by Unicode rules; bytes that are not UTF-8 pass unchanged.
TEST(KBText, LowerText) {
  // The characters @ [ ` { sit directly beside the ASCII letter ranges and must not be shifted.
  // The literal after \x80 is split because a hex escape would otherwise swallow the B and C that
  // follow.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"README.Md", "readme.md"},
      {"a-Z_0@[`{", "a-z_0@[`{"},
      {"\xC3\x80" "BC", "\xC3\xA0" "bc"},  // À
      {"\xC4\x90\xE1\xBB\x92", "\xC4\x91\xE1\xBB\x93"},  // ĐỒ to đồ
      {"AB\xFF", "ab\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerText(c.in), c.out) << c.in;
}

// With no header the name comes from the last part of the id without its suffix, and the parent
// from the part before it.
TEST(KBPage, NoHeader) {
  KBNode n = parseKBNode("wiki/topics/bang-gia.md", "just text\n");
  EXPECT_EQ(n.body, "just text\n");
  EXPECT_EQ(n.name, "bang-gia");
  EXPECT_EQ(n.parent_id, "wiki/topics");
  EXPECT_EQ(n.status, "active");
  EXPECT_EQ(n.scopes, (std::vector<std::string>{"shared"}));
  EXPECT_EQ(n.parse_err, "");
  EXPECT_EQ(n.size, 10);
  EXPECT_EQ(n.revision.size(), 64u);
}

TEST(KBPage, ByteOrderMark) {
  std::string page = "---\nname: A\n---\n\nbody\n";
  KBNode plain = parseKBNode("wiki/a.md", page);
  KBNode bom = parseKBNode("wiki/a.md", "\xEF\xBB\xBF" + page);
  EXPECT_EQ(bom.name, "A");
  EXPECT_EQ(bom.body, plain.body);
  // The mark is skipped for parsing but still counts in the revision, so two files that differ
  // only by it are different revisions.
  EXPECT_NE(bom.revision, plain.revision);
  EXPECT_EQ(serializeKBNode(bom).substr(0, 3), "---");
}

TEST(KBPage, BadHeaders) {
  struct Case {
    std::string text, parse_err, body, status;
    std::vector<std::string> scopes;
  } cases[] = {
      {"---\nname: x\nbody", "frontmatter mở bằng --- nhưng không có dòng --- đóng", "---\nname: x\nbody", "active",
       {"shared"}},
      {"---\nstatus: Active\n---\nb", "", "b", "active", {"shared"}},
      {"---\nstatus: draft\n---\nb", "", "b", "draft", {"shared"}},
      {"---\nstatus: done\n---\nb", "status \"done\" không hợp lệ", "b", "active", {"shared"}},
      {"---\nscopes: [Sales, sales, KHO_1]\n---\n", "", "", "active", {"sales", "kho_1"}},
      {"---\nscopes: [sales team]\n---\n", "scope \"sales team\" chỉ được chứa chữ, số, gạch ngang hoặc gạch dưới", "",
       "active", {}},
      {"---\nscopes: [ ,  ]\n---\n", "", "", "active", {"shared"}},
      {"---\nscopes: [" + std::string(65, 'a') + "]\n---\n", "scope \"" + std::string(65, 'a') + "\" dài quá 64 byte", "",
       "active", {}},
  };
  // An unclosed header leaves the whole text as the body. An unknown status falls back to active
  // with an error. A bad scope leaves the list empty instead of falling back to shared, so a
  // typing error does not open the page wider; a list with only blanks does become shared.
  for (const auto& c : cases) {
    KBNode n = parseKBNode("wiki/x.md", c.text);
    EXPECT_EQ(n.parse_err, c.parse_err) << c.text;
    EXPECT_EQ(n.body, c.body) << c.text;
    EXPECT_EQ(n.status, c.status) << c.text;
    EXPECT_EQ(n.scopes, c.scopes) << c.text;
  }
  // "kind: " takes 6 bytes, so the header is 6 + 8187 = 8193 bytes, one over the limit. None of
  // its fields are read, but the body after the closing line is.
  std::string big = "---\nkind: " + std::string(8193 - 6, 'k') + "\n---\nafter";
  KBNode n = parseKBNode("wiki/x.md", big);
  EXPECT_EQ(n.parse_err, "frontmatter dài 8193 byte, quá mức 8192");
  EXPECT_EQ(n.kind, "");
  EXPECT_EQ(n.body, "after");
}

TEST(KBPage, Lists) {
  std::vector<std::string> want = {"a", "b"};
  // Inline, block and bare comma lists must all read the same, with either kind of quote removed.
  for (const char* text : {"---\ntags: [a, \"b\"]\n---\n", "---\ntags:\n  - a\n  - 'b'\n---\n", "---\ntags: a, b\n---\n"})
    EXPECT_EQ(parseKBNode("wiki/x.md", text).tags, want) << text;
  std::string many = "---\ntags: [";
  // Makes t0 to t32; the first 32 are kept, so the last one left is t31.
  for (int i = 0; i < 33; ++i) many += (i ? ", t" : "t") + std::to_string(i);
  many += "]\n---\n";
  KBNode n = parseKBNode("wiki/x.md", many);
  ASSERT_EQ(n.tags.size(), 32u);
  EXPECT_EQ(n.tags.back(), "t31");
  // Block items past the limit are consumed, not left as unknown lines.
  std::string block = "---\nrefs:\n";
  for (int i = 0; i < 66; ++i) block += "  - wiki/r" + std::to_string(i) + ".md\n";
  block += "---\n";
  n = parseKBNode("wiki/x.md", block);
  EXPECT_EQ(n.refs.size(), 64u);
  EXPECT_TRUE(n.extra.empty());
}

TEST(KBPage, RoundTripKeepsUnknownLinesAndQuoting) {
  std::string text =
      "---\r\n"
      "owner:\r\n"
      "  team: sales\r\n"
      "  - lead\r\n"
      "name: Giá \"đặc biệt\" \\ mới\r\n"
      "- stray\r\n"
      "tags: [a,b, c]\r\n"
      "kb_created_at: \"2026-01-02T03:04:05Z\"\r\n"
      "---\r\n"
      "\r\n"
      "Nội dung";
  KBNode n = parseKBNode("wiki/x.md", text);
  // The value is not quoted as a whole, so its inner quotes and the backslash are taken literally.
  // Writing it back then needs quotes and escapes.
  EXPECT_EQ(n.name, "Giá \"đặc biệt\" \\ mới");
  EXPECT_EQ(n.extra, (std::vector<std::string>{"owner:", "  team: sales", "  - lead", "- stray"}));
  EXPECT_EQ(n.lifecycle.created_at, "2026-01-02T03:04:05Z");
  std::string once = serializeKBNode(n);
  // Known fields come first whatever their place in the source, and unknown lines follow in their
  // old order, so the indented lines stay under owner. Header lines lose their carriage return,
  // while the body keeps the one it starts with and gains a final line feed.
  EXPECT_EQ(once,
            "---\n"
            "name: \"Giá \\\"đặc biệt\\\" \\\\ mới\"\n"
            "status: active\n"
            "scopes: [shared]\n"
            "tags: [a, b, c]\n"
            "kb_created_at: \"2026-01-02T03:04:05Z\"\n"
            "owner:\n"
            "  team: sales\n"
            "  - lead\n"
            "- stray\n"
            "---\n"
            "\n"
            "\r\nNội dung\n");
  KBNode again = parseKBNode("wiki/x.md", once);
  EXPECT_EQ(again.name, n.name);
  EXPECT_EQ(again.extra, n.extra);
  EXPECT_EQ(serializeKBNode(again), once);
}

TEST(KBPage, SerializeEdges) {
  KBNode n = parseKBNode("wiki/x.md", "");
  n.name = "";
  n.tags = {"a,b"};
  n.refs = {"wiki/y.md"};
  n.kind = "topics";
  n.short_line = " lead space";
  n.scopes.clear();
  std::string s = serializeKBNode(n);
  EXPECT_EQ(s,
            "---\nname: \"\"\nkind: topics\nshort: \" lead space\"\nstatus: active\nscopes: [shared]\n"
            "tags: [a,b]\nrefs:\n  - wiki/y.md\n---\n\n\n");
  KBNode back = parseKBNode("wiki/x.md", s);
  // A comma inside a tag is written bare, so one tag reads back as two.
  EXPECT_EQ(back.tags, (std::vector<std::string>{"a", "b"}));
  // The writer puts a blank line before the body and ends the empty body with a line feed. The
  // reader removes only the blank line, so that line feed remains.
  EXPECT_EQ(back.body, "\n");
  // An empty name gives way to the one taken from the id.
  EXPECT_EQ(back.name, "x");
  EXPECT_EQ(back.short_line, " lead space");
}

TEST(KBPage, Quote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"}, {"", "\"\""}, {"a:b", "\"a:b\""}, {"x\ty\nz", "\"x y z\""}, {"end ", "\"end \""},
      {"50%", "\"50%\""}, {"a-b_c", "a-b_c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kbQuote(c.in), c.out) << c.in;
  }
  // Single quotes are removed without touching backslashes. Between double quotes a doubled
  // backslash becomes one, but a backslash followed by n stays as those two characters.
  EXPECT_EQ(kbUnquote("'a\\\"b'"), "a\\\"b");
  EXPECT_EQ(kbUnquote("\"a\\\\b\\n\""), "a\\b\\n");
}

TEST(KBPage, Stamps) {
  Time now = *parseRFC3339("2026-03-01T09:30:00.123Z");
  KBNode n;
  // With no earlier state both dates are set to now, cut to whole seconds.
  ASSERT_OK(stampKBNode(n, nullptr, nullptr, now));
  EXPECT_EQ(n.lifecycle.created_at, "2026-03-01T09:30:00Z");
  EXPECT_EQ(n.lifecycle.updated_at, "2026-03-01T09:30:00Z");

  KBLifecycle prev;
  prev.sid = "1234";
  KBNode m;
  // Must not survive: the creation date is taken from prev, even when prev has none. The sid is
  // carried over in the same way.
  m.lifecycle.created_at = "keep-me-not";
  KBLifecycle req;
  req.source = "  web ";
  // Converted to UTC with the fraction dropped: 10:00 at +07:00 is 03:00Z. A bare date, as in the
  // next field, becomes midnight UTC.
  req.reviewed_at = "2026-02-01T10:00:00.5+07:00";
  req.review_due = "2026-03-01";
  ASSERT_OK(stampKBNode(m, &prev, &req, now));
  EXPECT_EQ(m.lifecycle.created_at, "");
  EXPECT_EQ(m.lifecycle.sid, "1234");
  EXPECT_EQ(m.lifecycle.source, "web");
  EXPECT_EQ(m.lifecycle.reviewed_at, "2026-02-01T03:00:00Z");
  EXPECT_EQ(m.lifecycle.review_due, "2026-03-01T00:00:00Z");
  EXPECT_EQ(kbReviewWarning(m, now),
            "Tài liệu đã đến hạn kiểm tra lại (2026-03-01). Xác nhận tính hiện hành trước khi dùng.");
  // The due moment itself already warns; one second earlier does not.
  EXPECT_EQ(kbReviewWarning(m, *parseRFC3339("2026-03-01T00:00:00Z")),
            "Tài liệu đã đến hạn kiểm tra lại (2026-03-01). Xác nhận tính hiện hành trước khi dùng.");
  EXPECT_EQ(kbReviewWarning(m, *parseRFC3339("2026-02-28T23:59:59Z")), "");

  // Parsing keeps a date as written and only stamping expands it. A bare date typed into the
  // header therefore counts as invalid here, although the same date in a request is accepted.
  KBNode hand = parseKBNode("wiki/x.md", "---\nkb_review_due: 2026-03-01\n---\n");
  EXPECT_EQ(hand.lifecycle.review_due, "2026-03-01");
  EXPECT_EQ(kbReviewWarning(hand, now), "Ngày kiểm tra lại của tài liệu không hợp lệ; cần người quản lý kiểm tra.");

  KBLifecycle bad;
  bad.source = "a\nb";
  EXPECT_EQ(stampKBNode(m, nullptr, &bad, now).message(), "nguồn dài quá 1024 byte hoặc chứa xuống dòng");
  // Cleared so that the next refusal can come only from the date.
  bad.source = "";
  bad.review_due = "soon";
  EXPECT_EQ(stampKBNode(m, nullptr, &bad, now).message(), "ngày kiểm tra không hợp lệ: soon");
  // Well formed, but no such day exists.
  bad.review_due = "2026-02-30";
  EXPECT_FALSE(stampKBNode(m, nullptr, &bad, now).ok());
}

TEST(KBPage, AtomicWrite) {
  test::TempDir t;
  std::string path = t.join("a/b/page.md");
  ASSERT_OK(writeKBFileAtomic(path, "one"));
  // Unlike writeKBFileNewAt, this call replaces a file that is already there.
  ASSERT_OK(writeKBFileAtomic(path, "two"));
  EXPECT_EQ(*readFileLimited(path, 100), "two");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(t.join("a/b"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  // Folders created on the way are open to their owner only.
  EXPECT_EQ(fs::status(t.join("a")).permissions() & fs::perms::all, fs::perms::owner_all);

  KBSpace space{"wiki", t.join("a"), true, true, true};
  auto n = readKBNode("wiki/b/page.md", path, space);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->writable && n->bot_reads);
  auto missing = readKBNode("wiki/none.md", t.join("none.md"), space);
  ASSERT_FALSE(missing);
  // A result of 0 from rfind means the message starts with this text. The rest is left unchecked.
  EXPECT_EQ(missing.error().message().rfind("đọc wiki/none.md: ", 0), 0u);
}

}  // namespace
}  // namespace tv::kb
