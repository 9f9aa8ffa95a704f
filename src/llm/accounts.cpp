/*
 * Manages the login token files that the proxy program keeps in one folder, and locates that
 * program with its configuration. The folder comes from the auth-dir line of a configuration file
 * or a default; each .json file in it is read leniently into one account, and the lists by
 * provider are built from these on every call, with no cache. Pausing or resuming takes the
 * stricter path: the file is parsed into a tree that keeps unknown members, one flag is set, and a
 * temporary file replaces the original. A mutex serialises these rewrites.
 */
#include "llm/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ownfile.h"
#include "base/text.h"
#include "llm/cpa_paths.h"
#include "llm/provider.h"
#include "platform/proc.h"
#include "platform/process.h"

namespace tv::llm {

namespace {

// Token files and YAML configurations are small; a bigger one is not read.
constexpr size_t kMaxFileBytes = 1 << 20;
// Deeper nesting than any token file has is refused rather than followed.
constexpr size_t kMaxDepth = 256;
// Used when no configuration gives a folder; expandTilde has to turn the "~" into the home folder
// before it is opened.
constexpr std::string_view kDefaultAuthDir = "~/.cli-proxy-api";

// Ignores letter case, so "A.JSON" counts. Callers rely on the ending being five characters long
// when they cut it off.
bool endsWithJSON(std::string_view name) { return name.size() >= 5 && equalFoldASCII(name.substr(name.size() - 5), ".json"); }

// Follows links, and takes any failure as absence, including a folder that may not be entered.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A JSON value as read, for writing back: numbers keep their own text.
struct Node {
  // Says which of the fields below hold the value; the others keep their defaults.
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = Kind::kNull;
  bool flag = false;
  std::string text;  // a number's digits or a string's value
  std::map<std::string, Node> members;  // sorted: the order keys are written in
  std::vector<Node> items;
};

// Builds a Node tree from the parser's events. Of two equal keys the later
// value stays.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  // The finished tree, meaningful only after the parser has reported success. The public methods
  // are the callbacks that nlohmann's sax_parse expects; returning false from one of them stops
  // the parse.
  Node root;
  std::string error;

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.flag = v;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) { return number(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(std::to_string(v)); }
  // Uses the text from the file instead of the converted double, so 1.10 is written back as 1.10
  // and long fractions lose no digits.
  bool number_float(json::number_float_t, const std::string& s) { return number(s); }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(v);
    return put(std::move(n));
  }
  // JSON text has no binary values; the parser's interface merely requires the method.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool key(std::string& k) {
    // One remembered key is enough at any depth: a nested container takes its place under this key
    // when it opens, before its own first key replaces it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  bool number(std::string digits) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.text = std::move(digits);
    return put(std::move(n));
  }
  // Places a value in the open container (or as the root); returns where.
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::kObject) {
      // Looking the slot up by key makes a repeated key overwrite the earlier value instead of
      // adding a second member.
      Node& slot = top->members[key_];
      slot = std::move(n);
      return &slot;
    }
    top->items.push_back(std::move(n));
    return &top->items.back();
  }
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Kind k) {
    // 256 open containers are accepted and the next is refused. writeNode and the destruction of
    // the tree recurse once per level, so this bound also limits their use of the stack.
    if (stack_.size() >= kMaxDepth) {
      error = "nested too deeply";
      return false;
    }
    Node n;
    n.kind = k;
    // The container is placed in its parent first and the pointer to that place is kept, so that
    // later values land in the tree and not in a local copy.
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: a container's own members or items are only added
  // while it is the innermost open one (its parent no longer grows).
  std::vector<Node*> stack_;
  std::string key_;
};

// Invalid UTF-8 is replaced rather than raising an exception, which is dump's usual behaviour;
// other non-ASCII characters are written as they are.
std::string quoteJSON(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes with two spaces per level, and the caller has already placed the cursor for the value's
// start. At depth 0 members are indented by 2 and the closing brace by 0; an array inside has its
// items at 4 and its bracket at 2.
void writeNode(const Node& n, int depth, std::string& out) {
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<size_t>(depth) * 2, ' ');
  switch (n.kind) {
    case Node::Kind::kNull: out += "null"; return;
    case Node::Kind::kBool: out += n.flag ? "true" : "false"; return;
    case Node::Kind::kNumber: out += n.text; return;
    case Node::Kind::kString: out += quoteJSON(n.text); return;
    case Node::Kind::kObject: {
      if (n.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      // The map yields the keys sorted, so the file's former key order and spacing are not kept,
      // while its members are.
      for (const auto& [k, v] : n.members) {
        if (!first) out += ",\n";
        first = false;
        out += pad + quoteJSON(k) + ": ";
        writeNode(v, depth + 1, out);
      }
      out += "\n" + closing + "}";
      return;
    }
    case Node::Kind::kArray: {
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ",\n";
        out += pad;
        writeNode(n.items[i], depth + 1, out);
      }
      out += "\n" + closing + "]";
      return;
    }
  }
}

// Strict, unlike readAccountFile: malformed text, text after the value, excessive nesting or a
// root that is not an object is an error. A file about to be rewritten must be understood in full,
// or its contents would be lost.
Result<Node> parseObject(const std::string& text, const std::string& path) {
  TreeBuilder b;
  bool ok = nlohmann::json::sax_parse(text, &b);
  if (!ok) return fail(errorf("decode {}: {}", path, b.error.empty() ? "invalid JSON" : b.error));
  if (b.root.kind != Node::Kind::kObject) return fail(errorf("decode {}: not a JSON object", path));
  return std::move(b.root);
}

// A member by its exact key, else the first whose key equals it without
// regard to case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFoldASCII(it.key(), key)) return &*it;
  return nullptr;
}

// A missing member and one of another type both give an empty string, so callers need a single
// test for their fallback.
std::string stringMember(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Serialises token-file rewrites: every pause and resume goes through one
// temporary name per file.
std::mutex token_rewrite_mu;

}  // namespace

// Removes one matching pair of outer quotes: 'it''s' becomes it's. Text of a single character or
// with unequal ends is returned unchanged.
std::string unquoteYAMLScalar(std::string_view text) {
  if (text.size() <= 1) return std::string(text);
  auto replaceAll = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    size_t at = 0;
    // The search goes on behind each hit in the source text, so inserted text is not examined
    // again: four single quotes become two, not one.
    for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
      out.append(s, at, hit - at).append(to);
    return out.append(s, at);
  };
  if (text.front() == '\'' && text.back() == '\'')
    return replaceAll(std::string(text.substr(1, text.size() - 2)), "''", "'");
  if (text.front() == '"' && text.back() == '"')
    return replaceAll(replaceAll(std::string(text.substr(1, text.size() - 2)), "\\\"", "\""), "\\\\", "\\");
  return std::string(text);
}

// Handles the current user's home only: "~" and "~/" give the home folder, "~/x" a path below it,
// and "~name" stays as it is. Without a known home the path is returned unchanged.
std::string expandTilde(std::string_view path) {
  if (!path.starts_with("~")) return std::string(path);
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return std::string(path);
  std::string home = platform::userHomeDir();
  if (home.empty()) return std::string(path);
  if (path.size() <= 2) return home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Skips the "~/" and avoids a double slash when the home folder is "/".
  return home + (home == "/" ? "" : "/") + std::string(path.substr(2));
}

// A line search rather than a YAML parser: the key must start in the first column, so indented or
// commented lines do not match, and the first match wins. A key with nothing behind it gives an
// empty string, which callers can tell from no value at all.
std::optional<std::string> authDirLine(const std::string& yaml_path) {
  auto text = readFileLimited(yaml_path, kMaxFileBytes);
  if (!text) return std::nullopt;
  for (auto line : split(*text, "\n")) {
    if (line.ends_with("\r")) line.remove_suffix(1);
    if (!line.starts_with("auth-dir:")) continue;
    // 9 is the length of "auth-dir:". Spaces are trimmed before unquoting, since the quotes are
    // recognised only at the very ends.
    return unquoteYAMLScalar(trimSpace(line.substr(9)));
  }
  return std::nullopt;
}

// Looks for the program in the settings, then on PATH, then in a folder under the home, and stops
// at the first that gives a name. The configuration is settled afterwards because its default
// place depends on the program found.
Result<CpaLocation> findCPA(const CpaSettings& settings) {
  CpaLocation loc;
  loc.program = std::string(trimSpace(settings.bin));
  if (loc.program.empty()) {
    if (auto found = platform::lookPath("cli-proxy-api", platform::currentEnviron())) loc.program = *found;
  }
  if (loc.program.empty()) {
    std::string home = platform::userHomeDir();
    std::string candidate = home + "/.cliproxyapi/cli-proxy-api";
    if (!home.empty() && exists(candidate)) loc.program = candidate;
  }
  if (loc.program.empty())
    return fail(Error("không tìm thấy cli-proxy-api trên máy này — cài nó rồi khai đường dẫn ở cấu hình LLM, "
                      "hoặc đặt nó vào PATH"));
  // Every run takes the program from here: one that another user can change
  // is never run.
  auto real = ownCPAProgram(loc.program);
  if (!real) return fail(real.error());
  loc.config = std::string(trimSpace(settings.config));
  std::string also;  // the second place looked in, when there is one
  if (loc.config.empty()) {
    // Beside the program as named (a link's own folder) first, then beside
    // the program the link leads to.
    auto beside = [](const std::string& file) { return file.substr(0, file.rfind('/') + 1) + "config.yaml"; };
    // "/opt/p/run" gives "/opt/p/config.yaml". A name without a slash gives plain "config.yaml",
    // as npos + 1 wraps to 0.
    loc.config = beside(loc.program);
    // The link's own folder keeps precedence if it has the file. Otherwise both places are
    // remembered, so that the message below can name them.
    if (std::string at_real = beside(*real); at_real != loc.config && !exists(loc.config)) {
      also = loc.config;
      loc.config = at_real;
    }
  }
  // Also reached with a path from the settings: if that file is missing there is no search
  // elsewhere, just the error.
  if (!exists(loc.config))
    return fail(errorf("không thấy tệp cấu hình của cli-proxy-api tại {}{} — khai đường dẫn ở cấu hình LLM",
                       also.empty() ? "" : also + " hay ", loc.config));
  // Its lines reach the proxy as the program's own would.
  if (Error e = ownCPAConfig(loc.config); !e.ok()) return fail(e);
  return loc;
}

// Asks the shared proxy's configuration under home first. If neither it nor the program's own
// gives a value, including when the program is not found, the default folder is used; an empty
// value leads there too.
std::string cpaAuthDir(const std::string& home, const CpaSettings& settings) {
  auto value = authDirLine(home + "/" + std::string(kCpaServeConfig));
  if (!value) {
    // The shared proxy has not run yet: the program's own configuration says
    // where a login will put its token file.
    if (auto loc = findCPA(settings)) value = authDirLine(loc->config);
  }
  return expandTilde(value && !value->empty() ? *value : kDefaultAuthDir);
}

// Reads what it can: a file that cannot be read or is not a JSON object is treated as an empty
// one, so the account is still listed under what its name tells. Nothing is returned when the name
// does not end in .json or no provider can be found.
std::optional<SubAccount> readAccountFile(const std::string& folder, std::string_view name) {
  if (!endsWithJSON(name)) return std::nullopt;
  nlohmann::json meta = nlohmann::json::object();
  if (auto text = readFileLimited(folder + "/" + std::string(name), kMaxFileBytes)) {
    // Parses without exceptions; a failed parse gives a discarded value, which is not an object
    // and so leaves meta empty.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) meta = std::move(parsed);
  }
  const std::string_view stem = name.substr(0, name.size() - 5);
  SubAccount a;
  a.provider = toLowerASCII(trimSpace(stringMember(meta, "type")));
  if (a.provider.empty()) {
    size_t dash = stem.find('-');
    // "abc-work.json" without a type gives provider "abc" and, lacking an email, the label
    // "abc-work". A name without a dash, or starting with one, has no provider.
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    a.provider = toLowerASCII(stem.substr(0, dash));
  }
  a.label = std::string(trimSpace(stringMember(meta, "email")));
  if (a.label.empty()) a.label = std::string(stem);
  const auto* d = member(meta, "disabled");
  // Only a JSON true disables the account; the string "true" or the number 1 leaves it enabled.
  a.disabled = d && d->is_boolean() && d->get<bool>();
  a.prefix = std::string(trimSpace(stringMember(meta, "prefix")));
  a.file = std::string(name);
  return a;
}

// Builds a path from a name that may come from a request, so it accepts a bare file name alone:
// separators of either style and ".." anywhere are refused. Whether the file exists is not
// checked.
std::optional<std::string> accountPath(std::string_view folder, std::string_view name) {
  if (folder.empty() || name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return std::nullopt;
  if (name.find("..") != std::string_view::npos || name == "." || !endsWithJSON(name)) return std::nullopt;
  std::string dir(folder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + (dir == "/" ? "" : "/") + std::string(name);
}

// A folder that is empty, missing or unreadable gives an empty list, not an error, as before the
// first login.
std::vector<SubAccount> listSubAccounts(const std::string& folder) {
  if (folder.empty()) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return {};
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type with the entry, so it has to be asked for; without
    // this a folder named like a token file would be listed.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.emplace_back(n);
  }
  // readdir has no fixed order; sorting keeps the accounts in the same order from call to call.
  std::sort(names.begin(), names.end());
  std::vector<SubAccount> out;
  for (const auto& n : names)
    if (auto a = readAccountFile(folder, n)) out.push_back(std::move(*a));
  return out;
}

// Without codes every provider is kept. The filter comes before the map is indexed, so a provider
// appears as a key only if it has at least one account.
std::map<std::string, std::vector<SubAccount>> subAccountsByProvider(const std::string& folder,
                                                                     const std::set<std::string>* codes) {
  std::map<std::string, std::vector<SubAccount>> out;
  for (auto& a : listSubAccounts(folder)) {
    if (codes && !codes->contains(a.provider)) continue;
    out[a.provider].push_back(std::move(a));
  }
  return out;
}

// Changes one flag and keeps the rest of the token file. The new text goes to a temporary file
// that then takes the old one's place, so a reader sees the old or the new contents and not a
// half-written file. On failure before the rename the original is untouched.
Error setAccountDisabled(const std::string& folder, std::string_view name, bool disabled) {
  auto path = accountPath(folder, name);
  if (!path) return errnoError(EINVAL);
  // Taken before reading: two changes that both read first would each write back their own copy,
  // and the later would undo the earlier. It holds within this process only.
  std::lock_guard g(token_rewrite_mu);
  auto text = readFileLimited(*path, kMaxFileBytes);
  if (!text) return text.error();
  auto tree = parseObject(*text, *path);
  if (!tree) return tree.error();
  Node flag;
  flag.kind = Node::Kind::kBool;
  flag.flag = disabled;
  // Sets the exact key. A member spelled with other capitals would remain, but member() prefers
  // the exact key, so the new flag is the one read.
  tree->members["disabled"] = flag;
  std::string out;
  writeNode(*tree, 0, out);

  // In the same folder, because rename replaces a file in one step only within a file system. The
  // ending also keeps a leftover out of the account list.
  const std::string tmp = *path + ".tmp";
  auto fd = openNoFollow(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fd.error();
  // For failures while the descriptor is still open. The error is passed in ready-made, since
  // close and unlink may change errno.
  auto failed = [&](Error e, std::string_view op) {
    ::close(*fd);
    ::unlink(tmp.c_str());
    return wrap(e, "{} {}", op, tmp);
  };
  // The mode given on opening applies only to a new file; a leftover temporary file would keep its
  // own, and this one holds login tokens.
  if (::fchmod(*fd, 0600) != 0) return failed(errnoError(), "chmod");
  if (Error e = writeAll(*fd, out); !e.ok()) return failed(e, "write");
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // to an incomplete file.
  if (::fsync(*fd) != 0) return failed(errnoError(), "sync");
  // Not handled through failed(), which would close the descriptor a second time; the number could
  // by then belong to another thread's file.
  if (::close(*fd) != 0) {
    Error e = errnoError();
    ::unlink(tmp.c_str());
    return wrap(e, "close {}", tmp);
  }
  if (std::rename(tmp.c_str(), path->c_str()) != 0) {
    Error e = errnoError();
    ::unlink(tmp.c_str());
    return wrap(e, "rename {} to {}", tmp, *path);
  }
  return Error();
}

// Limits the list to providers in the catalogue, so other JSON files in the folder whose type or
// name suggests an unknown provider are left out.
std::map<std::string, std::vector<SubAccount>> subAccountsNow(const std::string& folder) {
  std::set<std::string> codes;
  for (const auto& s : subProviderCatalogue()) codes.insert(s.code);
  return subAccountsByProvider(folder, &codes);
}

// A provider counts as logged in as soon as one of its accounts is enabled; with all of them
// paused it is absent.
std::set<std::string> loggedInSubProviders(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& [code, accounts] : subAccountsNow(folder))
    for (const auto& a : accounts)
      if (!a.disabled) out.insert(code);
  return out;
}

// Compares the whole file name, case included, and sees only catalogue providers. Moving the
// account out is fine because the map was built for this call alone.
std::optional<SubAccount> findSubAccount(const std::string& folder, std::string_view name) {
  for (auto& [code, accounts] : subAccountsNow(folder))
    for (auto& a : accounts)
      if (a.file == name) return std::move(a);
  return std::nullopt;
}

}  // namespace tv::llm
