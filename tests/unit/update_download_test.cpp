// The release download against a loopback server, its progress record and
// logged steps, the helper output's tail, and the helper run itself and the
// staged file's version check with staged stand-in programs.
#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_agent.h"
#include "support/mini_server.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "update/download.h"
#include "update/helper_run.h"
#include "update/status.h"

namespace tv::update {
namespace {

using namespace std::chrono_literals;
using test::MiniServer;

// Runs the update's download, progress, helper and record code against a loopback server and small
// shell scripts instead of a real release. For downloads, answer() shapes the server's reply while
// Reported collects the progress calls, so a case can check both the result and the path to it.
// The helper tests write a script as the staged file, let it record how it was started, and
// compare that record with the error and the log. The last tests use the in-memory records alone,
// where the order of calls is what matters.
struct Reported {
  std::vector<std::pair<int64_t, int64_t>> calls;
  // The callback keeps a pointer to this object, so the object has to stay in place until the
  // download has returned.
  DownloadProgress fn() {
    return [this](int64_t done, int64_t total) { calls.emplace_back(done, total); };
  }
};

// Answers with `body`, stating `length` (-1: chunked, no length).
MiniServer::Handler answer(std::string body, int64_t length, int status = 200) {
  // Captured by value, because the server calls the handler after answer() has returned.
  return [body, length, status](int fd, const test::SeenRequest&) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    if (length < 0) {
      MiniServer::writeAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
      // Sends the body in pieces of at most 50000 bytes, so 200000 bytes arrive as four chunks;
      // the zero-size chunk after the loop ends the body.
      for (size_t at = 0; at < body.size(); at += 50000) MiniServer::writeAll(fd, MiniServer::chunk(body.substr(at, 50000)));
      MiniServer::writeAll(fd, "0\r\n\r\n");
      return;
    }
    // The length is sent as given and not taken from the body, so a case can state what it likes.
    MiniServer::writeAll(fd, head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body);
  };
}

TEST(UpdateDownload, AnswersAndRefusals) {
  const std::string body(200000, 'r');
  struct Case {
    const char* name;
    std::string body;
    int64_t length;  // stated; -1 none
    int status;
    int64_t expected;
    std::string error;  // "" success; "@" stands for the URL
    size_t got = 0;
  };
  // An expected size of 0 means the manifest gave none. A body longer than expected is an error,
  // but a shorter one comes back as a success with the bytes received, so the download alone does
  // not prove the file complete. Of the statuses tried, only 200 is accepted; even 204 is refused.
  const Case cases[] = {
      {"exact size stated", body, 200000, 200, 200000, "", 200000},
      {"no size, no length", body, -1, 200, 0, "", 200000},
      {"shorter than the manifest", body.substr(0, 1000), -1, 200, 200000, "", 1000},
      {"stated length contradicts", body, 200000, 200, 199999, "tải @: server nói 200000 byte, manifest nói 199999 byte", 0},
      {"longer than the manifest", body, -1, 200, 1000, "bản tải về vượt 1000 byte — không phải bản phát hành", 0},
      {"not found", "", 0, 404, 0, "tải @: HTTP 404", 0},
      {"another 2xx", "", 0, 204, 0, "tải @: HTTP 204", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniServer srv(answer(c.body, c.length, c.status));
    const std::string url = srv.base() + "/tellvane";
    Reported rep;
    auto got = download(background(), 30s, url, c.expected, rep.fn());
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->size(), c.got);
      ASSERT_FALSE(rep.calls.empty());
      // The first report comes before any data and already carries the manifest's total, 0 when
      // unknown.
      EXPECT_EQ(rep.calls.front(), (std::pair<int64_t, int64_t>(0, c.expected)));
      EXPECT_EQ(rep.calls.back().first, static_cast<int64_t>(c.got));
      // Strictly rising: a report without new bytes would fail here.
      for (size_t i = 1; i < rep.calls.size(); ++i) EXPECT_GT(rep.calls[i].first, rep.calls[i - 1].first);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    std::string want = c.error;
    // The URL contains the server's address, which is known only once the server runs.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, url);
    EXPECT_EQ(got.error().message(), want);
    // A contradicting length is refused before any byte is counted.
    if (c.length > 0 && c.status == 200) {
      EXPECT_TRUE(rep.calls.empty());
    }
  }
}

TEST(UpdateDownload, AnUnstatedSizeIsCappedAt128MiB) {
  // An endless body: the download stops one byte past the cap.
  MiniServer srv([](int fd, const test::SeenRequest&) {
    MiniServer::writeAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece = MiniServer::chunk(std::string(1 << 20, 'x'));
    for (int i = 0; i < 200; ++i) MiniServer::writeAll(fd, piece);
  });
  Reported rep;
  // The expected size is 200 MiB, above the cap, so it is the cap of 134217728 bytes that ends the
  // download and appears in the error.
  auto got = download(background(), 120s, srv.base() + "/big", int64_t(200) << 20, rep.fn());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "bản tải về vượt 134217728 byte — không phải bản phát hành");
  ASSERT_FALSE(rep.calls.empty());
  // The data that crosses the cap is not reported as progress.
  EXPECT_LT(rep.calls.back().first, kReleaseCap);
}

TEST(UpdateDownload, OnlyLoopbackMayBePlainHttp) {
  // The address belongs to a range reserved for documentation. The error names the https rule, not
  // a failed connection. The download also takes a null progress callback.
  auto got = download(background(), 5s, "http://192.0.2.1/tellvane", 0, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "tải http://192.0.2.1/tellvane: chỉ nhận https (http chỉ tới máy này)");
  MiniServer srv(answer("", 0, 302));
  auto redirected = download(background(), 5s, srv.base() + "/x", 0, nullptr);
  ASSERT_FALSE(redirected.has_value());
}

TEST(UpdateProgressRecord, NeverGoesBackAndFillsAnUnknownTotal) {
  UpdateProgress p;
  auto snap = [&] {
    ProgressSnapshot s = p.snapshot();
    return std::tuple(s.Downloaded, s.Total, s.Percent);
  };
  // A record that was never reset shows 0 percent; -1, for an unknown total, appears after a reset
  // without one.
  EXPECT_EQ(snap(), std::tuple(0, 0, 0));
  p.reset(0);
  EXPECT_EQ(snap(), std::tuple(0, 0, -1));
  p.set(10, 0);
  EXPECT_EQ(snap(), std::tuple(10, 0, -1));
  p.set(20, 200);  // a total learnt later
  EXPECT_EQ(snap(), std::tuple(20, 200, 10));
  p.reset(1000);
  EXPECT_EQ(snap(), std::tuple(0, 1000, 0));
  // 99.9 percent is rounded down, so 100 is not shown before all bytes are in.
  p.set(999, 1000);
  EXPECT_EQ(snap(), std::tuple(999, 1000, 99));
  // The lower count is ignored as a whole; only a reset brings the count back down.
  p.set(500, 1000);  // never back
  EXPECT_EQ(snap(), std::tuple(999, 1000, 99));
  // The percentage stops at 100 although the count itself goes on to 1200.
  p.set(1200, 1000);
  EXPECT_EQ(snap(), std::tuple(1200, 1000, 100));
  // A negative total is kept as given but counts as unknown for the percentage.
  p.reset(-5);
  EXPECT_EQ(snap(), std::tuple(0, -5, -1));
}

TEST(UpdateProgressRecord, LogsEachTenPercentStepOnce) {
  test::CapturedLog log;
  UpdateProgress record;
  record.reset(1000);
  DownloadProgress report = jobProgress(record, *log.logger);
  report(0, 1000);
  report(50, 1000);
  EXPECT_EQ(log.text().find("tự cập nhật: tải"), std::string::npos);
  report(350, 1000);  // 0 -> 35 %: 10, 20 and 30 with the same counts
  // 39 percent passes no new step, so nothing is logged. The final report then passes seven at
  // once, 40 to 100, which makes ten lines in all.
  report(390, 1000);
  report(1000, 1000);
  std::string text = log.text();
  std::vector<std::string> lines;
  // Cuts each match out to the end of its line; the increment moves past the match so that the
  // search does not find it again.
  for (size_t at = 0; (at = text.find("phan_tram=", at)) != std::string::npos; ++at)
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  const std::vector<std::string> want = {
      "phan_tram=10 da_tai=350 tong=1000", "phan_tram=20 da_tai=350 tong=1000", "phan_tram=30 da_tai=350 tong=1000",
      "phan_tram=40 da_tai=1000 tong=1000", "phan_tram=50 da_tai=1000 tong=1000", "phan_tram=60 da_tai=1000 tong=1000",
      "phan_tram=70 da_tai=1000 tong=1000", "phan_tram=80 da_tai=1000 tong=1000", "phan_tram=90 da_tai=1000 tong=1000",
      "phan_tram=100 da_tai=1000 tong=1000"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(record.snapshot().Percent, 100);

  // An unknown total logs nothing.
  test::CapturedLog quiet;
  UpdateProgress unknown;
  unknown.reset(0);
  DownloadProgress r2 = jobProgress(unknown, *quiet.logger);
  r2(0, 0);
  r2(5000, 0);
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(unknown.snapshot().Percent, -1);
}

TEST(UpdateTailWriter, KeepsTheLastBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  };
  const std::string dropped = std::string(kTailDropped) + "\n";
  // The limit is 8 bytes. The note about dropped text already appears when the kept text fills the
  // limit, as "12345678" does. The short case also writes 8 bytes, but only 5 remain after
  // trimming, so it has no note. Of "abcdef" and "ghij" the first two bytes go. The two adjacent
  // bad bytes become one replacement character, and the literal is split there because "b" would
  // be read as a hex digit.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"short, trimmed", {" ab\n", "cd \n"}, "ab\ncd"},
      {"exactly the limit", {"12345678"}, dropped + "12345678"},
      {"one long write", {"0123456789abc"}, dropped + "56789abc"},
      {"oldest dropped", {"abcdef", "ghij"}, dropped + "cdefghij"},
      {"only space survives", {"abcdefgh", "        "}, ""},
      {"invalid UTF-8 replaced", {"a\xff\xfe" "b"}, "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedTailWriter w(8);
    // Write reports the full length even when it drops bytes, so a caller does not take it for a
    // short write.
    for (const std::string& s : c.writes) EXPECT_EQ(w.Write(s), s.size());
    EXPECT_EQ(w.String(), c.want);
  }
}

TEST(UpdateHelperRun, RunsTheStagedFileAndKeepsItsOutput) {
  test::TempDir tmp;
  const std::string home = tmp.join("home");
  std::filesystem::create_directories(home);
  const std::string staged = tmp.join("staged");
  const std::string rec = tmp.join("rec");
  // Records its folder, arguments, input and session, prints 100 KiB and fails.
  test::writeScript(staged, "printf '%s\\n' \"$PWD\" \"$@\" > '" + rec + "'\n"
                            "cat > '" + rec + ".in'\n"
                            "cut -d' ' -f6 /proc/$$/stat > '" + rec + ".sid'\n"
                            "i=0; while [ $i -lt 1024 ]; do printf '%099d\\n' $i; i=$((i+1)); done\n"
                            "echo last-line >&2\nexit 1\n");
  test::CapturedLog log;
  HelperRun run{home, log.logger, {}, {}};
  Error e = applyStagedUpdate(run, "/opt/app/tellvane", staged);
  ASSERT_FALSE(e.ok());
  const std::string msg = e.message();
  EXPECT_TRUE(msg.starts_with("tiến trình thay tệp không restart: exit status 1\nchi tiết update-apply:\n" +
                              std::string(kTailDropped) + "\n"))
      << msg.substr(0, 200);
  EXPECT_TRUE(msg.ends_with("\nlast-line")) << msg.substr(msg.size() - 200);
  // The error holds at most the 64 KiB tail plus the text around it, though the script prints over
  // 100 KiB.
  EXPECT_LT(msg.size(), 65536u + 200u);
  const std::string logged = test::readFile(ApplyLogPath(home));
  // The log has the whole output: 1024 lines of 99 digits and a line feed, plus the 10 bytes of
  // "last-line" from stderr.
  EXPECT_EQ(logged.size(), 1024u * 100u + 10u);
  struct stat st {};
  ASSERT_EQ(::stat(ApplyLogPath(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first entry is the script's working folder, the rest its arguments in order. The pid to
  // wait for is that of this test process, the one that starts the helper.
  EXPECT_EQ(test::readFile(rec), home + "\nupdate-apply\n--target\n/opt/app/tellvane\n--staged\n" + staged +
                                     "\n--home\n" + home + "\n--wait-pid\n" + std::to_string(::getpid()) +
                                     "\n--no-restart\n");
  // The script's cat ended with nothing read, so the helper does not share the caller's input.
  EXPECT_EQ(test::readFile(rec + ".in"), "");
  // Field 6 of /proc/<pid>/stat is the session id. It differs from the test's own, so the helper
  // runs in a session of its own.
  EXPECT_NE(test::readFile(rec + ".sid"), std::to_string(::getsid(0)) + "\n");

  // Without a log file the output still reaches the error, and a later run
  // appends to a log that exists.
  const std::string blocked = tmp.join("blocked");
  // A folder where the log file should be makes opening the log fail.
  std::filesystem::create_directories(ApplyLogPath(blocked));
  test::writeScript(staged, "echo 'cannot swap' >&2\nexit 3\n");
  Error e2 = applyStagedUpdate(HelperRun{blocked, log.logger, {}, {}}, "/t", staged);
  EXPECT_EQ(e2.message(), "tiến trình thay tệp không restart: exit status 3\nchi tiết update-apply:\ncannot swap");
  EXPECT_NE(log.text().find("không mở được log update-apply"), std::string::npos) << log.text();

  test::writeScript(staged, "echo ok\n");
  EXPECT_OK(applyStagedUpdate(run, "/t", staged));
  EXPECT_TRUE(test::readFile(ApplyLogPath(home)).ends_with("last-line\nok\n"));

  // A preparation that fails starts nothing.
  HelperRun refused{home, log.logger, {}, [](platform::SpawnSpec&) { return Error("no"); }};
  EXPECT_EQ(applyStagedUpdate(refused, "/t", staged).message(), "chuẩn bị tiến trình thay tệp không restart: no");
}

TEST(UpdateHelperRun, TheStagedFileMustNameTheManifestsVersion) {
  test::TempDir tmp;
  const std::string home = tmp.join("home");
  std::filesystem::create_directories(home);
  const std::string staged = tmp.join("staged");
  const std::string rec = tmp.join("rec");
  test::CapturedLog log;
  HelperRun run{home, log.logger, {}, {}};
  // Keeps the case that never answers short; its script would sleep for 30 seconds.
  run.version_limit = 2s;
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // "" accepted
  };
  // A leading "v" and build metadata after "+" do not matter, but a pre-release such as 0.2.0-rc.1
  // is another version. Printing the right version is not enough: the program must also end within
  // the limit with status 0. In the last case exec replaces the shell with sleep, so there is no
  // separate child left to hold the output open.
  const Case cases[] = {
      {"the same version", "echo 'tellvane version 0.2.0'", ""},
      {"with a v and build metadata", "echo 'tellvane version v0.2.0+b7'", ""},
      {"after other lines", "echo 'warming up' >&2; echo 'tellvane version 0.2.0'", ""},
      {"an older release", "echo 'tellvane version 0.1.4'",
       "bản tải về tự nhận là 0.1.4, manifest nói 0.2.0 — không cài một bản khác với bản manifest công bố"},
      {"a pre-release of it", "echo 'tellvane version 0.2.0-rc.1'",
       "bản tải về tự nhận là 0.2.0-rc.1, manifest nói 0.2.0 — không cài một bản khác với bản manifest công bố"},
      {"another program", "echo 'hello 0.2.0'",
       "bản tải về chạy với --version không nói phiên bản của nó: \"hello 0.2.0\""},
      {"no version text", "echo 'tellvane version soon'",
       "bản tải về chạy với --version không nói phiên bản của nó: \"tellvane version soon\""},
      {"silent", "true", "bản tải về chạy với --version không nói phiên bản của nó: \"\""},
      {"a failure", "echo 'unknown flag' >&2; exit 3", "bản tải về chạy với --version: exit status 3\nunknown flag"},
      {"no answer in time", "echo 'tellvane version 0.2.0'; exec sleep 30",
       "bản tải về chạy với --version: không trả lời trong 2s\ntellvane version 0.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each records how it was run, as the helper would be: in the home, with
    // no input, and only "--version".
    test::writeScript(staged, "printf '%s\\n' \"$PWD\" \"$@\" > '" + rec + "'\ncat > '" + rec + ".in'\n" + c.script + "\n");
    auto started = std::chrono::steady_clock::now();
    Error e = checkStagedVersion(background(), run, staged, "0.2.0");
    EXPECT_EQ(e.message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the limit ends a program that does not answer";
    EXPECT_EQ(test::readFile(rec), home + "\n--version\n");
    EXPECT_EQ(test::readFile(rec + ".in"), "");
  }
  // The job's end stops the check with the job's own error.
  test::writeScript(staged, "exec sleep 30\n");
  auto [ctx, cancel] = withCancel(background());
  // Cancelled before the check starts, so the expected text is the context's error and not the
  // time limit's.
  cancel();
  EXPECT_EQ(checkStagedVersion(ctx, run, staged, "0.2.0").message(), ctx->err().message());
}

TEST(UpdateSeenRecord, ChangesCountVersionFlagAndErrorOnly) {
  UpdateSeen seen;
  Manifest m;
  m.Version = "0.2.0";
  m.Size = 1;
  m.Notes = "a";
  EXPECT_TRUE(seen.set(true, Error(), m));
  Time first = seen.get().checked_at;
  m.Notes = "b";
  m.Size = 2;
  // New notes and a new size are stored, as the following lines show, but do not count as a
  // change.
  EXPECT_FALSE(seen.set(true, Error(), m));
  EXPECT_EQ(seen.get().manifest.Notes, "b");
  EXPECT_GT(seen.get().checked_at, first);
  EXPECT_TRUE(seen.set(false, Error(), m));
  EXPECT_TRUE(seen.set(false, Error("x"), Manifest{}));
  EXPECT_FALSE(seen.set(false, Error("x"), Manifest{}));
  // These calls can come faster than the clock ticks, so the strict comparison requires the time
  // to move forward even then.
  for (int i = 0; i < 50; ++i) {
    Time before = seen.get().checked_at;
    seen.set(false, Error("x"), Manifest{});
    EXPECT_GT(seen.get().checked_at, before);
  }
}

TEST(UpdatePendingRecord, AMarkerReadDuringTheInstallNeverHidesIt) {
  UpdatePending p;
  Manifest m;
  m.Version = "0.2.0";
  m.Notes = "n";
  p.begin(m);
  // A status read the marker (the helper's own version) just before the job
  // recorded its install, and adopts it just after.
  p.installed("/opt/tellvane", m);
  // The marker's older version must not replace the 0.2.0 this process has installed. The false in
  // the cached pair goes with an install of its own; a version known only from the marker gives
  // true, as for q below.
  p.setDisk("v0.1.0");
  EXPECT_EQ(p.cached(), (std::pair<std::string, bool>("0.2.0", false)));
  EXPECT_EQ(p.target(), "/opt/tellvane");
  EXPECT_EQ(p.statusManifest("done").first.Notes, "n");
  // Clearing the marker leaves the process's own install in place.
  p.clearDisk();
  EXPECT_EQ(p.cached().first, "0.2.0");

  // A marker adopted in a process that installed nothing, then gone.
  UpdatePending q;
  q.setDisk("0.3.0");
  EXPECT_EQ(q.cached(), (std::pair<std::string, bool>("0.3.0", true)));
  auto [shown, applies] = q.statusManifest("idle");
  EXPECT_TRUE(applies);
  EXPECT_EQ(shown.Version, "0.3.0");
  // A marker supplies just the version, so the other manifest fields keep their defaults.
  EXPECT_EQ(shown.Size, 0);
  // Without an install of its own, the record follows the marker: a later one replaces the
  // version, and clearing it leaves nothing pending.
  q.setDisk("0.3.1");
  EXPECT_EQ(q.cached().first, "0.3.1");
  q.clearDisk();
  EXPECT_EQ(q.cached(), (std::pair<std::string, bool>("", false)));
  EXPECT_FALSE(q.statusManifest("idle").second);
}

}  // namespace
}  // namespace tv::update
