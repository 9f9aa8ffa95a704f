// The home folder and the files in it: only this user's own folders, no
// file opened through a planted link or blocking on a planted FIFO, private
// modes for the database, a home lock that survives a deleted lock file, and
// the private page that carries the portal link to the browser.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"
#include "config/homecheck.h"
#include "config/homelock.h"
#include "config/portal_page.h"
#include "platform/filemodes.h"
#include "platform/process.h"
#include "session/transcript.h"
#include "store/dbfiles.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/needs_root.h"
#include "support/proc_helpers.h"

namespace tv::config {
namespace {

// Serves as both uid and gid when a test run by root gives a file or folder away, and the same
// number is expected in the refusal text.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a symbolic link is reported for itself and not for its target. A path that does
// not exist gives 0, which then fails a comparison with 0600 instead of ending the test. The mask
// 07777 keeps setuid, setgid and sticky too, so a stray special bit would also show.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(HomeSafety, OnlyAFolderOfThisUserClosedToOthersIsAHome) {
  struct Case {
    std::string name;
    mode_t home_mode;
    mode_t logs_mode;  // 0: no logs folder
    std::string want;  // "" when accepted; else the start of the refusal after the path
  };
  // The verdict turns on the write bits of group and others, while read bits do not matter: 0755 &
  // 022 is 0 and passes, 0770 & 022 is 020, 0703 & 022 is 002. A missing logs folder is no reason
  // to refuse.
  const std::vector<Case> cases = {
      {"private", 0700, 0700, ""},
      {"readable by all", 0755, 0700, ""},
      {"no logs yet", 0700, 0, ""},
      {"group-writable", 0770, 0700, "home folder {0} is writable by others: run chmod 700 {0}"},
      {"world-writable", 0703, 0700, "home folder {0} is writable by others: run chmod 700 {0}"},
      {"logs group-writable", 0700, 0775, "logs folder {0}/logs is writable by others: run chmod 700 {0}/logs"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::string home = dir.join("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    if (c.logs_mode) {
      ASSERT_EQ(::mkdir((home + "/logs").c_str(), 0700), 0);
      // mkdir's mode is cut by the umask: under 022 a request for 0775 gives 0755, which has no
      // write bit left to refuse. chmod sets the mode exactly, here and for the home below.
      ASSERT_EQ(::chmod((home + "/logs").c_str(), c.logs_mode), 0);
    }
    ASSERT_EQ(::chmod(home.c_str(), c.home_mode), 0);
    Error e = checkHomeSafe(home);
    if (c.want.empty()) {
      EXPECT_OK(e) << c.name;
    } else {
      // The expected text comes from the table at run time, so fmt needs runtime() to accept it as
      // a format. {0} stands in it twice, once in the complaint and once in the suggested command,
      // and both take the home's path.
      EXPECT_EQ(e.message(), fmt::format(fmt::runtime(c.want), home)) << c.name;
    }
  }

  test::TempDir dir;
  std::string file = dir.join("plain");
  test::writeFile(file, "x");
  EXPECT_EQ(checkHomeSafe(file).message(), "home folder " + file + " is not a folder");
  ASSERT_EQ(::mkdir(dir.join("elsewhere").c_str(), 0700), 0);
  // The target would pass by itself, being a 0700 folder of this user, so the refusal can only
  // come from looking at the link and not through it.
  ASSERT_EQ(::symlink(dir.join("elsewhere").c_str(), dir.join("logs").c_str()), 0);
  EXPECT_EQ(checkHomeSafe(dir.path()).message(),
            "logs folder " + dir.join("logs") + " is a symbolic link: remove it");
}

TEST(HomeSafety, AHomeOfAnotherUserIsRefused) {
  TV_REQUIRE_ROOT("to give the folder away");
  test::TempDir dir;
  // Giving a folder to another user takes root. That is also why the expected message can state
  // uid 0 as the caller's own id.
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(checkHomeSafe(dir.path()).message(),
            fmt::format("home folder {0} belongs to uid {1}, not to you (uid 0): run chown 0 {0} or set TELLVANE_HOME "
                        "to a folder of your own",
                        dir.path(), kNobody));
}

TEST(HomeSafety, TokenMustBeARegularFileOfThisUser) {
  test::TempDir dir;
  std::string victim = dir.join("victim");
  // 64 hex digits make a token that would be accepted, so a reader that followed the link would
  // succeed and be noticed. The mode 0644 is there to show whether the reader tightened the
  // target's permissions as it does for a real token file.
  test::writeFile(victim, std::string(64, 'a'));
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  struct Case {
    std::string name;
    // Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves just the lambda
    // and not the test, so the loop still goes on to the reads.
    std::function<void(const std::string&)> plant;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
       "is a symbolic link: refusing to follow it"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "is not a regular file"},
  };
  // Root can open the file whoever owns it, so this refusal has to come from comparing the owner.
  // The content is again a well-formed token, which leaves the owner as the one thing wrong.
  if (::geteuid() == 0)
    cases.push_back({"another user's",
                     [](const std::string& p) {
                       test::writeFile(p, std::string(64, 'b'));
                       ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
                     },
                     fmt::format("belongs to uid {}, not to you (uid 0)", kNobody)});
  for (const Case& c : cases) {
    std::string path = dir.join("token-" + c.name);
    c.plant(path);
    // A FIFO with no writer blocked this read for ever; it must fail at once.
    for (auto read : {readToken, loadOrCreateToken}) {
      // Both readers meet the same planted object in turn. The first must leave it in place: if it
      // were removed, loadOrCreateToken would find no file and could create a token instead of
      // refusing.
      auto tok = read(path);
      ASSERT_FALSE(tok) << c.name;
      // rfind with position 0 can match only at the start of the message, so a result of 0 means
      // the message has this prefix. What follows the reason is checked separately.
      EXPECT_EQ(tok.error().message().rfind("token file refused: " + path + " " + c.reason, 0), 0u)
          << c.name << ": " << tok.error().message();
      EXPECT_NE(tok.error().message().find("delete it to regenerate"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(modeOf(victim), 0644u) << "the link's target was not chmodded";
}

// Every link planted here points at one victim file. Its text and mode are compared once at the
// end, so a write or chmod through the transcript, the log or a database name would show there.
TEST(HomeSafety, PlantedLinksInTheHomeReachNoOtherFile) {
  test::TempDir dir;
  std::string victim = dir.join("victim");
  test::writeFile(victim, "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.join("logs").c_str(), 0700), 0);
  std::string transcript = dir.join("logs/1234.log");
  std::string log = dir.join("daemon.log");
  ASSERT_EQ(::symlink(victim.c_str(), transcript.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);

  auto t = session::Transcript::Open(transcript, "1234", nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), transcript + " is a symbolic link: refusing to follow it");
  auto f = openDaemonLog(log);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), log + " is a symbolic link: refusing to follow it");

  // A FIFO where a transcript belongs fails at once instead of waiting for a
  // reader.
  std::string fifo = dir.join("logs/5678.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ft = session::Transcript::Open(fifo, "5678", nullptr);
  ASSERT_FALSE(ft);
  EXPECT_EQ(ft.error().message(), fifo + " is not a regular file");

  // SQLite builds the -wal and -shm names from the database's name and opens those files itself,
  // so checking the main file alone would miss a link at a companion. Each round uses a new home
  // so that one link is planted at a time and the message has to name that file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    test::TempDir home;
    std::string db = home.join("tellvane.db");
    ASSERT_EQ(::symlink(victim.c_str(), (db + suffix).c_str()), 0);
    auto st = store::Store::Open(db);
    ASSERT_FALSE(st) << suffix;
    EXPECT_EQ(st.error().message(),
              "open database " + db + ": " + db + suffix + " is a symbolic link: refusing to follow it");
  }
  EXPECT_EQ(test::readFile(victim), "victim");
  EXPECT_EQ(modeOf(victim), 0644u);
}

TEST(HomeSafety, DatabaseAndItsCompanionsArePrivate) {
  test::TempDir home;
  std::string db = home.join("tellvane.db");
  // These files exist beforehand with mode 0644, so Open has to tighten what it finds and not just
  // create new files privately. -shm is left out, so its mode comes from its creation.
  for (const char* suffix : {"", "-wal"}) {
    test::writeFile(db + suffix, "");
    ASSERT_EQ(::chmod((db + suffix).c_str(), 0644), 0);
  }
  auto st = store::Store::Open(db);
  ASSERT_OK(st);
  ASSERT_OK(store::Settings(**st).SetSetting("k", "v"));
  // Checked before Close, because SQLite normally removes the companions when the last connection
  // closes, and modeOf would then return 0. The write above gives the write-ahead log something to
  // hold.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(db + suffix), 0600u) << suffix;
  ASSERT_OK((*st)->Close());
}

// The daemon's own files are private; what its agents write is not.
TEST(HomeSafety, DaemonCreatesPrivateFilesAndChildrenKeepTheUsersUmask) {
  // A known mask makes the result independent of the shell that runs the tests. It must be set
  // before restrictOwnFileModes, since the child is expected to get back the mask that was in
  // force before that call. The umask belongs to the whole process, so the old one is restored at
  // the end for later tests.
  mode_t before = ::umask(022);
  platform::restrictOwnFileModes();
  test::TempDir dir;
  std::string own = dir.join("own");
  test::writeFile(own, "x");
  EXPECT_EQ(modeOf(own), 0600u);
  std::string child = dir.join("child");
  platform::SpawnSpec spec;
  // With sh -c the first argument after the script becomes $0, so the path reaches the script
  // without being quoted into it. The first file records the mask itself and the second shows its
  // effect: 0666 without 022 is 0644.
  spec.argv = {"/bin/sh", "-c", "umask > \"$0\"; echo x > \"$0.file\"", child};
  spec.env = {"PATH=/usr/bin:/bin"};
  auto pid = platform::spawnProcess(spec);
  ASSERT_OK(pid);
  // The files are complete only once the shell has exited, so the wait has to come before they are
  // read.
  ASSERT_TRUE(platform::waitPid(*pid));
  EXPECT_EQ(test::readFile(child), "0022\n");
  EXPECT_EQ(modeOf(child + ".file"), 0644u);
  ::umask(before);
}

TEST(HomeLock, DeletedLockFileLeavesTheHomeHeld) {
  test::TempDir home;
  auto first = LockHome(home.path());
  ASSERT_OK(first);
  EXPECT_EQ(test::readFile(home.join("daemon.lock")), std::to_string(::getpid()));
  ASSERT_EQ(::unlink(home.join("daemon.lock").c_str()), 0);
  // A new daemon.lock would be a different file with a free lock, so a claim that relied on that
  // file alone would succeed here. The refusal shows that the hold does not depend on the name
  // still being there.
  auto second = LockHome(home.path());
  ASSERT_FALSE(second);
  const HomeLockedError* refusal = second.error().as<HomeLockedError>();
  ASSERT_NE(refusal, nullptr) << second.error().message();
  // The pid was stored in the deleted file, so the refusal carries 0, for unknown, even though the
  // holder is this very process.
  EXPECT_EQ(second.error().message(), homeLockedText(HomeLockedError{home.path(), 0}));
  EXPECT_NE(::access(home.join("daemon.lock").c_str(), F_OK), 0) << "a refused claim leaves no new lock file";
  ASSERT_OK((*first)->Release());
  // Succeeds only because the first claim was released, which shows that the refusal above came
  // from that hold and not from the missing file.
  auto third = LockHome(home.path());
  ASSERT_OK(third);
}

TEST(PortalPage, PrivatePageRedirectsToTheLinkAndGoesAway) {
  test::TempDir home;
  std::string key(64, 'c');
  std::string url = "http://127.0.0.1:8770/?k=" + key;
  auto page = writePortalPage(home.path(), key, url);
  ASSERT_OK(page);
  EXPECT_EQ(*page, portalPagePath(home.path(), key));
  EXPECT_EQ(page->find(key), std::string::npos) << "the file name tells nothing of the key";
  EXPECT_EQ(modeOf(*page), 0600u);
  std::string html = test::readFile(*page);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos) << html;
  EXPECT_NE(html.find("window.location.replace(\"" + url + "\");"), std::string::npos) << html;
  // Same home and key give the same path, and the page from the first call is still there, so this
  // call has to fail instead of overwriting it.
  EXPECT_FALSE(writePortalPage(home.path(), key, url)) << "an existing page is never reused";

  // Characters with a meaning in HTML or script are escaped.
  auto odd = writePortalPage(home.path(), "odd", "http://x/?a=\"</script>&b='");
  ASSERT_TRUE(odd);
  std::string odd_html = test::readFile(*odd);
  EXPECT_EQ(odd_html.find("</script>&"), std::string::npos) << odd_html;
  EXPECT_NE(odd_html.find("\\u0022\\u003c/script\\u003e\\u0026b=\\u0027"), std::string::npos) << odd_html;

  removePortalPage(home.path(), key);
  EXPECT_NE(::access(page->c_str(), F_OK), 0);
  test::writeFile(home.join("portal-open-notes.html"), "kept: not a page name");
  // The page for "odd" was written moments ago, so a limit of 60 seconds keeps it. With the limit
  // of 0 further down the same page counts as stale at once, while the notes file stays because
  // files are chosen by name as well as by age.
  removeStalePortalPages(home.path(), std::chrono::seconds(60));
  EXPECT_EQ(::access(odd->c_str(), F_OK), 0) << "a page younger than its key stays";
  removeStalePortalPages(home.path(), std::chrono::seconds(0));
  EXPECT_NE(::access(odd->c_str(), F_OK), 0);
  EXPECT_EQ(::access(home.join("portal-open-notes.html").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tv::config
