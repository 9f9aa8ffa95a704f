/*
 * Makes a video in which each scene's still image is drawn band by band, by running Python scripts
 * in an environment of their own. RenderWhiteboard takes the scenes in order: the image is fitted
 * to the frame, a timing plan is computed and written as JSON, a clip is rendered from both, and
 * the clips are joined. The steps pass files through the job folder and report back in marked
 * output lines, which are parsed here. MuxWhiteboardAudio is a separate later step that needs a
 * finished video. The first failure ends the work, with the scene or step named in the error.
 */
#include "factory/whiteboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "factory/output.h"
#include "factory/voices.h"
#include "platform/process.h"

namespace tv::factory {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhiteboardTree = "whiteboard/";
// 8 << 20 is 8388608 bytes; a file of exactly that size is still accepted.
constexpr uint64_t kWhiteboardImageMax = 8u << 20;
constexpr int kWhiteboardDrainMs = 10000;
// The marker a script prints before its percentage; whiteboardPercent searches for this exact
// text, so both sides must change together.
constexpr std::string_view kPercentKey = "TELLVANE_WB_PERCENT=";

// A whole text as a decimal integer.
std::optional<int64_t> parseWholeInteger(std::string_view s) {
  int64_t v = 0;
  // from_chars takes a minus sign but no plus and no leading spaces, and reports overflow through
  // `ec`. Checking `end` as well refuses trailing text, so "12a" fails instead of giving 12.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string scriptBaseName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

std::string whiteboardHome(const std::string& home) { return (fs::path(home) / "whiteboard").string(); }

std::string whiteboardPython(const std::string& home) {
  return (fs::path(whiteboardHome(home)) / ".venv" / "bin" / "python").string();
}

std::string whiteboardScript(const std::string& home, std::string_view name) {
  return (fs::path(whiteboardHome(home)) / "scripts" / name).string();
}

// The interpreter's presence is the whole test, so this is cheap enough for a status query.
bool WhiteboardReady(const std::string& home) { return fileExists(whiteboardPython(home)); }

// Called before renders and before the install command is offered, so that the scripts those
// commands name are on disk.
Error EnsureWhiteboardProject(const std::string& home) { return writeEmbeddedTree(kWhiteboardTree, whiteboardHome(home)); }

std::string whiteboardSystemPython(const std::string& system_python, const LookPathFunc& lookPath) {
  // Both tests are needed: access with X_OK also succeeds for a folder that can be entered, and
  // fileExists rules folders out.
  if (fileExists(system_python) && ::access(system_python.c_str(), X_OK) == 0) return system_python;
  if (lookPath)
    if (auto found = lookPath("python3")) return *found;
  return std::string();
}

// Three outcomes: ready with a path; no Python at all, with an error but no fix command; or Python
// found, with a fix command that builds the environment.
Engine whiteboardEngine(const std::string& home, const std::string& system_python, const LookPathFunc& lookPath,
                        const std::function<void(const Error&)>& warn) {
  Engine e;
  if (WhiteboardReady(home)) {
    e.ready = true;
    e.path = "whiteboard";
    return e;
  }
  // A failure to unpack the scripts is passed to `warn` and does not stop the status from being
  // filled in. `warn` itself may be empty.
  if (Error w = EnsureWhiteboardProject(home); !w.ok() && warn) warn(w);
  const std::string python = whiteboardSystemPython(system_python, lookPath);
  if (python.empty()) {
    e.error =
        "chưa cài bộ dựng bảng trắng, và máy cũng chưa có Python. Cài python3 và python3-venv (Debian: apt-get install "
        "python3 python3-venv) rồi KHỞI ĐỘNG LẠI TellVane — tiến trình đang chạy không thấy PATH mới.";
    return e;
  }
  e.error = "chưa cài bộ dựng bảng trắng";
  // The script path is quoted because the home folder may contain spaces.
  e.fix = {python + " \"" + whiteboardScript(home, "prepare_env.py") + "\""};
  e.hint = "Lượt cài này tải khoảng 90 MB (opencv-python, numpy, PyAV) và có thể mất vài phút.";
  return e;
}

// ---- Annotation arithmetic.

int64_t whiteboardBandCount(double sec) {
  // One band for about every 3 seconds, between 1 and 6: 10 s gives 3, 1 s rounds to 0 and is
  // raised to 1, and 60 s gives 20, cut to 6.
  const int64_t n = std::llround(sec / 3);
  return std::clamp<int64_t>(n, 1, 6);
}

// Cuts a region into `n` strips along its longer side and returns strip `i`, counted from 0; a
// square is cut across its width. `n` must not be zero.
WhiteboardRegion whiteboardBand(const WhiteboardRegion& r, int64_t i, int64_t n) {
  if (r.width < r.height) {
    const int64_t y0 = r.y + r.height * i / n, y1 = r.y + r.height * (i + 1) / n;
    return {r.x, y0, r.width, y1 - y0};
  }
  // Both edges come from the same formula, so the end of one strip is the start of the next and
  // rounding leaves no gap. A width of 100 in 3 strips has edges 0, 33, 66 and 100, hence widths
  // 33, 33 and 34.
  const int64_t x0 = r.x + r.width * i / n, x1 = r.x + r.width * (i + 1) / n;
  return {x0, r.y, x1 - x0, r.height};
}

// Splits the scene into a lead-in, the bands with 100 ms between them, a colour phase and a tail.
// For 5 s: d = 5000, n = 2, tail = 500, lead = 300, work = 4000, colour = 2733 and ink = 683. The
// bands start at 300 and 1083, the last ends at 1766, and 1766 + 2733 + 500 = 4999 stays within
// the 5000.
WhiteboardAnnotation buildWhiteboardAnnotation(const std::string& scene_id, int64_t width, int64_t height,
                                               const WhiteboardRegion& fit, double sec) {
  WhiteboardAnnotation a;
  a.scene_id = scene_id;
  a.width = width;
  a.height = height;
  // At least 1 ms, so a zero or negative length still gives a plan with a positive duration.
  const int64_t d = std::max<int64_t>(1, std::llround(sec * 1000));
  const int64_t n = whiteboardBandCount(sec);
  // The fixed pauses shrink in short scenes: the tail takes at most half the time and the lead at
  // most half of what is left.
  const int64_t tail = std::min<int64_t>(d / 2, 500);
  const int64_t lead = std::min<int64_t>((d - tail) / 2, 300);
  // One gap is set aside per band although the last band needs none; the 100 and 200 added below
  // give that spare one back. In a very short scene `work` can be negative, but work + 100 is
  // still positive there, because such a scene has one band.
  const int64_t work = d - lead - tail - 100 * n;
  a.scene_duration_ms = d;
  // The colour phase gets about two thirds of the usable time and the bands share the other third.
  // Integer division rounds down, so the sum cannot run past the scene.
  a.color_phase_ms = (2 * work + 200) / 3;
  const int64_t ink = (work - a.color_phase_ms + 100) / n;
  for (int64_t k = 1; k <= n; ++k) {
    WhiteboardElement e;
    e.id = "band_" + std::to_string(k);
    e.sequence = k;
    e.region = whiteboardBand(fit, k - 1, n);
    e.start_ms = lead + (k - 1) * (ink + 100);
    e.duration_ms = ink;
    a.elements.push_back(std::move(e));
  }
  return a;
}

// Uses ordered_json to keep the keys in the order written here, where the plain json type would
// sort them. dump throws on text that is not valid UTF-8, so callers must be ready for an
// exception.
std::string encodeWhiteboardAnnotation(const WhiteboardAnnotation& a) {
  auto region = [](const WhiteboardRegion& r) {
    return nlohmann::ordered_json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
  };
  nlohmann::ordered_json elements = nlohmann::ordered_json::array();
  for (const WhiteboardElement& e : a.elements)
    elements.push_back({{"id", e.id},
                        {"sequence", e.sequence},
                        {"region", region(e.region)},
                        {"reveal",
                         {{"startMs", e.start_ms},
                          {"durationMs", e.duration_ms},
                          {"protectedRegions", nlohmann::ordered_json::array()}}}});
  nlohmann::ordered_json j{{"sceneId", a.scene_id},
                           {"canvas", {{"width", a.width}, {"height", a.height}}},
                           {"phaseOrder", a.phase_order},
                           {"colorPhaseMs", a.color_phase_ms},
                           {"sceneDurationMs", a.scene_duration_ms},
                           {"elements", elements}};
  return j.dump(1);
}

// Reads lines such as "FIT=0,420,1080,1080" as x, y, width and height. Malformed lines are
// skipped, and when several are valid the last one wins.
std::optional<WhiteboardRegion> parseWhiteboardFit(std::string_view output) {
  std::optional<WhiteboardRegion> found;
  for (std::string_view raw : split(output, "\n")) {
    const std::string_view line = trimSpace(raw);
    const std::size_t at = line.find("FIT=");
    if (at == std::string_view::npos) continue;
    const std::vector<std::string_view> parts = split(line.substr(at + 4), ",");
    if (parts.size() != 4) continue;
    int64_t v[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      const std::string_view p = trimSpace(parts[i]);
      auto n = parseWholeInteger(p);
      // The digit test refuses "-0", which parses to 0 and would pass the range test.
      ok = n && *n >= 0 && p.find_first_not_of("0123456789") == std::string_view::npos;
      if (ok) v[i] = *n;
    }
    // x and y may be 0, but an area without width or height leaves nothing to cut into bands.
    if (!ok || v[2] == 0 || v[3] == 0) continue;
    found = WhiteboardRegion{v[0], v[1], v[2], v[3]};
  }
  return found;
}

// The flag separates a real 0 from a line without a report. The rest of the line after the marker
// must be a whole number in 0..100, so "42%" is refused.
std::pair<int64_t, bool> whiteboardPercent(std::string_view line) {
  line = trimSpace(line);
  const std::size_t at = line.find(kPercentKey);
  if (at == std::string_view::npos) return {0, false};
  auto v = parseWholeInteger(trimSpace(line.substr(at + kPercentKey.size())));
  if (!v || *v < 0 || *v > 100) return {0, false};
  return {*v, true};
}

// The notes are copied into strings because the split lines are views into `output`, which may be
// gone by the time they are read.
std::vector<std::string> muxNotes(std::string_view output) {
  std::vector<std::string> notes;
  for (std::string_view raw : split(output, "\n")) {
    const std::string_view line = trimSpace(raw);
    if (line.starts_with("[cat]") || line.starts_with("[bo qua]")) notes.emplace_back(line);
  }
  return notes;
}

// Puts quotes only around arguments that hold a space or a tab: {"a b", "c"} becomes "a b" c.
std::string quoteArgv(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    if (a.find_first_of(" \t") != std::string::npos) {
      out += '"' + a + '"';
    } else {
      out += a;
    }
  }
  return out;
}

// ---- Running the scripts.

WhiteboardRun runWhiteboardPython(const Ctx& ctx, const std::string& home, const std::string& dir,
                                  const ProgressFunc& progress, const std::vector<std::string>& args) {
  WhiteboardRun r;
  // args starts with the script's path; only its file name goes into error messages.
  const std::string script = args.empty() ? "" : scriptBaseName(args.front());
  platform::SpawnSpec spec;
  spec.argv = {whiteboardPython(home)};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // An inherited PYTHONIOENCODING is dropped before the new one is added, so the child gets a
  // single value. UTF-8 keeps Python from choosing a locale encoding for the piped text that is
  // parsed here.
  for (std::string& e : platform::currentEnviron())
    if (!e.starts_with("PYTHONIOENCODING=")) spec.env.push_back(std::move(e));
  spec.env.push_back("PYTHONIOENCODING=utf-8");
  spec.dir = dir;
  ChildRun run = runChildLines(
      ctx, std::move(spec),
      [&](std::string_view line) {
        auto [pct, found] = whiteboardPercent(line);
        if (!found) return true;
        // `progress` may be empty; a percentage line is answered with false in either case, so it
        // is handled the same with or without a listener.
        if (progress) progress(pct);
        return false;
      },
      kWhiteboardDrainMs);
  // The log is taken before the failure checks, so the caller has it even when the run went wrong.
  r.log = std::move(run.out.kept);
  if (!run.pipe.ok()) {
    r.err = wrap(run.pipe, "mở stdout");
    return r;
  }
  if (!run.start.ok()) {
    r.err = wrap(run.start, "chạy {}", script);
    return r;
  }
  // Checked before the context, so a script that finished well counts as done even if a stop
  // arrived just afterwards.
  if (run.exit.ok()) return r;
  if (ctx->done()) {
    // Wraps the context's own error, so a stop reads differently from a script that crashed.
    r.err = wrap(ctx->err(), "{} bị dừng giữa chừng", script);
    return r;
  }
  std::string text = trimmed(r.log);
  if (!run.out.cut.ok()) text += "\n<log bị cắt: " + run.out.cut.message() + ">";
  if (text.empty()) text = run.exit.message();
  // The end of the log is quoted because a Python traceback closes with the exception itself. A
  // note about a cut log was appended last, so it takes one of the 6 lines.
  r.err = Error(fmt::format("{} hỏng: {}", script, lastLines(text, 6)));
  return r;
}

// ---- Renders.

std::pair<int64_t, int64_t> whiteboardFrame(std::string_view aspect) {
  if (aspect == "16:9") return {1920, 1080};
  if (aspect == "1:1") return {1080, 1080};
  return {1080, 1920};
}

Error checkWhiteboardImage(const std::string& path) {
  if (path.empty()) return Error("chưa có ảnh: engine whiteboard vẽ theo nét của ảnh, không có ảnh thì không có gì để vẽ");
  // Tested before stat, which would only report a link as a missing file and not tell the user to
  // download it.
  if (path.starts_with("http://") || path.starts_with("https://"))
    return errorf(
        "ảnh là một đường link ({}). Kiểu bảng trắng chỉ đọc được ảnh nằm trên máy — tải ảnh về rồi trỏ vào tệp đó",
        path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return wrap(pathError("stat", path, errno), "không mở được ảnh");
  if (S_ISDIR(st.st_mode)) return errorf("{} là một thư mục, không phải tệp ảnh", path);
  if (static_cast<uint64_t>(st.st_size) > kWhiteboardImageMax)
    return errorf("ảnh {} nặng {} MB, vượt trần {} MB", scriptBaseName(path), static_cast<uint64_t>(st.st_size) >> 20,
                  kWhiteboardImageMax >> 20);
  return Error();
}

namespace {

// The script writes the fitted picture to `out_png` and prints where it lies in a FIT= line. That
// rectangle, not the full frame, is what the bands are cut from.
Result<WhiteboardRegion> fitWhiteboardImage(const Ctx& ctx, const std::string& home, const std::string& job_dir,
                                            const std::string& image, int64_t width, const std::string& out_png,
                                            int64_t height) {
  WhiteboardRun run = runWhiteboardPython(ctx, home, job_dir, nullptr,
                                          {whiteboardScript(home, "fit_canvas.py"), image, out_png,
                                           std::to_string(width), std::to_string(height)});
  if (!run.err.ok()) return fail(wrap(run.err, "đặt ảnh vào khung"));
  auto fit = parseWhiteboardFit(run.log);
  // The script can succeed and still print no usable line; the end of its output is then shown in
  // the error.
  if (!fit) return fail(Error("đặt ảnh vào khung: không đọc được dòng FIT= trong " + quote(lastLines(run.log, 3))));
  return *fit;
}

// Scene `n`, counted from 1, leaves canh-n.png, canh-n.annotation.json and canh-n.mp4 in the job
// folder; the number keeps scenes from overwriting each other. Returns the path of the clip.
Result<std::string> renderWhiteboardScene(const Ctx& ctx, const std::string& home, const std::string& job_dir, int n,
                                          int64_t width, int64_t height, const std::string& image, double sec,
                                          const ProgressFunc& progress) {
  const fs::path dir = job_dir;
  const std::string name = "canh-" + std::to_string(n);
  const std::string png = (dir / (name + ".png")).string();
  // Must come first: the plan needs the fitted rectangle, and the renderer reads the picture made
  // here.
  auto fit = fitWhiteboardImage(ctx, home, job_dir, image, width, png, height);
  if (!fit) return fail(wrap(fit.error(), "cảnh {}", n));
  std::string encoded;
  // The JSON library reports errors by exception, which is turned into a Result here like every
  // other failure.
  try {
    // A scene without a positive length gets 5 seconds.
    encoded = encodeWhiteboardAnnotation(buildWhiteboardAnnotation(name, width, height, *fit, sec > 0 ? sec : 5));
  } catch (const std::exception& e) {
    return fail(errorf("cảnh {}: dựng annotation: {}", n, e.what()));
  }
  const std::string annotation = (dir / (name + ".annotation.json")).string();
  if (Error e = writeFileAtomic(annotation, encoded, 0600); !e.ok()) return fail(wrap(e, "cảnh {}: ghi annotation", n));
  const std::string mp4 = (dir / (name + ".mp4")).string();
  // The long-edge cap equals the longer side of the frame, 1920 for 16:9 and 1080 for 1:1, so it
  // matches the canvas size in the plan.
  WhiteboardRun run = runWhiteboardPython(ctx, home, job_dir, progress,
                                          {whiteboardScript(home, "render_stream_whiteboard.py"), png, annotation, mp4,
                                           "--fps", "30", "--cap-long-edge", std::to_string(std::max(width, height))});
  if (!run.err.ok()) return fail(wrap(run.err, "cảnh {}", n));
  if (!fileExists(mp4)) return fail(errorf("cảnh {}: bộ dựng chạy xong nhưng không tạo ra tệp video", n));
  return mp4;
}

}  // namespace

// Returns the path of video.mp4 in the job folder. Scenes are rendered one after the other, and
// their order is the order in the video.
Result<std::string> RenderWhiteboard(const Ctx& ctx, const std::string& home, const std::string& job_dir,
                                     const std::string& aspect, const ProgressFunc& progress,
                                     const std::vector<WhiteboardScene>& scenes) {
  if (scenes.empty()) return fail(Error("kịch bản chưa có cảnh nào"));
  if (!WhiteboardReady(home))
    return fail(Error("chưa cài bộ dựng whiteboard — xem hướng dẫn ở phần trạng thái engine"));
  if (Error e = EnsureWhiteboardProject(home); !e.ok()) return fail(wrap(e, "bung lại bộ dựng"));
  // All images are checked before the first render, so a bad fifth image is reported without
  // waiting for four clips.
  for (std::size_t i = 0; i < scenes.size(); ++i)
    if (Error e = checkWhiteboardImage(scenes[i].image); !e.ok()) return fail(wrap(e, "cảnh {}", i + 1));
  const auto [width, height] = whiteboardFrame(aspect);
  const int64_t count = static_cast<int64_t>(scenes.size());
  std::vector<std::string> parts;
  for (int64_t j = 0; j < count; ++j) {
    // Each scene gets an equal share of 0..95. With 3 scenes the borders are 0, 31, 63 and 95, and
    // 50% of the second scene is reported as 31 + 32 * 50 / 100 = 47.
    const int64_t lo = j * 95 / count, hi = (j + 1) * 95 / count;
    ProgressFunc scene_progress = [&progress, lo, hi](int64_t p) {
      if (progress) progress(lo + (hi - lo) * p / 100);
    };
    auto mp4 = renderWhiteboardScene(ctx, home, job_dir, static_cast<int>(j + 1), width, height,
                                     scenes[static_cast<std::size_t>(j)].image,
                                     scenes[static_cast<std::size_t>(j)].sec, scene_progress);
    if (!mp4) return fail(mp4.error());
    parts.push_back(std::move(*mp4));
  }
  const std::string video = (fs::path(job_dir) / "video.mp4").string();
  // A single clip needs no merging and is renamed, so canh-1.mp4 no longer exists afterwards.
  if (parts.size() == 1) {
    std::error_code ec;
    fs::rename(parts.front(), video, ec);
    if (ec) return fail(wrap(Error(ec.message()), "đặt tên tệp video"));
  } else {
    if (progress) progress(95);
    std::vector<std::string> args = {whiteboardScript(home, "merge_scenes.py"), "--inputs"};
    args.insert(args.end(), parts.begin(), parts.end());
    args.insert(args.end(), {"--output", video});
    WhiteboardRun run = runWhiteboardPython(ctx, home, job_dir, nullptr, args);
    if (!run.err.ok()) return fail(wrap(run.err, "ghép {} cảnh", parts.size()));
    if (!fileExists(video)) return fail(Error("bước ghép chạy xong nhưng không tạo ra tệp video"));
  }
  // The highest value reported here is 99, so a listener must take completion from the returned
  // result and not wait for 100.
  if (progress) progress(99);
  return video;
}

Result<WhiteboardMux> MuxWhiteboardAudio(const Ctx& ctx, const std::string& home, const std::string& job_dir,
                                         const std::string& video, const std::vector<WhiteboardAudioTrack>& tracks) {
  if (tracks.empty()) return fail(Error("không có đoạn tiếng nào để ghép"));
  if (!fileExists(video)) return fail(errorf("không thấy video để ghép tiếng: {}", video));
  // Tracks are checked before the script starts, and messages count them from 1.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!fileExists(tracks[i].path)) return fail(errorf("đoạn tiếng {}: không thấy tệp {}", i + 1, tracks[i].path));
    if (tracks[i].at_ms < 0) return fail(errorf("đoạn tiếng {}: mốc {}ms âm", i + 1, tracks[i].at_ms));
  }
  if (Error e = EnsureWhiteboardProject(home); !e.ok()) return fail(wrap(e, "bung bộ dựng"));
  // A different name from the video.mp4 of RenderWhiteboard, so that the script does not write
  // over the file it is reading.
  const std::string out = (fs::path(job_dir) / "video-co-tieng.mp4").string();
  std::vector<std::string> args = {whiteboardScript(home, "mux_audio.py"), "--video", video, "--output", out};
  for (const WhiteboardAudioTrack& t : tracks) {
    args.push_back("--track");
    // Each track becomes its own --track argument of the form path@milliseconds, such as
    // a.wav@1500 for a start at 1.5 s.
    args.push_back(t.path + "@" + std::to_string(t.at_ms));
  }
  WhiteboardRun run = runWhiteboardPython(ctx, home, job_dir, nullptr, args);
  if (!run.err.ok()) return fail(wrap(run.err, "ghép tiếng"));
  if (!fileExists(out)) return fail(Error("bước ghép tiếng chạy xong nhưng không tạo ra tệp"));
  // The script's remarks are handed back along with the path, since a mux that succeeded may still
  // have something to tell the user.
  return WhiteboardMux{out, muxNotes(run.log)};
}

}  // namespace tv::factory
