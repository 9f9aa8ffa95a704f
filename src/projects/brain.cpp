/*
 * Checks a project's brain settings, prepares the folder of a new project's brain and turns stored
 * settings into the vault to read from. prepareNewProjectBrain settles the mode from what the
 * folder holds, lets cleanBrainConfig check the result and then seeds a managed folder.
 * resolveProjectKBVault does not validate again, so it counts on settings that went through
 * cleanBrainConfig. The last two functions supply the company project and its default brain.
 */
#include "projects/brain.h"

#include <dirent.h>

#include <cerrno>
#include <set>

#include "base/text.h"
#include "kb/paths.h"
#include "kb/seed.h"
#include "store/projects.h"

namespace tv::projects {

namespace {

std::string lowerMode(std::string_view mode) { return toLowerASCII(trimSpace(mode)); }

// Whether the folder has any entry, hidden ones included.
Result<bool> hasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    Error e = errnoError();
    return fail(wrap(e, "open {}", dir));
  }
  bool any = false;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    break;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (!any && err != 0) {
    Error e = errnoError(err);
    return fail(wrap(e, "read {}", dir));
  }
  return any;
}

// A leading drive letter ("C:foo"): never a folder below the root.
bool hasVolumeName(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

std::vector<std::string> publishedOrWiki(const ipc::StringList& dirs) {
  if (!dirs || dirs->empty()) return {"wiki"};
  return *dirs;
}

}  // namespace

bool brainConfigEmpty(const store::BrainConfig& b) {
  return b.brain_root.empty() && b.brain_mode.empty() && (!b.published_dirs || b.published_dirs->empty()) &&
         !b.legacy_read_raw;
}

Result<store::BrainConfig> cleanBrainConfig(const store::BrainConfig& b) {
  std::string root(trimSpace(b.brain_root));
  std::string mode = lowerMode(b.brain_mode);
  bool no_dirs = !b.published_dirs || b.published_dirs->empty();
  // Wholly empty settings are valid: the project has no brain of its own and resolveProjectKBVault
  // gives it the home vault.
  if (root.empty() && mode.empty() && no_dirs && !b.legacy_read_raw) return store::BrainConfig{};
  // An empty mode beside any other setting is refused here, which is why prepareNewProjectBrain
  // fills it in first.
  if (mode != kBrainManaged && mode != kBrainExternal)
    return fail(errorf("brain_mode must be {} or {}", quote(kBrainManaged), quote(kBrainExternal)));
  if (!kb::isAbsPath(root)) return fail(Error("brain_root must be an absolute path"));
  root = kb::cleanPath(root);
  if (!kb::isDir(root)) return fail(errorf("brain_root {} is not an existing directory", quote(root)));

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& sent : publishedOrWiki(b.published_dirs)) {
    // Either separator separates, so that a folder typed on Windows means the same here.
    std::string entry(trimSpace(sent));
    for (char& c : entry)
      if (c == '\\') c = '/';
    // Cleaning comes before the checks so that dots can't hide the target: "wiki/../../x" becomes
    // "../x" and is refused as outside, "wiki/../raw" becomes "raw" and is refused as private.
    std::string cleaned = kb::cleanPath(entry);
    if (kb::isAbsPath(cleaned) || hasVolumeName(entry) || cleaned == ".." || cleaned.rfind("../", 0) == 0)
      return fail(errorf("published directory {} must stay inside brain_root", quote(sent)));
    // "." publishes the whole root and skips the private test. That test looks at the first part
    // only, in lower case: "Raw/notes" is refused, "wiki/raw" passes.
    if (cleaned != ".") {
      std::string first = toLowerASCII(cleaned.substr(0, cleaned.find('/')));
      if (first == "raw" || first == "reference" || first.front() == '.')
        return fail(errorf("published directory {} is private; publish curated pages under wiki", quote(sent)));
    }
    // Names that differ only in letter case count as one, and the first spelling is kept: "Wiki",
    // "wiki" gives "Wiki".
    if (!seen.insert(kb::lowerText(cleaned)).second) continue;
    out.push_back(cleaned);
  }
  store::BrainConfig r;
  r.brain_root = root;
  r.brain_mode = mode;
  r.published_dirs = std::move(out);
  r.legacy_read_raw = b.legacy_read_raw;
  return r;
}

Result<bool> seedManagedProjectBrain(const kb::KBVault& v) {
  // An existing wiki folder marks a brain already set up, so a repeated call writes nothing and
  // returns false. Otherwise the root must exist and be empty, so seeding never mixes with files
  // already there.
  if (kb::isDir(kb::joinPath(v.root, "wiki"))) return false;
  auto any = hasEntries(v.root);
  if (!any) return fail(wrap(any.error(), "check managed Project Brain {}", quote(v.root)));
  if (*any) return fail(errorf("managed Project Brain {} is not empty", quote(v.root)));
  return kb::seedKBVault(v);
}

Result<store::BrainConfig> prepareNewProjectBrain(const store::BrainConfig& b) {
  std::string root(trimSpace(b.brain_root));
  std::string mode = lowerMode(b.brain_mode);
  bool known = mode.empty() || mode == kBrainManaged || mode == kBrainExternal;
  // These values can't be settled by looking into a folder; cleanBrainConfig refuses them or, when
  // nothing at all is set, returns the empty settings.
  if (root.empty() || !kb::isAbsPath(root) || !known) return cleanBrainConfig(b);
  auto any = hasEntries(kb::cleanPath(root));
  if (!any) return fail(wrap(any.error(), "read brain_root {}", quote(root)));
  // Only "external" is kept as sent. Otherwise the folder decides, even against a sent "managed":
  // one with any entry becomes external and is not seeded, an empty one becomes managed.
  if (mode != kBrainExternal) mode = *any ? std::string(kBrainExternal) : std::string(kBrainManaged);
  store::BrainConfig decided = b;
  decided.brain_mode = mode;
  auto cleaned = cleanBrainConfig(decided);
  if (!cleaned) return cleaned;
  // Seeding comes after validation, so refused settings leave the folder untouched.
  if (cleaned->brain_mode == kBrainManaged) {
    auto seeded = seedManagedProjectBrain(kb::KBVault{cleaned->brain_root, {}, "project-managed", ""});
    if (!seeded) return fail(seeded.error());
  }
  return cleaned;
}

// Drops any space that bears the pending name and appends one for `folder`, so the result holds
// exactly one, at the end.
std::vector<kb::KBSpace> replacePendingSpace(const std::vector<kb::KBSpace>& spaces, const std::string& folder) {
  std::vector<kb::KBSpace> out;
  for (const kb::KBSpace& s : spaces)
    if (s.name != kb::kPendingSpace) out.push_back(s);
  out.push_back(kb::KBSpace{std::string(kb::kPendingSpace), folder, true, false, kb::isDir(folder)});
  return out;
}

kb::KBVault resolveProjectKBVault(const std::string& home, const store::Project& p) {
  std::string pending = kb::joinPath(kb::joinPath(home, "kb-pending"), p.id);
  // A project without a root reads the home vault but keeps a pending folder under its own id, so
  // pending pages of different projects don't mix.
  if (p.brain.brain_root.empty()) {
    kb::KBVault v = kb::resolveKBVault(home);
    v.spaces = replacePendingSpace(v.spaces, pending);
    v.pending_dir = pending;
    return v;
  }
  kb::KBVault v;
  v.root = p.brain.brain_root;
  v.origin = "project-" + p.brain.brain_mode;
  v.pending_dir = pending;
  std::vector<std::string> entries = publishedOrWiki(p.brain.published_dirs);
  // cleanBrainConfig refuses "raw" as a published directory, so for checked settings this flag is
  // the only way it gets a space of its own.
  if (p.brain.legacy_read_raw) entries.push_back("raw");
  std::set<std::string> dirs_seen;
  std::set<std::string> names;
  for (const std::string& e : entries) {
    std::string dir = kb::joinPath(v.root, e);
    if (!dirs_seen.insert(kb::lowerText(dir)).second) continue;
    // A folder that does not exist is still listed; the last value records whether it was there at
    // this moment.
    v.spaces.push_back(kb::KBSpace{kb::kbSpaceNameFor(dir, names), dir, true, true, kb::isDir(dir)});
  }
  for (kb::KBSpace& s : kb::kbReferenceSpace(v.root)) v.spaces.push_back(std::move(s));
  v.spaces = replacePendingSpace(v.spaces, pending);
  return v;
}

store::BrainConfig defaultCompanyBrain(const std::string& home) {
  store::BrainConfig b;
  std::string company = kb::joinPath(home, "company-brain");
  // An existing company-brain folder wins and publishes only its wiki; otherwise shared-memory is
  // published whole. The latter is not checked, so it may not exist yet.
  if (kb::isDir(company)) {
    b.brain_root = company;
    b.published_dirs = std::vector<std::string>{"wiki"};
  } else {
    b.brain_root = kb::joinPath(home, "shared-memory");
    b.published_dirs = std::vector<std::string>{"."};
  }
  b.brain_mode = kBrainManaged;
  return b;
}

store::Project companyProject(const store::BrainConfig& brain) {
  store::Project p;
  p.id = kCompanyProjectID;
  p.name = kCompanyProjectName;
  p.brain = brain;
  return p;
}

}  // namespace tv::projects
