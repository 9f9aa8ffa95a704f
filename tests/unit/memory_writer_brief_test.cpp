// The daemon writer's exchange as plain functions: the branch table and its
// codes, the brief's optional parts, the answer's parsing, and the size
// ceiling of the material.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "memory/feature.h"
#include "memory/writer_brief.h"
#include "support/assert_ok.h"

namespace tv::memory {
namespace {

// Covers the exchange with the writing agent from both ends: a topic tree becomes coded branches,
// the branches shape the brief, and the answer is parsed back into records, snaps and conflicts.
// The codes tie the two ends together, since the agent names a branch by its code and the code map
// turns that into a topic name. The last test trims the material that goes into such a brief. The
// tests call plain functions on values in memory, so they need no store and no fixed order.
store::MemTopic topic(std::string id, std::string name, int64_t depth) {
  store::MemTopic t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.depth = depth;
  return t;
}

TEST(MemWriterBranchTable, CodesCountEveryBranchButOnlyLeavesGetRows) {
  // In this order the five topics take the codes n1 to n5. The parent holds n1 without a row
  // because it has children, and quickNOTE holds n4 without a row although it has none. Skipping
  // those two in the count would shift the codes of the topics after them.
  auto parent = topic("p", "Khách hàng", 0);
  parent.mode = "raw";
  auto a = topic("a", "Giá", 1);
  auto own = topic("o", "Lịch", 1);
  own.mode = "distill";
  auto quick = topic("q", "quickNOTE", 0);
  auto b = topic("b", "Kỹ thuật", 0);
  b.desc = "cách làm <script> & \"mẹo\"";
  b.snap_on = true;
  b.snap_max = 0;
  std::vector<store::MemTopic> tree = {parent, a, own, quick, b};
  // A leaf under a snap cap of 30000 on its parent: the cap is clamped.
  tree[0].snap_max = 30000;
  // The parent is copied after its cap was set, so the child, which turns snaps on but sets no
  // cap, takes over 30000.
  std::vector<store::MemTopic> capped = {tree[0], topic("c", "Con", 1)};
  capped[1].snap_on = true;

  // A null map stands for no stored snaps, so a branch with snaps on gets an empty current text.
  MemBranchTable t = memBranchTableWithSnaps(tree, nullptr);
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].code, "n2");
  EXPECT_EQ(t.rows[0].mode, "nguyên văn");  // inherits the parent's raw mode
  EXPECT_EQ(t.rows[1].code, "n3");
  EXPECT_EQ(t.rows[1].mode, "chắt lọc");  // sets its own
  EXPECT_EQ(t.rows[2].code, "n5");
  EXPECT_TRUE(t.rows[2].snap);
  EXPECT_TRUE(t.rows[2].snap_current.empty());
  EXPECT_EQ(t.codes, (MemCodeMap{{"n2", "Giá"}, {"n3", "Lịch"}, {"n5", "Kỹ thuật"}}));

  // Stored snaps are looked up by topic id, here c, and not by branch code.
  std::map<std::string, store::MemSnap> snaps = {{"c", store::MemSnap{"demo", "c", "Con", "đang biết", Time()}}};
  MemBranchTable c = memBranchTableWithSnaps(capped, &snaps);
  ASSERT_EQ(c.rows.size(), 1u);
  // 30000 from the parent comes out as 20000, the highest value a branch is given here.
  EXPECT_EQ(c.rows[0].snap_max_len, 20000);
  EXPECT_EQ(c.rows[0].snap_current, "đang biết");
  EXPECT_EQ(c.rows[0].snap_conflict, "keep");

  // One blank per level; <, > and & escaped by the encoder; empty keys left out.
  const std::string json = memBranchTableJSON({t.rows[2]});
  // The empty current snap is one of the keys left out, while the conflict rule is written even at
  // its default. Key order and indentation are part of the comparison.
  EXPECT_EQ(json,
            "[\n {\n  \"ma\": \"n5\",\n  \"ten\": \"Kỹ thuật\",\n  \"che_do\": \"chắt lọc\",\n"
            "  \"gom\": \"cách làm \\u003cscript\\u003e \\u0026 \\\"mẹo\\\"\",\n  \"snap\": true,\n"
            "  \"snap_mau_thuan\": \"keep\"\n }\n]");
}

TEST(MemWriterBrief, SnapRulesAndTemplatePartsFollowTheRows) {
  MemBranch plain;
  plain.code = "n1";
  plain.name = "Giá";
  plain.mode = "chắt lọc";
  MemBranch snap = plain;
  // Both variants start as copies of the plain branch, so one changed field accounts for each
  // difference in the brief.
  snap.snap = true;
  MemBranch ask = plain;
  ask.conflict = "ask";
  // Left without its closing brace, so each case can add its own optional part and then close the
  // object.
  const std::string kRecords =
      R"({"ghi":[{"nhanh":"<mã nhánh>","title":"<một câu ngắn gọi tên bản ghi>","prompt":"<phía người hỏi>",)"
      R"("answer":"<điều đã chốt>","tags":["<vài từ khoá ngắn>"]}])";
  struct Case {
    std::vector<MemBranch> rows;
    bool snap_rules;
    std::string tmpl;
  } cases[] = {
      {{plain}, false, kRecords + "}"},
      {{plain, snap}, true, kRecords + R"(,"snap":[{"nhanh":"<mã nhánh>","noi_dung":"<cả đoạn snap mới>"}]})"},
      {{ask},
       false,
       kRecords + R"(,"mau_thuan":[{"nhanh":"<mã nhánh>","ban_ghi_cu":123,"dieu_cu":"<điều đang lưu>",)"
                  R"("dieu_moi":"<điều mới>","ly_do":"<vì sao trái nhau>"}]})"},
  };
  // A snap row adds the snap rules and the snap part of the template; a row with the ask rule adds
  // only the conflict part.
  for (const Case& c : cases) {
    const std::string brief = memWriterBrief(c.rows, "manual", "", "<transcript>\nngười: a\n</transcript>");
    auto lines = split(brief, "\n");
    SCOPED_TRACE(brief);
    // Must hold before the fixed indexes below, which count from zero and also from the end, are
    // used.
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[4], "NHẬT KÝ nằm giữa hai thẻ <transcript> và </transcript>.");
    EXPECT_TRUE(lines[11].starts_with("Đợt này mở vì NGƯỜI TRỰC BẤM GHI NGAY"));
    EXPECT_EQ(lines[13], "<transcript>");
    EXPECT_EQ(brief.find("SNAP — chỉ áp") != std::string::npos, c.snap_rules);
    // The template is the fourth line from the end of the closing block.
    EXPECT_EQ(lines[lines.size() - 8], c.tmpl);
    EXPECT_EQ(lines.back(), R"(Không nhặt được gì thì trả {"ghi":[]} — đừng bịa ra bản ghi để có cái mà nộp.)");
  }
  // The distill text stands in front of the result's header.
  const std::string brief = memWriterBrief({plain}, "count", "CÁCH CHẮT LỌC — x:\ny", "T");
  EXPECT_NE(brief.find("CÁCH CHẮT LỌC — x:\ny\n\nKẾT QUẢ: một khối JSON"), std::string::npos);
  EXPECT_NE(brief.find("\nĐợt này mở theo nhịp đã đặt (đủ số lượt hỏi).\n"), std::string::npos);
}

TEST(MemWriterResult, ParsesTheOneBlockOrSaysWhyNot) {
  // Prose and code fences around the block are skipped, and an unknown key is ignored. A bare
  // array, or a closing brace that stands before the opening one, counts as no block at all. Wrong
  // types are refused and not converted: the string "7" is no record number, and a lone string is
  // no tag list.
  struct Case {
    std::string answer;
    std::string error;  // empty: parses
    size_t records = 0;
  } cases[] = {
      {"Đây là kết quả:\n```json\n{\"ghi\":[{\"nhanh\":\"n2\",\"title\":\"t\",\"tags\":[\"a\",\"b\"]}]}\n```\nxong", "",
       1},
      {"  {}  ", "", 0},
      {R"({"ghi":[],"khac":1})", "", 0},
      {"[]", "không thấy khối JSON nào trong câu trả lời", 0},
      {"} trước {", "không thấy khối JSON nào trong câu trả lời", 0},
      {"không có gì", "không thấy khối JSON nào trong câu trả lời", 0},
      {R"({"mau_thuan":[{"nhanh":"n2","ban_ghi_cu":"7"}]})", "khối JSON hỏng: ", 0},
      {R"({"ghi":{"nhanh":"n2"}})", "khối JSON hỏng: ", 0},
      {R"({"ghi":[{"tags":"a"}]})", "khối JSON hỏng: ", 0},
      {R"({"ghi":[}])", "khối JSON hỏng: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = parseMemWriteResult(c.answer);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->records.size(), c.records);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      // An expected text ending in a colon is only a prefix, so the parser's own detail must
      // follow it.
      if (c.error.ends_with(": ")) {
        EXPECT_GT(r.error().message().size(), c.error.size());
      }
    }
  }
  // Fills each of the three lists, to check that the short Vietnamese keys land in the right
  // fields.
  auto full = parseMemWriteResult(
      R"({"ghi":[{"nhanh":"n2","title":"t","prompt":"p","answer":"a","tags":["x","y"]}],)"
      R"("snap":[{"nhanh":"n4","noi_dung":"đoạn"}],)"
      R"("mau_thuan":[{"nhanh":"n2","ban_ghi_cu":7,"dieu_cu":"cũ","dieu_moi":"mới","ly_do":"vì"}]})");
  ASSERT_OK(full);
  EXPECT_EQ(full->records[0].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(full->snaps[0].body, "đoạn");
  EXPECT_EQ(full->conflicts[0].old_record, 7);
  EXPECT_EQ(full->conflicts[0].reason, "vì");
}

TEST(MemWriterCeiling, DropsOldestTurnsButNeverTheLast) {
  // Turn i is filled with the letter i places after a, so a turn can be recognised by its first
  // byte after others are dropped.
  auto material = [](std::vector<size_t> sizes) {
    WriterMaterial m;
    for (size_t i = 0; i < sizes.size(); ++i) m.turns.push_back({"người", std::string(sizes[i], 'a' + char(i))});
    return m;
  };
  // With 100000, 30000 and 200000 bytes, dropping the first leaves 230000 and dropping the second
  // leaves the last turn alone, where cutting stops although it is still too large. Two turns of
  // 61440 add up to 122880 and both stay.
  struct Case {
    std::vector<size_t> sizes;
    size_t dropped;
  } cases[] = {
      {std::vector<size_t>(10, 13000), 1},  // 130,000 bytes: 117,000 remain
      {{122880}, 0},
      {{200000}, 0},  // a single turn over the ceiling stays whole
      {{100000, 30000, 200000}, 2},
      {{61440, 61440}, 0},
  };
  for (const Case& c : cases) {
    WriterMaterial m = material(c.sizes);
    // Read before the cut, to compare with whatever turn is last afterwards.
    const char last = m.turns.back().text[0];
    EXPECT_EQ(cutMemMaterial(m), c.dropped);
    EXPECT_EQ(m.cut, c.dropped > 0);
    EXPECT_EQ(m.turns.size(), c.sizes.size() - c.dropped);
    EXPECT_EQ(m.turns.back().text[0], last);
  }
}

}  // namespace
}  // namespace tv::memory
