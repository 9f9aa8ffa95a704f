/*
 * Gives file access inside one project folder and runs a few fixed checks there. Path text is
 * first folded and screened without touching the disk, then looked up through a descriptor of the
 * project root, so neither ".." nor a symbolic link leads out of it. Reading, writing and listing
 * share that screening and the same refusal for links. Reads and writes work on open descriptors,
 * while the two path functions only hand back a checked name. The checks take nothing from the
 * caller but the name of a table row.
 */
#include "llm/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/check.h"
#include "base/random.h"
#include "base/reserved_names.h"
#include "base/text.h"
#include "platform/captured.h"
#include "platform/process.h"
#include "platform/rooted.h"

namespace tv::llm {

// One shared value for both ways a link is noticed: ELOOP from a confined lookup and S_ISLNK on
// the element itself.
const Error ErrWorkspaceLink = Error::sentinel("không đọc qua symbolic link");

namespace {

constexpr std::string_view kWorkspaceNotRelative = "đường dẫn phải tương đối trong Project";
constexpr std::string_view kWorkspaceOutside = "đường dẫn vượt ngoài Project";
constexpr std::string_view kWorkspacePrivate = "tệp này là vùng riêng tư hoặc tệp sinh tự động";
constexpr std::string_view kWorkspaceNotRegular = "đường dẫn không phải tệp thường";
constexpr std::string_view kWorkspaceTruncated = "\n…(đã cắt bớt output)";
// Entries read from one folder of a listing.
constexpr std::size_t kWorkspaceFolderEntries = 1u << 20;

// A link met on the way (ELOOP from the confined open) becomes the model's
// refusal; every other error passes with the system's words.
Error workspaceLinkOr(const Error& e) {
  // A link as the last element makes lstat succeed, so callers test S_ISLNK as well; this mapping
  // alone would miss it.
  if (errnoOf(e) == ELOOP) return ErrWorkspaceLink;
  return e;
}

// A prefix test: ".env", ".ENV.local" and ".envrc" all match. Names under four bytes fail the size
// test first.
bool workspaceEnvName(std::string_view name) {
  return name.size() >= 4 && equalFoldASCII(name.substr(0, 4), ".env");
}

// The absolute form of the project root; relative roots are taken from the
// daemon's folder.
Result<std::string> workspaceAbsRoot(const std::string& root) {
  // The error_code form reports failure without throwing. absolute() neither resolves links nor
  // needs the path to exist.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (ec) return fail(Error(ec.message()));
  return abs.string();
}

Result<platform::Root> workspaceOpenRoot(const std::string& root) {
  auto abs = workspaceAbsRoot(root);
  if (!abs) return fail(abs.error());
  return platform::Root::open(*abs);
}

struct WorkspaceSplit {
  std::string parent;  // "" for the root
  std::string base;
};

// Expects a path from workspaceRelPath, which has no trailing slash, so base is never empty:
// "docs/a.txt" gives "docs" and "a.txt", and "a.txt" gives "" and "a.txt".
WorkspaceSplit workspaceSplit(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Only the last extension counts, in any letter case: "run.SH" is refused, "run.sh.txt" is not.
bool workspaceRefusedExtension(std::string_view base) {
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = toLowerASCII(base.substr(dot));
  for (std::string_view bad : {".exe", ".com", ".bat", ".cmd", ".ps1", ".sh", ".dll"})
    if (ext == bad) return true;
  return false;
}

// Some file systems do not report an entry's type while listing; only those entries cost an extra
// stat. One whose stat fails counts as Other.
platform::DirEntry::Kind workspaceKind(const platform::DirFd& dir, const platform::DirEntry& e) {
  if (e.kind != platform::DirEntry::Kind::Unknown) return e.kind;
  auto st = platform::statAt(dir, e.name);
  if (!st) return platform::DirEntry::Kind::Other;
  if (S_ISLNK(st->st_mode)) return platform::DirEntry::Kind::Link;
  if (S_ISDIR(st->st_mode)) return platform::DirEntry::Kind::Dir;
  if (S_ISREG(st->st_mode)) return platform::DirEntry::Kind::File;
  return platform::DirEntry::Kind::Other;
}

// Depth-first, each folder's entries in name order; stops at the limit.
Error workspaceWalk(const platform::DirFd& dir, const std::string& prefix, std::vector<std::string>& out) {
  auto entries = platform::readDirEntries(dir, kWorkspaceFolderEntries);
  if (!entries) return wrap(entries.error(), "read {}", prefix.empty() ? "." : prefix);
  // Sorting before the limit applies makes a cut listing repeatable: the same folder contents keep
  // the same names.
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const platform::DirEntry& e : *entries) {
    // A full list is a normal end, not an error. Each outer level meets the same test on its next
    // entry, so the whole walk unwinds.
    if (out.size() >= kWorkspaceListLimit) return Error();
    switch (workspaceKind(dir, e)) {
      case platform::DirEntry::Kind::Link:
        break;
      case platform::DirEntry::Kind::Dir: {
        // Private folders are not entered, but names starting with .env are exempt here; files
        // with such names are still left out below.
        if (workspacePrivateName(e.name) && !workspaceEnvName(e.name)) break;
        auto sub = platform::openDirBeneath(dir, e.name, false, 0);
        // The entry may have become a link since its kind was read; the confined open then refuses
        // it, and the error ends the whole walk.
        if (!sub) return wrap(workspaceLinkOr(sub.error()), "open {}{}", prefix, e.name);
        if (Error err = workspaceWalk(*sub, prefix + e.name + "/", out); !err.ok()) return err;
        break;
      }
      // Takes everything that is neither link nor folder, so a listed name is not necessarily a
      // regular file that can be read.
      default:
        if (workspacePrivateName(e.name)) break;
        out.push_back(prefix + e.name);
    }
  }
  return Error();
}

}  // namespace

bool workspacePrivateName(std::string_view name) {
  return equalFoldASCII(name, ".git") || equalFoldASCII(name, ".tellvane") || equalFoldASCII(name, "node_modules") ||
         workspaceEnvName(name) || projectReservedName(name);
}

// Works on text alone and returns a path joined by "/" without empty, "." or ".." elements. For
// example "src\./a/../b.txt" becomes "src/./a/../b.txt", then the parts src and b.txt, then
// "src/b.txt".
Result<std::string> workspaceRelPath(std::string_view rel) {
  std::string_view r = trimSpace(rel);
  bool drive = r.size() >= 2 && r[1] == ':' &&
               ((r[0] >= 'A' && r[0] <= 'Z') || (r[0] >= 'a' && r[0] <= 'z'));
  if (r.empty() || r.front() == '/' || r.front() == '\\' || drive) return fail(Error(std::string(kWorkspaceNotRelative)));
  std::string unified(r);
  // Must come before the split, or "..\x" would pass as one harmless-looking name.
  std::replace(unified.begin(), unified.end(), '\\', '/');
  std::vector<std::string> parts;
  for (std::string_view part : split(unified, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to drop is kept: "a/../../b" ends as "..", "b". Kept ones can
      // only gather at the front, which is why testing the first part below is enough.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else
        parts.emplace_back("..");
      continue;
    }
    parts.emplace_back(part);
  }
  // A path that folds to nothing, such as "a/..", gets the same refusal as one that climbs out.
  if (parts.empty() || parts.front() == "..") return fail(Error(std::string(kWorkspaceOutside)));
  for (const std::string& part : parts)
    if (workspacePrivateName(part)) return fail(Error(std::string(kWorkspacePrivate)));
  return joinStrings(parts, "/");
}

// The result is a name, not an open file, so the link and type checks describe the moment of the
// call.
Result<std::string> workspaceFilePath(const std::string& root, std::string_view rel) {
  auto rp = workspaceRelPath(rel);
  if (!rp) return fail(rp.error());
  auto abs = workspaceAbsRoot(root);
  if (!abs) return fail(abs.error());
  auto r = platform::Root::open(*abs);
  if (!r) return fail(r.error());
  auto st = r->lstat(*rp);
  if (!st) return fail(workspaceLinkOr(st.error()));
  if (S_ISLNK(st->st_mode)) return fail(ErrWorkspaceLink);
  if (!S_ISREG(st->st_mode)) return fail(Error(std::string(kWorkspaceNotRegular)));
  return (std::filesystem::path(*abs) / *rp).string();
}

// With must_exist false the target may be missing. If only "src" exists, "src/new/a.txt" passes at
// "src", stops at "src/new" and is returned; nothing is created.
Result<std::string> workspacePath(const std::string& root, std::string_view rel, bool must_exist) {
  if (must_exist) return workspaceFilePath(root, rel);
  auto rp = workspaceRelPath(rel);
  if (!rp) return fail(rp.error());
  auto abs = workspaceAbsRoot(root);
  if (!abs) return fail(abs.error());
  auto r = platform::Root::open(*abs);
  if (!r) return fail(r.error());
  // Each element from the root down: a link anywhere is refused; below the
  // first missing one nothing exists to look at.
  std::vector<std::string_view> parts = split(*rp, "/");
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix += (i ? "/" : "") + std::string(parts[i]);
    auto st = r->lstat(prefix);
    if (!st) {
      if (errnoOf(st.error()) == ENOENT) break;
      return fail(workspaceLinkOr(st.error()));
    }
    if (S_ISLNK(st->st_mode)) return fail(ErrWorkspaceLink);
    const bool last = i + 1 == parts.size();
    // The last element must be a regular file and those before it folders; both failures share one
    // message.
    if (last ? !S_ISREG(st->st_mode) : !S_ISDIR(st->st_mode)) return fail(Error(std::string(kWorkspaceNotRegular)));
  }
  return (std::filesystem::path(*abs) / *rp).string();
}

Result<std::string> readWorkspaceFile(const std::string& root, std::string_view rel) {
  auto rp = workspaceRelPath(rel);
  if (!rp) return fail(rp.error());
  auto r = workspaceOpenRoot(root);
  if (!r) return fail(r.error());
  // Looked at before opening, so that no device or pipe is ever opened.
  auto st = r->lstat(*rp);
  if (!st) return fail(workspaceLinkOr(st.error()));
  if (S_ISLNK(st->st_mode)) return fail(ErrWorkspaceLink);
  if (!S_ISREG(st->st_mode)) return fail(Error(std::string(kWorkspaceNotRegular)));
  auto f = r->openRead(*rp);
  if (!f) return fail(workspaceLinkOr(f.error()));
  // The name may point to another file since the lstat, so type and size are taken again from the
  // descriptor that is actually read.
  auto held = platform::statFd(*f);
  if (!held) return fail(held.error());
  if (!S_ISREG(held->st_mode)) return fail(Error(std::string(kWorkspaceNotRegular)));
  auto tooLarge = [] { return Error(fmt::format("tệp lớn hơn giới hạn đọc {} KiB", kWorkspaceReadLimit / 1024)); };
  if (static_cast<uint64_t>(held->st_size) > kWorkspaceReadLimit) return fail(tooLarge());
  // One byte beyond the limit is requested, so a file that grew after the size check is refused
  // rather than silently cut. A file of exactly the limit passes.
  auto text = platform::readUpTo(*f, kWorkspaceReadLimit + 1);
  if (!text) return fail(text.error());
  if (text->size() > kWorkspaceReadLimit) return fail(tooLarge());
  if (!validUTF8(*text)) return fail(Error("tệp không phải văn bản UTF-8"));
  return text;
}

Error writeWorkspaceFile(const std::string& root, std::string_view rel, std::string_view content) {
  // Checked before the disk is touched, so refused content leaves no folder or file behind.
  if (content.size() > kWorkspaceWriteLimit || !validUTF8(content))
    return Error("nội dung ghi không phải UTF-8 hợp lệ hoặc vượt giới hạn");
  auto rp = workspaceRelPath(rel);
  if (!rp) return rp.error();
  auto r = workspaceOpenRoot(root);
  if (!r) return r.error();
  WorkspaceSplit where = workspaceSplit(*rp);
  // Made and opened one element at a time below the root: a link anywhere
  // on the way is refused, and everything below acts on this descriptor.
  auto dir = platform::openDirBeneath(r->dir(), where.parent, true, 0700);
  if (!dir) return workspaceLinkOr(dir.error());
  if (workspaceRefusedExtension(where.base)) return Error("không được ghi vào tệp thực thi hoặc tệp khởi chạy");
  // Only a regular file or a missing name may go on. st is kept, since its permission bits are
  // copied to the replacement: mode 0100755 gives 0755.
  auto st = platform::statAt(*dir, where.base);
  if (st) {
    if (S_ISLNK(st->st_mode)) return ErrWorkspaceLink;
    if (!S_ISREG(st->st_mode)) return Error(std::string(kWorkspaceNotRegular));
  } else if (errnoOf(st.error()) != ENOENT) {
    return st.error();
  }
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  std::string tmp = ".tellvane-write-" + *suffix;
  auto f = platform::createExclusiveAt(*dir, tmp, 0600);
  if (!f) return f.error();
  Error e = platform::writeAll(*f, content, true);
  // A replaced file keeps its permission bits (a script stays executable);
  // a new one stays private.
  if (e.ok() && st && ::fchmod(f->get(), st->st_mode & 07777) != 0) e = wrap(errnoError(), "chmod {}", tmp);
  // The close runs even after a failed write, and its error counts only if nothing failed earlier.
  if (Error c = f->close(); e.ok()) e = c;
  // The rename swaps the finished file in as one step: a reader sees the old content or the new,
  // never half of it.
  if (e.ok()) e = platform::renameAt(*dir, tmp, where.base);
  if (!e.ok()) (void)platform::removeFileAt(*dir, tmp);
  return e;
}

Result<std::vector<std::string>> listWorkspaceFiles(const std::string& root, std::string_view rel) {
  auto r = workspaceOpenRoot(root);
  if (!r) return fail(r.error());
  std::string_view blank = trimSpace(rel);
  std::vector<std::string> out;
  Error e;
  // Blank and "." mean the root and are handled here because workspaceRelPath refuses both.
  if (blank.empty() || blank == ".") {
    auto start = platform::openDirBeneath(r->dir(), "", false, 0);
    if (!start) return fail(start.error());
    e = workspaceWalk(*start, "", out);
  } else {
    auto rp = workspaceRelPath(rel);
    if (!rp) return fail(rp.error());
    auto start = platform::openDirBeneath(r->dir(), *rp, false, 0);
    if (!start) return fail(workspaceLinkOr(start.error()));
    e = workspaceWalk(*start, *rp + "/", out);
  }
  if (!e.ok()) return fail(e);
  // Folder order is not path order: the walk gives "a/x" before "a.txt", but "." sorts before "/",
  // so "a.txt" comes first here.
  std::sort(out.begin(), out.end());
  return out;
}

CheckRun CheckRunners::runGoCheck(const Ctx& ctx, const std::string& dir, std::size_t limit,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"go"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CaptureResult r = platform::runMergedCheck(ctx, std::move(argv), platform::currentEnviron(), dir, limit);
  return {std::move(r.out.data), r.out.truncated, std::move(r.error)};
}

std::string runWorkspaceCheck(const std::string& root, std::string_view action, const CheckRunners& runners) {
  struct Check {
    std::string_view action;
    bool git;
    std::vector<std::string> args;
  };
  // The action is only compared with these names and never becomes part of a command line.
  const Check checks[] = {
      {"git_status", true, {"status", "--short"}},
      {"git_diff", true, {"diff", "--stat"}},
      {"go_test", false, {"test", "./..."}},
      {"go_build", false, {"build", "./..."}},
  };
  const Check* chosen = nullptr;
  for (const Check& c : checks)
    if (c.action == action) chosen = &c;
  if (!chosen) return "Hành động kiểm tra không được cho phép.";
  const CheckRunner& run = chosen->git ? runners.git : runners.go;
  TV_CHECK(run);

  auto [ctx, cancel] = withTimeout(background(), runners.limit);
  CheckRun r = run(ctx, root, kWorkspaceCheckOutputLimit, chosen->args);
  // Read before cancel(), which would itself mark the context done. The error is needed too, so a
  // check that succeeds right at the deadline is not called late.
  bool timed_out = !r.error.ok() && ctx->done();
  cancel();

  std::string out = std::move(r.out);
  if (out.size() > kWorkspaceCheckOutputLimit) out.resize(kWorkspaceCheckOutputLimit);
  // Added after the cut, so the marker itself is not cut off.
  if (r.truncated) out += kWorkspaceTruncated;
  out = trimmed(out);
  if (out.empty()) out = "(không có output)";
  // Tested before the general failure, because a timed-out run also carries an error.
  if (timed_out) return fmt::format("Hết thời gian kiểm tra {} giây.\n{}", kWorkspaceCheckLimit.count(), out);
  if (!r.error.ok()) return "Kiểm tra kết thúc lỗi: " + r.error.message() + "\n" + out;
  return "Kiểm tra hoàn tất.\n" + out;
}

}  // namespace tv::llm
