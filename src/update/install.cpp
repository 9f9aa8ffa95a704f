/*
 * Copies the running executable to one canonical path under the user's home, writes desktop
 * entries that point at it, and starts that copy in place of the current process. Both entry
 * points resolve the folders, open a rooted target and build a Dependencies set, then call ensure,
 * which does the work under the install lock. The started copy finds a marker in its environment,
 * sees that it already runs from the canonical path, refreshes the entries and clears the marker.
 * The preparation entry point accepts only a process already running from the canonical path, so
 * it writes entries and launches nothing. Executables and entries are both written under a
 * temporary name first and then put in place.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/visible_app.h"
#include "session/launch_env.h"
#include "update/publish.h"

namespace tv::update {

const char* const kInstallHandoffEnv = "TELLVANE_APP_INSTALL_HANDOFF";

namespace {

namespace fs = std::filesystem;

constexpr auto kLockRetry = std::chrono::milliseconds(25);
// Bounds the search for a free temporary name, for staged executables and staged entries alike.
constexpr int kStageTries = 16;
constexpr size_t kStageBytes = 12;
constexpr const char* kEntryName = "tellvane.desktop";
constexpr const char* kEntryIcon = "application-x-executable";

Error ended(const Ctx& ctx) { return ctx->done() ? ctx->err() : Error(); }

// Folds ASCII letters only; other bytes, including those of UTF-8 sequences, stay as they are, so
// accented letters still compare by case.
std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// `path` relative to `dir`, or nothing when it is not strictly below it.
std::optional<std::string> strictlyBelow(const std::string& path, const std::string& dir) {
  // The test works on the text alone, so both paths must already be normalized. Below "/h/bin",
  // "/h/bin/tellvane" gives "tellvane", while "/h/binary" gives "../binary" and is refused, which
  // a plain prefix test would let through. The directory itself gives "." and is refused too.
  std::string rel = fs::path(path).lexically_relative(dir).string();
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../") || rel.starts_with('/')) return std::nullopt;
  return rel;
}

bool isAbsolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

// lexically_normal keeps a trailing slash, so "/a/./b/" becomes "/a/b/" and the loop makes it
// "/a/b". The size test leaves "/" itself intact. Symbolic links are not resolved.
std::string cleaned(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string joined(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

}  // namespace

Result<std::string> normalizeAbsolutePath(const std::string& path) {
  if (path.empty()) return fail(Error("path is empty"));
  return absoluteClean(path);
}

// Source and canonical go through normalizeAbsolutePath, but destinations must already be absolute
// and are refused by index otherwise. Their order is kept, because shortcutSpecs gives the last
// one a different mode.
Result<InstallPaths> normalizePaths(const std::string& source, const std::string& canonical,
                                    const std::vector<std::string>& destinations) {
  InstallPaths out;
  auto src = normalizeAbsolutePath(source);
  if (!src) return fail(wrap(src.error(), "normalize source executable"));
  auto can = normalizeAbsolutePath(canonical);
  if (!can) return fail(wrap(can.error(), "normalize canonical executable"));
  if (destinations.empty()) return fail(Error("integration destination list is empty"));
  out.source = *src;
  out.canonical = *can;
  for (size_t i = 0; i < destinations.size(); ++i) {
    const std::string& d = destinations[i];
    if (d.empty()) return fail(errorf("integration destination {} is empty", i));
    if (!isAbsolute(d)) return fail(errorf("integration destination {} is not absolute: {}", i, quote(d)));
    out.destinations.push_back(cleaned(d));
  }
  return out;
}

// Compares normalized text and doesn't look at the files, so two hard links to one executable
// count as different paths.
Result<bool> pathsEqual(const std::string& a, const std::string& b, bool ignore_case) {
  auto na = normalizeAbsolutePath(a);
  if (!na) return fail(wrap(na.error(), "normalize {}", quote(a)));
  auto nb = normalizeAbsolutePath(b);
  if (!nb) return fail(wrap(nb.error(), "normalize {}", quote(b)));
  if (ignore_case) return lowered(*na) == lowered(*nb);
  return *na == *nb;
}

Error validateExecutableLocation(const std::string& executable, const std::string& install_dir, bool ignore_case) {
  auto exe = normalizeAbsolutePath(executable);
  if (!exe) return wrap(exe.error(), "normalize canonical executable");
  auto dir = normalizeAbsolutePath(install_dir);
  if (!dir) return wrap(dir.error(), "normalize install directory");
  // Folded copies serve the comparison alone; the error message shows the paths in their own case.
  std::string e = ignore_case ? lowered(*exe) : *exe;
  std::string d = ignore_case ? lowered(*dir) : *dir;
  if (!strictlyBelow(e, d)) return errorf("canonical executable {} is outside install directory {}", *exe, *dir);
  return Error();
}

// Polls for the lock every kLockRetry until it is free or the context ends. A lock held by someone
// else is the one error that is retried; any other is returned at once.
Result<ReleaseFn> acquireInstallLock(const Ctx& ctx, const LockOnceFn& lock) {
  if (Error e = ended(ctx); !e.ok()) return fail(e);
  for (;;) {
    if (Error e = ended(ctx); !e.ok()) return fail(e);
    auto held = lock();
    if (held) {
      // Shared ownership lets the returned function be copied, as ensure does, while all copies
      // refer to one lock.
      std::shared_ptr<ApplyLock> l(std::move(*held));
      // The context may have ended while lock() ran. The lock is then given back here, because the
      // caller receives an error and has nothing to release.
      if (Error e = ended(ctx); !e.ok()) {
        (void)l->Release();
        return fail(e);
      }
      return ReleaseFn([l] { return l->Release(); });
    }
    if (!held.error().is(ErrApplyInProgress)) return fail(wrap(held.error(), "acquire shared executable lock"));
    if (ctx->waitFor(kLockRetry)) return fail(ctx->err());
  }
}

// The lambda refers to target only during this call. The lock it yields is owned by the returned
// function.
Result<ReleaseFn> acquireRootedInstallLock(const Ctx& ctx, const RootedTarget& target) {
  return acquireInstallLock(ctx, [&target] { return target.Lock(); });
}

// Copies source to a hidden file next to canonical and returns its name; on success the caller
// must move or remove that file. Being in the same directory keeps the later rename within one
// file system, where it replaces the name in a single step.
Result<std::string> stageExecutable(const std::string& source, const std::string& canonical) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(wrap(errnoError(), "open source executable {}", source));
  platform::DirFd src(in);
  std::random_device rd;
  std::string stage;
  platform::DirFd out;
  for (int i = 0; i < kStageTries && !out.valid(); ++i) {
    // For "/h/bin/tellvane" this gives a name like "/h/bin/.tellvane.install-123". O_EXCL makes a
    // taken name fail with EEXIST, which leads to another try with a new number; every other error
    // ends the attempt.
    stage = joined(folderOf(canonical), "." + baseOf(canonical) + ".install-" + std::to_string(rd()));
    int fd = ::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) out = platform::DirFd(fd);
    else if (errno != EEXIST) return fail(wrap(errnoError(), "create staged executable beside {}", canonical));
  }
  if (!out.valid()) return fail(errorf("create staged executable beside {}: names exhausted", canonical));
  auto abandon = [&](const Error& e) {
    (void)out.close();
    (void)::unlink(stage.c_str());
    return fail(e);
  };
  // Copies at most 1 MiB (1 << 20 bytes) per round, so memory use doesn't grow with the file. An
  // empty chunk marks the end of the source.
  for (;;) {
    auto chunk = platform::readUpTo(src, 1 << 20);
    if (!chunk) return abandon(wrap(chunk.error(), "copy source executable to {}", stage));
    if (chunk->empty()) break;
    if (Error e = platform::writeAll(out, *chunk, false); !e.ok())
      return abandon(wrap(e, "copy source executable to {}", stage));
  }
  // A write error can surface as late as close, so it is checked before the copy counts as
  // complete. abandon isn't used here because it would close the descriptor a second time.
  if (Error e = out.close(); !e.ok()) {
    (void)::unlink(stage.c_str());
    return fail(wrap(e, "close staged executable {}", stage));
  }
  // The file stays 0600 until its content is complete. chmod then sets exactly 0755, whereas a
  // mode passed to open would be cut by the umask.
  if (::chmod(stage.c_str(), 0755) != 0) {
    Error e = errnoError();
    (void)::unlink(stage.c_str());
    return fail(wrap(e, "make staged executable runnable {}", stage));
  }
  return stage;
}

// Both files are checked before anything is written. stat follows symbolic links, so a link to a
// regular file is accepted on either side.
Error placeExecutable(const std::string& source, const std::string& canonical, const RenameFn& rename,
                      const SwapFn& swap) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return wrap(errnoError(), "inspect source executable {}", source);
  if (!S_ISREG(st.st_mode)) return errorf("source executable {} is not a regular file", source);
  // Decides between a first install and a replacement. ENOENT alone means absent; any other
  // failure, such as a directory that can't be searched, stops here instead of being taken for a
  // free name.
  bool present = ::stat(canonical.c_str(), &st) == 0;
  if (!present && errno != ENOENT) return wrap(errnoError(), "inspect canonical executable {}", canonical);
  if (present && !S_ISREG(st.st_mode)) return errorf("canonical executable {} is not a regular file", canonical);
  if (Error e = ensureDir(folderOf(canonical), 0755); !e.ok())
    return wrap(e, "create canonical executable directory {}", folderOf(canonical));
  auto stage = stageExecutable(source, canonical);
  if (!stage) return stage.error();
  // A missing canonical file is filled by rename, an existing one is handed to swap. The unlink
  // that follows clears a staged file left by a failure; after a successful rename the name is
  // already gone and its error is ignored.
  Error placed = present ? wrap(swap(canonical, *stage), "replace canonical executable {}", canonical)
                         : wrap(rename(*stage, canonical), "place canonical executable {}", canonical);
  (void)::unlink(stage->c_str());
  return placed;
}

// Fills in just the three members that have a generic version. The lock, the validation, the entry
// writer and the launch stay as given, and ensure reports the ones it finds missing.
Dependencies Dependencies::withDefaults() const {
  Dependencies d = *this;
  if (!d.samePath) d.samePath = [](const std::string& a, const std::string& b) { return pathsEqual(a, b, false); };
  if (!d.rename)
    d.rename = [](const std::string& from, const std::string& to) {
      return ::rename(from.c_str(), to.c_str()) == 0 ? Error() : errnoError();
    };
  if (!d.swap) d.swap = [](const std::string& target, const std::string& staged) { return Swap(target, staged); };
  return d;
}

std::vector<Shortcut> shortcutSpecs(const std::string&, const std::string& canonical,
                                    const std::vector<std::string>& destinations) {
  std::vector<Shortcut> out;
  for (size_t i = 0; i < destinations.size(); ++i) {
    Shortcut s;
    s.Path = destinations[i];
    s.Target = canonical;
    s.WorkingDirectory = folderOf(canonical);
    s.Icon = kEntryIcon;
    // Desktops launch only entries marked executable.
    s.Mode = i + 1 == destinations.size() && destinations.size() > 1 ? 0755 : 0644;
    out.push_back(std::move(s));
  }
  return out;
}

// The batch writer wins when both are set. Without it entries are written one by one, and a
// failure leaves the earlier ones in place.
Error writeShortcutBatch(const Ctx& ctx, const std::vector<Shortcut>& shortcuts, const Dependencies& deps) {
  if (deps.writeShortcuts) return wrap(deps.writeShortcuts(ctx, shortcuts), "write shortcuts");
  for (const auto& s : shortcuts)
    if (Error e = deps.writeShortcut(ctx, s); !e.ok()) return wrap(e, "write shortcut {}", s.Path);
  return Error();
}

// Returns true when source was copied to canonical and launched, false when the process already
// runs from there and just the entries were rewritten. Everything from the validation to the
// launch happens with the lock held.
Result<bool> ensure(const Ctx& ctx, const std::string& source, const std::string& canonical,
                    const std::vector<std::string>& destinations, Dependencies deps) {
  if (!deps.acquireLock) return fail(Error("install dependency acquireLock is nil"));
  if (!deps.validateExecutable) return fail(Error("install dependency validateExecutable is nil"));
  auto paths = normalizePaths(source, canonical, destinations);
  if (!paths) return fail(paths.error());
  deps = deps.withDefaults();
  const std::string& can = paths->canonical;
  auto release = deps.acquireLock(ctx, can);
  if (!release) return fail(wrap(release.error(), "acquire install lock for {}", can));
  if (!*release) return fail(errorf("acquire install lock for {} returned a nil release function", can));
  // Releases the lock on every return below, early errors included. The release error is dropped,
  // since a destructor has no way to return it.
  struct Held {
    ReleaseFn release;
    ~Held() { (void)release(); }
  } held{*release};
  if (Error e = deps.validateExecutable(can); !e.ok()) return fail(wrap(e, "validate canonical executable {}", can));
  auto same = deps.samePath(paths->source, can);
  if (!same) return fail(wrap(same.error(), "compare source and canonical executable paths"));
  // A process carrying the marker was started as the canonical copy. If its path still differs,
  // installing again would launch yet another process, perhaps without end, so the chain stops
  // here.
  if (deps.installHandoff && !*same)
    return fail(errorf("install handoff marker is set while process path {} is outside canonical path {}",
                       quote(paths->source), quote(can)));
  // The missing-writer and missing-launch checks come before the copy, so an incomplete set of
  // dependencies fails with no file changed.
  if (!deps.writeShortcuts && !deps.writeShortcut) return fail(Error("install dependency shortcut writer is nil"));
  if (!*same) {
    if (!deps.launch) return fail(Error("install dependency launch is nil"));
    PlaceFn place = deps.place ? deps.place : [&deps](const std::string& s, const std::string& c) {
      return placeExecutable(s, c, deps.rename, deps.swap);
    };
    if (Error e = place(paths->source, can); !e.ok()) return fail(e);
  }
  // Entries are written after the executable is in place, so on a first install they don't point
  // at a missing file. If this fails, the new executable stays but isn't launched.
  if (Error e = writeShortcutBatch(ctx, shortcutSpecs(paths->source, can, paths->destinations), deps); !e.ok())
    return fail(e);
  if (*same) return false;
  // A launch that replaces the process image doesn't return on success, so neither the line below
  // nor Held's destructor runs then. The return of true serves launches that do come back.
  if (Error e = deps.launch(ctx, can, true); !e.ok()) return fail(wrap(e, "launch canonical executable {}", can));
  return true;
}

// ---- desktop entries ----

std::string desktopExecArgument(const std::string& path) {
  // Quotes a path as one argument of an Exec line. "/opt/my app" is wrapped in double quotes
  // because of its space. Every character that needs a backslash is itself in the reserved set, so
  // an unquoted path never contains one.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quoted = path.find_first_of(kReserved) != std::string::npos;
  std::string arg;
  if (quoted) arg += '"';
  for (char c : path) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    // A single percent sign begins a field code in Exec, such as %f, so a literal one is doubled
    // whether or not the path is quoted: "/a/50%" becomes "/a/50%%".
    if (c == '%') arg += '%';
    arg += c;
  }
  if (quoted) arg += '"';
  return arg;
}

namespace {

// The escapes of a string value: applied after the Exec quoting.
std::string entryString(std::string_view v) {
  // A raw newline would end the value and let the rest of a path be read as a new key. With the
  // Exec quoting, "$" in a path first becomes "\$" and then "\\$" in the file; a reader undoes the
  // two layers in reverse.
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Target passes through both layers of escaping because Exec is split into arguments. The working
// directory and the icon are plain string values and take the string escapes alone.
std::string desktopEntryText(const Shortcut& s) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=TellVane\n"
         "Comment=TellVane\n"
         "Exec=" + entryString(desktopExecArgument(s.Target)) + "\n"
         "Path=" + entryString(s.WorkingDirectory) + "\n"
         "Icon=" + entryString(s.Icon) + "\n"
         "Terminal=true\n";
}

// Splits a shortcut path into a root and the part below it. Roots are tried in order, so with
// nested roots the first listed match wins. A path equal to a root doesn't match that root.
Result<TrustedPath> trustedShortcutPath(const std::string& path, const std::vector<std::string>& roots) {
  auto p = normalizeAbsolutePath(path);
  if (!p) return fail(wrap(p.error(), "normalize shortcut path"));
  for (const auto& r : roots) {
    auto root = normalizeAbsolutePath(r);
    if (!root) return fail(wrap(root.error(), "normalize shortcut root"));
    if (auto rel = strictlyBelow(*p, *root)) return TrustedPath{*root, *rel};
  }
  return fail(errorf("shortcut {} is outside trusted roots", *p));
}

// Writes the entry to a temporary file in its final folder, then moves it over rel through commit.
// Readers therefore find the old entry or the complete new one, not a half-written file.
Error writeShortcutUnderRootWith(const platform::Root& root, const std::string& rel, const RootedCommit& commit,
                                 const Shortcut& s) {
  if (!commit) return Error("rooted shortcut commit is unavailable");
  std::string text = desktopEntryText(s);
  size_t slash = rel.find_last_of('/');
  // The folder keeps its slash so that the stage name can simply be appended: "a/b.desktop" gives
  // "a/", and mkdirAll gets "a". A name without a slash gives an empty folder, and the stage goes
  // directly into the root.
  std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
  if (!folder.empty())
    if (Error e = root.mkdirAll(folder.substr(0, folder.size() - 1), 0755); !e.ok())
      return wrap(e, "create rooted shortcut directory for {}", s.Path);
  std::string stage;
  for (int i = 0; i < kStageTries && stage.empty(); ++i) {
    auto hex = randomHex(kStageBytes);
    if (!hex) return wrap(hex.error(), "generate rooted shortcut stage");
    std::string name = folder + ".tellvane-link-" + *hex + ".desktop";
    auto f = root.createExclusive(name, 0600);
    // A taken name leads to another try with fresh random digits. stage stays empty until a file
    // is fully written and closed, so the loop ends on success or after kStageTries.
    if (!f && errnoOf(f.error()) == EEXIST) continue;
    if (!f) return wrap(f.error(), "create rooted shortcut stage");
    auto abandon = [&](const Error& e, std::string_view what) {
      (void)f->close();
      (void)root.remove(name);
      return wrap(e, "{}", what);
    };
    if (Error e = platform::writeAll(*f, text, false); !e.ok()) return abandon(e, "write rooted shortcut stage");
    // The file is created 0600 and gets its final mode before the move, so the entry never appears
    // under its real name with the wrong one.
    if (::fchmod(f->get(), s.Mode) != 0) return abandon(errnoError(), "set rooted shortcut stage mode");
    // The content is flushed before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(f->get()) != 0) return abandon(errnoError(), "flush rooted shortcut stage");
    if (Error e = f->close(); !e.ok()) {
      (void)root.remove(name);
      return wrap(e, "close rooted shortcut stage");
    }
    stage = name;
  }
  if (stage.empty()) return Error("allocate unique rooted shortcut stage");
  // The lambda gathers the failures of this stage into one value, so each of them still reaches
  // the removal of the staged file below.
  auto placed = [&]() -> Error {
    // lstat doesn't follow links, so a symbolic link under the stage name fails the regular-file
    // test, both here and for the final name after the commit.
    auto st = root.lstat(stage);
    if (!st) return wrap(st.error(), "verify rooted shortcut stage for {}", s.Path);
    if (!S_ISREG(st->st_mode)) return errorf("verify rooted shortcut stage for {}: output is not regular", s.Path);
    if (Error e = commit(stage, rel); !e.ok()) return wrap(e, "place rooted shortcut {}", s.Path);
    auto fin = root.lstat(rel);
    if (!fin) return wrap(fin.error(), "verify rooted shortcut {}", s.Path);
    if (!S_ISREG(fin->st_mode)) return errorf("verify rooted shortcut {}: output is not a regular file", s.Path);
    return Error();
  }();
  Error removed = root.remove(stage);
  // After a successful rename the stage name no longer exists, so ENOENT is the normal outcome.
  // Any other removal error is reported together with the placing error.
  if (errnoOf(removed) == ENOENT) removed = Error();
  return Error::join({placed, wrap(removed, "remove rooted shortcut stage")});
}

// Handles entries in order and stops at the first failure; those already written stay. The context
// is checked before each entry, not in the middle of one.
Error writeShortcutsRooted(const Ctx& ctx, const std::vector<Shortcut>& shortcuts,
                           const std::vector<std::string>& roots) {
  if (Error e = ended(ctx); !e.ok()) return e;
  if (shortcuts.empty()) return Error("shortcut batch is empty");
  if (roots.empty()) return Error("shortcut trusted roots are empty");
  for (const auto& s : shortcuts) {
    if (Error e = ended(ctx); !e.ok()) return e;
    auto where = trustedShortcutPath(s.Path, roots);
    if (!where) return where.error();
    if (Error e = ensureDir(where->root, 0755); !e.ok()) return wrap(e, "create shortcut root {}", where->root);
    auto root = platform::Root::open(where->root);
    if (!root) return wrap(root.error(), "open shortcut root {}", where->root);
    const platform::Root& r = *root;
    Error written = writeShortcutUnderRootWith(
        r, where->relative, [&r](const std::string& from, const std::string& to) { return r.rename(from, to); }, s);
    // The root is closed even when the write failed, and both errors are joined, so a close error
    // doesn't hide the write error.
    if (Error e = Error::join({written, root->close()}); !e.ok()) return e;
  }
  return Error();
}

// ---- the hand-off to the canonical copy ----

std::vector<std::string> environmentWithValue(const std::vector<std::string>& env, const std::string& name,
                                              const std::string& value) {
  // Earlier definitions are dropped first, because with duplicate names it would depend on the
  // reader which value counts.
  std::vector<std::string> out = platform::withoutEnv(env, name);
  out.push_back(name + "=" + value);
  return out;
}

// Refuses to start without the hand-off, since the marker is how the new process recognizes that
// it was launched by an install. The context is checked again after before(), the last point at
// which a cancellation can still prevent the start.
Error launchCanonicalWithBeforeStart(const Ctx& ctx, const std::string& canonical, bool handoff,
                                     const std::function<void(platform::SpawnSpec&)>& before,
                                     const StartSpecFn& start) {
  if (Error e = ended(ctx); !e.ok()) return e;
  if (!handoff) return Error("canonical launch requires an install handoff");
  platform::SpawnSpec spec;
  spec.argv = {canonical};
  spec.dir = folderOf(canonical);
  // The receiver tests whether the variable is present and doesn't read its value.
  spec.env = environmentWithValue(platform::currentEnviron(), kInstallHandoffEnv, "1");
  if (before) before(spec);
  if (Error e = ended(ctx); !e.ok()) return e;
  return start(spec);
}

Error launchCanonical(const Ctx& ctx, const std::string& canonical, bool handoff) {
  // Exec in place: the installed copy keeps this pid and the terminal's
  // foreground; the lock's descriptor closes on the exec.
  return launchCanonicalWithBeforeStart(ctx, canonical, handoff, nullptr, platform::execInPlace);
}

// ---- known folders and the entry points ----

namespace {

// The value of `key` in an xdg-user-dirs file: KEY="$HOME/rest" or
// KEY="/absolute"; nothing when absent or of another form.
std::optional<std::string> userDirsValue(const std::string& file, const std::string& key, const std::string& home) {
  // A file that can't be opened makes getline fail at once, so a missing configuration looks the
  // same as an absent key.
  std::ifstream in(file);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    if (l.empty() || l.front() == '#' || !l.starts_with(key + "=")) continue;
    std::string_view v = l.substr(key.size() + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    // Malformed lines are skipped, not treated as errors.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    // A later matching line overwrites an earlier one, as it would if a shell read the file. With
    // the home "/home/u", "$HOME/Bureau" loses its first five characters and becomes
    // "/home/u/Bureau".
    if (v.starts_with("$HOME")) found = home + std::string(v.substr(5));
    else if (v.starts_with('/')) found = std::string(v);
  }
  return found;
}

struct Layout {
  std::string local;      // $HOME/.local, the root of the executable
  std::string installDir; // $HOME/.local/bin
  std::string canonical;  // $HOME/.local/bin/tellvane
};

Layout layoutOf(const std::string& local) {
  Layout l{local, joined(local, "bin"), ""};
  l.canonical = joined(l.installDir, "tellvane");
  return l;
}

// The lock, the validation and the writer of both entry points: the
// platform's own when given, else the rooted lock of `t` and the rooted
// writer over `roots`.
Dependencies rootedDependencies(const InstallPlatform& platform, const RootedTarget& t, const Layout& l,
                                std::vector<std::string> roots) {
  // The default lock function refers to t, so the result must not be used after the target is
  // closed. The launch, the placing and the marker flag are left for the caller to set.
  Dependencies deps;
  deps.acquireLock = platform.acquireLock ? platform.acquireLock
                                          : [&t](const Ctx& c, const std::string&) { return acquireRootedInstallLock(c, t); };
  deps.writeShortcuts = platform.writeShortcuts ? platform.writeShortcuts
                                                : [roots = std::move(roots)](const Ctx& c, const std::vector<Shortcut>& s) {
                                                    return writeShortcutsRooted(c, s, roots);
                                                  };
  deps.validateExecutable = [dir = l.installDir](const std::string& c) {
    return validateExecutableLocation(c, dir, false);
  };
  return deps;
}

// Closes the target when the entry point returns. The lock is gone by then, because ensure
// releases it before it returns.
struct TargetCloser {
  RootedTarget& t;
  ~TargetCloser() { (void)t.Close(); }
};

}  // namespace

// An empty string means the folder can't be determined, which resolveKnownFolderPath turns into an
// error. Relative XDG values are ignored in favour of the defaults under HOME.
std::string linuxKnownFolder(KnownFolder id, const LookupEnvFn& env) {
  std::string home = env("HOME").value_or("");
  auto base = [&](const std::string& rest) { return home.empty() ? std::string() : home + rest; };
  auto xdg = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && isAbsolute(*v)) return v;
    return std::nullopt;
  };
  switch (id) {
    case KnownFolder::LocalAppData:
      return base("/.local");
    case KnownFolder::Programs:
      // An absolute XDG_DATA_HOME is enough here even without HOME: "/d" gives "/d/applications".
      if (auto d = xdg("XDG_DATA_HOME")) return joined(*d, "applications");
      return base("/.local/share/applications");
    case KnownFolder::Desktop: {
      if (home.empty()) return "";
      std::string config = xdg("XDG_CONFIG_HOME").value_or(home + "/.config");
      // The user's own setting comes first, so a localized desktop folder is found; "Desktop"
      // under the home is the fallback.
      if (auto d = userDirsValue(joined(config, "user-dirs.dirs"), "XDG_DESKTOP_DIR", home)) return *d;
      return home + "/Desktop";
    }
  }
  return "";
}

Result<std::string> resolveKnownFolderPath(const std::string& label, KnownFolder id,
                                           const std::function<Result<std::string>(KnownFolder)>& known) {
  auto p = known(id);
  if (!p) return fail(wrap(p.error(), "resolve {} known folder", label));
  if (p->empty()) return fail(errorf("resolve {} known folder: path is empty", label));
  if (!isAbsolute(*p)) return fail(errorf("resolve {} known folder: path {} is not absolute", label, quote(*p)));
  return *p;
}

// acquireLock and writeShortcuts stay unset on purpose of the default path: rootedDependencies
// then supplies the rooted versions.
InstallPlatform defaultInstallPlatform() {
  InstallPlatform p;
  p.executable = session::selfExecutable;
  p.lookupEnv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  p.knownFolderPath = [env = p.lookupEnv](KnownFolder id) -> Result<std::string> { return linuxKnownFolder(id, env); };
  p.launch = launchCanonical;
  p.unsetenv = [](const std::string& name) { return ::unsetenv(name.c_str()) == 0 ? Error() : errnoError(); };
  return p;
}

// Returns what ensure returns: true after a hand-off, false when this process is already the
// canonical copy and should carry on. All three folders must resolve before the target is opened.
Result<bool> ensureWithPlatform(const Ctx& ctx, std::ostream& out, InstallPlatform platform) {
  if (Error e = ended(ctx); !e.ok()) return fail(e);
  auto exe = platform.executable();
  if (!exe) return fail(wrap(exe.error(), "resolve running executable"));
  auto local = resolveKnownFolderPath("LocalAppData", KnownFolder::LocalAppData, platform.knownFolderPath);
  if (!local) return fail(local.error());
  auto programs = resolveKnownFolderPath("Programs", KnownFolder::Programs, platform.knownFolderPath);
  if (!programs) return fail(programs.error());
  auto desktop = resolveKnownFolderPath("Desktop", KnownFolder::Desktop, platform.knownFolderPath);
  if (!desktop) return fail(desktop.error());
  Layout l = layoutOf(*local);
  auto target = OpenRootedTarget(l.local, l.canonical);
  if (!target) return fail(target.error());
  TargetCloser closer{*target};
  const RootedTarget& t = *target;
  bool marker = platform.lookupEnv(kInstallHandoffEnv).has_value();
  Dependencies deps = rootedDependencies(platform, t, l, {*programs, *desktop});
  deps.launch = platform.launch;
  deps.installHandoff = marker;
  // The second argument is ignored because t was opened for the canonical path and already knows
  // where to place the file.
  deps.place = [&t](const std::string& source, const std::string&) { return t.PlaceOrSwap(source); };
  auto handled = ensure(ctx, *exe, l.canonical, {joined(*programs, kEntryName), joined(*desktop, kEntryName)}, deps);
  if (!handled) return handled;
  // This is the receiving end of the hand-off. The marker is removed so that processes started
  // from here don't inherit it; a copy run from another path would otherwise be refused by ensure.
  if (marker && !*handled) {
    if (Error e = platform.unsetenv(kInstallHandoffEnv); !e.ok())
      return fail(wrap(e, "clear app install handoff marker"));
    out << "TellVane app handoff: " << l.canonical << "\n" << std::flush;
  }
  return handled;
}

Result<bool> Ensure(const Ctx& ctx, std::ostream& out) { return ensureWithPlatform(ctx, out, defaultInstallPlatform()); }

Result<std::string> validateShortcutRoot(const std::string& label, const std::string& path) {
  if (path.empty()) return fail(errorf("{} shortcut root is empty", label));
  if (!isAbsolute(path)) return fail(errorf("{} shortcut root {} is not absolute", label, quote(path)));
  return cleaned(path);
}

// Writes the entries into the two given folders for a process that already runs from the canonical
// path. Every argument and path check comes before the target is opened, so a refusal there leaves
// nothing to undo.
Error prepareWithPlatform(const Ctx& ctx, const std::string& desktop_dir, const std::string& programs_dir,
                          InstallPlatform platform) {
  if (Error e = ended(ctx); !e.ok()) return e;
  auto desktop = validateShortcutRoot("Desktop", desktop_dir);
  if (!desktop) return desktop.error();
  auto programs = validateShortcutRoot("Programs", programs_dir);
  if (!programs) return programs.error();
  auto exe = platform.executable();
  if (!exe) return wrap(exe.error(), "resolve running executable");
  if (!platform.knownFolderPath) return Error("LocalAppData known-folder resolver is unavailable");
  auto local = resolveKnownFolderPath("LocalAppData", KnownFolder::LocalAppData, platform.knownFolderPath);
  if (!local) return local.error();
  Layout l = layoutOf(*local);
  auto same = pathsEqual(*exe, l.canonical, false);
  if (!same) return wrap(same.error(), "compare running and canonical executable paths");
  if (!*same) return errorf("app preparation requires canonical executable {}; running {}", l.canonical, *exe);
  auto target = OpenRootedTarget(l.local, l.canonical);
  if (!target) return target.error();
  TargetCloser closer{*target};
  Dependencies deps = rootedDependencies(platform, *target, l, {*programs, *desktop});
  // The desktop entry must stay last, since shortcutSpecs marks the last of several entries
  // executable. No launch is set, which is enough because the paths were found equal above and
  // ensure then skips both the copy and the launch.
  auto handled = ensure(ctx, *exe, l.canonical, {joined(*programs, kEntryName), joined(*desktop, kEntryName)}, deps);
  if (!handled) return handled.error();
  if (*handled) return Error("shortcut-only app preparation unexpectedly handed off");
  return Error();
}

Error Prepare(const Ctx& ctx, std::ostream&, const std::string& desktop, const std::string& programs) {
  return prepareWithPlatform(ctx, desktop, programs, defaultInstallPlatform());
}

}  // namespace tv::update
