// The gateway agent's file layer on a real project folder with a real git
// repository: path confinement (relative, no "..", private components in any
// letter case, no link anywhere below the root), the read and write limits,
// atomic writes, the bounded listing, and the four checks with the real git
// and a small fake go on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "llm/workspace.h"
#include "projectfiles/git.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::llm {
namespace {

namespace fs = std::filesystem;

// The identity goes in through -c, so commits work on a machine with no git user configured and no
// config file is changed. ASSERT_EQ returns only from this helper: after a failed git command the
// calling test records the failure but runs on.
void wsGit(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcResult r = test::runProcess(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The project is a subfolder of the temporary folder, so tests can place files beside the root
// that are truly outside it.
class LlmWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.join("proj");
    fs::create_directories(root_);
    // A real .git folder therefore exists in every test, and the exact whole-project listings
    // below also prove that it is left out.
    wsGit(root_, {"init", "-q"});
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void put(const std::string& rel, const std::string& content) { test::writeFile(at(rel), content); }

  test::TempDir dir_;
  std::string root_;
};

// Folds a result into one string, so a read that wrongly succeeds shows up as "<ok>" against the
// expected message.
std::string wsErrorOf(const Result<std::string>& r) { return r ? std::string("<ok>") : r.error().message(); }

TEST_F(LlmWorkspace, PathsAreRelativeInsideAndNeverPrivate) {
  const std::string kNotRelative = "đường dẫn phải tương đối trong Project";
  const std::string kOutside = "đường dẫn vượt ngoài Project";
  const std::string kPrivate = "tệp này là vùng riêng tư hoặc tệp sinh tự động";
  // The second string is either the cleaned path or the error message, so one comparison covers
  // both outcomes. Paths are judged after ".." is resolved: "src/x/../.env" is private because it
  // ends as "src/.env", while "src/.." and "." end at the root itself and count as outside.
  // "app.env" passes because the name does not begin with ".env".
  const std::pair<const char*, std::string> cases[] = {
      {"", kNotRelative},
      {"   ", kNotRelative},
      {"/etc/passwd", kNotRelative},
      {"C:\\x.txt", kNotRelative},
      {"\\\\server\\share\\x", kNotRelative},
      {"src/../../x", kOutside},
      {"src/..", kOutside},
      {".", kOutside},
      {"..\\x", kOutside},
      {".git/config", kPrivate},
      {".GIT/config", kPrivate},
      {"sub/.Git/HEAD", kPrivate},
      {"Node_Modules/pkg/index.js", kPrivate},
      {"a/.TellVane/x", kPrivate},
      {"config/.env.local", kPrivate},
      {".ENV.local", kPrivate},
      {"src/x/../.env", kPrivate},
      {"app.env", "app.env"},
      {" src/./a.txt ", "src/a.txt"},
      {"src\\lib\\a.go", "src/lib/a.go"},
      {"src/x/../a.txt", "src/a.txt"},
  };
  for (const auto& [rel, want] : cases) {
    auto got = workspaceRelPath(rel);
    EXPECT_EQ(got ? *got : got.error().message(), want) << rel;
  }
}

// The project files' trash and edit temporaries are the daemon's own: a
// trashed file's text stays unread, its meta.json (which its restore needs)
// unwritten, and neither is listed, in any letter case.
TEST_F(LlmWorkspace, TheTrashAndEditTemporariesAreNotTheToolsToTouch) {
  const std::string kPrivate = "tệp này là vùng riêng tư hoặc tệp sinh tự động";
  const std::string entry = ".tellvane-file-trash/0123456789abcdef0123456789abcdef";
  put(entry + "/meta.json", R"({"path":"notes.txt"})");
  put(entry + "/content", "trashed secret");
  put("src/.tellvane-edit-7f3a", "half-saved");
  put("src/kept.txt", "k");
  // Several of these do not exist on a case-sensitive disk, yet the private-path message is still
  // expected instead of a missing-file error. The name must be judged before the disk is looked
  // at.
  const std::vector<std::string> refused = {
      entry + "/content",
      entry + "/meta.json",
      ".TellVane-File-Trash/x/content",
      "src/.tellvane-edit-7f3a",
      "src/.TELLVANE-EDIT-7f3a",
      "src/x/../.tellvane-edit-new",
      ".tellvane-edit-dir/a.txt",
  };
  for (const std::string& rel : refused) {
    EXPECT_EQ(wsErrorOf(readWorkspaceFile(root_, rel)), kPrivate) << rel;
    EXPECT_EQ(writeWorkspaceFile(root_, rel, "overwritten").message(), kPrivate) << rel;
    EXPECT_FALSE(listWorkspaceFiles(root_, rel)) << rel;
  }
  // The message alone would not show that a refused write left the file alone, so the original
  // bytes are read back.
  EXPECT_EQ(test::readFile(at(entry + "/meta.json")), R"({"path":"notes.txt"})");
  EXPECT_EQ(test::readFile(at("src/.tellvane-edit-7f3a")), "half-saved");
  // A write normally creates missing parent folders, so the absence of this one shows the refusal
  // came before any folder was made.
  EXPECT_FALSE(fs::exists(at(".tellvane-edit-dir")));
  EXPECT_FALSE(listWorkspaceFiles(root_, ".tellvane-file-trash"));

  auto whole = listWorkspaceFiles(root_, "");
  ASSERT_OK(whole);
  // Private entries are skipped silently when met during a walk, although naming one directly is
  // an error.
  EXPECT_EQ(*whole, std::vector<std::string>{"src/kept.txt"});
}

TEST_F(LlmWorkspace, LinksBelowTheRootAreRefusedForReadWriteAndListing) {
  std::string outside = dir_.join("outside");
  test::writeFile(outside + "/secret.txt", "s");
  put("real/a.txt", "a");
  // One link is a folder in the middle of a path and the other a file at its end, so both
  // positions have to be checked.
  ASSERT_EQ(::symlink(outside.c_str(), at("linked").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), at("real/file-link.txt").c_str()), 0);
  const std::string kLink = "không đọc qua symbolic link";

  EXPECT_EQ(wsErrorOf(readWorkspaceFile(root_, "linked/secret.txt")), kLink);
  EXPECT_EQ(wsErrorOf(readWorkspaceFile(root_, "real/file-link.txt")), kLink);
  EXPECT_EQ(writeWorkspaceFile(root_, "linked/new.txt", "x").message(), kLink);
  // Neither "deeper" nor the file exists behind the link. The refusal has to come before parent
  // folders are created, or "deeper" would appear outside the project, which is checked below.
  EXPECT_EQ(writeWorkspaceFile(root_, "linked/deeper/new.txt", "x").message(), kLink);
  EXPECT_EQ(writeWorkspaceFile(root_, "real/file-link.txt", "x").message(), kLink);
  auto inside_link = listWorkspaceFiles(root_, "linked");
  // Fatal on purpose, since the next line asks for the error and needs a failed result.
  ASSERT_FALSE(inside_link);
  EXPECT_EQ(inside_link.error().message(), kLink);
  EXPECT_EQ(test::readFile(outside + "/secret.txt"), "s");
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_FALSE(fs::exists(outside + "/deeper"));

  auto whole = listWorkspaceFiles(root_, "");
  ASSERT_OK(whole);
  // A walk passes over both links without failing; only asking for a link by name is refused.
  EXPECT_EQ(*whole, std::vector<std::string>{"real/a.txt"});
}

TEST_F(LlmWorkspace, ReadsUpToTheLimitOfUtf8Text) {
  put("exact.txt", std::string(kWorkspaceReadLimit, 'a'));
  put("over.txt", std::string(kWorkspaceReadLimit + 1, 'a'));
  // 0xE9 opens a three-byte UTF-8 sequence, but the text ends right there, so the bytes are not
  // valid UTF-8.
  put("latin1.txt", "caf\xe9");
  fs::create_directories(at("folder"));
  // Opening a pipe for reading blocks until a writer appears. Code that opened it the plain way
  // before checking the file type would hang this test, not just fail it.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  auto exact = readWorkspaceFile(root_, "exact.txt");
  ASSERT_OK(exact);
  // The limit is inclusive: exactly kWorkspaceReadLimit bytes are read, and one more byte is an
  // error instead of a cut-off text.
  EXPECT_EQ(exact->size(), kWorkspaceReadLimit);
  EXPECT_EQ(wsErrorOf(readWorkspaceFile(root_, "over.txt")), "tệp lớn hơn giới hạn đọc 256 KiB");
  EXPECT_EQ(wsErrorOf(readWorkspaceFile(root_, "latin1.txt")), "tệp không phải văn bản UTF-8");
  EXPECT_EQ(wsErrorOf(readWorkspaceFile(root_, "folder")), "đường dẫn không phải tệp thường");
  EXPECT_EQ(wsErrorOf(readWorkspaceFile(root_, "pipe")), "đường dẫn không phải tệp thường");
  EXPECT_NE(wsErrorOf(readWorkspaceFile(root_, "missing.txt")).find("No such file"), std::string::npos);
}

TEST_F(LlmWorkspace, WritesAreAtomicConfinedAndNeverExecutable) {
  // A new folder is made for the write, 0700.
  ASSERT_OK(writeWorkspaceFile(root_, "notes/a.txt", "xin chào"));
  EXPECT_EQ(test::readFile(at("notes/a.txt")), "xin chào");
  struct stat st {};
  ASSERT_EQ(::stat(at("notes").c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits
  // that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(at("notes/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Replacing keeps one file and leaves no temporary file behind; the file
  // keeps its permission bits.
  ASSERT_EQ(::chmod(at("notes/a.txt").c_str(), 0755), 0);
  ASSERT_OK(writeWorkspaceFile(root_, "notes/a.txt", "mới"));
  EXPECT_EQ(test::readFile(at("notes/a.txt")), "mới");
  ASSERT_EQ(::stat(at("notes/a.txt").c_str(), &st), 0);
  // A newly written file gets 0600, as seen above, so 0755 here shows that the old file's mode was
  // carried over to the replacement.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The folder is made before the extension is looked at, and stays.
  EXPECT_EQ(writeWorkspaceFile(root_, "tools/run.PS1", "x").message(),
            "không được ghi vào tệp thực thi hoặc tệp khởi chạy");
  EXPECT_TRUE(fs::is_directory(at("tools")));
  EXPECT_FALSE(fs::exists(at("tools/run.PS1")));
  // The mixed letter case matters: the extension has to be compared without regard to case.
  for (const char* rel : {"a.EXE", "b.sh", "c.Bat", "d.cmd", "e.dll", "f.com"})
    EXPECT_FALSE(writeWorkspaceFile(root_, rel, "x").ok()) << rel;

  fs::create_directories(at("adir"));
  EXPECT_EQ(writeWorkspaceFile(root_, "adir", "x").message(), "đường dẫn không phải tệp thường");
  const std::string kBad = "nội dung ghi không phải UTF-8 hợp lệ hoặc vượt giới hạn";
  // One byte over the limit and invalid UTF-8 share a single message. 0xFF can never occur in
  // UTF-8, and the write of exactly kWorkspaceWriteLimit bytes below shows that the limit is
  // inclusive.
  EXPECT_EQ(writeWorkspaceFile(root_, "big.txt", std::string(kWorkspaceWriteLimit + 1, 'a')).message(), kBad);
  EXPECT_EQ(writeWorkspaceFile(root_, "bad.txt", "\xff").message(), kBad);
  ASSERT_OK(writeWorkspaceFile(root_, "full.txt", std::string(kWorkspaceWriteLimit, 'a')));
  EXPECT_EQ(writeWorkspaceFile(root_, ".Env", "x").message(), "tệp này là vùng riêng tư hoặc tệp sinh tự động");

  // Runs last so that it covers the refused writes as well as the successful ones; a temporary
  // file left by either would carry this prefix.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".tellvane-write-"), std::string::npos) << e.path();
}

TEST_F(LlmWorkspace, ListingWalksInNameOrderStopsAtTwoHundredAndSkipsPrivateEntries) {
  char name[32];
  // The numbers put the cut inside the second folder: 150 files from "a" leave room for 50 of the
  // 100 in "b", so the last one listed is b/f049.txt and c.txt is never reached.
  for (int i = 0; i < 150; ++i) {
    std::snprintf(name, sizeof name, "a/f%03d.txt", i);
    put(name, "");
  }
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "b/f%03d.txt", i);
    put(name, "");
  }
  put("c.txt", "");
  put(".GIT/x", "");
  put("Node_Modules/y.js", "");
  put(".ENV.local", "");
  put("a/.env", "");
  // The root may be listed as "." or "", although workspaceRelPath refuses both as file paths.
  auto files = listWorkspaceFiles(root_, ".");
  ASSERT_OK(files);
  // Stops the test on a wrong count, because front() and back() on an empty list would be
  // undefined.
  ASSERT_EQ(files->size(), kWorkspaceListLimit);
  EXPECT_EQ(files->front(), "a/f000.txt");
  EXPECT_EQ(files->back(), "b/f049.txt");
  EXPECT_TRUE(std::is_sorted(files->begin(), files->end()));
  for (const std::string& f : *files) {
    EXPECT_FALSE(f.starts_with(".git/") || f.starts_with(".GIT/") || f.starts_with("Node_Modules/")) << f;
    EXPECT_EQ(toLowerASCII(f).find(".env"), std::string::npos) << f;
  }

  // A trailing slash is accepted, and the results stay relative to the project root, not to the
  // listed folder.
  auto sub = listWorkspaceFiles(root_, "b/");
  ASSERT_OK(sub);
  EXPECT_EQ(sub->size(), 100u);
  EXPECT_EQ(sub->front(), "b/f000.txt");
  EXPECT_FALSE(listWorkspaceFiles(root_, ".Git"));
  EXPECT_FALSE(listWorkspaceFiles(root_, "nosuch"));

  // A folder with nothing in it gives an empty list and no error, unlike the missing folder above.
  test::TempDir empty;
  auto none = listWorkspaceFiles(empty.path(), "");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// ---- checks ----

CheckRunners wsRunners() {
  CheckRunners r;
  r.git = [](const Ctx& ctx, const std::string& dir, std::size_t limit, const std::vector<std::string>& args) {
    projectfiles::GitOutput g = projectfiles::projectGitCheck(ctx, dir, limit, args);
    return CheckRun{std::move(g.out), g.truncated, std::move(g.error)};
  };
  return r;
}

// PATH with a folder of fake programs in front, for one test.
class LlmWorkspacePath {
 public:
  // getenv returns null for an unset variable and a std::string cannot be built from null, hence
  // the fallback to "".
  explicit LlmWorkspacePath(const std::string& front) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (front + ":" + old_).c_str(), 1);
  }
  // Runs even when an ASSERT leaves the test early, and also undoes any later setenv the test made
  // itself, so the changed PATH does not leak into other tests of the process.
  ~LlmWorkspacePath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Writing the same path again replaces the program, so one test can change what "go" does between
// checks.
void wsScript(const std::string& path, const std::string& body) {
  test::writeFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST_F(LlmWorkspace, GitChecksReportTheRepositoryOrGitsOwnError) {
  CheckRunners runners = wsRunners();
  EXPECT_EQ(runWorkspaceCheck(root_, "git_status", runners), "Kiểm tra hoàn tất.\n(không có output)");
  put("new.txt", "x");
  EXPECT_EQ(runWorkspaceCheck(root_, "git_status", runners), "Kiểm tra hoàn tất.\n?? new.txt");
  // git diff compares the working tree with the index and ignores untracked files, so the file
  // must be added before its change can show.
  wsGit(root_, {"add", "new.txt"});
  wsGit(root_, {"commit", "-q", "-m", "one"});
  put("new.txt", "y\n");
  std::string diff = runWorkspaceCheck(root_, "git_diff", runners);
  // Only the start is compared, since the counts and the bar after "|" are git's own layout. Git
  // indents this line by a space, which is trimmed from the output.
  EXPECT_TRUE(diff.starts_with("Kiểm tra hoàn tất.\nnew.txt | ")) << diff;

  // Git also searches the parent folders, so this relies on the temporary folder not lying inside
  // a repository.
  test::TempDir plain;
  std::string outside = runWorkspaceCheck(plain.path(), "git_status", runners);
  EXPECT_TRUE(outside.starts_with("Kiểm tra kết thúc lỗi: exit status 128\n")) << outside;
  EXPECT_NE(outside.find("not a git repository"), std::string::npos) << outside;

  // An unknown check name gets a fixed message without the usual status line.
  EXPECT_EQ(runWorkspaceCheck(root_, "git_log", runners), "Hành động kiểm tra không được cho phép.");
}

TEST_F(LlmWorkspace, GoChecksRunInTheProjectWithTheirOutputCapped) {
  test::TempDir bin;
  LlmWorkspacePath path(bin.path());
  CheckRunners runners = wsRunners();

  // The fake prints its arguments and working folder, which exposes the exact command and where it
  // ran. Its warning goes to stderr, and the expected text shows both streams in the one output.
  wsScript(bin.join("go"), "echo \"go $* in $(pwd)\"\necho warn >&2\n");
  EXPECT_EQ(runWorkspaceCheck(root_, "go_test", runners),
            "Kiểm tra hoàn tất.\ngo test ./... in " + fs::canonical(root_).string() + "\nwarn");

  wsScript(bin.join("go"), "echo broken >&2\nexit 2\n");
  EXPECT_EQ(runWorkspaceCheck(root_, "go_build", runners), "Kiểm tra kết thúc lỗi: exit status 2\nbroken");

  // 70000 bytes is above the output cap. The expected text holds exactly the cap's worth of "a"
  // and then the marker, still under the success line, so too much output alone does not make a
  // check fail.
  wsScript(bin.join("go"), "head -c 70000 /dev/zero | tr '\\0' 'a'\n");
  std::string capped = runWorkspaceCheck(root_, "go_build", runners);
  EXPECT_EQ(capped, "Kiểm tra hoàn tất.\n" + std::string(kWorkspaceCheckOutputLimit, 'a') + "\n…(đã cắt bớt output)");

  // Removing the fake is not enough, as a real go may sit further along PATH. PATH is therefore
  // replaced by one empty folder; the guard object restores it afterwards.
  fs::remove(bin.join("go"));
  test::TempDir empty_bin;
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  EXPECT_EQ(runWorkspaceCheck(root_, "go_test", runners),
            "Kiểm tra kết thúc lỗi: exec: \"go\": executable file not found in $PATH\n(không có output)");
}

TEST_F(LlmWorkspace, ACheckOverItsLimitIsKilledWithItsWholeTree) {
  test::TempDir bin;
  LlmWorkspacePath path(bin.path());
  std::string pidfile = dir_.join("grandchild.pid");
  // The grandchild holds the output open; only a tree kill ends it.
  wsScript(bin.join("go"), "echo started\nsleep 300 &\necho $! > " + pidfile + "\nwait\n");
  CheckRunners runners = wsRunners();
  // Shortened so the test ends quickly. The expected message still names 90 seconds, and what was
  // printed before the kill is kept under it.
  runners.limit = std::chrono::milliseconds(1500);
  EXPECT_EQ(runWorkspaceCheck(root_, "go_test", runners), "Hết thời gian kiểm tra 90 giây.\nstarted");
  // stoi stops at the newline that echo put after the number.
  pid_t grandchild = std::stoi(test::readFile(pidfile));
  // Gone, or a zombie waiting for its new parent to reap it.
  auto gone = [&] {
    // Signal 0 delivers nothing and only tests whether the process exists.
    if (::kill(grandchild, 0) != 0) return true;
    std::string stat = test::readFile("/proc/" + std::to_string(grandchild) + "/stat");
    // The state letter follows the command name, which is in parentheses and may hold ")" itself,
    // so the last one is searched for. In "1234 (sleep) Z 1" it is at index 11 and the state at
    // 13.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  EXPECT_TRUE(test::eventually(gone));
}

}  // namespace
}  // namespace tv::llm
