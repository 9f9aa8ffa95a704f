// Pid files of children that may outlive the daemon: the format, the
// parser's refusals, and the reap that kills only the recorded process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/childpid.h"
#include "platform/proc.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

// A child of the test that sleeps until killed, reaped at the end.
struct ChildPidSleeper {
  pid_t pid = -1;
  ChildPidSleeper() {
    pid = ::fork();
    // The forked copy either becomes sleep or leaves through _exit, so it never returns into the
    // test body or runs the test program's exit handlers.
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // The wait after the kill removes the zombie, so once the destructor returns the pid names no
  // process. Two tests below rely on this to get a pid that is gone.
  ~ChildPidSleeper() {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  bool alive() const { return pidAlive(pid); }
};

class ChildPidTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.join(name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  // Reaps with real start times but a kill that only notes the pid and reports success, so a wrong
  // decision shows up in the list without harming a process.
  ReapResult reap(std::vector<pid_t>* killed) {
    return reapChildPid(dir_.path(), "c.pid", "test", *log_.logger, processStartTime,
                        [killed](pid_t pid, std::string_view, Logger&) {
                          killed->push_back(pid);
                          return Error();
                        });
  }
  test::TempDir dir_;
  test::CapturedLog log_;
};

TEST_F(ChildPidTest, RememberedChildIsKilledAndItsFileRemoved) {
  ChildPidSleeper child;
  rememberChildPid(dir_.path(), "c.pid", child.pid, *log_.logger);
  std::string text = test::readFile(file("c.pid"));
  auto rec = parseChildPid(text);
  ASSERT_OK(rec);
  EXPECT_EQ(rec->pid, child.pid);
  EXPECT_EQ(text.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat(file("c.pid").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The real tree kill.
  ReapResult r = reapChildPid(dir_.path(), "c.pid", "test", *log_.logger, processStartTime, killPidTree);
  EXPECT_TRUE(r.killed) << r.reason;
  EXPECT_TRUE(r.reason.empty());
  // A signal takes effect some time after it is sent, so the end of the child is polled for.
  EXPECT_TRUE(test::eventually([&] { return !child.alive(); }));
  EXPECT_FALSE(exists("c.pid"));
}

TEST_F(ChildPidTest, AReusedPidIsNeverKilledAndTheFileStays) {
  ChildPidSleeper stranger;
  // The pid is live but the recorded start is not its own, which is how a reused pid looks. The
  // odd fraction and offset must come back in the reason exactly as written here.
  test::writeFile(file("c.pid"), std::to_string(stranger.pid) + " 2001-02-03T04:05:06.1234567+07:00\n");
  std::vector<pid_t> killed;
  ReapResult r = reap(&killed);
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(killed.empty());
  auto live = processStartTime(stranger.pid);
  ASSERT_OK(live);
  EXPECT_EQ(r.reason, "pid " + std::to_string(stranger.pid) + " giờ khởi tạo lúc " + formatRFC3339Nano(*live) +
                          ", không phải 2001-02-03T04:05:06.1234567+07:00 — pid đã bị cấp lại, KHÔNG kill");
  EXPECT_TRUE(exists("c.pid"));
  EXPECT_TRUE(stranger.alive());
}

// A file that cannot be parsed or names a dead process is removed, unlike one whose pid is now
// another process. Only the unparsable ones give a reason; a missing file or a dead process is no
// news.
TEST_F(ChildPidTest, BadGoneAndMissingFiles) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string reason;
  };
  pid_t gone = 0;
  {
    // Leaving this block kills and reaps the sleeper, so its pid is free when the cases run.
    ChildPidSleeper s;
    gone = s.pid;
  }
  const Case cases[] = {
      {"missing", "", ""},
      {"one word", "12345\n", "nội dung c.pid không đọc được: muốn 2 trường, có 1"},
      {"pid 0", "0 2026-01-01T00:00:00Z", "nội dung c.pid không đọc được: pid 0 không hợp lệ"},
      {"bad time", "12 yesterday", "nội dung c.pid không đọc được: thời điểm: "},
      {"no such process", std::to_string(gone) + " \t 2026-01-01T00:00:00Z \n", ""},
  };
  for (const Case& c : cases) {
    // All cases share one file name. The missing case comes first, and each later one starts clean
    // because the case before it checked that the file was removed.
    if (!c.content.empty()) test::writeFile(file("c.pid"), c.content);
    std::vector<pid_t> killed;
    ReapResult r = reap(&killed);
    EXPECT_FALSE(r.killed) << c.name;
    EXPECT_TRUE(killed.empty()) << c.name;
    // The expected text is a prefix, since the bad time case ends in the parser's own words. An
    // empty prefix would match any reason, so both must also be empty or non-empty together.
    EXPECT_TRUE(r.reason.starts_with(c.reason) && (c.reason.empty() == r.reason.empty())) << c.name << ": " << r.reason;
    EXPECT_FALSE(exists("c.pid")) << c.name;
  }
}

TEST_F(ChildPidTest, AFailedKillKeepsTheFile) {
  ChildPidSleeper child;
  rememberChildPid(dir_.path(), "c.pid", child.pid, *log_.logger);
  // The pid and start time match here, so the kill is attempted and its error ends up in the
  // reason. The file stays, leaving the record for another reap.
  ReapResult r = reapChildPid(dir_.path(), "c.pid", "test", *log_.logger, processStartTime,
                              [](pid_t, std::string_view, Logger&) { return Error("refused"); });
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.reason, "kill pid " + std::to_string(child.pid) + " thất bại: refused");
  EXPECT_TRUE(exists("c.pid"));
}

TEST_F(ChildPidTest, AStartThatCannotBeReadWritesNothing) {
  pid_t gone = 0;
  {
    ChildPidSleeper s;
    gone = s.pid;
  }
  // With the process gone there is no start time to record, and without one a later reap could not
  // tell the child from a stranger given the same pid. So no file is written and the log says why.
  rememberChildPid(dir_.path(), "c.pid", gone, *log_.logger);
  EXPECT_FALSE(exists("c.pid"));
  EXPECT_NE(log_.text().find("zalo reap: không đọc được thời điểm khởi tạo, sẽ không dọn được sau này"),
            std::string::npos);
  forgetChildPid(dir_.path(), "c.pid");  // a missing file is fine
}

}  // namespace
}  // namespace tv::platform
