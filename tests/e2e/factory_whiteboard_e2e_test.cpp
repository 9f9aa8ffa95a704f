// Whiteboard videos on the real daemon: the engine's status entry and its
// own set-up line, the render route's whiteboard refusals, renders drawn by
// the project's scripts under Debian's Python (OpenCV, NumPy, PyAV, ffmpeg),
// and narration through a stand-in network speech engine whose clips are
// real MP3s made by ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::whiteboard_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& path) {
  const std::string b = test::readFile(path);
  if (b.size() < 24) return {0, 0};
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(b[at]) << 24) | (static_cast<unsigned char>(b[at + 1]) << 16) |
           (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
  };
  return {be(16), be(20)};
}

// Runs a Python program as a user would, with the system's search path.
test::ProcResult runPython(const std::vector<std::string>& argv) {
  test::ProcOptions o;
  o.set_env = {"PATH=/usr/bin:/bin"};
  o.timeout = std::chrono::seconds(240);
  return test::runProcess(argv, o);
}

std::string lastLine(const std::string& out) {
  const std::string t = trimmed(out);
  const std::size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class FactoryWhiteboardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin.path());
    fs::create_directories(pics.path());
  }
  void start() {
    test::DaemonOptions o;
    o.home = home.path();
    o.bin_dir = bin.path();
    daemon = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }
  std::string python() const { return home.path() + "/whiteboard/.venv/bin/python"; }
  // The project's Python is Debian's own interpreter, whose OpenCV, NumPy
  // and PyAV come from the system (what prepare_env.py's venv also sees).
  void installPython() {
    fs::create_directories(fs::path(python()).parent_path());
    fs::create_symlink("/usr/bin/python3", python());
  }
  // A network speech engine on PATH: an MP3 of half a second per text, or
  // no audio at all for a text holding "noaudio".
  void installSpeech() {
    test::writeFile(bin.join("edge-tts"),
                    "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --text) t=\"$2\";; --write-media) o=\"$2\";; "
                    "esac; shift; done\ncase \"$t\" in *noaudio*) echo 'not sound' > \"$o\"; exit 0;; esac\n"
                    "exec /usr/bin/ffmpeg -v error -y -f lavfi -i sine=f=440:d=0.5 -f mp3 \"$o\"\n");
    ::chmod(bin.join("edge-tts").c_str(), 0755);
  }
  // A line drawing of `w`×`h`.
  std::string picture(const std::string& name, int w, int h) {
    const std::string out = pics.join(name);
    auto r = test::runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               fmt::format("color=c=white:s={}x{}", w, h), "-vf",
                               fmt::format("drawbox=x={}:y={}:w={}:h={}:color=black:t=8", w / 8, h / 8, w / 2, h / 2),
                               "-frames:v", "1", out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  static std::string errorOf(const test::RawReply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
  json job(const std::string& id) { return json::parse(daemon->call("GET", "/factory/job/" + id).body, nullptr, false); }
  json render(const json& body) {
    auto r = daemon->call("POST", "/factory/render", body.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    json accepted = json::parse(r.body, nullptr, false);
    EXPECT_EQ(accepted.value("kind", ""), "video");
    const std::string id = accepted.value("id", "");
    json last;
    EXPECT_TRUE(test::eventually(
        [&] {
          last = job(id);
          return last.value("state", "") == "done" || last.value("state", "") == "failed";
        },
        std::chrono::seconds(240)))
        << last.dump();
    return last;
  }
  json probe(const std::string& file) {
    auto r = test::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                               "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels", "-of",
                               "json", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false)["streams"];
  }
  std::string jobDir(const json& j) { return home.path() + "/factory/" + j.value("id", ""); }
  test::TempDir home, bin, pics;
  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(FactoryWhiteboardE2E, StatusAndItsOwnSetUpLine) {
  start();
  const std::string project = home.path() + "/whiteboard";
  const std::string prepare = project + "/scripts/prepare_env.py";
  auto status = [&] { return nlohmann::ordered_json::parse(daemon->call("GET", "/factory/status").body); };
  const nlohmann::ordered_json first = status();
  EXPECT_EQ(first.begin().key(), "whiteboard");
  EXPECT_EQ(json(first["whiteboard"]),
            (json{{"ready", false},
                  {"error", "chưa cài bộ dựng bảng trắng"},
                  {"fix", {"/usr/bin/python3 \"" + prepare + "\""}},
                  {"hint", "Lượt cài này tải khoảng 90 MB (opencv-python, numpy, PyAV) và có thể mất vài phút."}}));
  for (const char* f : {"scripts/fit_canvas.py", "scripts/render_stream_whiteboard.py", "scripts/stream_render.py",
                        "scripts/merge_scenes.py", "scripts/mux_audio.py", "assets/drawing-hand.png", "README.md"})
    EXPECT_EQ(modeOf(project + "/" + f), 0644u) << f;
  EXPECT_EQ(pngSize(project + "/assets/drawing-hand.png"), std::make_pair(1069, 1472));
  EXPECT_FALSE(fs::exists(project + "/assets/draw_hand.py"));

  // The tree is written again on each call.
  const std::string fit = test::readFile(project + "/scripts/fit_canvas.py");
  test::writeFile(project + "/scripts/fit_canvas.py", "edited");
  status();
  EXPECT_EQ(test::readFile(project + "/scripts/fit_canvas.py"), fit);

  // The fix line, as a user would run it.
  auto made = runPython({"/usr/bin/python3", prepare});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(lastLine(made.out), "ENV_PY=" + python());
  auto check = runPython({python(), prepare, "--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(json(status()["whiteboard"]), (json{{"ready", true}, {"path", "whiteboard"}}));
  // Only the venv's own files came: the packages are the system's.
  EXPECT_TRUE(fs::exists(project + "/.venv/pyvenv.cfg"));
  EXPECT_NE(test::readFile(project + "/.venv/pyvenv.cfg").find("include-system-site-packages = true"),
            std::string::npos);
}

TEST_F(FactoryWhiteboardE2E, RefusalsInOrder) {
  start();
  const json pic = {{"text", ""}, {"image", "/tmp/a.png"}};
  struct Row {
    json body;
    int status;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{{"aspect", "9:16"}, {"engine", "whiteboard"}, {"scenes", {pic, {{"text", "b"}, {"sec", 2}}}}}, 400,
       "cảnh 2 chưa có ảnh: video kiểu bảng trắng vẽ theo nét của ảnh, nên mỗi cảnh đều phải có Ảnh nền"},
      {{{"aspect", "9:16"}, {"engine", "whiteboard"}, {"scenes", {pic}}, {"voice", "vi-VN-HoaiMyNeural"}}, 400,
       "đã chọn giọng đọc nhưng không cảnh nào có chữ để đọc"},
      {{{"aspect", "9:16"}, {"engine", "whiteboard"}, {"scenes", {{{"text", "a"}, {"image", "/tmp/a.png"}}}},
        {"voice", "vi-VN-HoaiMyNeural"}},
       409, "chưa cài engine giọng nói — xem phần trạng thái engine"},
      {{{"aspect", "9:16"}, {"engine", "whiteboard"}, {"scenes", {{{"text", "a"}, {"image", "/tmp/a.png"}}}},
        {"voice", "vi-male-mid"}},
       409, "giọng này cần engine tại máy, mà máy chưa cài — xem phần trạng thái engine"},
      {{{"aspect", "9:16"}, {"engine", "whiteboard"}, {"scenes", {pic}}, {"voice", " "}}, 409,
       "chưa cài bộ dựng bảng trắng — xem phần trạng thái engine"},
  };
  for (const Row& r : rows) {
    auto reply = daemon->call("POST", "/factory/render", r.body.dump());
    EXPECT_EQ(reply.status, r.status) << r.body.dump() << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), r.error) << r.body.dump();
  }
  EXPECT_EQ(json::parse(daemon->call("GET", "/factory/jobs").body), json::array());
}

TEST_F(FactoryWhiteboardE2E, PortraitSceneDrawn) {
  installPython();
  start();
  const json done = render({{"title", "Bảng"},
                            {"aspect", "9:16"},
                            {"engine", "whiteboard"},
                            {"origin", "Media Studio"},
                            {"scenes", {{{"text", "x"}, {"image", picture("wide.png", 2000, 1000)}, {"sec", 1}}}}});
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["file"], "video.mp4");
  const std::string dir = jobDir(done);
  EXPECT_EQ(pngSize(dir + "/canh-1.png"), std::make_pair(1080, 1920));
  EXPECT_EQ(modeOf(dir + "/canh-1.annotation.json"), 0600u);
  EXPECT_EQ(test::readFile(dir + "/canh-1.annotation.json"), R"({
 "sceneId": "canh-1",
 "canvas": {
  "width": 1080,
  "height": 1920
 },
 "phaseOrder": "ink-then-color",
 "colorPhaseMs": 166,
 "sceneDurationMs": 1000,
 "elements": [
  {
   "id": "band_1",
   "sequence": 1,
   "region": {
    "x": 0,
    "y": 690,
    "width": 1080,
    "height": 540
   },
   "reveal": {
    "startMs": 250,
    "durationMs": 84,
    "protectedRegions": []
   }
  }
 ]
})");
  const json streams = probe(dir + "/video.mp4");
  ASSERT_EQ(streams.size(), 1u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], 1080);
  EXPECT_EQ(streams[0]["height"], 1920);
  // 8 frames blank, 3 of ink, 5 of colour (533 ms), then the hold of at
  // least 500 ms: 31 frames.
  EXPECT_EQ(streams[0]["nb_read_frames"], "31");
  EXPECT_FALSE(fs::exists(dir + "/canh-1.mp4"));
  json media = json::parse(daemon->call("GET", "/factory/media").body);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["kind"], "video");
  EXPECT_EQ(media[0]["origin"], "Media Studio");
  auto file = daemon->call("GET", "/factory/file/" + done.value("id", ""));
  EXPECT_EQ(file.header("Content-Type"), "video/mp4");
}

TEST_F(FactoryWhiteboardE2E, SquareScenesMerged) {
  installPython();
  start();
  const json done = render({{"aspect", "1:1"},
                            {"engine", "whiteboard"},
                            {"scenes",
                             {{{"image", picture("a.png", 300, 300)}, {"sec", 1}},
                              {{"image", picture("b.png", 400, 200)}, {"sec", 0.5}}}}});
  ASSERT_EQ(done["state"], "done") << done.dump();
  const std::string dir = jobDir(done);
  for (const char* f : {"canh-1.mp4", "canh-2.mp4", "canh-1.png", "canh-2.annotation.json"})
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
  const json streams = probe(dir + "/video.mp4");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["width"], 1080);
  EXPECT_EQ(streams[0]["height"], 1080);
  // 31 frames for the second, 7 + a hold of 15 for the half second.
  EXPECT_EQ(streams[0]["nb_read_frames"], "53");
}

TEST_F(FactoryWhiteboardE2E, Narration) {
  installPython();
  installSpeech();
  start();
  const std::string a = picture("a.png", 300, 300), b = picture("b.png", 300, 300);
  const json spoken = render({{"aspect", "1:1"},
                              {"engine", "whiteboard"},
                              {"voice", "vi-VN-HoaiMyNeural"},
                              {"scenes", {{{"text", "xin chào"}, {"image", a}, {"sec", 1}}, {{"image", b}, {"sec", 1}}}}});
  ASSERT_EQ(spoken["state"], "done") << spoken.dump();
  EXPECT_EQ(spoken["file"], "video-co-tieng.mp4");
  EXPECT_EQ(spoken["warn"], "1 cảnh không có lời nên để im");
  const std::string dir = jobDir(spoken);
  EXPECT_TRUE(fs::exists(dir + "/loi-canh-1.mp3"));
  EXPECT_FALSE(fs::exists(dir + "/loi-canh-2.mp3"));
  const json silent = probe(dir + "/video.mp4"), narrated = probe(dir + "/video-co-tieng.mp4");
  ASSERT_EQ(narrated.size(), 2u) << narrated.dump();
  EXPECT_EQ(narrated[0], silent[0]);
  EXPECT_EQ(narrated[1]["codec_name"], "aac");
  EXPECT_EQ(narrated[1]["sample_rate"], "48000");
  EXPECT_EQ(narrated[1]["channels"], 2);
  json media = json::parse(daemon->call("GET", "/factory/media").body);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["warn"], "1 cảnh không có lời nên để im");

  // A clip that is no audio: the silent video, with the reason as a warning.
  const json soft = render({{"aspect", "1:1"},
                            {"engine", "whiteboard"},
                            {"voice", "vi-VN-HoaiMyNeural"},
                            {"scenes", {{{"text", "noaudio"}, {"image", a}, {"sec", 0.5}}}}});
  ASSERT_EQ(soft["state"], "done") << soft.dump();
  EXPECT_EQ(soft["file"], "video.mp4");
  EXPECT_TRUE(soft.value("warn", "").starts_with("video đã dựng xong nhưng chưa ghép được lời: ghép tiếng: "))
      << soft.dump();

  // A web address is refused by the engine before anything is drawn.
  const json link = render({{"aspect", "1:1"},
                            {"engine", "whiteboard"},
                            {"scenes", {{{"image", "https://example.com/a.png"}}}}});
  EXPECT_EQ(link["state"], "failed");
  EXPECT_EQ(link["error"], "cảnh 1: ảnh là một đường link (https://example.com/a.png). Kiểu bảng trắng chỉ đọc được "
                           "ảnh nằm trên máy — tải ảnh về rồi trỏ vào tệp đó");
  EXPECT_FALSE(fs::exists(jobDir(link) + "/canh-1.png"));
}

}  // namespace
}  // namespace tv::whiteboard_e2e
