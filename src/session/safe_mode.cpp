#include "session/safe_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tv::session {

namespace {

// The characters the shell would join or redirect commands with, or expand.
constexpr std::string_view kSafeJoinChars = ";&|<>$`\n\r";
// Beyond letters and digits, what a plain script command may hold.
constexpr std::string_view kSafePlainPunct = "._-/=+,:@%";
// Links followed in one walk before the path counts as unresolvable.
constexpr int kSafeMaxLinks = 40;

std::vector<std::string> safePathElements(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view el : split(path, "/"))
    if (!el.empty()) out.emplace_back(el);
  return out;
}

std::string safeJoinElements(const std::vector<std::string>& els) {
  std::string out;
  for (const auto& el : els) out += "/" + el;
  return out.empty() ? "/" : out;
}

// "." dropped and ".." taking away the element before it, without the disk.
std::vector<std::string> safeFoldElements(const std::vector<std::string>& els) {
  std::vector<std::string> out;
  for (const auto& el : els) {
    if (el == ".") continue;
    if (el == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(el);
  }
  return out;
}

// The absolute path as the kernel walks it: each element that is a link is
// replaced by its target (relative targets from the link's folder), "."
// dropped and ".." taking the parent of what is resolved so far. Elements
// that do not exist are kept as written. None when links loop.
std::optional<std::vector<std::string>> safeWalkPath(const std::vector<std::string>& els) {
  std::deque<std::string> todo(els.begin(), els.end());
  std::vector<std::string> out;
  int links = 0;
  while (!todo.empty()) {
    std::string el = std::move(todo.front());
    todo.pop_front();
    if (el == ".") continue;
    if (el == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(el));
    const std::string cur = safeJoinElements(out);
    struct stat sb {};
    if (::lstat(cur.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) continue;
    if (++links > kSafeMaxLinks) return std::nullopt;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    out.pop_back();
    if (target[0] == '/') out.clear();
    std::vector<std::string> next = safePathElements(target);
    todo.insert(todo.begin(), next.begin(), next.end());
  }
  return out;
}

bool safeUnder(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (path.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i)
    if (path[i] != root[i]) return false;
  return true;
}

SafeVerdict safeDeny(std::string_view specific) { return SafeVerdict{false, safeDenyReason(specific)}; }

// A non-blank JSON text under `key`; none otherwise.
std::optional<std::string> safeTextField(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  if (trimSpace(v).empty()) return std::nullopt;
  return v;
}

// The first character of `command` a plain script command may not hold (a
// whole UTF-8 sequence); empty when there is none. Letters beyond ASCII are
// ordinary word characters to the shell; white space beyond the blank and
// the tab, and hidden characters, are not allowed.
std::string safeFirstForeignChar(std::string_view command) {
  for (size_t i = 0; i < command.size();) {
    const unsigned char c = static_cast<unsigned char>(command[i]);
    if (c < 0x80) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                         c == '\t' || kSafePlainPunct.find(static_cast<char>(c)) != std::string_view::npos;
      if (!plain) return std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t cp = decodeRune(command, i, len);
    if (len == 0) len = 1;
    if (cp == kRuneError || isSpaceRune(cp) || !isPrintRune(cp)) return std::string(command.substr(i, len));
    i += len;
  }
  return std::string();
}

// Whether a file-name pattern of a search could reach outside its folder:
// it starts at the root, or one of its elements (also inside a brace
// alternative) is "..".
bool safePatternEscapes(std::string_view pattern) {
  if (pattern.empty()) return false;
  if (pattern[0] == '/' || pattern[0] == '\\') return true;
  std::string piece;
  auto climbs = [&] { return piece == ".."; };
  for (size_t i = 0; i <= pattern.size(); ++i) {
    const char c = i < pattern.size() ? pattern[i] : '/';
    if (c == '/' || c == '\\' || c == '{' || c == '}' || c == ',') {
      if (climbs()) return true;
      // An alternative that begins at the root: "{/etc,x}".
      if ((c == '/' || c == '\\') && piece.empty() && i > 0 && (pattern[i - 1] == '{' || pattern[i - 1] == ','))
        return true;
      piece.clear();
      continue;
    }
    piece += c;
  }
  return false;
}

}  // namespace

std::string safeDenyReason(std::string_view specific) {
  const std::string f(kSafeFolder);
  std::string out = "Chế độ an toàn: ";
  out += specific;
  out += ". Chỉ dùng được: chạy script trong " + f + "/" + "tools" + "/, đọc tài liệu trong " + f + "/" + "docs" +
         "/, xem ảnh trong " + f + "/" + "images" + "/. Nếu chưa có script phù hợp, hãy trả lời bằng lời và " +
         "báo người trực biết cần tạo tool nào.";
  return out;
}

bool safeContained(std::string_view cwd, std::string_view path, std::string_view sub) {
  if (path.find('\0') != std::string_view::npos || cwd.find('\0') != std::string_view::npos) return false;
  const std::string base(cwd);
  if (base.empty() || base[0] != '/') return false;
  std::string joined = !path.empty() && path[0] == '/' ? std::string(path) : base + "/" + std::string(path);
  auto root = safeWalkPath(safeFoldElements(safePathElements(base + "/" + std::string(kSafeFolder) + "/" +
                                                             std::string(sub))));
  if (!root) return false;
  const std::vector<std::string> els = safePathElements(joined);
  // As a program handed the path opens it, and as a tool that folds the path
  // first opens it.
  auto asWritten = safeWalkPath(els);
  auto folded = safeWalkPath(safeFoldElements(els));
  return asWritten && folded && safeUnder(*asWritten, *root) && safeUnder(*folded, *root);
}

SafeVerdict safeBashDecision(std::string_view cwd, const nlohmann::json& input) {
  auto command = safeTextField(input, "command");
  if (!command) return safeDeny("lệnh shell không đọc được");
  if (size_t at = command->find_first_of(kSafeJoinChars); at != std::string::npos)
    return safeDeny("lệnh có ký tự nối/chuyển hướng (" + command->substr(at, 1) + ")");
  // Quotes, backslashes, braces, globs, tildes and the like would let the
  // shell run another path than the one checked below.
  if (std::string c = safeFirstForeignChar(*command); !c.empty())
    return safeDeny("lệnh có ký tự không được phép (" + c + ")");
  std::vector<std::string_view> words = fields(*command);
  if (words.size() < 2) return safeDeny("lệnh không phải một lượt chạy script Python");
  if (words[0] != "py" && words[0] != "python" && words[0] != "python3")
    return safeDeny("chỉ chạy được python/python3");
  const std::string script(words[1]);
  if (!toLowerASCII(script).ends_with(".py")) return safeDeny("tham số đầu không phải một tệp .py");
  if (!safeContained(cwd, script, "tools")) return safeDeny("script nằm ngoài tellvane_safe/tools/");
  return SafeVerdict{true, ""};
}

SafeVerdict safeReadDecision(std::string_view cwd, std::string_view tool, const nlohmann::json& input) {
  auto path = safeTextField(input, "file_path");
  if (!path) path = safeTextField(input, "path");
  if (!path) return safeDeny(std::string(tool) + " không nêu đường dẫn, nên nó sẽ đọc ngoài vùng cho phép");
  const char* patternKey = tool == "Glob" ? "pattern" : tool == "Grep" ? "glob" : nullptr;
  if (patternKey && input.is_object()) {
    auto it = input.find(patternKey);
    if (it != input.end() && it->is_string() && safePatternEscapes(it->get<std::string>()))
      return safeDeny("mẫu tên tệp trỏ ra ngoài vùng cho phép");
  }
  for (std::string_view sub : {"docs", "images", "tools"})
    if (safeContained(cwd, *path, sub)) return SafeVerdict{true, ""};
  return safeDeny("đường dẫn nằm ngoài vùng cho phép");
}

SafeVerdict safeModeDecision(std::string_view cwd, std::string_view tool, const nlohmann::json& input) {
  if (trimSpace(cwd).empty())
    return SafeVerdict{false,
                       "Chế độ an toàn: không xác định được thư mục làm việc nên không công cụ nào được chạy."};
  if (tool == "Bash") return safeBashDecision(cwd, input);
  if (tool == "Read" || tool == "Glob" || tool == "Grep") return safeReadDecision(cwd, tool, input);
  return safeDeny(std::string(tool) + " bị chặn hoàn toàn");
}

std::string safeModeLaunchBlock() {
  const std::string f(kSafeFolder);
  return "CHẾ ĐỘ AN TOÀN: một hook PreToolUse chặn cứng gần như mọi công cụ của bạn. Bạn không chạy được lệnh shell "
         "tuỳ ý, không đọc, ghi hay sửa được tệp ngoài vùng cho phép và không truy cập được web; đừng phí lượt để "
         "thử. Bạn chỉ làm được đúng ba việc: (1) chạy một script Python trong " +
         f + "/tools/ bằng một dòng lệnh duy nhất, không có \";\", không có \">\" và không xuống dòng (chỉ gồm chữ, "
             "số, dấu cách và . _ - / = + , : @ %, không dấu nháy); (2) đọc và tìm tài liệu trong " +
         f + "/docs/; (3) xem ảnh trong " + f +
         "/images/. Mọi việc khác (đặt hàng, tra cứu, gọi API) đều đi qua script .py tương ứng trong " + f +
         "/tools/; nếu chưa có script phù hợp, hãy trả lời bằng lời, báo người trực biết cần tạo tool nào và "
         "không thử lệnh nào khác.";
}

}  // namespace tv::session
