// The whiteboard engine: its annotation arithmetic and protocol parsers, the
// script runner (progress, kept log, failures, cancellation, the bounded
// drain), the narration planner, and the drawing, fitting and mux scripts
// under Debian's Python with OpenCV, NumPy and PyAV on small pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "factory/narration.h"
#include "factory/whiteboard.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::factory {
namespace {

namespace fs = std::filesystem;

// Each row gives a scene length and a fitted rectangle, with every number worked out by hand. For
// 9 s the expected values fit this sum: 9000 less a 300 lead, a 500 tail and two gaps of 100
// leaves 8000; two thirds, 5333, is colour, and the other 2667 over three bands is 889 of ink
// each.
TEST(FactoryWhiteboard, AnnotationArithmetic) {
  struct Band {
    WhiteboardRegion region;
    int64_t start;
  };
  struct Row {
    double sec;
    WhiteboardRegion fit;
    // In milliseconds. The lead is 300 in the longer scenes but a quarter of the scene in the
    // short ones: 250 of 1000 and 50 of 200. Divisions drop the fraction, as in 1367 / 2 = 683 for
    // the 5 s row.
    int64_t d, lead, color, ink;
    std::vector<Band> bands;
  };
  std::vector<Band> six;
  // Bands for the 20 s row: 1920 / 6 = 320 wide, each starting 1139 after the one before, which is
  // 1039 of ink plus the gap of 100.
  for (int k = 0; k < 6; ++k) six.push_back({{320 * k, 0, 320, 1080}, 300 + 1139 * k});
  const Row rows[] = {
      {9, {0, 420, 1080, 1080}, 9000, 300, 5333, 889,
       {{{0, 420, 360, 1080}, 300}, {{360, 420, 360, 1080}, 1289}, {{720, 420, 360, 1080}, 2278}}},
      {5, {0, 0, 1080, 1920}, 5000, 300, 2733, 683, {{{0, 0, 1080, 960}, 300}, {{0, 960, 1080, 960}, 1083}}},
      {20, {0, 0, 1920, 1080}, 20000, 300, 12466, 1039, six},
      {1, {0, 0, 1080, 1920}, 1000, 250, 166, 84, {{{0, 0, 1080, 1920}, 250}}},
      {0.2, {10, 20, 100, 50}, 200, 50, 33, 17, {{{10, 20, 100, 50}, 50}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sec);
    const WhiteboardAnnotation a = buildWhiteboardAnnotation("canh-1", 1080, 1920, r.fit, r.sec);
    EXPECT_EQ(a.scene_duration_ms, r.d);
    EXPECT_EQ(a.color_phase_ms, r.color);
    // Fatal on purpose: the loop below indexes the elements by the expected count, so a shorter
    // list would be read past its end.
    ASSERT_EQ(a.elements.size(), r.bands.size());
    for (std::size_t k = 0; k < r.bands.size(); ++k) {
      EXPECT_EQ(a.elements[k].id, "band_" + std::to_string(k + 1));
      EXPECT_EQ(a.elements[k].sequence, static_cast<int64_t>(k + 1));
      EXPECT_EQ(a.elements[k].region, r.bands[k].region) << k;
      EXPECT_EQ(a.elements[k].start_ms, r.bands[k].start) << k;
      EXPECT_EQ(a.elements[k].duration_ms, r.ink);
    }
    EXPECT_EQ(a.elements[0].start_ms, r.lead);
  }

  // The file: one space per level, keys in the renderer's order.
  const std::string text =
      encodeWhiteboardAnnotation(buildWhiteboardAnnotation("canh-2", 100, 50, {10, 20, 100, 50}, 0.2));
  // Compared as whole text, so key order, indentation, the empty list written as [] and the lack
  // of a final newline all count. The times are those of the 0.2 s row above.
  EXPECT_EQ(text, R"({
 "sceneId": "canh-2",
 "canvas": {
  "width": 100,
  "height": 50
 },
 "phaseOrder": "ink-then-color",
 "colorPhaseMs": 33,
 "sceneDurationMs": 200,
 "elements": [
  {
   "id": "band_1",
   "sequence": 1,
   "region": {
    "x": 10,
    "y": 20,
    "width": 100,
    "height": 50
   },
   "reveal": {
    "startMs": 50,
    "durationMs": 17,
    "protectedRegions": []
   }
  }
 ]
})");
}

// The expected counts follow one band per 3 s, rounded and then held to 1..6. 4.4 / 3 = 1.47 gives
// 1, 4.5 / 3 = 1.5 gives 2, and 7.5 / 3 = 2.5 gives 3, so halves go up and not to the even number.
// 0.2 s is lifted to 1 and 120 s is cut to 6.
TEST(FactoryWhiteboard, BandsAndTheirCount) {
  const std::pair<double, int64_t> counts[] = {{1, 1}, {4.4, 1}, {4.5, 2}, {7.5, 3}, {17, 6}, {120, 6}, {0.2, 1}};
  for (auto [sec, n] : counts) EXPECT_EQ(whiteboardBandCount(sec), n) << sec;

  struct Row {
    const char* what;
    WhiteboardRegion r;
    int64_t n;
    // Must hold n entries, since the loop below indexes it up to n. The strips cover the rectangle
    // without gaps and the last one takes the remainder: 10 in three is 3, 3, 4 and 11 in two is
    // 5, 6.
    std::vector<WhiteboardRegion> bands;
  };
  const Row rows[] = {
      {"square: strips across its width", {0, 0, 10, 10}, 3, {{0, 0, 3, 10}, {3, 0, 3, 10}, {6, 0, 4, 10}}},
      {"tall: strips across its height", {5, 7, 4, 11}, 2, {{5, 7, 4, 5}, {5, 12, 4, 6}}},
      {"wide", {1, 2, 7, 3}, 2, {{1, 2, 3, 3}, {4, 2, 4, 3}}},
  };
  for (const Row& r : rows)
    for (int64_t i = 0; i < r.n; ++i) EXPECT_EQ(whiteboardBand(r.r, i, r.n), r.bands[i]) << r.what << " " << i;
}

// The scripts report to the engine through lines of their output, so these parsers have to pick
// the right lines out of other text and turn down damaged ones.
TEST(FactoryWhiteboard, ProtocolLines) {
  struct Fit {
    std::string out;
    std::optional<WhiteboardRegion> want;
  };
  // The last well-formed line wins, and bad lines after it do not undo it: the third row keeps
  // 1,2,3,4 through a missing number, a negative one, a letter and a zero width. Text before FIT=,
  // spaces after the commas and a CR at the line end are accepted; a plus sign is not.
  const Fit fits[] = {
      {"FIT=0,0,0,5\nx FIT= 1, 2, 30, 40\n", WhiteboardRegion{1, 2, 30, 40}},
      {"FIT=1,2,3,4\r\nFIT=5,6,7,8", WhiteboardRegion{5, 6, 7, 8}},
      {"FIT=1,2,3,4\nFIT=5,6,7\nFIT=-1,2,3,4\nFIT=1,2,3,x\nFIT=1,2,0,4", WhiteboardRegion{1, 2, 3, 4}},
      {"FIT=9,9,9", std::nullopt},
      {"no fit here", std::nullopt},
      {"FIT=+1,2,3,4", std::nullopt},
  };
  for (const Fit& f : fits) EXPECT_EQ(parseWhiteboardFit(f.out), f.want) << f.out;

  struct Pct {
    std::string line;
    bool found;
    int64_t pct;
  };
  // 0 and 100 are both in range. Anything outside, or with trailing letters, is reported as not
  // found with a percent of 0, so 0 alone does not tell the two apart and the flag has to be read.
  const Pct pcts[] = {
      {"TELLVANE_WB_PERCENT=42", true, 42}, {"  x TELLVANE_WB_PERCENT= 7 ", true, 7},
      {"TELLVANE_WB_PERCENT=100", true, 100}, {"TELLVANE_WB_PERCENT=0", true, 0},
      {"TELLVANE_WB_PERCENT=101", false, 0}, {"TELLVANE_WB_PERCENT=-1", false, 0},
      {"TELLVANE_WB_PERCENT=5x", false, 0},  {"PERCENT=5", false, 0},
  };
  for (const Pct& p : pcts) EXPECT_EQ(whiteboardPercent(p.line), std::make_pair(p.pct, p.found)) << p.line;

  // A note counts when its tag opens the line after leading blanks, which are stripped from the
  // result. "other [cat]" has the tag further in and is dropped, as is the unknown tag [err].
  EXPECT_EQ(muxNotes("OUTPUT=x\n  [cat] a.mp3: du 0.20s so voi cho con lai\nother [cat]\n"
                     "  [bo qua] b.mp3 @ 9000ms nam ngoai video\n[err] no\n"),
            (std::vector<std::string>{"[cat] a.mp3: du 0.20s so voi cho con lai",
                                      "[bo qua] b.mp3 @ 9000ms nam ngoai video"}));
  // Arguments holding a space or a tab get quotes, the rest stay bare, and backslashes are not
  // doubled.
  EXPECT_EQ(quoteArgv({"C:\\My Files\\python.exe", "-c", "import cv2, numpy, av"}),
            "\"C:\\My Files\\python.exe\" -c \"import cv2, numpy, av\"");
  EXPECT_EQ(quoteArgv({"a\tb", "plain"}), "\"a\tb\" plain");
}

TEST(FactoryWhiteboard, PictureChecks) {
  test::TempDir dir;
  test::writeFile(dir.join("ok.png"), "x");
  // Growing a one-byte file with truncate gives exactly 8 MiB without writing the data. It has to
  // pass, so the ceiling itself is allowed, and since the content is no picture the check cannot
  // depend on decoding it.
  ASSERT_EQ(::truncate(dir.join("ok.png").c_str(), 8 << 20), 0);
  test::writeFile(dir.join("big.png"), "x");
  ASSERT_EQ(::truncate(dir.join("big.png").c_str(), 9 << 20), 0);
  EXPECT_OK(checkWhiteboardImage(dir.join("ok.png")));
  struct Row {
    std::string path, error;
  };
  // The messages are compared in full because each names its own cause: no path, a link, a
  // directory, or a size over the ceiling. 9 << 20 bytes is printed as 9 MB.
  const Row rows[] = {
      {"", "chưa có ảnh: engine whiteboard vẽ theo nét của ảnh, không có ảnh thì không có gì để vẽ"},
      {"https://x.test/a.png", "ảnh là một đường link (https://x.test/a.png). Kiểu bảng trắng chỉ đọc được ảnh nằm "
                               "trên máy — tải ảnh về rồi trỏ vào tệp đó"},
      {dir.path(), dir.path() + " là một thư mục, không phải tệp ảnh"},
      {dir.join("big.png"), "ảnh big.png nặng 9 MB, vượt trần 8 MB"},
  };
  for (const Row& r : rows) EXPECT_EQ(checkWhiteboardImage(r.path).message(), r.error) << r.path;
  // Just the start is compared here, as the rest of the message is the reason the open failed.
  EXPECT_TRUE(checkWhiteboardImage(dir.join("none.png")).message().starts_with("không mở được ảnh: "));
  // The link test is case-sensitive: an upper-case scheme is taken for a file path and ends in the
  // open error instead of the link message.
  EXPECT_TRUE(checkWhiteboardImage("HTTP://x.test/a.png").message().starts_with("không mở được ảnh: "));
  // 4:5 gets the full 1080x1920 portrait frame and not a frame of its own proportions.
  EXPECT_EQ(whiteboardFrame("4:5"), std::make_pair(int64_t{1080}, int64_t{1920}));
  EXPECT_EQ(whiteboardFrame("16:9"), std::make_pair(int64_t{1920}, int64_t{1080}));
  EXPECT_EQ(whiteboardFrame("1:1"), std::make_pair(int64_t{1080}, int64_t{1080}));
}

// A blank scene gets no step but still takes up time and keeps its number, so the step after it is
// 3 and not 2. A length of 0 counts as 5 s: scene 3 starts at 4000 + 5000 = 9000.
TEST(FactoryWhiteboard, NarrationPlan) {
  const std::vector<NarrationScene> scenes = {{"hi", 4}, {"  ", 0}, {"x", 2.5}};
  const NarrationPlan plan = planNarration("/j", "vi-VN-HoaiMyNeural", scenes);
  EXPECT_EQ(plan.steps, (std::vector<NarrationStep>{{1, 0, "hi", "/j/loi-canh-1.mp3"},
                                                    {3, 9000, "x", "/j/loi-canh-3.mp3"}}));
  EXPECT_EQ(plan.silent, 1);
  // This voice yields .wav names where the one above yields .mp3. The start is cut and not
  // rounded, 2.9999 s becoming 2999, and the text goes into the step with its blanks kept.
  const NarrationPlan local = planNarration("/j", "vi-male-mid", {{"a", 2.9999}, {" b ", 1}});
  EXPECT_EQ(local.steps, (std::vector<NarrationStep>{{1, 0, "a", "/j/loi-canh-1.wav"},
                                                     {2, 2999, " b ", "/j/loi-canh-2.wav"}}));
}

// A network speech engine stand-in: writes the text into the media file,
// fails when the text says so, or writes nothing for "nofile".
class FakeSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir.join("edge-tts");
    // The loop looks at every argument and remembers the values after --text and --write-media, so
    // other options may come in any order. "nofile" exits with 0 and leaves no file, which lets a
    // test tell a missing result from a failed command.
    test::writeFile(bin, "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --text) t=\"$2\";; --write-media) o=\"$2\";; "
                         "esac; shift; done\ncase \"$t\" in fail) echo 'network down' >&2; exit 1;; nofile) exit 0;; "
                         "esac\nprintf '%s' \"$t\" > \"$o\"\n");
    ::chmod(bin.c_str(), 0755);
    speaker.DataDir = dir.path();
    // Points the network engine at the script above, so the tests need no network.
    speaker.Edge = TTS{bin};
  }
  test::TempDir dir;
  std::string bin;
  Speaker speaker;
};

// Runs the plan through the fake engine. Scene 2 is silent and scene 3 has length 0, so the starts
// are 0, 1000 + 2000 = 3000, and 3000 + 5000 = 8000.
TEST_F(FakeSpeech, NarrateScenes) {
  std::vector<int64_t> seen;
  auto progress = [&](int64_t p) { seen.push_back(p); };
  Narration n = NarrateScenes(background(), speaker, dir.path(), progress, 1.0, "vi-VN-HoaiMyNeural",
                              {{"một", 1}, {"", 2}, {"hai", 0}, {"ba", 3}});
  ASSERT_OK(n.err);
  // Progress counts the spoken scenes, not all of them: one, two and three out of three give 33,
  // 66 and 100.
  EXPECT_EQ(seen, (std::vector<int64_t>{33, 66, 100}));
  EXPECT_EQ(n.silent, 1);
  EXPECT_EQ(n.tracks, (std::vector<WhiteboardAudioTrack>{{dir.join("loi-canh-1.mp3"), 0},
                                                         {dir.join("loi-canh-3.mp3"), 3000},
                                                         {dir.join("loi-canh-4.mp3"), 8000}}));
  // The fake engine writes its text argument into the file, so this proves that scene 3's words
  // reached scene 3's file.
  EXPECT_EQ(test::readFile(dir.join("loi-canh-3.mp3")), "hai");

  struct Row {
    std::string voice;
    std::vector<NarrationScene> scenes;
    std::string error;  // the whole text, or its start when it ends in ": "
    // Tracks finished before the error. They are still handed back, so a failure at scene 2 leaves
    // 1.
    std::size_t tracks;
  };
  // The over-long text sits in scene 2, yet no track comes back for scene 1: lengths are checked
  // before anything is spoken. The "nofile" row needs loi-canh-2.mp3 to be absent, and no case
  // before it writes that file.
  const std::vector<Row> rows = {
      {"vi-VN-HoaiMyNeural", {}, "không có cảnh nào để đọc", 0},
      {"nope", {{"a", 1}}, "giọng không hợp lệ: nope", 0},
      {"vi-VN-HoaiMyNeural", {{"a", 1}, {std::string(20001, 'x'), 1}}, "lời cảnh 2 dài 20001 ký tự, quá trần 20000", 0},
      {"vi-VN-HoaiMyNeural", {{" ", 1}}, "không cảnh nào có chữ để đọc", 0},
      {"vi-VN-HoaiMyNeural", {{"a", 1}, {"fail", 1}}, "đọc lời cảnh 2: ", 1},
      {"vi-VN-HoaiMyNeural", {{"b", 1}, {"nofile", 1}}, "đọc lời cảnh 2: ", 1},
  };
  for (const Row& r : rows) {
    // Clears the first track left by an earlier run, so that no row starts with an old one.
    fs::remove(dir.join("loi-canh-1.mp3"));
    // Also covers an empty progress callback, which the rows that do speak have to survive.
    Narration got = NarrateScenes(background(), speaker, dir.path(), nullptr, 1.0, r.voice, r.scenes);
    if (r.error.ends_with(": ")) {
      EXPECT_TRUE(got.err.message().starts_with(r.error)) << got.err.message();
    } else {
      EXPECT_EQ(got.err.message(), r.error);
    }
    EXPECT_EQ(got.tracks.size(), r.tracks) << r.error;
  }
}

// A home whose project Python is Debian's own interpreter, which has
// OpenCV, NumPy and PyAV from the system's packages.
class WhiteboardScripts : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  // The order matters: the project is laid out first, then the interpreter's directory is made so
  // that the symlink has a place to go, and the ready check comes last because it needs both. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_OK(EnsureWhiteboardProject(home.path()));
    fs::create_directories(fs::path(whiteboardPython(home.path())).parent_path());
    fs::create_symlink("/usr/bin/python3", whiteboardPython(home.path()));
    ASSERT_TRUE(WhiteboardReady(home.path()));
  }
  WhiteboardRun python(const std::vector<std::string>& args, const ProgressFunc& progress = nullptr,
                       const Ctx& ctx = background()) {
    return runWhiteboardPython(ctx, home.path(), job.path(), progress, args);
  }
  std::string script(const char* name) { return whiteboardScript(home.path(), name); }
  // ASSERT needs a function returning void and leaves just this helper. A test goes on after a
  // failed call, though it is already marked as failed.
  void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    auto r = test::runProcess(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // -count_frames makes ffprobe decode the streams and count what is really there instead of
  // trusting the header. Parsing is told not to throw, so bad output gives a discarded value.
  json probe(const std::string& file, const std::string& entries) {
    auto r = test::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries", entries, "-of", "json", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }
  // Frames of the first video stream.
  int frames(const std::string& file) {
    json j = probe(file, "stream=nb_read_frames,codec_type");
    for (const json& s : j["streams"])
      if (s.value("codec_type", "") == "video") return std::stoi(s.value("nb_read_frames", "0"));
    // No video stream. -1 matches none of the expected counts, so the comparison in the test
    // fails.
    return -1;
  }
  // The home holds the project and its interpreter; the job directory takes the scripts, pictures
  // and results of one test.
  test::TempDir home, job;
};

TEST_F(WhiteboardScripts, RunnerProtocol) {
  const std::string noisy = job.join("noisy.py");
  // Prints three valid percents and one out of range, then 400 lines to overflow the kept log. The
  // optional arguments name a file to echo and the exit code, so the same script serves the good
  // run and the failing one.
  test::writeFile(noisy, "import sys, time\n"
                         "for i in range(3): print('TELLVANE_WB_PERCENT=%d' % (i * 40))\n"
                         "print('TELLVANE_WB_PERCENT=101')\n"
                         "for i in range(400): print('line %04d ' % i + '.' * 20)\n"
                         "print(open(sys.argv[1]).read() if len(sys.argv) > 1 else '')\n"
                         "import os; print('enc=' + os.environ.get('PYTHONIOENCODING', ''))\n"
                         "sys.exit(int(sys.argv[2]) if len(sys.argv) > 2 else 0)\n");
  test::writeFile(job.join("arg.txt"), "from a file");
  std::vector<int64_t> seen;
  WhiteboardRun ok = python({noisy}, [&](int64_t p) { seen.push_back(p); });
  ASSERT_OK(ok.err);
  // Valid percent lines go to the callback and stay out of the log. 101 is no valid percent, so it
  // is kept as ordinary text and becomes the first line of the log.
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 40, 80}));
  EXPECT_TRUE(ok.log.starts_with("TELLVANE_WB_PERCENT=101\nline 0000 ")) << ok.log.substr(0, 80);
  // The first lines up to one past 8 KiB: 24 bytes, then 264 lines of 31.
  EXPECT_EQ(ok.log.size(), 24u + 264u * 31u);

  WhiteboardRun failed = python({noisy, job.join("arg.txt"), "3"});
  // The error quotes the last six lines of the kept log, which need not be the last six the script
  // printed, because the log stops growing near 8 KiB.
  EXPECT_EQ(failed.err.message(), "noisy.py hỏng: " + lastLines(trimmed(failed.log), 6));
  EXPECT_FALSE(failed.log.empty());

  const std::string quiet = job.join("quiet.py");
  test::writeFile(quiet, "import sys\nsys.exit(4)\n");
  // With nothing printed there is nothing to quote, so the exit status takes its place.
  EXPECT_EQ(python({quiet}).err.message(), "quiet.py hỏng: exit status 4");

  const std::string long_line = job.join("long.py");
  // Writes 2 MiB without a newline. The log gets a marker in place of such a line, while the short
  // line before it survives.
  test::writeFile(long_line, "import sys\nprint('first')\nsys.stdout.write('x' * (1 << 21))\nprint()\nsys.exit(1)\n");
  EXPECT_EQ(python({long_line}).err.message(), "long.py hỏng: first\n<log bị cắt: dòng quá dài (hơn 1 MiB)>");

  // The interpreter starts but finds no script. The rest of the message is Python's own wording,
  // so it is left out of the comparison.
  EXPECT_TRUE(python({job.join("missing.py")}).err.message().starts_with("missing.py hỏng: "));
}

TEST_F(WhiteboardScripts, CancelledAndHeldOpen) {
  const std::string slow = job.join("slow.py");
  // The script marks a file once its line is out, so the cancel comes after
  // the line however slowly the interpreter starts.
  const std::string mark = job.join("slow.started");
  // Python buffers output to a pipe in blocks, so without the flush the line could still be inside
  // the process when the cancel arrives.
  test::writeFile(slow, "import sys, time\nprint('started', flush=True)\nopen(sys.argv[1], 'w').close()\n"
                        "time.sleep(60)\n");
  auto [ctx, cancel] = withCancel(background());
  // python() blocks until the script ends, so the cancel has to come from another thread.
  std::thread stopper([&, c = cancel] {
    // EXPECT and not ASSERT, so that the cancel below still happens if the mark does not appear in
    // time.
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(60)));
    c();
  });
  WhiteboardRun stopped = python({slow, mark}, nullptr, ctx);
  // Joined before any check, since destroying a thread that can still be joined ends the whole
  // program.
  stopper.join();
  EXPECT_TRUE(stopped.err.message().starts_with("slow.py bị dừng giữa chừng: ")) << stopped.err.message();
  EXPECT_EQ(stopped.log, "started\n");

  // A grandchild that keeps the output open is waited for 10 seconds at most.
  const std::string leaves = job.join("leaves.py");
  // The sleep inherits the script's output and holds it open after the script exits. Its own
  // session keeps it apart from the script's process group, so a signal to that group would not
  // reach it.
  test::writeFile(leaves, "import subprocess, sys\nsubprocess.Popen(['sleep', '41.37'], start_new_session=True)\n"
                          "print('OUTPUT=done')\n");
  const auto t0 = std::chrono::steady_clock::now();
  WhiteboardRun left = python({leaves});
  ASSERT_OK(left.err);
  EXPECT_EQ(left.log, "OUTPUT=done\n");
  // 35 s lies well above the 10 s wait, to allow for a slow machine, but below the 41.37 s of the
  // sleep, so passing shows that the runner did not wait for the output to close.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(35));
  // The sleep outlives the run and would go on after the test. Its odd duration makes the command
  // line easy to tell from other sleeps.
  for (pid_t p : test::livePidsWith({"sleep", "41.37"})) ::kill(p, SIGKILL);
}

// The picture is scaled by 1080 / 2000 = 0.54 to 1080x540 and centred, which puts its top at (1920
// - 540) / 2 = 690. The out directory does not exist beforehand, so the script has to create it.
TEST_F(WhiteboardScripts, FitIntoTheFrame) {
  ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=2000x1000", "-frames:v", "1", job.join("wide.png")});
  WhiteboardRun r = python({script("fit_canvas.py"), job.join("wide.png"), job.join("out/fit.png"), "1080", "1920"});
  ASSERT_OK(r.err);
  EXPECT_EQ(parseWhiteboardFit(r.log), (WhiteboardRegion{0, 690, 1080, 540})) << r.log;
  json s = probe(job.join("out/fit.png"), "stream=width,height");
  EXPECT_EQ(s["streams"][0]["width"], 1080);
  EXPECT_EQ(s["streams"][0]["height"], 1920);
  EXPECT_TRUE(python({script("fit_canvas.py"), job.join("wide.png"), "x.png", "0", "5"})
                  .err.message()
                  .starts_with("fit_canvas.py hỏng: "));
}

TEST_F(WhiteboardScripts, TimelineOfTheDrawing) {
  // Ink only in the left half; the right band has none.
  ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=200x100", "-vf", "drawbox=x=20:y=20:w=60:h=60:color=black:t=4",
          "-frames:v", "1", job.join("pic.png")});
  const std::string annotation = job.join("a.json");
  // The bands are listed last first, so the order of drawing has to come from the elements' own
  // data and not from their place in the list. The frame counts below rely on band_1 being drawn
  // first.
  test::writeFile(annotation, R"({"canvas": {"width": 200, "height": 100}, "phaseOrder": "ink-then-color",
    "colorPhaseMs": 300, "sceneDurationMs": 0, "elements": [
    {"id": "band_2", "region": {"x": 100, "y": 0, "width": 100, "height": 100},
     "reveal": {"startMs": 1100, "durationMs": 1000, "protectedRegions": []}},
    {"id": "band_1", "region": {"x": 0, "y": 0, "width": 100, "height": 100},
     "reveal": {"startMs": 0, "durationMs": 1000, "protectedRegions": []}}]})");
  struct Row {
    const char* what;
    const char* total_ms;
    // At 30 frames a second 100 ms is 3 frames, far less than the 72 drawn, so the minimum hold
    // adds 15. 5000 ms is 150 frames, which leaves 78 for the hold.
    int frames;
  };
  // Band 1: 30 frames, held to 1100 ms (33), band 2: 30, colour 9 = 72.
  const Row rows[] = {
      {"a drawing longer than the total still holds 500 ms", "100", 72 + 15},
      {"the hold fills a longer total", "5000", 150},
  };
  for (const Row& row : rows) {
    const std::string out = job.join(std::string("scene-") + row.total_ms + ".mp4");
    std::vector<int64_t> seen;
    WhiteboardRun r = python({script("render_stream_whiteboard.py"), job.join("pic.png"), annotation, out, "--fps",
                              "30", "--cap-long-edge", "200", "--total-ms", row.total_ms},
                             [&](int64_t p) { seen.push_back(p); });
    ASSERT_OK(r.err);
    EXPECT_EQ(trimmed(lastLines(r.log, 1)), "OUTPUT=" + out);
    EXPECT_EQ(frames(out), row.frames) << row.what;
    ASSERT_FALSE(seen.empty());
    // The script's last report is 99, not 100. The emptiness check above has to be fatal because
    // back() on an empty vector is undefined.
    EXPECT_EQ(seen.back(), 99);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The intermediate file named after the output must be gone once the run succeeds.
    EXPECT_FALSE(fs::exists(job.join(std::string("scene-") + row.total_ms + "_raw.mp4")));
  }
  // While the inkless band takes its frames the hand sits at the centre: the
  // lower right quarter from there is no longer bare board.
  auto patch = test::runProcess({"ffmpeg", "-v", "error", "-i", job.join("scene-100.mp4"), "-vf",
                                 "select=eq(n\\,48),crop=100:50:100:50", "-frames:v", "1", "-f", "rawvideo",
                                 "-pix_fmt", "rgb24", "-"});
  // Counted from 0, band 1 takes frames 0 to 29, its hold 30 to 32 and band 2 frames 33 to 62, so
  // frame 48 is in the middle of the inkless band.
  ASSERT_EQ(patch.exit_code, 0) << patch.err;
  const unsigned char board[3] = {0xF6, 0xF1, 0xE3};
  long far = 0;
  for (std::size_t i = 0; i + 2 < patch.out.size(); i += 3) {
    int d = 0;
    // Sums the distance from the board colour over red, green and blue. The cast matters because
    // char may be signed and would turn bright values negative.
    for (int c = 0; c < 3; ++c) d += std::abs(static_cast<unsigned char>(patch.out[i + c]) - board[c]);
    // The margin of 60 absorbs small colour shifts from video coding. The patch has 100 x 50 =
    // 5000 pixels, so more than 300 means over 6% are clearly not board.
    if (d > 60) ++far;
  }
  EXPECT_GT(far, 300) << "hand pixels in the patch";
}

TEST_F(WhiteboardScripts, MuxMixesAndNotes) {
  ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x64:r=30:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          job.join("v.mp4")});
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1:r=48000", job.join("low.wav")});
  // The file name contains an "@", the same sign that sets off a clip's start time, so splitting
  // at the wrong place would lose the file. Without an extension ffmpeg cannot guess the format,
  // hence -f wav.
  ffmpeg({"-f", "lavfi", "-i", "sine=f=1500:d=1:r=48000", "-f", "wav", job.join("a@b")});
  ffmpeg({"-f", "lavfi", "-i", "sine=f=700:d=1.2:r=48000", job.join("long.wav")});
  // Overlapping clips are heard together: louder where both play.
  auto mixed = MuxWhiteboardAudio(background(), home.path(), job.path(), job.join("v.mp4"),
                                  {{job.join("low.wav"), 0}, {job.join("a@b"), 500}});
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->path, job.join("video-co-tieng.mp4"));
  json s = probe(mixed->path, "stream=codec_type,codec_name,sample_rate,channels");
  ASSERT_EQ(s["streams"].size(), 2u) << s.dump();
  EXPECT_EQ(s["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(s["streams"][1]["codec_name"], "aac");
  EXPECT_EQ(s["streams"][1]["sample_rate"], "48000");
  EXPECT_EQ(s["streams"][1]["channels"], 2);
  // Both clips fit inside the video except a@b's last half second.
  EXPECT_EQ(mixed->notes, (std::vector<std::string>{"[cat] a@b: du 0.50s so voi cho con lai"}));
  // Decoded to mono 16-bit little-endian samples, so sample i sits at bytes 2i and 2i + 1.
  auto pcm = test::runProcess({"ffmpeg", "-v", "error", "-i", mixed->path, "-vn", "-ac", "1", "-f", "s16le", "-"});
  ASSERT_EQ(pcm.exit_code, 0) << pcm.err;
  auto rms = [&](double from, double to) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = static_cast<std::size_t>(from * 48000); i < static_cast<std::size_t>(to * 48000); ++i, ++n) {
      const int16_t v = static_cast<int16_t>(static_cast<unsigned char>(pcm.out[2 * i]) |
                                             (static_cast<unsigned char>(pcm.out[2 * i + 1]) << 8));
      sum += double(v) * v;
    }
    // The lower bound of 1 avoids dividing by zero for an empty window.
    return std::sqrt(sum / double(std::max<std::size_t>(n, 1)));
  };
  // Guards the reads in rms: 0.9 s is 43200 samples or 86400 bytes, exactly what the later window
  // needs.
  ASSERT_GE(pcm.out.size(), 2u * 48000u * 9u / 10u);
  // a@b starts at 0.5 s, so the first window holds low.wav alone and the second holds both. Each
  // keeps 0.1 s away from that start.
  const double alone = rms(0.1, 0.4), both = rms(0.6, 0.9);
  EXPECT_GT(alone, 500);
  // Two tones of equal strength and different pitch add in power, so the level rises by the square
  // root of 2, about 1.41. A mix that halved each clip would give about 0.71, and one that dropped
  // a clip about 1.
  EXPECT_NEAR(both / alone, std::sqrt(2.0), 0.2);

  // No "@" starts at 0; a clip past the end is skipped.
  auto noted = MuxWhiteboardAudio(background(), home.path(), job.path(), job.join("v.mp4"),
                                  {{job.join("long.wav"), 0}, {job.join("low.wav"), 1000}});
  ASSERT_TRUE(noted) << noted.error().message();
  // 1.2 s of sound on a 1 s video overruns by 0.20 s. A start of 1000 ms is exactly the video's
  // end and already counts as outside.
  EXPECT_EQ(noted->notes, (std::vector<std::string>{"[cat] long.wav: du 0.20s so voi cho con lai",
                                                    "[bo qua] low.wav @ 1000ms nam ngoai video"}));
  // Calls the script directly, because MuxWhiteboardAudio takes a start with every track and this
  // case needs an argument without one.
  WhiteboardRun bare = python({script("mux_audio.py"), "--video", job.join("v.mp4"), "--output", job.join("b.mp4"),
                               "--track", job.join("long.wav")});
  ASSERT_OK(bare.err);
  EXPECT_EQ(muxNotes(bare.log), (std::vector<std::string>{"[cat] long.wav: du 0.20s so voi cho con lai"}));

  struct Row {
    std::vector<WhiteboardAudioTrack> tracks;
    std::string video, error;
  };
  // Each row is turned down with its own message. Clips are numbered from 1, so the missing second
  // file is reported as 2.
  const std::vector<Row> rows = {
      {{}, job.join("v.mp4"), "không có đoạn tiếng nào để ghép"},
      {{{job.join("low.wav"), 0}}, job.join("none.mp4"), "không thấy video để ghép tiếng: " + job.join("none.mp4")},
      {{{job.join("low.wav"), 0}, {job.join("x.wav"), 0}}, job.join("v.mp4"),
       "đoạn tiếng 2: không thấy tệp " + job.join("x.wav")},
      {{{job.join("low.wav"), -1}}, job.join("v.mp4"), "đoạn tiếng 1: mốc -1ms âm"},
  };
  for (const Row& r : rows) {
    auto got = MuxWhiteboardAudio(background(), home.path(), job.path(), r.video, r.tracks);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
  }
  // A clip without sound fails the mux script.
  auto silent = MuxWhiteboardAudio(background(), home.path(), job.path(), job.join("v.mp4"), {{job.join("v.mp4"), 0}});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().message().starts_with("ghép tiếng: mux_audio.py hỏng: ")) << silent.error().message();
}

}  // namespace
}  // namespace tv::factory
