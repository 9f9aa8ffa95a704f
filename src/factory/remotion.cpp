/*
 * Turns a list of scenes into a video by running the framework's command as a child process.
 * RenderRemotion refuses to start without scenes or without the installed command, inlines local
 * pictures through dataURI, writes the scene list to props.json in the job folder, then runs the
 * command inside the project folder. Each output line goes through remotionPercent to drive the
 * progress callback. The project tree from EnsureProject and its npm packages must be in place
 * beforehand; a render does not create them.
 */
#include "factory/remotion.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "factory/output.h"
#include "platform/process.h"

namespace tv::factory {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTreeRoot = "remotion/";
constexpr std::size_t kInlineImageMax = 8u << 20;

// Compiled on first use: every process, the command line's included, would
// otherwise build it before main.
const RE2& renderedPattern() {
  static const RE2 re(R"(Rendered (\d+)/(\d+))");
  return re;
}

// Decimal digits that fit a signed 64-bit integer.
bool parseDigits(std::string_view d, int64_t& out) {
  // The characters are not checked: callers pass only runs of 0-9, from a scan or from the
  // pattern's digit groups.
  if (d.empty()) return false;
  out = 0;
  for (char c : d) {
    // Tested before the multiplication, so the signed value cannot overflow. With out at
    // 922337203685477580 a next digit 7 still passes and gives the maximum, while 8 is refused.
    if (out > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

std::string mediaType(const std::string& path) {
  // Separators are searched together with the dot so that a dot in a folder name is not taken for
  // an extension: "a.b/pic" stops at the slash and falls back to PNG.
  const std::size_t cut = path.find_last_of("./\\");
  if (cut == std::string::npos || path[cut] != '.') return "image/png";
  const std::string ext = toLowerASCII(path.substr(cut));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

}  // namespace

std::string remotionHome(const std::string& home) { return (fs::path(home) / "remotion").string(); }

std::string remotionBin(const std::string& home) {
  return (fs::path(remotionHome(home)) / "node_modules" / ".bin" / "remotion").string();
}

bool RemotionReady(const std::string& home) {
  struct stat st {};
  return ::stat(remotionBin(home).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error EnsureProject(const std::string& home) { return writeEmbeddedTree(kTreeRoot, remotionHome(home)); }

Result<std::string> dataURI(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(wrap(pathError("stat", path, errno), "đọc ảnh"));
  // Checking the size first refuses a large file without loading it. The read below has the same
  // cap, because the file may grow in between.
  if (static_cast<uint64_t>(st.st_size) > kInlineImageMax)
    return fail(errorf("ảnh {} nặng {} MB, vượt trần {} MB", fs::path(path).filename().string(),
                       static_cast<uint64_t>(st.st_size) >> 20, kInlineImageMax >> 20));
  auto data = readFileLimited(path, kInlineImageMax);
  if (!data) return fail(wrap(data.error(), "đọc ảnh"));
  return "data:" + mediaType(path) + ";base64," + encodeBase64(*data);
}

std::pair<int64_t, bool> remotionPercent(std::string_view line) {
  const std::size_t pct = line.find('%');
  // A percent sign past the first column settles the line: if no number from 0 to 100 stands right
  // before it, the "Rendered" form is not tried.
  if (pct != std::string_view::npos && pct > 0) {
    std::size_t from = pct;
    while (from > 0 && line[from - 1] >= '0' && line[from - 1] <= '9') --from;
    int64_t v = 0;
    if (parseDigits(line.substr(from, pct - from), v) && v <= 100) return {v == 100 ? 99 : v, true};
    return {0, false};
  }
  std::string n, m;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), renderedPattern(), &n, &m)) return {0, false};
  int64_t done = 0, total = 0;
  // A zero total would divide by zero, and a huge count would overflow when multiplied by 100.
  if (!parseDigits(n, done) || !parseDigits(m, total) || total == 0 ||
      done > std::numeric_limits<int64_t>::max() / 100)
    return {0, false};
  // Rounds down: 45/120 gives 4500 / 120 = 37.
  const int64_t v = done * 100 / total;
  if (v > 100) return {0, false};
  return {v == 100 ? 99 : v, true};
}

Result<std::string> RenderRemotion(const Ctx& ctx, const std::string& home, const std::string& job_dir,
                                   const std::string& aspect, const ProgressFunc& progress,
                                   std::vector<RemotionScene> scenes, const LookPathFunc& lookPath) {
  if (scenes.empty()) return fail(Error("kịch bản chưa có cảnh nào"));
  if (!RemotionReady(home)) return fail(Error("chưa cài Remotion — xem hướng dẫn ở phần trạng thái engine"));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // The vector was passed by value, so replacing paths with data URIs leaves the caller's scenes
    // unchanged.
    RemotionScene& s = scenes[i];
    if (!s.image.empty() && !s.image.starts_with("http://") && !s.image.starts_with("https://")) {
      auto uri = dataURI(s.image);
      if (!uri) return fail(wrap(uri.error(), "cảnh {}", i + 1));
      s.image = std::move(*uri);
    }
    if (s.sec <= 0) s.sec = 5;
    list.push_back({{"text", s.text}, {"image", s.image}, {"sec", s.sec}});
  }
  std::string props;
  // dump() throws on text that is not valid UTF-8; here that becomes an ordinary error.
  try {
    props = nlohmann::ordered_json{{"aspect", aspect}, {"scenes", list}}.dump();
  } catch (const std::exception& e) {
    return fail(Error(std::string("dựng props: ") + e.what()));
  }
  const std::string props_path = (fs::path(job_dir) / "props.json").string();
  if (Error e = writeFileAtomic(props_path, props, 0600); !e.ok()) return fail(wrap(e, "ghi props"));
  const std::string out = (fs::path(job_dir) / "video.mp4").string();

  platform::SpawnSpec spec;
  // The entry point is relative to the project folder set as spec.dir. home and job_dir should be
  // absolute, since the child would resolve relative paths from there too.
  spec.argv = {remotionBin(home), "render", "src/index.jsx", "VideoComp", out, "--props=" + props_path,
               "--concurrency=2", "--log=info"};
  // Without a browser of its own choosing the framework downloads one.
  for (const char* browser : {"chromium", "chromium-browser", "google-chrome"}) {
    if (auto found = lookPath(browser)) {
      spec.argv.push_back("--browser-executable=" + *found);
      break;
    }
  }
  spec.env = platform::currentEnviron();
  spec.dir = remotionHome(home);
  ChildRun run = runChildLines(ctx, std::move(spec), [&](std::string_view l) {
    if (auto [pct, found] = remotionPercent(l); found && progress) progress(pct);
    return true;
  });
  if (!run.pipe.ok()) return fail(wrap(run.pipe, "mở stdout remotion"));
  if (!run.start.ok()) return fail(wrap(run.start, "chạy remotion"));
  if (!run.exit.ok()) {
    // The tail of the child's own output explains a failure best; the exit message serves only
    // when nothing was kept.
    std::string why = lastLines(trimmed(run.out.kept), 6);
    if (run.out.kept.empty()) why = lastLines(run.exit.message(), 6);
    return fail(Error("remotion dựng hỏng: " + why));
  }
  // A clean exit alone does not count as success: the video must also exist as a regular file.
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(Error("remotion chạy xong nhưng không tạo ra tệp video"));
  return out;
}

}  // namespace tv::factory
