// Browsing the knowledge base over HTTP on the real daemon: the home vault,
// a project's vault and the company vault, with exact statuses and bodies.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "kb/history.h"
#include "kb/vault.h"
#include "kb_fixture.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

using test::kbErr;
using test::kbPut;

// Fills a home vault and a project vault with small files, starts the daemon over them, and
// compares what the read-only HTTP routes return. The files are written before the daemon starts,
// and each test then asks through get, which hands back the parsed body and sets the status in an
// int that the next check reads. Adding project=demo to a query points the same id at the
// project's vault instead of the home one. Tests that need other content write it straight to
// disk, and one starts the daemon again with a different folder setting.
class KBBrowseE2E : public test::KBVaultE2E {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function only leaves that function, so the wrapper is what
    // stops SetUp here before it writes under paths that were never prepared.
    ASSERT_NO_FATAL_FAILURE(KBVaultE2E::SetUp());
    fs::create_directories(wiki_ + "/Zeta");
    fs::create_directories(wiki_ + "/alpha");
    kbPut(wiki_ + "/alpha/b.md", "---\nname: A page\nrefs: [wiki/alpha/a.md, wiki/none.md, wiki/Zeta]\n---\nBẢNG GIÁ\n");
    kbPut(wiki_ + "/alpha/a.md", "bảng giá cũ\n");
    kbPut(wiki_ + "/alpha/x.txt", "12345");
    kbPut(project_ + "/wiki/p.md", "---\nname: Project page\n---\nproject\n");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, so the test
  // fails on its own comparison and can still print the value with dump().
  ojson get(const std::string& path, int& status) const {
    auto r = call("GET", path);
    status = r.status;
    return ojson::parse(r.body, nullptr, false);
  }
};

TEST_F(KBBrowseE2E, RoutesAnswerExactBodies) {
  int st = 0;
  ojson spaces = get("/kb/spaces", st);
  ASSERT_EQ(st, 200);
  EXPECT_EQ(spaces["origin"], "home");
  EXPECT_EQ(spaces["bot_blind"], false);
  EXPECT_EQ(spaces["spaces"].size(), 2u);  // wiki, raw; never the queue
  EXPECT_EQ(spaces["coverage"]["turns"], 0);
  EXPECT_TRUE(parseRFC3339(spaces["coverage"]["since"].get<std::string>()).has_value());

  ojson kids = get("/kb/children?id=wiki/alpha", st);
  ASSERT_EQ(st, 200) << kids.dump();
  // a.md has no header, so its name is the file name without ".md", while b.md shows the name from
  // its header.
  ASSERT_EQ(kids["nodes"].size(), 3u);
  EXPECT_EQ(kids["nodes"][0]["name"], "a");
  EXPECT_EQ(kids["nodes"][1]["name"], "A page");
  EXPECT_FALSE(kids["nodes"][1].contains("body"));
  // ordered_json keeps objects as a sequence of pairs and compares them in that order, so this
  // also pins the order of the keys. A file that is not .md is still listed, with its size in
  // bytes (5 for "12345"), but it is not writable and its scopes are null.
  EXPECT_EQ(kids["nodes"][2],
            ojson({{"lifecycle", ojson::object()}, {"id", "wiki/alpha/x.txt"}, {"parent_id", "wiki/alpha"},
                  {"name", "x.txt"}, {"status", "active"}, {"scopes", nullptr}, {"size", 5}, {"bot_reads", true},
                  {"writable", false}, {"parse_err", "không phải .md — xem được ngoài app, không sửa ở đây"}}));
  ojson root = get("/kb/children?space=wiki", st);
  // Sorting ignores letter case: by plain bytes "Z" (0x5A) would come before "a" (0x61) and Zeta
  // would be first.
  EXPECT_EQ(root["nodes"][0]["name"], "alpha");
  EXPECT_EQ(root["nodes"][1]["name"], "Zeta");

  // A missing folder is not an error when listing children (200, a note and null nodes), but a
  // missing page is a 404. The search for the encoded "BẢNG GIÁ" also finds "bảng giá cũ", so case
  // is folded for accented letters too. Hits carry the file's name, "b", not the header's "A
  // page", and count lines from the top of the file, header included.
  struct Case {
    std::string path;
    int status;
    ojson body;
  } cases[] = {
      {"/kb/children", 400, kbErr("thiếu id hoặc space")},
      {"/kb/children?id=wiki/gone", 200, {{"note", "thư mục chưa tồn tại"}, {"nodes", nullptr}}},
      {"/kb/node?id=wiki/alpha", 400, kbErr("wiki/alpha là một nhánh, không phải một trang")},
      {"/kb/node?id=wiki/none.md", 404, kbErr("không thấy wiki/none.md")},
      {"/kb/search?q=x", 400, kbErr("thiếu space")},
      {"/kb/search?space=nope&q=x", 400, kbErr("không có phân hệ nope")},
      {"/kb/search?space=wiki&q=%20%20", 200, {{"hits", nullptr}}},
      {"/kb/search?space=raw&q=x", 200, {{"note", "thư mục " + home_ + "/brain/raw chưa tồn tại"}, {"hits", nullptr}}},
      {"/kb/search?space=wiki&q=B%E1%BA%A2NG%20GI%C3%81",
       200,
       {{"hits",
         {{{"id", "wiki/alpha/a.md"}, {"name", "a"}, {"line", 1}, {"text", "bảng giá cũ"}},
          {{"id", "wiki/alpha/b.md"}, {"name", "b"}, {"line", 5}, {"text", "BẢNG GIÁ"}}}}}},
      {"/kb/view?space=wiki&status=ARCHIVED", 200, {{"nodes", nullptr}}},
      {"/kb/pending", 200,
       {{"note", "chưa có đề xuất nào — hàng chờ được đổ vào bằng `tellvane kb propose`"}, {"items", nullptr}}},
      {"/kb/children?id=wiki/../x", 400, kbErr("id không hợp lệ: chứa đoạn \"..\"")},
      {"/kb/spaces?project=nope", 404, kbErr("project not found")},
  };
  // The checks do not stop the loop, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    ojson got = get(c.path, st);
    EXPECT_EQ(st, c.status) << c.path << " " << got.dump();
    EXPECT_EQ(got, c.body) << c.path;
  }

  ojson refs = get("/kb/refs?id=wiki/alpha/b.md", st);
  ASSERT_EQ(st, 200) << refs.dump();
  // Of the three refs, wiki/none.md is missing and wiki/Zeta is a folder. Both count as dangling,
  // which leaves a.md as the one node.
  EXPECT_EQ(refs["dangled"], 2);
  ASSERT_EQ(refs["nodes"].size(), 1u);
  EXPECT_EQ(refs["nodes"][0]["id"], "wiki/alpha/a.md");

  ojson page = get("/kb/node?id=wiki/alpha/b.md", st);
  ASSERT_EQ(st, 200);
  EXPECT_EQ(page["body"], "BẢNG GIÁ\n");
  EXPECT_EQ(page["revision"].get<std::string>().size(), 64u);
  // b.md names no scopes in its header, and the page is then reported with the scope "shared".
  EXPECT_EQ(page["scopes"], ojson::array({"shared"}));

  ojson proj = get("/kb/children?id=wiki&project=demo", st);
  ASSERT_EQ(st, 200) << proj.dump();
  EXPECT_EQ(proj["nodes"][0]["name"], "Project page");
}

TEST_F(KBBrowseE2E, PageSizeLimitAndDepths) {
  // The largest readable page is 270336 bytes. One byte more is answered with 413 and the real
  // length in the message.
  kbPut(wiki_ + "/big.md", std::string(270336, 'a'));
  kbPut(wiki_ + "/bigger.md", std::string(270337, 'a'));
  int st = 0;
  get("/kb/node?id=wiki/big.md", st);
  EXPECT_EQ(st, 200);
  ojson too = get("/kb/node?id=wiki/bigger.md", st);
  EXPECT_EQ(st, 413);
  EXPECT_EQ(too, kbErr("trang dài 270337 byte, quá mức đọc được trong app"));
  // A depth of zero, below zero, very large or not a number is not refused: the tree comes back
  // whole, down to the three files in alpha.
  for (const char* d : {"0", "-3", "99", "x"}) {
    ojson t = get(std::string("/kb/subtree?id=wiki&depth=") + d, st);
    ASSERT_EQ(st, 200);
    EXPECT_FALSE(t.contains("truncated")) << d;
    EXPECT_EQ(t["node"]["name"], "wiki");
    EXPECT_EQ(t["node"]["children"][0]["children"].size(), 3u) << d;
  }
  // Depth 1 stops at the direct children of wiki. A folder that was cut has no "children" key at
  // all, so a reader can tell it from an empty one by that and by "truncated".
  ojson one = get("/kb/subtree?id=wiki&depth=1", st);
  EXPECT_EQ(one["truncated"], true);
  EXPECT_EQ(one["note"], "cây bị cắt ở 2000 node hoặc 1 tầng — phần còn lại vẫn có trên đĩa");
  EXPECT_FALSE(one["node"]["children"][0].contains("children"));
}

TEST_F(KBBrowseE2E, OnlyReferenceLeftIsBotBlind) {
  // The whole vault is replaced by an empty reference folder before the daemon starts again. A
  // reference folder alone does not count as something the bot can read.
  fs::remove_all(home_ + "/brain");
  fs::create_directories(home_ + "/brain/reference");
  // Seeding runs only when the wiki folder is missing and creates it: a
  // vault of configured folders keeps what is on disk.
  ASSERT_NO_FATAL_FAILURE(startDaemon({"TELLVANE_ZALO_KB_DIRS=" + home_ + "/brain/gone"}));
  int st = 0;
  ojson s = get("/kb/spaces", st);
  ASSERT_EQ(st, 200) << s.dump();
  EXPECT_EQ(s["bot_blind"], true);
  EXPECT_EQ(s["config_hint"], "Chưa có phân hệ nào đọc được dưới " + home_ +
                                  "/brain — cắm ổ chứa nó, hoặc thêm trang đầu tiên để kho tự dựng.");
}

TEST_F(KBBrowseE2E, HistoryListsOnlyTheVaultsOwnCopies) {
  int st = 0;
  ojson none = get("/kb/history?id=wiki/alpha/a.md", st);
  ASSERT_EQ(st, 200) << none.dump();
  EXPECT_EQ(none, ojson({{"note", std::string(kb::kKBHistoryNote)}, {"versions", ojson::array()}}));
  // A copy kept for the project's vault is not the home vault's.
  kb::KBVault pv;
  // The vault's root is what separates the histories: the same page id with another root leads to
  // another folder of copies.
  pv.root = project_;
  const std::string dir = kb::kbHistoryDir(home_, "wiki/p.md", pv);
  kbPut(dir + "/" + kb::kbHistoryName(Time::now(), "old"), "---\nname: Old\n---\nold\n");
  // This copy is one byte over the page limit, and its year 9999 name would make it the newest.
  // The project's list below still has one entry, so an oversized copy is left out without failing
  // the request.
  kbPut(dir + "/99990101T000000.000000000-000000000000.md", std::string(270337, 'x'));
  ojson home = get("/kb/history?id=wiki/p.md", st);
  EXPECT_EQ(home["versions"], ojson::array());
  ojson proj = get("/kb/history?id=wiki/p.md&project=demo", st);
  ASSERT_EQ(st, 200) << proj.dump();
  ASSERT_EQ(proj["versions"].size(), 1u);
  EXPECT_EQ(proj["versions"][0]["name"], "Old");
  EXPECT_EQ(proj["versions"][0]["body"], "old\n");
  EXPECT_EQ(proj["versions"][0]["writable"], false);
  // An id whose first part is not a known space is refused, while a known space without copies
  // gives an empty list.
  ojson bad = get("/kb/history?id=nope/x.md", st);
  EXPECT_EQ(st, 400) << bad.dump();
}

}  // namespace
}  // namespace tv
