// The Zalo runtime log: its bound of 400 lines, the copies it hands out, the
// tail's clamping, the wire form of a line and of an empty log, and writers
// on many threads at once.
#include "zalo/runtime_log.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

TEST(ZaloRuntimeLog, StartLinesNameTheVaultsOrSayThereIsNone) {
  ZaloLog some;
  zalo::writeZaloStartLines(some, "1.2.3", {"shop", "guides"});
  auto a = some.tail(0);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].text, "tellvane 1.2.3 · đường Zalo: zca (Trình duyệt ẩn)");
  EXPECT_EQ(a[1].kind, "info");
  EXPECT_EQ(a[1].text, "kho tri thức: shop, guides");
  ZaloLog none;
  zalo::writeZaloStartLines(none, "1.2.3", {});
  auto b = none.tail(0);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].kind, "bad");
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
