// A chat's own knowledge sources: the stored policy, the checks that turn a
// chosen source into a folder or file to search, and the three routes.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "http/handler.h"
#include "kb/paths.h"
#include "kb/retrieve.h"
#include "kb/seed.h"
#include "knowledge/feature.h"
#include "store/mem_jobs.h"
#include "store/mem_topics.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::knowledge {

namespace {

// Counted afresh for each kind of vault and over all entries met, chosen or not, so that a huge
// folder of other files still ends.
constexpr size_t kCatalogVisits = 1000;
// Shared by both kinds: company is walked first, so 400 company choices leave no room for the
// project's.
constexpr size_t kCatalogChoices = 400;
constexpr std::string_view kCatalogLimited = "Danh sách nguồn đã giới hạn; chọn thư mục cha để bao gồm các mục con.";

// Each chat has its own settings row; sid "42" gives "kb.session.42". Reading and saving must both
// go through here to meet the same row.
std::string policyKey(std::string_view sid) { return "kb.session." + std::string(sid); }

// An exact comparison with the two spaces that may not be chosen as sources; where letter case
// matters, the caller lowers the name itself.
bool privateName(std::string_view name) { return name == kb::kPendingSpace || name == kb::kReferenceSpace; }

// Follows every symbolic link and fails when a part of the path does not exist, so a result names
// something that was there at the time of the call. The buffer comes from malloc and has to be
// freed here after the copy.
std::optional<std::string> sourcesRealPath(const std::string& path, Error* err = nullptr) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    if (err) *err = wrap(errnoError(), "resolve {}", path);
    return std::nullopt;
  }
  std::string out(real);
  ::free(real);
  return out;
}

// The text shown for a choice: "company" with "docs/a.md" gives "Bộ nhớ chung / docs/a.md". Any
// kind other than company gets the project prefix.
std::string choiceLabel(std::string_view kind, std::string_view path) {
  return (kind == kKindCompany ? "Bộ nhớ chung / " : "Dự án / ") + std::string(path);
}

// What the visitor tells the walk: kGoOn enters the entry if it is a folder, kSkip leaves out what
// lies below it, kStop ends the walk through all levels of the recursion.
enum class CatalogStep { kGoOn, kSkip, kStop };

// The catalogue walk of one published root: depth first, names in byte
// order, every entry (the root first) shown to `visit`; false when it
// stopped the walk of the kind.
bool catalogWalk(const std::string& path, bool start,
                 const std::function<CatalogStep(const std::string&, bool is_dir, bool start)>& visit) {
  // lstat does not follow links, so a link to a folder counts as a non-folder and is not opened;
  // links therefore cannot lead the walk round in a loop. An entry that vanished meanwhile is
  // passed over.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  const bool is_dir = S_ISDIR(st.st_mode);
  CatalogStep step = visit(path, is_dir, start);
  if (step == CatalogStep::kStop) return false;
  if (step == CatalogStep::kSkip || !is_dir) return true;
  DIR* d = ::opendir(path.c_str());
  if (!d) return true;
  // The names are gathered and the folder closed before going deeper, so the depth of the tree
  // does not add up open descriptors. Sorting makes it repeatable which entries come before the
  // limits are reached.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (!catalogWalk(kb::joinPath(path, n), false, visit)) return false;
  return true;
}

}  // namespace

// No store or no saved value gives the "default" policy, but a failed read, text that does not
// decode or an unknown mode is an error. Callers depend on that difference: a damaged custom
// choice must not quietly turn into the wider default sources.
Result<SessionKBPolicy> KnowledgeFeature::readSessionKBPolicy(std::string_view sid) {
  SessionKBPolicy policy;
  if (!st_) return policy;
  auto value = store::Settings(*st_).Setting(policyKey(sid), "");
  if (!value) return fail(value.error());
  if (value->empty()) return policy;
  if (Error e = ipc::decodeTextInto(*value, policy); !e.ok()) return fail(e);
  if (policy.mode != kModeDefault && policy.mode != kModeCustom) return fail(Error("invalid source mode"));
  return policy;
}

// Finds the vault afresh at each call, so a changed project or configuration takes effect at once.
// A chat without a project uses the vault of the home folder, while a project that cannot be found
// is an error. The kind may come straight from a request, hence the last line.
Result<kb::KBVault> KnowledgeFeature::contextVault(std::string_view sid, std::string_view kind) {
  if (kind == kKindCompany) return deps_.vault_for_company();
  if (kind == kKindProject) {
    std::string project = sessionProject(sid);
    if (project.empty()) return kb::kbVaultNow(home_, *log_);
    auto p = deps_.project_by_ref(project);
    if (!p) return fail(p.error());
    return deps_.vault_for_project(*p);
  }
  return fail(Error("unknown source kind"));
}

// The one gate for chosen sources, used by the catalogue, by saving and by retrieval. It first
// checks the path as text, then resolves links and checks the real target again, since a harmless
// name can lead elsewhere. The result is the real absolute path, not the relative one that was
// given.
Result<std::string> resolveContextSourceInVault(const kb::KBVault& vault, std::string_view path,
                                                std::string_view vault_root) {
  // A relative path means something only in the vault it was chosen in; under another root the
  // same text could name a different page.
  if (kb::cleanPath(vault_root) != kb::cleanPath(vault.root)) return fail(Error("kho đã thay đổi; chọn lại nguồn"));
  if (path.empty() || kb::isAbsPath(path)) return fail(Error("invalid relative source"));
  // Cleaning comes before the test for "..", which looks at the front only: "a/../../b" has to
  // arrive as "../b" to be caught.
  const std::string rel = kb::cleanPath(path);
  if (rel == ".." || rel.starts_with("../")) return fail(Error("source escapes vault"));
  std::string prefix;
  for (std::string_view elem : split(rel, "/")) {
    if (elem.empty() || elem == ".") continue;
    // Every ancestor is tested, not just the last name: "notes/old/a.md" is checked as "notes",
    // "notes/old" and "notes/old/a.md", so a page deep inside a private folder is refused too.
    prefix = prefix.empty() ? std::string(elem) : prefix + "/" + std::string(elem);
    if (kb::skipMemoryDir(prefix) || privateName(elem)) return fail(Error("nguồn riêng tư không được chọn"));
  }
  Error resolve_err;
  auto real = sourcesRealPath(kb::joinPath(vault.root, rel), &resolve_err);
  if (!real) return fail(resolve_err);
  // The names given may be public while a link among them leads into a private space, so the
  // elements of the real path are compared again. The root is resolved as well, or the two paths
  // would not share a beginning.
  if (auto root_real = sourcesRealPath(kb::cleanPath(vault.root))) {
    std::string inner = kb::relativePath(*root_real, *real);
    for (std::string_view elem : split(inner, "/")) {
      // Lowered so that a folder spelled with capitals is recognised as private as well.
      std::string lower = kb::lowerText(elem);
      if (lower == kb::kReferenceSpace || lower == kb::kPendingSpace) return fail(Error("nguồn trỏ vào vùng riêng tư"));
    }
  }
  bool published = false;
  // The target must lie in one of the vault's published folders. Their paths are resolved before
  // comparing, so a published folder that is itself a link still matches; one that cannot be
  // resolved is compared by its cleaned text.
  for (const std::string& root : kbPublishedRoots(vault)) {
    std::string base = sourcesRealPath(root).value_or(kb::cleanPath(root));
    if (kb::kbInside(base, *real)) {
      published = true;
      break;
    }
  }
  if (!published) return fail(Error("source is outside published roots"));
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return fail(wrap(errnoError(), "stat {}", *real));
  // A folder stands for what is below it; a single file must be a regular one with a text page's
  // name, which keeps out devices, pipes and other formats.
  if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && kb::memoryTextFile(*real)))
    return fail(Error("nguồn phải là thư mục hoặc tệp md/txt"));
  return *real;
}

// The form for a single source. For a list, resolveSessionKBSources looks the vault up once per
// kind instead.
Result<std::string> KnowledgeFeature::resolveContextSource(std::string_view sid, std::string_view kind,
                                                           std::string_view path, std::string_view vault_root) {
  auto vault = contextVault(sid, kind);
  if (!vault) return fail(vault.error());
  return resolveContextSourceInVault(*vault, path, vault_root);
}

// All or nothing: the first source that fails makes the whole list fail, so a chat does not
// silently work with part of its choice. An empty list passes the checks and yields no roots.
Result<std::vector<std::string>> KnowledgeFeature::resolveSessionKBSources(std::string_view sid,
                                                                           std::string_view project,
                                                                           const std::vector<SessionKBSource>& sources) {
  // Sources of kind "project" are resolved in the vault of the chat's present project, so a list
  // chosen under another project is refused before any path is looked at.
  if (project != sessionProject(sid)) return fail(Error("dự án đã thay đổi; chọn lại nguồn"));
  if (sources.size() > kKBMaxSources) return fail(Error("tối đa 32 nguồn"));
  std::vector<std::string> company, own;
  // One vault per kind for the whole list: each source is checked against
  // the vault as it is now.
  std::map<std::string, kb::KBVault, std::less<>> vaults;
  for (const SessionKBSource& s : sources) {
    auto it = vaults.find(s.kind);
    if (it == vaults.end()) {
      auto v = contextVault(sid, s.kind);
      if (!v) return fail(v.error());
      it = vaults.emplace(s.kind, std::move(*v)).first;
    }
    auto real = resolveContextSourceInVault(it->second, s.path, s.vault);
    // Whatever is not company is project here, because contextVault has already refused other
    // kinds.
    if (!real) return fail(real.error());
    (s.kind == kKindCompany ? company : own).push_back(std::move(*real));
  }
  // Company roots are handed over first whatever the order in the list: a project source A
  // followed by a company source B gives {B}, {A}.
  return kb::uniqueKBRoots({company, own});
}

// The first step of all three routes: 400 without a sid, 404 for an unknown chat or when there is
// no store. After it succeeds the handlers use st_ without testing it again.
Result<std::string> KnowledgeFeature::contextSession(const http::Exchange& ex) {
  std::string sid = trimmed(ex.queryValue("sid"));
  if (sid.empty()) return fail(http::clientError(kBadRequest, "thiếu sid"));
  if (!st_ || !store::Sessions(*st_).Session(sid)) return fail(http::clientError(kNotFound, "không có cuộc chat này"));
  return sid;
}

// Answers with the policy, the choosable sources, warnings, the project and the topics this chat
// may see. A vault or chosen source that cannot be used becomes a warning in a normal reply; a
// failed read of the policy, topics or permissions fails the request.
Error KnowledgeFeature::handleSessionKBGet(http::Exchange& ex) {
  auto sid = contextSession(ex);
  if (!sid) return sid.error();
  SessionKBPolicy policy;
  // With memory_only=1 the policy stays at its default value, which also skips the check of custom
  // sources further down.
  if (ex.queryValue("memory_only") != "1") {
    auto read = readSessionKBPolicy(*sid);
    if (!read) return http::internalError("không đọc được lựa chọn nguồn", wrap(read.error(), "kb: đọc nguồn của chat"));
    policy = std::move(*read);
  }
  std::vector<ContextSourceChoice> choices;
  std::vector<std::string> warnings;
  if (ex.queryValue("catalog") != "0") {
    for (std::string_view kind : {kKindCompany, kKindProject}) {
      auto vault = contextVault(*sid, kind);
      // One kind failing must not hide the other's choices, so the loop goes on.
      if (!vault) {
        warnings.push_back(std::string(kind) + ": " + vault.error().message());
        continue;
      }
      const std::string root = kb::cleanPath(vault->root);
      size_t visits = 0;
      // Relative paths already listed for this kind; published folders can overlap, and the same
      // page would otherwise appear twice.
      std::set<std::string> offered;
      auto visit = [&](const std::string& path, bool is_dir, bool start) {
        // Counted before the test, so entry 1001 ends the walk; once 400 choices are held, the
        // next entry does.
        if (++visits > kCatalogVisits || choices.size() >= kCatalogChoices) return CatalogStep::kStop;
        // The published root itself is exempt from the name tests; they apply to the folders below
        // it.
        if (is_dir && !start && (kb::skipMemoryDir(path) || privateName(kb::baseName(path)))) return CatalogStep::kSkip;
        if (!is_dir && !kb::memoryTextFile(path)) return CatalogStep::kGoOn;
        std::string rel = kb::relativePath(root, path);
        if (rel.empty() || offered.count(rel)) return CatalogStep::kGoOn;
        // The same check that saving makes, so what is offered here would also be accepted there.
        // A folder that fails is left out of the list, yet its contents are still walked.
        if (!resolveContextSourceInVault(*vault, rel, root)) return CatalogStep::kGoOn;
        offered.insert(rel);
        choices.push_back({SessionKBSource{std::string(kind), rel, root}, choiceLabel(kind, rel)});
        return CatalogStep::kGoOn;
      };
      // A stop holds for the whole kind: the remaining published folders are not walked either.
      for (const std::string& space : kbPublishedRoots(*vault))
        if (!catalogWalk(space, true, visit)) break;
      if (visits > kCatalogVisits || choices.size() >= kCatalogChoices) warnings.emplace_back(kCatalogLimited);
    }
  }
  // A policy that was valid when saved may no longer be, for example after a page was removed. It
  // is still returned as stored, with the reason as a warning, so that the user can correct it.
  if (policy.mode == kModeCustom) {
    auto roots = resolveSessionKBSources(*sid, policy.project, policy.sources.value_or(std::vector<SessionKBSource>{}));
    if (!roots) warnings.push_back(roots.error().message());
  }
  const std::string project = sessionProject(*sid);
  auto tree = store::memTopicsErr(*st_, project, *log_);
  if (!tree) return http::internalError("không đọc được cây bộ nhớ", tree.error());
  auto perms = store::MemJobs(*st_).MemChatPerms(*sid, log_);
  if (!perms) return http::internalError("không đọc được quyền bộ nhớ", perms.error());
  nlohmann::ordered_json topics = nlohmann::ordered_json::array();
  for (const store::MemTopic& t : store::memTopicsForChat(*tree, *perms, false)) topics.push_back(t.name);

  nlohmann::ordered_json reply;
  reply["policy"] = ipc::toJSON(policy);
  reply["choices"] = ipc::toJSON(choices);
  reply["warnings"] = warnings;
  reply["project"] = project;
  reply["topics"] = std::move(topics);
  ex.writeJSON(kOK, reply);
  return Error();
}

// Saves only after all checks have passed; a refused request leaves the stored policy as it was.
Error KnowledgeFeature::handleSessionKBPut(http::Exchange& ex) {
  auto sid = contextSession(ex);
  if (!sid) return sid.error();
  SessionKBPolicy body;
  // A new policy starts with mode "default"; clearing it makes a body without a mode fail below
  // instead of resetting the chat's choice.
  body.mode.clear();
  if (Error e = ex.read(body); !e.ok()) return http::clientError(kBadRequest, e.message());
  if (body.mode != kModeDefault && body.mode != kModeCustom)
    return http::clientError(kBadRequest, "mode must be default or custom");
  // Tested here as well as in resolveSessionKBSources so that the client gets a 409, which tells
  // it to reopen the panel, rather than a 400. It also covers mode "default".
  if (body.project != sessionProject(*sid)) return http::clientError(kConflict, "dự án đã thay đổi; mở lại bảng nguồn");
  if (body.mode == kModeCustom) {
    // The resolved roots are used for the verdict alone. What is stored is the choice itself,
    // which is resolved again whenever it is needed.
    auto roots = resolveSessionKBSources(*sid, body.project, body.sources.value_or(std::vector<SessionKBSource>{}));
    if (!roots) return http::clientError(kBadRequest, roots.error().message());
  } else {
    // Sources sent along with mode "default" are dropped, so they cannot come back to life later.
    body.sources.reset();
  }
  if (Error e = store::Settings(*st_).SetSetting(policyKey(*sid), ipc::encode(body)); !e.ok())
    return http::internalError("không lưu được nguồn", e);
  ex.writeJSON(kOK, ipc::toJSON(body));
  return Error();
}

// Turns a branch seen in the memory view into a source that the client can add to its policy.
// Nothing is saved here.
Error KnowledgeFeature::handleSessionKBSource(http::Exchange& ex) {
  auto sid = contextSession(ex);
  if (!sid) return sid.error();
  const std::string kind = ex.queryValue("kind");
  const std::string project = sessionProject(*sid);
  // The node belongs to the project being viewed, but contextVault opens the chat's own; unless
  // both are the same, the node would be looked up in the wrong vault.
  if (kind == kKindProject) {
    auto p = deps_.project_by_ref(ex.queryValue("project"));
    if (!p || p->name != project)
      return http::clientError(kConflict, "Nguồn đang xem thuộc dự án khác với cuộc chat đã chọn.");
  }
  auto vault = contextVault(*sid, kind);
  if (!vault) return http::clientError(kBadRequest, vault.error().message());
  auto node = vault->resolve(ex.queryValue("node"));
  // The space holding the node must be one the bot reads, which is tested before its path is used.
  if (!node || !node->first.bot_reads) return http::clientError(kBadRequest, "Nhánh này không phải nguồn Bot được phép đọc.");
  const std::string root = kb::cleanPath(vault->root);
  std::string rel = kb::relativePath(root, node->second);
  if (rel.empty()) return http::clientError(kBadRequest, "Không xác định được nguồn.");
  // Built with the same three parts as a catalogue choice and put through the same check, so the
  // client can send it back unchanged when saving.
  SessionKBSource source{kind, rel, root};
  if (auto ok = resolveContextSourceInVault(*vault, source.path, source.vault); !ok)
    return http::clientError(kBadRequest, ok.error().message());
  nlohmann::ordered_json reply;
  reply["source"] = ipc::toJSON(source);
  reply["project"] = project;
  ex.writeJSON(kOK, reply);
  return Error();
}

}  // namespace tv::knowledge
