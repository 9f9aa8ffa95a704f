// The update's shared files: the locks, the pending and highest-installed
// markers and the app hand-off record with its name check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "update/handoff.h"
#include "update/locks.h"
#include "update/pending.h"

namespace tv::update {
namespace {

namespace fs = std::filesystem;

// Names left in `dir`, for checking that no temporary file stayed behind.
std::vector<std::string> namesIn(const std::string& dir) {
  // The entries are sorted because directory_iterator gives no fixed order, and the tests compare
  // the result with literal lists. Comparing the whole folder also catches files a test did not
  // expect, which checking for single names would miss.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The holder is a forked child, so two separate processes contend for the lock. Lines over the
// pipes fix the order: the child says "held", the parent is refused, the parent sends a line, the
// child says "released", and only then does the parent lock again. Trying earlier at either point
// would race with the child.
TEST(UpdateLocks, AHeldApplyLockRefusesAnotherProcessUntilReleased) {
  test::TempDir home;
  std::string path = home.join("update-apply.lock");
  test::ForkedChild holder([&](int from_parent, int to_parent) {
    auto lock = LockApply(home.path());
    // A failed lock sends its own message in place of "held", so the parent's first comparison
    // fails and shows the reason.
    test::ForkedChild::writeLine(to_parent, lock ? "held" : lock.error().message());
    if (!lock) return 1;
    // Blocks with the lock still held. What the line says is not looked at; its arrival is the
    // signal.
    test::ForkedChild::readLineFrom(from_parent);
    Error e = (*lock)->Release();
    test::ForkedChild::writeLine(to_parent, e.ok() ? "released" : e.message());
    return 0;
  });
  ASSERT_EQ(holder.readLine(), "held");
  auto refused = LockApply(home.path());
  ASSERT_FALSE(refused);
  // The kind is checked as well as the text: code can branch on ErrApplyInProgress, while the
  // message tells the user which lock file is taken.
  EXPECT_TRUE(refused.error().is(ErrApplyInProgress));
  EXPECT_EQ(refused.error().message(), "another TellVane update is already applying: " + path);
  holder.sendLine("release");
  ASSERT_EQ(holder.readLine(), "released");
  auto again = LockApply(home.path());
  ASSERT_OK(again);
  EXPECT_OK((*again)->Release());
  // The child returns 1 if it never got the lock, so 0 confirms that it ran through to its
  // release.
  EXPECT_EQ(holder.wait(), 0);
}

// ApplyLock is built here straight from an unlock function, which lets the test count the calls
// and make them fail without a real lock file.
TEST(UpdateLocks, ReleaseRunsOnceAndRepeatsItsResult) {
  int unlocks = 0;
  ApplyLock failing([&] {
    ++unlocks;
    return Error("unlock broke");
  });
  EXPECT_EQ(failing.Release().message(), "unlock broke");
  // The second call hands back the stored result. A failed unlock is thus not tried again, and a
  // later caller still sees the failure instead of a false success.
  EXPECT_EQ(failing.Release().message(), "unlock broke");
  EXPECT_EQ(unlocks, 1);
  ApplyLock no_handle(nullptr);
  EXPECT_EQ(no_handle.Release().message(), "update apply lock has no OS handle");

  test::TempDir home;
  // A home made only of blanks counts as empty, so no folder named with spaces is created.
  auto blank = LockApply("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "update apply home is empty");
  // A missing home is made, private to its user.
  auto made = LockApply(home.join("a/b"));
  ASSERT_OK(made);
  // The mask keeps the nine rwx bits, and owner_all is 0700, so group and others must have no
  // access at all.
  EXPECT_EQ(fs::status(home.join("a/b")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(UpdatePending, WritesExactlyTheTrimmedVersion) {
  test::TempDir home;
  // With no marker the read succeeds and gives an empty string. Callers tell "nothing pending"
  // from a broken marker by the error, not by the text.
  ASSERT_OK(ReadPending(home.path()));
  EXPECT_EQ(*ReadPending(home.path()), "");
  // Blanks at both ends are dropped before writing, and no newline is added: the file holds just
  // the seven bytes of 0.21.36. This matters because the reader refuses a marker with whitespace
  // around the version.
  ASSERT_OK(WritePending(home.path(), "  0.21.36 \t"));
  EXPECT_EQ(test::readFile(home.join("update-pending")), "0.21.36");
  struct stat st {};
  ASSERT_EQ(::stat(home.join("update-pending").c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked to the permission bits before comparing
  // with owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = ReadPending(home.path());
  ASSERT_OK(read);
  EXPECT_EQ(*read, "0.21.36");
  EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{"update-pending"});
  // Replacing keeps one file.
  ASSERT_OK(WritePending(home.path(), "v0.22.0-rc.1"));
  // The leading v comes back as it was given: the version is checked but not rewritten to a normal
  // form.
  EXPECT_EQ(*ReadPending(home.path()), "v0.22.0-rc.1");
  EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{"update-pending"});
  EXPECT_OK(ClearPending(home.path()));
  // The second call finds no file and still succeeds, so clearing can be repeated without asking
  // first whether a marker exists.
  EXPECT_OK(ClearPending(home.path()));
  EXPECT_FALSE(fs::exists(home.join("update-pending")));
}

TEST(UpdatePending, RefusesVersionsItCannotPublish) {
  test::TempDir home;
  // The line breaks sit inside the version, where trimming the ends cannot remove them. The last
  // case passes that check and fails in the version parser, whose own message is kept after the
  // prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0-rc\n1", "pending update version contains a newline"},
      {"1.0.0-a\rb", "pending update version contains a newline"},
      {"1.x", "pending update version: phiên bản \"1.x\": đoạn số \"x\" không phải số nguyên không âm"},
  };
  for (const auto& [version, message] : cases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(WritePending(home.path(), version).message(), message);
  }
  EXPECT_EQ(WritePending("", "1.0.0").message(), "pending update home is empty");
  // A refused version leaves neither a marker nor a temporary file.
  EXPECT_TRUE(namesIn(home.path()).empty());
}

// An empty marker file is an error here, while an absent one reads as nothing pending. The two
// must stay apart, since an empty file means that something went wrong with the record.
TEST(UpdatePending, ReaderRefusesEveryBrokenMarker) {
  // {} is the marker's path.
  const std::pair<std::string, std::string> cases[] = {
      {"0.21.36\n", "pending update marker {} has invalid whitespace"},
      {" 0.21.36", "pending update marker {} has invalid whitespace"},
      {"0.21.36-a\nb", "pending update marker {} has invalid whitespace"},
      {std::string(129, '1'), "pending update marker {} is too large"},
      {"", "pending update marker {}: phiên bản \"\": rỗng"},
      {"1.2.3.4", "pending update marker {}: phiên bản \"1.2.3.4\": có 4 đoạn số, tối đa 3"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    // Each case gets its own home, so no marker carries over from the case before.
    test::TempDir home;
    // The file is written directly because WritePending would trim or refuse such content, and the
    // reader's own checks would never be reached.
    test::writeFile(home.join("update-pending"), content);
    auto read = ReadPending(home.path());
    ASSERT_FALSE(read);
    // The pattern is only known at run time, so fmt::runtime is needed to get past fmt's
    // compile-time check of format strings.
    EXPECT_EQ(read.error().message(), fmt::format(fmt::runtime(message), home.join("update-pending")));
  }
  test::TempDir home;
  // The prefix "1.0.0-" is 6 bytes, and 122 more make 128, the largest size accepted. The case of
  // 129 digits above is one byte over.
  test::writeFile(home.join("update-pending"), "1.0.0-" + std::string(122, 'a'));
  EXPECT_OK(ReadPending(home.path())) << "128 bytes are allowed";
  // Reading with an empty home means no marker, whereas WritePending refuses an empty home with an
  // error.
  EXPECT_EQ(*ReadPending(""), "");
}

TEST(UpdateHighestInstalled, OnlyRisesAndRefusesEveryReleaseAtOrBelowIt) {
  test::TempDir home;
  EXPECT_OK(RefuseAtOrBelowHighest(home.path(), "0.0.1")) << "nothing installed yet";
  ASSERT_OK(RaiseHighestInstalled(home.path(), "0.3.0"));
  // Raising to a lower version is a success that changes nothing: 0.2.9 is below 0.3.0, so the
  // record stays. Callers need not compare versions first.
  ASSERT_OK(RaiseHighestInstalled(home.path(), "v0.2.9"));
  EXPECT_EQ(test::readFile(HighestInstalledPath(home.path())), "0.3.0");
  EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{"update-highest"});
  struct stat st {};
  ASSERT_EQ(::stat(HighestInstalledPath(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // All cases are judged against the record 0.3.0. A leading v and a +build suffix do not affect
  // the order, so v0.3.0 and 0.3.0+build.7 count as equal and are refused. 0.3.1-rc.1 comes before
  // 0.3.1 but after 0.3.0, so it is allowed.
  const std::pair<const char*, bool> cases[] = {
      {"0.2.0", false}, {"0.3.0", false}, {"v0.3.0", false}, {"0.3.0+build.7", false}, {"0.3.1-rc.1", true},
      {"0.3.1", true},  {"1.0.0", true},
  };
  for (const auto& [version, allowed] : cases) {
    SCOPED_TRACE(version);
    Error e = RefuseAtOrBelowHighest(home.path(), version);
    if (allowed) {
      EXPECT_OK(e);
    } else {
      // The message quotes the version as the caller wrote it, prefix and build suffix included.
      EXPECT_EQ(e.message(), fmt::format("bản {} không mới hơn bản 0.3.0 đã cài ở đây trước đó — không cài lại bản cũ",
                                         version));
    }
  }
  ASSERT_OK(RaiseHighestInstalled(home.path(), "0.3.1"));
  EXPECT_EQ(*ReadHighestInstalled(home.path()), "0.3.1");

  // A broken record refuses every release rather than passing for none.
  test::writeFile(HighestInstalledPath(home.path()), "0.3.1\n");
  // 9.9.9 is above anything recorded here, so its refusal can only come from the unreadable
  // record, not from the comparison.
  EXPECT_EQ(RefuseAtOrBelowHighest(home.path(), "9.9.9").message(),
            "đọc bản cao nhất đã cài: highest installed update marker " + HighestInstalledPath(home.path()) +
                " has invalid whitespace");
  // Raising reads the old record too, and stops when it is broken. Otherwise a damaged file would
  // be replaced and the highest version it stood for forgotten.
  EXPECT_FALSE(RaiseHighestInstalled(home.path(), "9.9.9").ok());
  EXPECT_EQ(test::readFile(HighestInstalledPath(home.path())), "0.3.1\n");

  // A link in the marker's place is refused, never read through: what it
  // points at would decide which releases count as old.
  test::TempDir elsewhere;
  // The linked file says 0.0.1, below the 0.2.0 tried next. Were the link followed, 0.2.0 would
  // pass as newer, so the test can tell the two behaviours apart.
  test::writeFile(elsewhere.join("planted"), "0.0.1");
  // symlink fails if the name already exists, so the old marker has to go first.
  ASSERT_EQ(::unlink(HighestInstalledPath(home.path()).c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.join("planted").c_str(), HighestInstalledPath(home.path()).c_str()), 0);
  Error linked = RefuseAtOrBelowHighest(home.path(), "0.2.0");
  EXPECT_FALSE(linked.ok()) << "a planted link let an old release in";
  EXPECT_NE(linked.message().find(HighestInstalledPath(home.path())), std::string::npos) << linked.message();
}

TEST(UpdateHandoff, WritesOnlyTheFiveStates) {
  test::TempDir dir;
  std::string path = dir.join("app-handoff.json");
  Handoff done;
  done.State = "done";
  // The path is valid here, and in the next check the state is, so each error has a single
  // possible cause.
  EXPECT_EQ(WriteHandoff(path, done).message(), "invalid handoff state \"done\"");
  Handoff ready;
  ready.State = "ready";
  EXPECT_EQ(WriteHandoff("", ready).message(), "handoff path is empty");
  EXPECT_TRUE(namesIn(dir.path()).empty());

  ASSERT_OK(WriteHandoff(path, ready));
  auto j = nlohmann::json::parse(test::readFile(path));
  // Fields left unset are omitted from the JSON rather than written as empty values, which leaves
  // the state and the time. The test never sets UpdatedAt, so the time comes from WriteHandoff.
  ASSERT_EQ(j.size(), 2u) << j.dump();
  EXPECT_EQ(j["state"], "ready");
  EXPECT_OK(parseRFC3339(j["updated_at"].get<std::string>()));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"app-handoff.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Handoff full;
  full.State = "failed";
  full.Step = "Cap nhat that bai";
  full.Target = "/opt/tv/tellvane";
  full.Error = "a\nb";
  full.ResumeSessions = {"1001", "1002"};
  full.ReusePortal = true;
  ASSERT_OK(WriteHandoff(path, full));
  std::string text = test::readFile(path);
  // Only the start is compared, because the text ends in a time that changes with each run. This
  // also pins the order of the keys. In the raw string, \n is a backslash and an n: the JSON
  // escape of the line break in Error.
  EXPECT_TRUE(text.starts_with(R"({"state":"failed","step":"Cap nhat that bai","target":"/opt/tv/tellvane",)"
                               R"("error":"a\nb","resume_sessions":["1001","1002"],"reuse_portal":true,"updated_at":")"))
      << text;
  auto back = ReadHandoff(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->State, "failed");
  EXPECT_EQ(back->Error, "a\nb");
  EXPECT_EQ(back->ResumeSessions, full.ResumeSessions);
  EXPECT_TRUE(back->ReusePortal);
  EXPECT_FALSE(back->UpdatedAt.isZero());
}

TEST(UpdateHandoff, ReaderChecksTheState) {
  test::TempDir dir;
  // States are case-sensitive, and a missing one is treated as an empty, invalid state. An unknown
  // key is accepted, but a second JSON value after the first is not. An empty message marks
  // content that must be read without error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state":"READY"})", "invalid handoff state \"READY\""},
      {R"({"step":"x"})", "invalid handoff state \"\""},
      {R"({"state":"ready","extra":1})", ""},
      {R"({"state":"ready"} {})", "decode handoff: only one JSON value is allowed"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    test::writeFile(dir.join("h.json"), content);
    auto h = ReadHandoff(dir.join("h.json"));
    if (*message == '\0') {
      EXPECT_OK(h);
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), message);
  }
  auto missing = ReadHandoff(dir.join("gone.json"));
  ASSERT_FALSE(missing);
  // Unlike a missing pending marker, a missing hand-off is an error, with its own kind so that
  // callers can tell it from a damaged file.
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_TRUE(missing.error().message().starts_with("open " + dir.join("gone.json") + ": ")) << missing.error().message();
  EXPECT_OK(RemoveHandoff(dir.join("h.json")));
  // As with the pending marker, removing a file that is already gone succeeds.
  EXPECT_OK(RemoveHandoff(dir.join("h.json")));
}

TEST(UpdateHandoff, ValidatesTheAppsHandoffPath) {
  const std::string home = "/home/u/.local/share/tellvane";
  // Canonical here means lower-case hex with dashes and no braces; the cases below break each of
  // these in turn.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string path;
    int64_t pid;
    std::string message;  // empty: accepted
  };
  // The test creates none of these paths, so the check works on their text. A path with "..", "//"
  // or "/./" is refused even where it would lead to the right folder. The pid must match in full:
  // a name with 770 does not pass for pid 77, though it starts with the same digits.
  const Case cases[] = {
      {home + "/app-handoff-77-" + uuid + ".json", 77, ""},
      {home + "/sub/app-handoff-77-" + uuid + ".json", 77, "app handoff path must be directly inside " + home},
      {home + "/../tellvane/app-handoff-77-" + uuid + ".json", 77,
       "app handoff path is not canonical: " + home + "/../tellvane/app-handoff-77-" + uuid + ".json"},
      {home + "//app-handoff-77-" + uuid + ".json", 77,
       "app handoff path is not canonical: " + home + "//app-handoff-77-" + uuid + ".json"},
      {home + "/./app-handoff-77-" + uuid + ".json", 77,
       "app handoff path is not canonical: " + home + "/./app-handoff-77-" + uuid + ".json"},
      {home + "/app-handoff-770-" + uuid + ".json", 77, "app handoff filename is not canonical for pid 77"},
      {home + "/app-handoff-77-" + uuid + ".JSON", 77, "app handoff filename is not canonical for pid 77"},
      {home + "/app-handoff-77-.json", 77, "app handoff filename has a noncanonical UUID"},
      {home + "/app-handoff-77-0F8FAD5B-D9CB-469F-A165-70867728950E.json", 77,
       "app handoff filename has a noncanonical UUID"},
      {home + "/app-handoff-77-{" + uuid + "}.json", 77, "app handoff filename has a noncanonical UUID"},
      {home + "/app-handoff-77-0f8fad5bd9cb469fa16570867728950e.json", 77,
       "app handoff filename has a noncanonical UUID"},
      {home + "/app-handoff-0-" + uuid + ".json", 0, "app handoff pid must be positive: 0"},
      {"", 77, "app handoff directory and path are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A success carries an empty message, so one comparison serves both accepted and refused
    // paths.
    EXPECT_EQ(ValidateAppHandoffPath(home, c.path, c.pid).message(), c.message);
  }
  EXPECT_EQ(ValidateAppHandoffPath("", home + "/x", 1).message(), "app handoff directory and path are required");
  // A home written with a trailing separator is the same folder.
  EXPECT_OK(ValidateAppHandoffPath(home + "/", home + "/app-handoff-77-" + uuid + ".json", 77));
}

}  // namespace
}  // namespace tv::update
