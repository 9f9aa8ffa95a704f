// The Zalo runtime log: its bound of 400 lines, the copies it hands out, the
// tail's clamping, the wire form of a line and of an empty log, the start
// lines on the knowledge vault, and writers on many threads at once.
#include "zalo/runtime_log.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/captured_log.h"

namespace tv::zalo_runtime_log_test {
namespace {

using zalo::ZaloLog;

TEST(ZaloRuntimeLog, The401stLineDropsTheOldestAndTheTailIsACopy) {
  ZaloLog log;
  for (int i = 1; i <= 401; ++i) log.add("step", i % 2 ? "t1" : "", "line " + std::to_string(i));
  auto all = log.tail(400);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front().text, "line 2");
  EXPECT_EQ(all.back().text, "line 401");
  all.front().text = "changed";
  EXPECT_EQ(log.tail(0).front().text, "line 2");

  struct Case {
    long n;
    std::size_t size;
    std::string first;
  };
  for (const Case& c : std::vector<Case>{{0, 400, "line 2"}, {-3, 400, "line 2"}, {401, 400, "line 2"},
                                         {1, 1, "line 401"}, {3, 3, "line 399"}}) {
    auto t = log.tail(c.n);
    ASSERT_EQ(t.size(), c.size) << c.n;
    EXPECT_EQ(t.front().text, c.first) << c.n;
  }
  log.clear();
  EXPECT_TRUE(log.tail(400).empty());
}

TEST(ZaloRuntimeLog, WireFormLeavesOutAnEmptyThreadAndAnEmptyLogIsNull) {
  ZaloLog log;
  EXPECT_TRUE(ipc::toJSON(zalo::zaloRuntimeOf(log.tail(400)))["log"].is_null());
  log.add("info", "", "terminal đã được xoá");
  log.add("step", "g1", "kho tri thức không có gì cho: combo");
  auto j = ipc::toJSON(zalo::zaloRuntimeOf(log.tail(400)));
  ASSERT_EQ(j["log"].size(), 2u);
  EXPECT_FALSE(j["log"][0].contains("thread_id"));
  EXPECT_EQ(j["log"][0]["kind"], "info");
  EXPECT_EQ(j["log"][1]["thread_id"], "g1");
  EXPECT_EQ(j["log"][1]["text"], "kho tri thức không có gì cho: combo");
  EXPECT_TRUE(parseRFC3339(j["log"][1]["at"].get<std::string>()));
}

// The start lines: the banner, then each folder the bot reads from on a line
// of its own, in the vault's order; the queue and "reference" are never
// named. A vault with none gets one "bad" line under its root (the folders
// themselves when they share no root) and an ERROR record.
TEST(ZaloRuntimeLog, StartLinesNameEachReadableFolderOrTheUnreadableRoot) {
  auto space = [](std::string name, std::string dir, bool exists) {
    return kb::KBSpace{std::move(name), std::move(dir), true, true, exists};
  };
  const std::string bad = " — bot vẫn trả lời nhưng không có căn cứ nào. Cắm ổ, hoặc thêm trang đầu tiên.";
  struct Case {
    std::string what;
    kb::KBVault vault;
    std::vector<std::string> lines;  // after the banner, "kind: text"
    std::string error;               // the ERROR record's attributes, or empty for none
  };
  const Case cases[] = {
      {"a seeded home vault",
       {"/h/brain",
        {space("wiki", "/h/brain/wiki", true), space("raw", "/h/brain/raw", true),
         space("reference", "/h/brain/reference", true), space("_pending", "/h/kb-pending", true)},
        "home", "/h/kb-pending"},
       {"info: kho tri thức: /h/brain/wiki", "info: kho tri thức: /h/brain/raw"}, ""},
      {"one configured folder of two plugged in",
       {"/mnt", {space("shop", "/mnt/shop", false), space("guides", "/mnt/guides", true),
                 space("_pending", "/h/kb-pending", false)}, "roots", "/h/kb-pending"},
       {"info: kho tri thức: /mnt/guides"}, ""},
      {"only the queue and reference left",
       {"/h/brain", {space("wiki", "/h/brain/wiki", false), space("raw", "/h/brain/raw", false),
                     space("reference", "/h/brain/reference", true), space("_pending", "/h/kb-pending", true)},
        "home", "/h/kb-pending"},
       {"bad: KHÔNG kho tri thức nào đọc được dưới /h/brain" + bad}, "root=/h/brain origin=home"},
      {"folders with no root in common, none there",
       {"", {space("a", "/mnt/a/kb", false), space("b", "/srv/b", false), space("_pending", "/h/kb-pending", true)},
        "split", "/h/kb-pending"},
       {"bad: KHÔNG kho tri thức nào đọc được dưới /mnt/a/kb; /srv/b" + bad}, "root=\"\" origin=split"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZaloLog log;
    test::CapturedLog daemon_log;
    zalo::writeZaloStartLines(log, "1.2.3", c.vault, *daemon_log.logger);
    auto lines = log.tail(0);
    ASSERT_EQ(lines.size(), 1 + c.lines.size());
    EXPECT_EQ(lines[0].kind, "info");
    EXPECT_EQ(lines[0].text, "tellvane 1.2.3 · đường Zalo: zca (Trình duyệt ẩn)");
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(lines[i + 1].kind + ": " + lines[i + 1].text, c.lines[i]);
      EXPECT_TRUE(lines[i + 1].thread_id.empty());
    }
    const std::string records = daemon_log.text();
    if (c.error.empty()) {
      EXPECT_TRUE(records.empty()) << records;
    } else {
      EXPECT_NE(records.find("level=ERROR msg=\"kb: không kho tri thức nào đọc được\" " + c.error + "\n"),
                std::string::npos)
          << records;
    }
  }
}

TEST(ZaloRuntimeLog, WritersOnManyThreadsKeepTheBound) {
  ZaloLog log;
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&log, w] {
      for (int i = 0; i < 200; ++i) {
        log.add("step", "", std::to_string(w));
        (void)log.tail(10);
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(log.tail(0).size(), 400u);
}

}  // namespace
}  // namespace tv::zalo_runtime_log_test
