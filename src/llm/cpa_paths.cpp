#include "llm/cpa_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/text.h"
#include "base/timefmt.h"
#include "platform/captured.h"
#include "platform/path_writers.h"
#include "platform/process.h"

namespace tv::llm {

namespace {

constexpr size_t kCpaHelpLimit = 64u << 10;

// What a refused run printed, cut to its first lines for the refusal.
std::string cpaPathsAnswerHead(std::string_view out) {
  std::string text = trimmed(toValidUTF8Runs(out));
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, "\n")) {
    if (trimSpace(line).empty()) continue;
    lines.push_back(trimSpace(line));
    if (lines.size() == 3) break;
  }
  std::string head;
  for (std::string_view l : lines) head += (head.empty() ? "" : " / ") + std::string(l);
  return head.size() > 300 ? std::string(firstRunes(head, 300)) + "…" : head;
}

// The file at `path` as a setting may name it: absolute, there, not a folder.
Error cpaPathsFile(const std::string& path, std::string_view what, struct stat& sb) {
  if (path.empty() || path[0] != '/')
    return errorf("đường dẫn {} phải là đường dẫn đầy đủ, bắt đầu bằng /: {}", what, quote(path));
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return errorf("không thấy {} tại {}", what, path);
    return errorf("không đọc được {} tại {}: {}", what, path, std::strerror(errno));
  }
  if (S_ISDIR(sb.st_mode)) return errorf("{} là một thư mục, không phải {}", path, what);
  if (!S_ISREG(sb.st_mode)) return errorf("{} không phải một tệp thường, không dùng làm {} được", path, what);
  return Error();
}

// What a refusal of a file that another user can change says of it.
struct CpaPathsSubject {
  std::string_view name;    // the file, in the refusal's words
  std::string_view effect;  // what a change of it leads to
  std::string_view own;     // what to use instead: one of the user's own
};

constexpr CpaPathsSubject kCpaProgramSubject{"cli-proxy-api", "rồi nó chạy dưới quyền của bạn",
                                             "một bản cli-proxy-api của riêng bạn"};
constexpr CpaPathsSubject kCpaConfigSubject{
    "tệp cấu hình của cli-proxy-api",
    "rồi cli-proxy-api làm theo nó dưới quyền của bạn (kể cả nơi giữ token đăng nhập)",
    "một tệp cấu hình của riêng bạn"};

// `path` (absolute) as it really is, links resolved, when no user but this
// one and root can change what it leads to; the refusal names the file or
// folder at fault and the command that closes it. A file that is not there
// is not judged and comes back as it was named.
Result<std::string> cpaPathsOwn(const std::string& path, const CpaPathsSubject& what) {
  if (path.empty() || path[0] != '/')
    return fail(errorf("đường dẫn {} phải là đường dẫn đầy đủ, bắt đầu bằng /: {}", what.name, quote(path)));
  auto walked = platform::pathWriters(path);
  if (!walked) {
    if (walked.error().is(ErrNotExist) || errnoOf(walked.error()) == ENOTDIR) return path;
    return fail(errorf("không kiểm được ai sửa được {}: {}", path, walked.error().message()));
  }
  if (!walked->other) return walked->real;
  const platform::OtherWriter& w = *walked->other;
  const std::string via = w.path == path ? "" : fmt::format(" (trên đường tới {})", path);
  const char* kind = w.folder ? "thư mục " : "";
  using Why = platform::OtherWriter::Why;
  if (w.why == Why::kOwner)
    return fail(errorf("{}{}{} thuộc về uid {}, không phải của bạn (uid {}) hay root: người đó sửa được {} {} — "
                       "chạy chown {} {} hoặc dùng {}",
                       kind, w.path, via, w.owner, ::geteuid(), what.name, what.effect, ::geteuid(), w.path, what.own));
  // Only the group may write (a umask of 002 gives each file the group of
  // the user's own name): still refused, in words that say so.
  const std::string writers =
      w.group_only ? fmt::format("nhóm {} ghi vào được", platform::groupName(w.group)) : "người dùng khác ghi vào được";
  const std::string who = w.group_only ? "ai trong nhóm ấy" : "họ";
  const char* bits = w.group_only ? "g-w" : "go-w";
  if (w.why == Why::kOpenFolder)
    return fail(errorf("thư mục {}{} để {} (không có bit sticky): {} thay được {} {} — chạy chmod {} {} hoặc đặt {} "
                       "vào thư mục của riêng bạn",
                       w.path, via, writers, who, what.name, what.effect, bits, w.path, what.name));
  return fail(errorf("{}{} để {}: {} sửa được {} {} — chạy chmod {} {}", w.path, via, writers, who, what.name,
                     what.effect, bits, w.path));
}

}  // namespace

Result<std::string> ownCPAProgram(const std::string& path) { return cpaPathsOwn(path, kCpaProgramSubject); }

Error ownCPAConfig(const std::string& path) {
  auto own = cpaPathsOwn(path, kCpaConfigSubject);
  return own ? Error() : own.error();
}

Error checkCPAProgram(const Ctx& ctx, const std::string& path, std::chrono::milliseconds limit) {
  struct stat sb {};
  if (Error e = cpaPathsFile(path, "cli-proxy-api", sb); !e.ok()) return e;
  if (auto own = ownCPAProgram(path); !own) return own.error();
  if (::access(path.c_str(), X_OK) != 0) return errorf("{} không có quyền chạy (chmod +x rồi thử lại)", path);
  auto [limited, cancel] = withTimeout(ctx, limit);
  platform::CaptureResult got = platform::runMergedCheck(limited, {path, "-h"}, platform::currentEnviron(), "", kCpaHelpLimit);
  const bool late = limited->done();
  cancel();
  if (ctx->done()) return ctx->err();
  if (late) return errorf("{} chạy với -h mà không xong trong {} — có đúng là cli-proxy-api không?", path, goDuration(limit));
  const std::string answer = cpaPathsAnswerHead(got.out.data);
  if (!got.error.ok() && platform::exitCode(got.error) < 0)
    return errorf("không chạy được {}: {}", path, got.error.message());
  // The program parses its flags the Go way: "-h" prints every flag to its
  // error stream and ends with status 0.
  if (!got.error.ok() || got.out.data.find("-config") == std::string::npos) {
    std::string why = got.error.ok() ? "không thấy cờ -config trong phần trợ giúp nó in ra" : got.error.message();
    return errorf("{} chạy với -h không giống cli-proxy-api ({}){}", path, why, answer.empty() ? "" : ": " + answer);
  }
  return Error();
}

Error checkCPAConfig(const std::string& path) {
  struct stat sb {};
  if (Error e = cpaPathsFile(path, "tệp cấu hình của cli-proxy-api", sb); !e.ok()) return e;
  if (Error e = ownCPAConfig(path); !e.ok()) return e;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("không mở được tệp cấu hình {}: {}", path, std::strerror(errno));
  return Error();
}

}  // namespace tv::llm
