#include "session/claude_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "session/agent_data.h"

namespace tv::session {

using namespace std::chrono_literals;

JsonTree::JsonTree() = default;
JsonTree::~JsonTree() = default;
JsonTree::JsonTree(const JsonTree&) = default;
JsonTree::JsonTree(JsonTree&&) noexcept = default;
JsonTree& JsonTree::operator=(const JsonTree&) = default;
JsonTree& JsonTree::operator=(JsonTree&&) noexcept = default;

JsonTree JsonTree::object() {
  JsonTree t;
  t.kind = Kind::Object;
  return t;
}

JsonTree* JsonTree::find(std::string_view key) {
  for (auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

JsonTree& JsonTree::at(std::string key) {
  if (JsonTree* v = find(key)) return *v;
  members.emplace_back(std::move(key), JsonTree());
  return members.back().second;
}

namespace {

// Builds the tree from nlohmann's SAX events. Integers come without their
// text; valid JSON writes an integer one way only (but "-0", read as 0).
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonTree root;

  bool null() override { return put(JsonTree()); }
  bool boolean(bool v) override {
    JsonTree t;
    t.kind = JsonTree::Kind::Bool;
    t.boolean = v;
    return put(std::move(t));
  }
  bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return number(s); }
  bool string(string_t& v) override {
    JsonTree t;
    t.kind = JsonTree::Kind::String;
    t.text = std::move(v);
    return put(std::move(t));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonTree t;
    t.kind = JsonTree::Kind::Object;
    return open(std::move(t));
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonTree t;
    t.kind = JsonTree::Kind::Array;
    return open(std::move(t));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool number(std::string text) {
    JsonTree t;
    t.kind = JsonTree::Kind::Number;
    t.text = std::move(text);
    return put(std::move(t));
  }
  // Places a finished value into its parent (or as the root).
  JsonTree* place(JsonTree t) {
    if (stack_.empty()) {
      root = std::move(t);
      return &root;
    }
    JsonTree& parent = *stack_.back();
    if (parent.kind == JsonTree::Kind::Array) {
      parent.items.push_back(std::move(t));
      return &parent.items.back();
    }
    JsonTree& slot = parent.at(key_);
    slot = std::move(t);
    return &slot;
  }
  bool put(JsonTree t) {
    place(std::move(t));
    return true;
  }
  bool open(JsonTree t) {
    stack_.push_back(place(std::move(t)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: a container is only appended to while it is the
  // innermost open one, and its open child is always its last element, which
  // is finished before anything else is appended.
  std::vector<JsonTree*> stack_;
  std::string key_;
  std::string error_;
};

void encodeInto(const JsonTree& t, int depth, std::string& out) {
  auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (t.kind) {
    case JsonTree::Kind::Null: out += "null"; return;
    case JsonTree::Kind::Bool: out += t.boolean ? "true" : "false"; return;
    case JsonTree::Kind::Number: out += t.text; return;
    case JsonTree::Kind::String: out += nlohmann::json(t.text).dump(); return;
    case JsonTree::Kind::Array: {
      if (t.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i > 0) out += ',';
        indent(depth + 1);
        encodeInto(t.items[i], depth + 1, out);
      }
      indent(depth);
      out += ']';
      return;
    }
    case JsonTree::Kind::Object: {
      if (t.members.empty()) {
        out += "{}";
        return;
      }
      std::vector<const std::pair<std::string, JsonTree>*> sorted;
      for (const auto& m : t.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ',';
        indent(depth + 1);
        out += nlohmann::json(sorted[i]->first).dump();
        out += ": ";
        encodeInto(sorted[i]->second, depth + 1, out);
      }
      indent(depth);
      out += '}';
      return;
    }
  }
}

// One rewrite at a time in this process; Claude Code itself is not locked out.
std::mutex g_trust_mu;

struct FileStamp {
  ino_t ino = 0;
  dev_t dev = 0;
  off_t size = 0;
  struct timespec mtime {};
  mode_t mode = 0;
  bool operator==(const FileStamp& o) const {
    return ino == o.ino && dev == o.dev && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stampOf(const struct stat& sb) {
  FileStamp s;
  s.ino = sb.st_ino;
  s.dev = sb.st_dev;
  s.size = sb.st_size;
  s.mtime = sb.st_mtim;
  s.mode = sb.st_mode & 07777;
  return s;
}

// Largest configuration file read; Claude Code's own stay far below.
constexpr size_t kMaxConfigBytes = 64u << 20;
constexpr int kTrustTries = 5;

struct ReadConfig {
  std::string text;
  FileStamp stamp;
};

Result<ReadConfig> readConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError());
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeFd{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(errnoError());
  if (!S_ISREG(sb.st_mode)) return fail(Error("not a regular file"));
  if (static_cast<size_t>(sb.st_size) > kMaxConfigBytes) return fail(ErrFileTooLarge);
  ReadConfig rc;
  rc.stamp = stampOf(sb);
  rc.text.resize(static_cast<size_t>(sb.st_size));
  size_t got = 0;
  while (got < rc.text.size()) {
    ssize_t n = ::read(fd, rc.text.data() + got, rc.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  rc.text.resize(got);
  return rc;
}

// The file's stamp now; nullopt when it cannot be read.
// The file a configuration path names: the path itself, or the end of its
// chain of links. A dangling link is an error and is left as it is.
Result<std::string> resolveConfigLink(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return fail(wrap(errnoError(), "read claude config {}", path));
  if (!S_ISLNK(sb.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return fail(wrap(errnoError(), "claude config {} is a link to a missing file; left as it is", path));
  std::string out(real);
  ::free(real);
  return out;
}

std::optional<FileStamp> stampNow(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  return stampOf(sb);
}

}  // namespace

Result<JsonTree> parseJsonTree(std::string_view text) {
  TreeBuilder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(Error(b.error().empty() ? "invalid JSON" : b.error()));
  return std::move(b.root);
}

std::string encodeJsonTree(const JsonTree& t) {
  std::string out;
  encodeInto(t, 0, out);
  return out;
}

bool markFoldersTrusted(JsonTree& doc, const std::vector<std::string>& folders) {
  if (doc.kind == JsonTree::Kind::Null) doc = JsonTree::object();
  bool changed = false;
  JsonTree& projects = doc.at("projects");
  if (projects.kind != JsonTree::Kind::Object) {
    projects = JsonTree::object();
    changed = true;
  }
  for (const auto& folder : folders) {
    JsonTree& entry = projects.at(folder);
    if (entry.kind != JsonTree::Kind::Object) entry = JsonTree::object();
    JsonTree& flag = entry.at("hasTrustDialogAccepted");
    if (flag.kind == JsonTree::Kind::Bool && flag.boolean) continue;
    flag = JsonTree();
    flag.kind = JsonTree::Kind::Bool;
    flag.boolean = true;
    changed = true;
  }
  return changed;
}

Error ensureClaudeTrust(const std::vector<std::string>& folders) {
  auto path = claudeConfigPath();
  if (!path) return path.error();
  return ensureClaudeTrustAt(*path, folders);
}

Error ensureClaudeTrustAt(const std::string& config, const std::vector<std::string>& folders,
                          const std::function<void()>& beforeReplace) {
  std::lock_guard lock(g_trust_mu);
  for (int attempt = 0;; ++attempt) {
    // A dotfile manager's link stays a link: the file changed and replaced
    // is its target, in the target's own folder.
    auto target = resolveConfigLink(config);
    if (!target) return target.error();
    const std::string& path = *target;
    auto rc = readConfig(path);
    if (!rc) return wrap(rc.error(), "read claude config {}", path);
    auto doc = parseJsonTree(rc->text);
    if (!doc) return wrap(doc.error(), "parse claude config {}", path);
    if (doc->kind != JsonTree::Kind::Object && doc->kind != JsonTree::Kind::Null)
      return wrap(Error("not a JSON object"), "parse claude config {}", path);
    if (!markFoldersTrusted(*doc, folders)) return Error();
    const std::string encoded = encodeJsonTree(*doc);
    if (beforeReplace) beforeReplace();

    // Claude Code writes this file too: a change made since it was read
    // would be lost by the rename, so it is read and applied again.
    auto now = stampNow(path);
    if (now && *now == rc->stamp) {
      // writeFileAtomic writes a temporary file beside it and renames it
      // over; the check and the rename are as close as they can be.
      if (Error e = writeFileAtomic(path, encoded, rc->stamp.mode); !e.ok())
        return wrap(e, "replace claude config {}", path);
      return Error();
    }
    if (!now) return wrap(errnoError(), "read claude config {}", path);
    if (attempt + 1 >= kTrustTries)
      return wrap(Error("the file kept changing while it was being updated"), "replace claude config {}", path);
    std::this_thread::sleep_for(25ms);
  }
}

}  // namespace tv::session
