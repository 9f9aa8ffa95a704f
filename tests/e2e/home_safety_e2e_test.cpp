// The real daemon and command line on homes that someone tampered with: the
// portal link kept out of the browser opener's argv, the open portal closed
// to other users, unsafe homes and planted token files refused at once, a
// private database, and a home lock that a deleted lock file does not undo.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/text.h"
#include "e2e/cli_cmd_fixture.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/needs_root.h"

namespace tv::test {
namespace {

constexpr uid_t kNobody = 65534;

// A home that nothing but the test has touched yet (no database).
struct HomeSafetyE2E : CliCmd {
  void SetUp() override {}

  mode_t modeOf(const std::string& name) const {
    struct stat st {};
    return ::lstat(home.join(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // GET `target` from 127.0.0.1:port as the user `as` ("" for this one),
  // with the system's Python (another user may not reach a per-user one);
  // its status code.
  int statusAs(const std::string& as, const std::string& target) const {
    std::vector<std::string> argv;
    if (!as.empty()) argv = {"setpriv", "--reuid=" + as, "--regid=" + as, "--clear-groups"};
    argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                             "import http.client,sys\n"
                             "c=http.client.HTTPConnection('127.0.0.1',int(sys.argv[1]),timeout=20)\n"
                             "c.request('GET',sys.argv[2])\n"
                             "print(c.getresponse().status)\n",
                             std::to_string(port), target});
    ProcResult r = runProcess(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.start_error;
    return std::atoi(r.out.c_str());
  }
};

TEST_F(HomeSafetyE2E, PortalLinkNeverReachesTheBrowserOpener) {
  TempDir rec;
  std::string opener = bin.join("xdg-open");
  writeScript(opener, "rec='" + rec.path() + "'\n"
                      "printf '%s\\n' \"$@\" > \"$rec/argv\"\n"
                      "env > \"$rec/env\"\n"
                      "stat -c %a \"$1\" > \"$rec/mode\"\n"
                      "cat \"$1\" > \"$rec/content\"\n"
                      "touch \"$rec/done\"\n");
  ProcResult r = tv({"portal"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto at = r.out.find("portal: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string url(trimSpace(r.out.substr(at + 8, r.out.find('\n', at) - at - 8)));
  std::string key = url.substr(url.find("k=") + 2);
  ASSERT_EQ(key.size(), 64u) << url;
  ASSERT_TRUE(eventually([&] { return ::access(rec.join("done").c_str(), F_OK) == 0; })) << r.out << r.err;

  std::string argv = readFile(rec.join("argv"));
  EXPECT_EQ(argv.find(key), std::string::npos) << argv;
  EXPECT_EQ(readFile(rec.join("env")).find(key), std::string::npos);
  ASSERT_TRUE(argv.starts_with(home.path() + "/portal-open-")) << argv;
  std::string page(trimSpace(argv));
  EXPECT_EQ(readFile(rec.join("mode")), "600\n");
  std::string html = readFile(rec.join("content"));
  EXPECT_NE(html.find("content=\"0;url=" + url + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("window.location.replace(\"" + url + "\")"), std::string::npos) << html;

  // Spending the key removes the page.
  ASSERT_EQ(::access(page.c_str(), F_OK), 0);
  auto reply = test::rawRequest(port, fmt::format("GET /?k={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", key, port));
  EXPECT_EQ(reply.status, 302);
  EXPECT_NE(::access(page.c_str(), F_OK), 0);
}

TEST_F(HomeSafetyE2E, OpenPortalAdmitsOnlyTheDaemonsUser) {
  ProcOptions o = opt();
  o.set_env.push_back("TELLVANE_PORTAL_OPEN=1");
  ProcResult started = runProcess({tellvaneBinary(), "ls"}, o);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_NE(logText().find("(uid " + std::to_string(::geteuid()) + ") mới được miễn cookie"), std::string::npos)
      << logText();
  EXPECT_EQ(statusAs("", "/sessions"), 200);
  // The portal page itself (500 when this build embeds no portal files).
  EXPECT_NE(statusAs("", "/"), 401);
  TV_REQUIRE_ROOT("to connect as another user");
  std::string nobody = std::to_string(kNobody);
  EXPECT_EQ(statusAs(nobody, "/sessions"), 401);
  EXPECT_EQ(statusAs(nobody, "/"), 401);
}

TEST_F(HomeSafetyE2E, UnsafeHomesAndPlantedTokensAreRefusedAtOnce) {
  struct Case {
    std::string name;
    bool root_only;
    std::function<void(const std::string& home)> spoil;
    std::string want;  // in the daemon's output; {0} is the home
    bool cli_too;      // the command line refuses as well
  };
  const std::vector<Case> cases = {
      {"group-writable home", false, [](const std::string& h) { ::chmod(h.c_str(), 0770); },
       "home folder {0} is writable by others: run chmod 700 {0}", false},
      {"logs linked elsewhere", false,
       [](const std::string& h) { ASSERT_EQ(::symlink("/tmp", (h + "/logs").c_str()), 0); },
       "logs folder {0}/logs is a symbolic link: remove it", false},
      {"token is a FIFO", false, [](const std::string& h) { ASSERT_EQ(::mkfifo((h + "/token").c_str(), 0600), 0); },
       "token file refused: {0}/token is not a regular file", true},
      {"home of another user", true, [](const std::string& h) { ASSERT_EQ(::chown(h.c_str(), kNobody, kNobody), 0); },
       "home folder {0} belongs to uid 65534, not to you (uid 0)", false},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    TempDir dir;
    std::string h = dir.join("home");
    ASSERT_EQ(::mkdir(h.c_str(), 0700), 0);
    c.spoil(h);
    ProcOptions o = opt();
    o.set_env[0] = "TELLVANE_HOME=" + h;
    std::string want = fmt::format(fmt::runtime(c.want), h);
    // With the fault a FIFO token hung both for ever; the run's limit turns
    // a hang into a failure here.
    ProcResult d = runTellvane({"daemon"}, o);
    EXPECT_FALSE(d.timed_out) << c.name;
    EXPECT_NE(d.exit_code, 0) << c.name;
    EXPECT_NE((d.out + d.err).find(want), std::string::npos) << c.name << ": " << d.out << d.err;
    if (c.cli_too) {
      ProcResult l = runTellvane({"ls"}, o);
      EXPECT_FALSE(l.timed_out) << c.name;
      EXPECT_NE(l.exit_code, 0) << c.name;
      EXPECT_NE((l.out + l.err).find(want), std::string::npos) << c.name << ": " << l.out << l.err;
    }
  }
}

TEST_F(HomeSafetyE2E, PlantedDaemonLogLinkIsNotFollowed) {
  TempDir other;
  std::string victim = other.join("victim");
  writeFile(victim, "victim\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), home.join("daemon.log").c_str()), 0);
  ProcResult r = tv({"ls"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("open daemon log: " + home.join("daemon.log") + " is a symbolic link"), std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(victim), "victim\n");
  EXPECT_EQ(::access(home.join("tellvane.db").c_str(), F_OK), -1) << "no daemon started";
}

TEST_F(HomeSafetyE2E, DatabaseIsPrivateInAHomeThatAlreadyExisted) {
  ASSERT_EQ(modeOf(""), 0700u);
  ASSERT_NE(startDaemon(), 0) << logText();
  for (const char* name : {"tellvane.db", "tellvane.db-wal", "tellvane.db-shm", "daemon.log", "token", "logs"})
    EXPECT_EQ(modeOf(name), std::string_view(name) == "logs" ? 0700u : 0600u) << name;
}

// A home whose sessions left transcripts had a store: an empty or damaged
// file, or a database without sessions, in its place stops the start with a message that names it and the
// way out, and stays as it was; taking the way out (moving it aside) starts
// the daemon, which says in its log that its store is a new one.
TEST_F(HomeSafetyE2E, LostOrDamagedStoreStopsTheStartWithTheWayOut) {
  ASSERT_EQ(::mkdir(home.join("logs").c_str(), 0700), 0);
  writeFile(home.join("logs/1234.log"), "$ claude\r\n");
  const std::string db = home.join("tellvane.db");
  const std::string way_out =
      "restore it from its backup, or move it aside with its -wal and -shm files to start with an empty store";
  // A sound SQLite file that is not this home's store: emptied, or the
  // restore of another program's database.
  auto sqliteFile = [&](std::string_view sql) {
    const std::string made = home.join("made.db");
    auto m = store::Db::open(store::sqliteFileName(made), true);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return std::string();
    EXPECT_OK(m->execScript(sql));
    EXPECT_OK(m->close());
    std::string bytes = readFile(made);
    ::unlink(made.c_str());
    return bytes;
  };
  const struct {
    std::string name, content, want;
  } cases[] = {
      {"empty file", "", "database " + db + " is empty (0 bytes) while the home holds 1 session transcripts: "},
      {"garbage", std::string(8192, 'x'), "database " + db + " is damaged ("},
      {"a database with no tables", sqliteFile("PRAGMA user_version = 3"),
       "database " + db + " has no sessions table (no tables) while the home holds 1 session transcripts: "},
      {"another program's database", sqliteFile("CREATE TABLE photos(id INTEGER PRIMARY KEY, path TEXT)"),
       "database " + db + " has no sessions table (tables: photos) while the home holds 1 session transcripts: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(db, c.content);
    ProcResult d = runTellvane({"daemon"}, opt());
    EXPECT_FALSE(d.timed_out);
    EXPECT_NE(d.exit_code, 0);
    EXPECT_NE((d.out + d.err).find(c.want), std::string::npos) << d.out << d.err;
    EXPECT_NE((d.out + d.err).find(way_out), std::string::npos) << d.out << d.err;
    EXPECT_EQ(readFile(db), c.content) << "the store was replaced";
  }
  ASSERT_EQ(::unlink(db.c_str()), 0);
  ASSERT_NE(startDaemon(), 0) << logText();
  EXPECT_NE(logText().find("level=WARN msg=\"new empty database in a home with session transcripts\""),
            std::string::npos)
      << logText();
}

TEST_F(HomeSafetyE2E, DeletedLockFileStillRefusesASecondDaemon) {
  int first = startDaemon();
  ASSERT_NE(first, 0) << logText();
  ASSERT_EQ(::unlink(home.join("daemon.lock").c_str()), 0);
  ProcResult second = runTellvane({"daemon"}, opt(freeTestPort()));
  EXPECT_FALSE(second.timed_out);
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE((second.out + second.err)
                .find("another tellvane daemon is using this TELLVANE_HOME (" + home.path() + ", unknown pid)"),
            std::string::npos)
      << second.out << second.err;
  EXPECT_EQ(daemonPids(), std::vector<int>{first}) << "the first daemon still serves";
}

}  // namespace
}  // namespace tv::test
