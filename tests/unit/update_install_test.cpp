// The first-run installation's pieces: the path rules, the core with its
// refusals, the install lock's wait, the desktop entries' text and their
// rooted writer, and the user's folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "update/install.h"
#include "update/locks.h"

namespace tv::update::install_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Relative inputs resolve against the folder the test runs in, so expected paths are built from it
// at run time instead of being fixed.
std::string cwd() { return fs::current_path().string(); }

// Directory iteration has no defined order, so the names are sorted before tests compare them as
// whole lists. Comparing the whole list also reveals a leftover temporary file, which a check for
// one name would miss.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Drops the file-type bits and keeps the permission bits with setuid, setgid and sticky. If stat
// fails, the test is marked as failed and the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstallPaths, NormalizePaths) {
  struct Case {
    std::string source, canonical;
    std::vector<std::string> dests;
    std::string err;  // empty: success
  };
  // Each row breaks one argument and fixes the exact message. The number in a destination message
  // is its zero-based position: in {"/m", ""} the first entry passes and the second is reported as
  // destination 1.
  const std::vector<Case> cases = {
      {"", "/c/bin/tellvane", {"/m"}, "normalize source executable: path is empty"},
      {"/d/tellvane", "", {"/m"}, "normalize canonical executable: path is empty"},
      {"/d/tellvane", "/c/bin/tellvane", {}, "integration destination list is empty"},
      {"/d/tellvane", "/c/bin/tellvane", {"/m", ""}, "integration destination 1 is empty"},
      {"/d/tellvane", "/c/bin/tellvane", {"rel/x.desktop"}, "integration destination 0 is not absolute: \"rel/x.desktop\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = normalizePaths(c.source, c.canonical, c.dests);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A relative source is made absolute against the current folder; the
  // destinations are cleaned.
  auto ok = normalizePaths("dl/./tellvane", "/c//bin/../bin/tellvane", {"/m//apps/./tellvane.desktop"});
  ASSERT_OK(ok);
  // The "." segment goes and the current folder is put in front: run from /w, "dl/./tellvane"
  // becomes "/w/dl/tellvane".
  EXPECT_EQ(ok->source, cwd() + "/dl/tellvane");
  // The double slash collapses and "bin/.." cancels out, so "/c//bin/../bin/tellvane" ends as
  // "/c/bin/tellvane".
  EXPECT_EQ(ok->canonical, "/c/bin/tellvane");
  EXPECT_EQ(ok->destinations, std::vector<std::string>{"/m/apps/tellvane.desktop"});
}

TEST(InstallPaths, PathsEqualAndLocation) {
  struct Eq {
    std::string a, b;
    bool ignore_case, want;
  };
  // The test creates none of these files, so the answers have to come from the path text after
  // normalization. Letter case counts unless ignore_case is set, and a relative path equals its
  // absolute form under the current folder.
  const std::vector<Eq> eqs = {
      {"/h/.local/bin/tellvane", "/h/.local/bin/../bin/tellvane", false, true},
      {"/h/.local/bin/TellVane", "/h/.local/bin/tellvane", false, false},
      {"/h/.local/bin/TellVane", "/h/.local/bin/tellvane", true, true},
      {"bin/tellvane", cwd() + "/bin/tellvane", false, true},
  };
  for (const auto& e : eqs) {
    SCOPED_TRACE(e.a + " vs " + e.b);
    auto r = pathsEqual(e.a, e.b, e.ignore_case);
    ASSERT_OK(r);
    EXPECT_EQ(*r, e.want);
  }
  auto empty = pathsEqual("", "/x", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "normalize \"\": path is empty");

  struct Loc {
    std::string exe, dir;
    bool ignore_case;
    std::string err;
  };
  // The executable must lie strictly below the install directory, judged by whole path components.
  // "/h/.local/binx/tellvane" starts with the same characters as "/h/.local/bin" yet is outside,
  // and so is the directory itself. ".." is resolved before the check, so "/h/.local/bin/../x" is
  // judged, and reported, as "/h/.local/x".
  const std::vector<Loc> locs = {
      {"/h/.local/bin/tellvane", "/h/.local/bin", false, ""},
      {"/h/.local/BIN/tellvane", "/h/.local/bin", true, ""},
      {"/h/.local/BIN/tellvane", "/h/.local/bin", false,
       "canonical executable /h/.local/BIN/tellvane is outside install directory /h/.local/bin"},
      {"/h/.local/bin", "/h/.local/bin", false, "canonical executable /h/.local/bin is outside install directory /h/.local/bin"},
      {"/h/.local/bin/../x", "/h/.local/bin", false, "canonical executable /h/.local/x is outside install directory /h/.local/bin"},
      {"/h/.local/binx/tellvane", "/h/.local/bin", false,
       "canonical executable /h/.local/binx/tellvane is outside install directory /h/.local/bin"},
      {"", "/h", false, "normalize canonical executable: path is empty"},
      {"/h/x", "", false, "normalize install directory: path is empty"},
  };
  for (const auto& l : locs) {
    SCOPED_TRACE(l.exe);
    Error e = validateExecutableLocation(l.exe, l.dir, l.ignore_case);
    // Success is mapped to an empty string, so accepted and refused rows share one comparison.
    EXPECT_EQ(e.ok() ? "" : e.message(), l.err);
  }
}

// A core whose every side effect is recorded.
struct Core {
  // One log shared by the callbacks, in call order, so a test can compare the full sequence and
  // not just whether something was called.
  std::vector<std::string> calls;
  // The callbacks hold a pointer to this Core, so it must stay alive and in place for as long as
  // the returned Dependencies are used. A test may change its own copy of the struct to remove or
  // replace a callback.
  Dependencies deps() {
    Dependencies d;
    d.acquireLock = [this](const Ctx&, const std::string& c) -> Result<ReleaseFn> {
      calls.push_back("lock " + c);
      // Releasing is logged when the returned function runs, not when the lock is taken, which
      // lets the tests see what happened while the lock was held.
      return ReleaseFn([this] {
        calls.push_back("release");
        return Error();
      });
    };
    d.validateExecutable = [this](const std::string&) {
      calls.push_back("validate");
      return Error();
    };
    d.writeShortcut = [this](const Ctx&, const Shortcut& s) {
      calls.push_back("shortcut " + s.Path);
      return Error();
    };
    // Only the source is logged. The sequence test therefore shows which file was placed, but not
    // the target passed along with it.
    d.place = [this](const std::string& s, const std::string&) {
      calls.push_back("place " + s);
      return Error();
    };
    d.launch = [this](const Ctx&, const std::string& c, bool handoff) {
      calls.push_back("launch " + c + (handoff ? " marked" : ""));
      return Error();
    };
    return d;
  }
};

// Runs ensure() against the recording core: first the full install, then a start from the
// canonical path, then a wrongly placed marker, and last a table of failures.
TEST(InstallCore, SequenceAndRefusals) {
  const std::string canonical = "/h/.local/bin/tellvane";
  const std::vector<std::string> dests = {"/h/apps/tellvane.desktop", "/h/Desktop/tellvane.desktop"};
  {
    Core c;
    auto r = ensure(background(), "/dl/tellvane", canonical, dests, c.deps());
    ASSERT_OK(r);
    EXPECT_TRUE(*r);
    // The order matters: the executable is in place and both entries are written before the
    // launch, and the lock is held until after the launch.
    EXPECT_EQ(c.calls, (std::vector<std::string>{"lock " + canonical, "validate", "place /dl/tellvane",
                                                 "shortcut " + dests[0], "shortcut " + dests[1],
                                                 "launch " + canonical + " marked", "release"}));
  }
  {
    // From the canonical path: the entries only, no launch needed.
    Core c;
    // With source and canonical path equal there is no "place" step. Setting launch to null proves
    // it is not required on this path, and the handoff marker is accepted here because the process
    // already runs from the canonical location.
    Dependencies d = c.deps();
    d.launch = nullptr;
    d.installHandoff = true;
    auto r = ensure(background(), canonical, canonical, dests, d);
    ASSERT_OK(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(c.calls, (std::vector<std::string>{"lock " + canonical, "validate", "shortcut " + dests[0],
                                                 "shortcut " + dests[1], "release"}));
  }
  {
    // The marker outside the canonical path: the lock taken and released, nothing else.
    Core c;
    Dependencies d = c.deps();
    d.installHandoff = true;
    auto r = ensure(background(), "/dl/tellvane", canonical, dests, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "install handoff marker is set while process path \"/dl/tellvane\" is outside "
                                   "canonical path \"/h/.local/bin/tellvane\"");
    // The mismatch is found after validation but before anything is placed, written or launched,
    // and the lock is still given back.
    EXPECT_EQ(c.calls, (std::vector<std::string>{"lock " + canonical, "validate", "release"}));
  }
  struct Refusal {
    std::string name;
    // Takes the destinations as well as the dependencies, because some rows break the input and
    // others break a callback.
    std::function<void(Dependencies&, std::vector<std::string>&)> change;
    std::string err;
    bool locked;  // whether the lock was taken before the refusal
  };
  // Rows with locked false fail before the lock is held; the others fail while it is held. A null
  // writer or launch belongs to the second group, so those errors appear only after locking and
  // must still lead to a release.
  const std::vector<Refusal> refusals = {
      {"no lock", [](Dependencies& d, auto&) { d.acquireLock = nullptr; }, "install dependency acquireLock is nil", false},
      {"no validation", [](Dependencies& d, auto&) { d.validateExecutable = nullptr; },
       "install dependency validateExecutable is nil", false},
      {"relative destination", [](Dependencies&, auto& ds) { ds[1] = "Desktop/tellvane.desktop"; },
       "integration destination 1 is not absolute: \"Desktop/tellvane.desktop\"", false},
      {"empty destination", [](Dependencies&, auto& ds) { ds[0] = ""; }, "integration destination 0 is empty", false},
      {"no writer", [](Dependencies& d, auto&) { d.writeShortcut = nullptr; }, "install dependency shortcut writer is nil", true},
      {"no launch", [](Dependencies& d, auto&) { d.launch = nullptr; }, "install dependency launch is nil", true},
      {"lock fails",
       [](Dependencies& d, auto&) {
         // This replacement logs nothing, so the call list stays empty and the row counts as not
         // locked.
         d.acquireLock = [](const Ctx&, const std::string&) -> Result<ReleaseFn> { return fail(Error("busy")); };
       },
       "acquire install lock for /h/.local/bin/tellvane: busy", false},
      {"batch fails",
       [](Dependencies& d, auto&) {
         // The single writer is still set in this row, so the "write shortcuts" error shows that a
         // batch writer is used in preference to it when both are present.
         d.writeShortcuts = [](const Ctx&, const std::vector<Shortcut>&) { return Error("disk full"); };
       },
       "write shortcuts: disk full", true},
      {"launch fails",
       [](Dependencies& d, auto&) { d.launch = [](const Ctx&, const std::string&, bool) { return Error("no exec"); }; },
       "launch canonical executable /h/.local/bin/tellvane: no exec", true},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.name);
    Core c;
    Dependencies d = c.deps();
    // A fresh copy for each row keeps one row's edited destinations out of the next.
    std::vector<std::string> ds = dests;
    f.change(d, ds);
    auto r = ensure(background(), "/dl/tellvane", canonical, ds, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), f.err);
    bool locked = !c.calls.empty() && c.calls.front().starts_with("lock ");
    EXPECT_EQ(locked, f.locked) << testing::PrintToString(c.calls);
    // Once the lock has been taken, the release has to be the last recorded call, whichever later
    // step failed.
    if (locked) {
      EXPECT_EQ(c.calls.back(), "release");
    }
  }
}

TEST(InstallLock, WaitsForTheHolderAndEndsWithTheContext) {
  test::TempDir dir;
  std::string path = dir.join("tellvane.lock");
  // The holder lives in the same process as the waiter, so the test depends on a second
  // lockApplyFile on this path being turned away within one process too.
  auto holder = lockApplyFile(path);
  ASSERT_OK(holder);
  // Makes a single attempt; the repeating and the waiting belong to acquireInstallLock.
  LockOnceFn once = [&] { return lockApplyFile(path); };
  {
    // Nobody releases the lock during these 300 ms, so the deadline is what ends the wait, and the
    // caller must be able to recognise that error.
    auto [ctx, cancel] = withTimeout(background(), 300ms);
    auto r = acquireInstallLock(ctx, once);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  }
  // Releases after 200 ms while the main thread waits on a context without a deadline, so only the
  // release can let it through.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    (void)(*holder)->Release();
  });
  auto r = acquireInstallLock(background(), once);
  // Joined before the assertion, because ASSERT_OK returns on failure and destroying a thread that
  // is still joinable would end the whole test program.
  later.join();
  ASSERT_OK(r);
  EXPECT_OK((*r)());
  // Another failure is no reason to wait.
  auto broken = acquireInstallLock(background(), [] { return lockApplyFile("/nonexistent-dir/x/tellvane.lock"); });
  // The context has no deadline, so if the missing folder were treated like a busy lock, the call
  // would never return.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("acquire shared executable lock: ")) << broken.error().message();
}

TEST(DesktopEntry, TextAndExecQuoting) {
  struct Case {
    std::string target, exec;
  };
  // A space makes the whole path quoted, and "%" is doubled because a single one starts a field
  // code in Exec. In the last row "$" gets a backslash, doubled to two; the path's own backslash
  // is first escaped to two and then doubled to four.
  const std::vector<Case> cases = {
      {"/home/u/.local/bin/tellvane", "/home/u/.local/bin/tellvane"},
      {"/home/a b/.local/bin/tellvane", "\"/home/a b/.local/bin/tellvane\""},
      {"/home/100%/.local/bin/tellvane", "/home/100%%/.local/bin/tellvane"},
      // Inside quotes $ and \ take a backslash, which the string escape doubles.
      {"/home/a $b\\c/tellvane", "\"/home/a \\\\$b\\\\\\\\c/tellvane\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Shortcut s{"/x/tellvane.desktop", c.target, "/home/u/.local/bin", "application-x-executable", 0644};
    EXPECT_EQ(desktopEntryText(s), "[Desktop Entry]\nType=Application\nName=TellVane\nComment=TellVane\nExec=" + c.exec +
                                       "\nPath=/home/u/.local/bin\nIcon=application-x-executable\nTerminal=true\n");
  }
  // The working directory is taken from the canonical path's parent, not from the download's
  // folder. The first destination is expected with mode 0644 and the second with 0755.
  auto specs = shortcutSpecs("/dl/tellvane", "/h/.local/bin/tellvane", {"/h/apps/tellvane.desktop", "/h/D/tellvane.desktop"});
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].WorkingDirectory, "/h/.local/bin");
  EXPECT_EQ(specs[0].Mode, 0644u);
  EXPECT_EQ(specs[1].Mode, 0755u);
}

TEST(DesktopEntry, RootedWriter) {
  test::TempDir dir;
  std::string apps = dir.join("share/applications");  // missing: created
  std::string desk = dir.join("Desktop");
  auto specs = shortcutSpecs("", "/h/.local/bin/tellvane", {apps + "/tellvane.desktop", desk + "/tellvane.desktop"});
  fs::create_directories(desk);
  // An entry already present shows that the writer replaces old content, while the first
  // destination covers a folder that does not exist yet.
  test::writeFile(desk + "/tellvane.desktop", "old entry");
  ASSERT_OK(writeShortcutsRooted(background(), specs, {apps, desk}));
  for (const auto& s : specs) {
    EXPECT_EQ(test::readFile(s.Path), desktopEntryText(s));
    // The mode must match exactly, also for the entry that replaced an existing file.
    EXPECT_EQ(modeOf(s.Path), s.Mode);
  }
  EXPECT_EQ(entriesOf(apps), std::vector<std::string>{"tellvane.desktop"});
  EXPECT_EQ(entriesOf(desk), std::vector<std::string>{"tellvane.desktop"});

  struct Refused {
    std::string path;
    std::string err;
  };
  // Paths are cleaned before they are compared with the roots: from share/applications,
  // "../../Desktop2" climbs to a sibling of Desktop. That name begins with a root's name but is a
  // different folder, so it is refused. A root itself is no valid entry path either.
  const std::vector<Refused> refused = {
      {dir.join("elsewhere/tellvane.desktop"), "shortcut " + dir.join("elsewhere/tellvane.desktop") + " is outside trusted roots"},
      {apps + "/../../Desktop2/tellvane.desktop", "shortcut " + dir.join("Desktop2/tellvane.desktop") + " is outside trusted roots"},
      {apps, "shortcut " + apps + " is outside trusted roots"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    Shortcut s = specs[0];
    s.Path = r.path;
    Error e = writeShortcutsRooted(background(), {s}, {apps, desk});
    EXPECT_EQ(e.message(), r.err);
  }
  // The refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(dir.join("elsewhere")));
  EXPECT_EQ(writeShortcutsRooted(background(), {}, {apps}).message(), "shortcut batch is empty");
  EXPECT_EQ(writeShortcutsRooted(background(), specs, {}).message(), "shortcut trusted roots are empty");

  // A commit that fails leaves the entry as it was and no stage behind.
  auto root = platform::Root::open(desk);
  ASSERT_OK(root);
  // The target differs from the entry on disk, so reading the old text back proves that the failed
  // commit changed nothing.
  Shortcut changed = specs[1];
  changed.Target = "/other/tellvane";
  // The commit step is passed in as a function, which lets the test fail the final rename without
  // needing a real file system error.
  Error e = writeShortcutUnderRootWith(*root, "tellvane.desktop",
                                       [](const std::string&, const std::string&) { return Error("rename refused"); },
                                       changed);
  EXPECT_EQ(e.message(), "place rooted shortcut " + changed.Path + ": rename refused");
  EXPECT_EQ(entriesOf(desk), std::vector<std::string>{"tellvane.desktop"});
  EXPECT_EQ(test::readFile(desk + "/tellvane.desktop"), desktopEntryText(specs[1]));
  EXPECT_EQ(writeShortcutUnderRootWith(*root, "tellvane.desktop", nullptr, changed).message(),
            "rooted shortcut commit is unavailable");
}

TEST(InstallFolders, KnownFoldersAndHandoffEnvironment) {
  test::TempDir dir;
  std::string home = dir.join("u");
  fs::create_directories(home + "/cfg");
  // The file holds a comment line and another folder's key before the wanted one. The desktop
  // value needs $HOME expanded and carries spaces and non-ASCII letters.
  test::writeFile(home + "/cfg/user-dirs.dirs",
                  "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Bàn làm việc\"\n");
  struct Case {
    std::map<std::string, std::string> env;
    KnownFolder id;
    std::string want;
  };
  // A relative XDG_DATA_HOME is ignored and the default under HOME is used. The desktop falls back
  // to HOME/Desktop unless a user-dirs.dirs file is found, here through XDG_CONFIG_HOME. Without
  // HOME the result is an empty string, which resolveKnownFolderPath turns into an error below.
  const std::vector<Case> cases = {
      {{{"HOME", home}}, KnownFolder::LocalAppData, home + "/.local"},
      {{{"HOME", home}}, KnownFolder::Programs, home + "/.local/share/applications"},
      {{{"HOME", home}, {"XDG_DATA_HOME", "/data"}}, KnownFolder::Programs, "/data/applications"},
      {{{"HOME", home}, {"XDG_DATA_HOME", "rel"}}, KnownFolder::Programs, home + "/.local/share/applications"},
      {{{"HOME", home}}, KnownFolder::Desktop, home + "/Desktop"},
      {{{"HOME", home}, {"XDG_CONFIG_HOME", home + "/cfg"}}, KnownFolder::Desktop, home + "/Bàn làm việc"},
      {{}, KnownFolder::LocalAppData, ""},
      {{}, KnownFolder::Desktop, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Reads from the row's map instead of the process environment, so the results do not depend on
    // the machine. nullopt means the variable is not set.
    LookupEnvFn env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(linuxKnownFolder(c.id, env), c.want);
  }
  // Builds a resolver that gives the same path for whichever folder is asked. The string is
  // captured by value because the returned function outlives this call.
  auto known = [](std::string p) {
    return [p](KnownFolder) -> Result<std::string> { return p; };
  };
  EXPECT_EQ(resolveKnownFolderPath("LocalAppData", KnownFolder::LocalAppData, known("")).error().message(),
            "resolve LocalAppData known folder: path is empty");
  EXPECT_EQ(resolveKnownFolderPath("Desktop", KnownFolder::Desktop, known("u/Desktop")).error().message(),
            "resolve Desktop known folder: path \"u/Desktop\" is not absolute");

  // Old entries are removed whatever their letter case, even with an empty value, and the new one
  // goes at the end. "NOEQ" has no "=" and is kept as it is.
  EXPECT_EQ(environmentWithValue({"A=1", "tellvane_app_install_handoff=", "NOEQ", "TELLVANE_APP_INSTALL_HANDOFF=x"},
                                 kInstallHandoffEnv, "1"),
            (std::vector<std::string>{"A=1", "NOEQ", "TELLVANE_APP_INSTALL_HANDOFF=1"}));
  platform::SpawnSpec seen;
  // The first callback copies the spec just before the start, and the second refuses to start it,
  // so the test can inspect the launch without running a process.
  Error started = launchCanonicalWithBeforeStart(
      background(), "/h/.local/bin/tellvane", true, [&](platform::SpawnSpec& s) { seen = s; },
      [](const platform::SpawnSpec&) { return Error("exec refused"); });
  EXPECT_EQ(started.message(), "exec refused");
  EXPECT_EQ(seen.argv, std::vector<std::string>{"/h/.local/bin/tellvane"});
  EXPECT_EQ(seen.dir, "/h/.local/bin");
  // The entries are counted, so a second copy of the marker would fail the test as surely as a
  // missing one.
  EXPECT_EQ(std::count_if(seen.env.begin(), seen.env.end(),
                          [](const std::string& e) { return e.starts_with("TELLVANE_APP_INSTALL_HANDOFF="); }),
            1);
  // Without the handoff flag the launch is refused with an error of its own.
  EXPECT_EQ(launchCanonical(background(), "/h/.local/bin/tellvane", false).message(),
            "canonical launch requires an install handoff");
}

}  // namespace
}  // namespace tv::update::install_tests
