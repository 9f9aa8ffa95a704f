// The bridges' own streams and restarts, in the test process: the bridge log
// moved aside before it passes its limit, standard output cut into lines with
// a bound, and the restart delays of a bridge that keeps exiting, with the
// real bridge script under Node and the zca-js stand-in.
#include "zalo/bridges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "zalo/bridge_io.h"

namespace tv::zalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Writes `total` bytes into a pipe from a thread, in `chunk`-sized writes.
void feedPipe(int fd, int64_t total, std::size_t chunk, char fill) {
  std::string block(chunk, fill);
  for (int64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<int64_t>(total - sent, static_cast<int64_t>(chunk)));
    ssize_t w = ::write(fd, block.data(), n);
    if (w <= 0) break;
    sent += w;
  }
  ::close(fd);
}

TEST(ZaloBridgeLog, TwentyMiBOfStderrLeaveTwoFilesWithinTheLimit) {
  test::TempDir dir;
  std::string path = dir.join("zalo-zca.log");
  test::writeFile(path + ".1", "an older generation");
  auto log = ZcaBridgeLog::open(path, nullptr);
  ASSERT_OK(log);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] { feedPipe(w, 20 * kMiB, 65536, 'e'); });
  (*log)->drain(fds[0]);
  writer.join();
  ::close(fds[0]);
  (*log)->write("the end\n");
  (*log)->close();
  const int64_t limit = kDaemonLogMaxBytes;
  EXPECT_GT(fileSize(path), 0);
  EXPECT_LE(fileSize(path), limit);
  EXPECT_GT(fileSize(path + ".1"), limit - 65536);
  EXPECT_LE(fileSize(path + ".1"), limit);
  EXPECT_THAT(test::readFile(path), ::testing::EndsWith("eeethe end\n"));
  struct stat sb{};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A log already at its limit is moved aside when the next bridge opens it.
  test::writeFile(path, std::string(static_cast<std::size_t>(limit), 'x'));
  auto next = ZcaBridgeLog::open(path, nullptr);
  ASSERT_OK(next);
  EXPECT_EQ(fileSize(path), 0);
  EXPECT_EQ(fileSize(path + ".1"), limit);
}

TEST(ZaloBridgeLog, AFailingWriteIsLoggedOnceAndNeverBlocks) {
  test::CapturedLog captured;
  auto log = ZcaBridgeLog::open("/dev/full", captured.logger);
  ASSERT_OK(log);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] { feedPipe(w, 2 * kMiB, 4096, 'f'); });
  (*log)->drain(fds[0]);  // reads everything although nothing can be written
  writer.join();
  ::close(fds[0]);
  std::string text = captured.text();
  std::size_t first = text.find("zca: ghi log cầu nối");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("zca: ghi log cầu nối", first + 1), std::string::npos) << "logged once";
}

TEST(ZaloBridgeLines, LongLinesAreReadWholeAndOverlongOnesDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big = "{\"t\":\"x\",\"pad\":\"" + std::string(kMiB, 'p') + "\"}\n";
  std::thread writer([&, w = fds[1]] {
    auto put = [&](const std::string& s) {
      for (std::size_t off = 0; off < s.size();) {
        ssize_t n = ::write(w, s.data() + off, std::min<std::size_t>(s.size() - off, 65536));
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    };
    put(big);
    put(std::string(3 * kMiB, 'o') + "\n");
    put("{\"t\":\"listening\"}");  // the last line, without a line feed
    ::close(w);
  });
  std::vector<std::string> lines;
  std::vector<std::size_t> dropped;
  Error err = readZcaLineStream(
      fds[0], 2 * kMiB, [&](std::string_view l) { lines.emplace_back(l); },
      [&](std::size_t n) { dropped.push_back(n); });
  writer.join();
  ::close(fds[0]);
  ASSERT_OK(err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "{\"t\":\"listening\"}");
  EXPECT_EQ(dropped, std::vector<std::size_t>{static_cast<std::size_t>(3 * kMiB + 1)});
}

// A slot whose bridge exits at once, again and again.
class ZaloBridgeRestarts : public test::StoreFixture {};

TEST_F(ZaloBridgeRestarts, DelaysDoubleAfterQuickExitsAndStartAgainAfterASteadyRun) {
  test::TempDir dir;
  std::string user = dir.join("user");
  std::string bridge = user + "/.config/tellvane/zalo-zca";
  fs::create_directories(bridge + "/fakezca-control");
  test::installFakeZca(bridge);
  test::writeFile(bridge + "/fakezca-control/000001.json", R"({"exit":1})");  // kept: every launch exits
  test::CapturedLog captured;

  // Launch and exit read the clock in turn; the fourth run lasts 61 s.
  std::atomic<int> reads{0};
  const Clock::time_point t0 = Clock::now();
  std::mutex mu;
  std::vector<Clock::duration> delays;
  ZcaBridgeDeps deps;
  deps.store = store_.get();
  deps.daemon_home = dir.path();
  deps.log = captured.logger;
  deps.base_ctx = background();
  deps.user_home = [user] { return user; };
  deps.clock = [&] {
    int n = reads++;
    return t0 + std::chrono::milliseconds(n) + (n >= 7 ? 61s : 0s);
  };
  deps.sleep = [&](const Ctx& ctx, Clock::duration d) {
    std::lock_guard<std::mutex> g(mu);
    delays.push_back(d);
    return !ctx->done();
  };
  ZcaBridges bridges(deps);
  ASSERT_OK(bridges.accounts().setDesired("default", true));
  ASSERT_EQ(bridges.startZcaBridgeFor("default").status, 0);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return delays.size() >= 5;
  }, 120s)) << captured.text();
  ASSERT_OK(bridges.accounts().setDesired("default", false));  // only the switch ends the restarts
  bridges.stop();
  std::vector<Clock::duration> first(delays.begin(), delays.begin() + 5);
  EXPECT_EQ(first, (std::vector<Clock::duration>{1s, 2s, 4s, 1s, 2s}));
  std::string text = captured.text();
  EXPECT_THAT(text, ::testing::HasSubstr("zca: hẹn khởi động lại cầu nối"));
  EXPECT_THAT(text, ::testing::HasSubstr("cho=4s"));
  EXPECT_THAT(text, ::testing::HasSubstr("zca: cầu nối đã thoát"));
  EXPECT_FALSE(fs::exists(dir.join("zalo-zca.pid")));
}

}  // namespace
}  // namespace tv::zalo
