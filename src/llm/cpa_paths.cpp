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

}  // namespace

Result<std::string> ownCPAProgram(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return fail(errorf("đường dẫn cli-proxy-api phải là đường dẫn đầy đủ, bắt đầu bằng /: {}", quote(path)));
  auto walked = platform::pathWriters(path);
  if (!walked) {
    if (walked.error().is(ErrNotExist) || errnoOf(walked.error()) == ENOTDIR) return path;
    return fail(errorf("không kiểm được ai sửa được {}: {}", path, walked.error().message()));
  }
  if (!walked->other) return walked->real;
  // The program runs as this user, so whoever can change it runs code as
  // this user.
  const platform::OtherWriter& w = *walked->other;
  const std::string via = w.path == path ? "" : fmt::format(" (trên đường tới {})", path);
  const char* kind = w.folder ? "thư mục " : "";
  using Why = platform::OtherWriter::Why;
  if (w.why == Why::kOwner)
    return fail(errorf("{}{}{} thuộc về uid {}, không phải của bạn (uid {}) hay root: người đó sửa được cli-proxy-api "
                       "rồi nó chạy dưới quyền của bạn — chạy chown {} {} hoặc dùng một bản cli-proxy-api của riêng bạn",
                       kind, w.path, via, w.owner, ::geteuid(), ::geteuid(), w.path));
  if (w.why == Why::kOpenFolder)
    return fail(errorf("thư mục {}{} để người dùng khác ghi vào được (không có bit sticky): họ thay được cli-proxy-api "
                       "rồi nó chạy dưới quyền của bạn — chạy chmod go-w {} hoặc đặt cli-proxy-api vào thư mục của riêng bạn",
                       w.path, via, w.path));
  return fail(errorf("{}{} để người dùng khác ghi vào được: họ sửa được cli-proxy-api rồi nó chạy dưới quyền của bạn — "
                     "chạy chmod go-w {}",
                     w.path, via, w.path));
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("không mở được tệp cấu hình {}: {}", path, std::strerror(errno));
  return Error();
}

}  // namespace tv::llm
