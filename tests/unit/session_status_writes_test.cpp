#include "session/status_writes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/registry.h"
#include "store/sessions.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv::session {
namespace {

using namespace std::chrono_literals;

// A real disk refusal: in a child process whose file size limit lets no file
// grow past its first byte (SIGXFSZ ignored, so SQLite's write fails), a
// session's turn ends; the limit is lifted, as when space returns. The limit
// is not the log's size: once a checkpoint has written the whole log back, the
// log starts over at its beginning and its next frames fit in the file.
TEST(SessionStatusWrites, AStatusTheDiskRefusedIsWrittenWhenSpaceReturns) {
  test::TempDir dir;
  test::ForkedChild child([&](int, int to_parent) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto st = store::Store::Open(dir.join("tellvane.db"));
    if (!st) return 2;
    if (!store::Sessions(**st).AddSession(test::sessionRow("1234", "p", "running")).ok()) return 3;
    auto reg = Registry::NewRegistry(st->get(), dir.path(), 1, "token", nullptr);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    struct rlimit full = lim;
    full.rlim_cur = 1;
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 4;
    Error refused = reg->setStatusErr("1234", "idle");
    std::string notice = reg->statusWrites().noticeFor("1234");
    size_t kept_while_full = reg->statusWrites().retry();
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 5;
    size_t kept_after = reg->statusWrites().retry();
    auto row = store::Sessions(**st).Session("1234");
    test::ForkedChild::writeLine(to_parent, fmt::format("{}|{}|{}|{}|{}|{}", diskRefused(refused), notice,
                                                        kept_while_full, kept_after, row ? row->status : "?",
                                                        reg->statusWrites().noticeFor("1234")));
    reg.reset();
    return 0;
  });
  std::string got = child.readLine();
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(got, "true|không ghi được ổ đĩa: chưa lưu được trạng thái \"idle\"; sẽ thử lưu lại|1|0|idle|");
}

Error diskFull() { return Error::withPayload("database or disk is full (13)", store::SqliteError{13, 13}); }

// The disk's answers to the writes, one per write; the calls it saw.
struct FakeDisk {
  std::mutex mu;
  std::vector<Error> answers;
  std::vector<std::string> calls;
  StatusWrites::WriteFn fn() {
    return [this](const std::string& sid, std::string_view status, std::optional<int64_t> code) {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(fmt::format("{} {} {}", sid, status, code ? std::to_string(*code) : "-"));
      if (answers.empty()) return Error();
      Error e = answers.front();
      answers.erase(answers.begin());
      return e;
    };
  }
};

TEST(SessionStatusWrites, KeptWritesFollowTheNewestStatusOfEachSession) {
  FakeDisk disk;
  StatusWrites w(nullptr, nullptr, disk.fn());
  // A turn ends while the disk is full, then the agent exits: the exit is
  // what waits, with its code.
  disk.answers = {diskFull(), diskFull()};
  EXPECT_FALSE(w.write("1001", "idle", std::nullopt).ok());
  EXPECT_EQ(w.noticeFor("1001"), "ổ đĩa đầy: chưa lưu được trạng thái \"idle\"; sẽ lưu lại khi có chỗ trống");
  EXPECT_FALSE(w.write("1001", "exited", 3).ok());
  // A later status without a code keeps the code that waits.
  disk.answers = {diskFull()};
  EXPECT_FALSE(w.write("1001", "idle", std::nullopt).ok());
  // Another session's write goes through at once: nothing kept for it.
  EXPECT_OK(w.write("1002", "running", std::nullopt));
  EXPECT_EQ(w.noticeFor("1002"), "");
  // A newer status that goes through replaces what waited.
  disk.answers = {diskFull()};
  EXPECT_FALSE(w.write("1003", "running", std::nullopt).ok());
  EXPECT_OK(w.write("1003", "idle", std::nullopt));
  // A failure that is not the disk's is not kept.
  disk.answers = {Error("update session 1004: unknown status \"x\"")};
  EXPECT_FALSE(w.write("1004", "x", std::nullopt).ok());
  EXPECT_EQ(w.kept(), 1u);
  // Still full on the first retry, room on the second.
  disk.answers = {diskFull()};
  EXPECT_EQ(w.retry(), 1u);
  EXPECT_EQ(w.retry(), 0u);
  EXPECT_EQ(w.noticeFor("1001"), "");
  EXPECT_EQ(w.retry(), 0u);
  EXPECT_EQ(disk.calls, (std::vector<std::string>{"1001 idle -", "1001 exited 3", "1001 idle 3", "1002 running -",
                                                  "1003 running -", "1003 idle -", "1004 x -", "1001 idle 3",
                                                  "1001 idle 3"}));
}

// A prompt whose "running" the full disk refused never started: the retry
// writes what each session is at the retry, never the stale kept status; a
// session with no current status gets the kept one, with its exit code.
TEST(SessionStatusWrites, TheRetryWritesTheStatusTheSessionHasAtTheRetry) {
  FakeDisk disk;
  StatusWrites w(nullptr, nullptr, disk.fn());
  std::map<std::string, std::string> now;
  w.setCurrent([&](const std::string& sid) -> std::optional<std::string> {
    auto it = now.find(sid);
    if (it == now.end()) return std::nullopt;
    return it->second;
  });
  disk.answers = {diskFull(), diskFull(), diskFull()};
  EXPECT_FALSE(w.write("1001", "running", std::nullopt).ok());
  EXPECT_FALSE(w.write("1002", "exited", 7).ok());
  EXPECT_FALSE(w.write("1003", "idle", std::nullopt).ok());
  now["1001"] = "idle";
  now["1003"] = "";  // nothing known: the kept one stands
  EXPECT_EQ(w.retry(), 0u);
  EXPECT_EQ(disk.calls, (std::vector<std::string>{"1001 running -", "1002 exited 7", "1003 idle -", "1001 idle -",
                                                  "1002 exited 7", "1003 idle -"}));
}

TEST(SessionStatusWrites, TheRetryLoopWritesOnceTheDiskTakesIt) {
  FakeDisk disk;
  StatusWrites w(nullptr, nullptr, disk.fn());
  disk.answers = {diskFull(), diskFull(), diskFull()};
  EXPECT_FALSE(w.write("1001", "idle", std::nullopt).ok());
  auto [ctx, cancel] = withCancel(background());
  std::thread loop([&, c = ctx] { w.retryLoop(c, 5ms); });
  EXPECT_TRUE(test::eventually([&] { return w.kept() == 0; }));
  cancel();
  loop.join();
  std::lock_guard<std::mutex> g(disk.mu);
  EXPECT_EQ(disk.calls.size(), 4u);
  EXPECT_EQ(disk.calls.back(), "1001 idle -");
}

}  // namespace
}  // namespace tv::session
