// Slide-show videos on the real daemon: the engine's status entry and its
// project folder, scene pictures, subtitles to scenes, the render route's
// refusals, and renders through a stand-in for the framework's command
// (written where npm puts it) that records how it was run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\x01');

// Builds a multipart body with one file part. The boundary is fixed, so the request header has to
// name the same one. The part is declared as JPEG whatever the bytes are, which lets the upload
// test show that the declared type is not what counts.
std::string imageForm(const std::string& field, const std::string& filename, const std::string& bytes) {
  return "--tvImg\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: image/jpeg\r\n\r\n" + bytes + "\r\n--tvImg--\r\n";
}

// A path that cannot be read gives 0, so comparing with an expected mode fails for a missing file
// too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// SetUp leaves the daemon off, unlike many fixtures, so that a test can first place commands or
// choose the PATH. A test calls start() before its first request.
class FactoryVideoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin.path());
    fs::create_directories(log.path());
  }
  void start(std::vector<std::string> env = {}, bool with_bin = true) {
    test::DaemonOptions o;
    o.home = home.path();
    // Without the bin folder the PATH entry a test passes in its environment decides which
    // commands the daemon can find.
    if (with_bin) o.bin_dir = bin.path();
    o.env = std::move(env);
    daemon = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }
  std::string shim() const { return home.path() + "/remotion/node_modules/.bin/remotion"; }
  // The framework's command: records its folder and arguments, then runs `body`.
  void installShim(const std::string& body) {
    fs::create_directories(fs::path(shim()).parent_path());
    // Arguments are written one per line, and both logs are overwritten by each run, so they
    // describe the latest one. The body runs in the same script and can use the arguments as well,
    // such as $4 for the output file.
    test::writeFile(shim(), "#!/bin/sh\npwd > '" + log.path() + "/pwd'\nprintf '%s\\n' \"$@\" > '" + log.path() +
                                "/args'\n" + body);
    ::chmod(shim().c_str(), 0755);
  }
  test::RawReply post(const std::string& path, const json& body) { return daemon->call("POST", path, body.dump()); }
  static std::string errorOf(const test::RawReply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
  json job(const std::string& id) { return json::parse(daemon->call("GET", "/factory/job/" + id).body, nullptr, false); }
  // Returns the last answer even when the minute runs out, so the caller still has to check the
  // state.
  json waitEnded(const std::string& id) {
    json last;
    EXPECT_TRUE(test::eventually(
        [&] {
          last = job(id);
          return last.value("state", "") == "done" || last.value("state", "") == "failed";
        },
        std::chrono::seconds(60)))
        << last.dump();
    return last;
  }
  // Starts a render and returns its job id.
  std::string render(const json& body) {
    auto r = post("/factory/render", body);
    EXPECT_EQ(r.status, 202) << r.body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("kind", ""), "video") << r.body;
    // A new render is expected to report 0 percent in the reply itself, before any progress has
    // been read from the command.
    EXPECT_EQ(j.value("percent", -1), 0) << r.body;
    return j.value("id", "");
  }
  // The daemon is declared after the folders and so is destroyed before them, while the files it
  // uses are still there.
  test::TempDir home, bin, log;
  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(FactoryVideoE2E, StatusWritesTheProjectUntilTheCommandExists) {
  start();
  const std::string project = home.path() + "/remotion";
  const json not_ready = {{"ready", false},
                          {"error", "chưa cài Remotion"},
                          {"fix", {"npm --prefix \"" + project + "\" run setup"}}};
  // Each call sends a new request. That matters because asking for the status is also what writes
  // the project files.
  auto status = [&] { return json::parse(daemon->call("GET", "/factory/status").body, nullptr, false); };
  EXPECT_EQ(status()["video"], not_ready);
  // The project is readable here because of the status request just above; nothing else in this
  // test has created it.
  const json pkg = json::parse(test::readFile(project + "/package.json"));
  EXPECT_EQ(pkg["name"], "tellvane-remotion-studio");
  EXPECT_EQ(pkg["scripts"]["setup"], "npm install");
  EXPECT_EQ(pkg["dependencies"]["@remotion/cli"], "^4.0.0");
  const std::string video = test::readFile(project + "/src/Video.jsx");
  EXPECT_NE(video.find("VideoComp"), std::string::npos);
  EXPECT_NE(test::readFile(project + "/src/index.jsx").find("registerRoot"), std::string::npos);
  EXPECT_EQ(modeOf(project + "/src/Root.jsx"), 0644u);

  // A changed file is written again; what npm put there stays.
  test::writeFile(project + "/src/Video.jsx", "broken");
  fs::create_directories(project + "/node_modules/remotion");
  test::writeFile(project + "/node_modules/remotion/keep.js", "kept");
  // This request has to come before the two reads below, since it is what puts the changed file
  // back.
  EXPECT_EQ(status()["video"], not_ready);
  EXPECT_EQ(test::readFile(project + "/src/Video.jsx"), video);
  EXPECT_EQ(test::readFile(project + "/node_modules/remotion/keep.js"), "kept");

  // A folder of the command's name is no command; npm's link to a file is.
  fs::create_directories(shim());
  EXPECT_EQ(status()["video"], not_ready);
  // Removes an empty folder; remove() would fail on one with content. The name has to be free
  // before the link can be made.
  fs::remove(shim());
  test::writeFile(project + "/node_modules/remotion/cli.js", "#!/usr/bin/env node\n");
  // The target is relative to the folder holding the link, so it leads from .bin to the cli.js
  // written just above.
  fs::create_symlink("../remotion/cli.js", shim());
  EXPECT_EQ(status()["video"], (json{{"ready", true}, {"path", "Remotion"}}));
}

TEST_F(FactoryVideoE2E, StatusWithoutNpm) {
  // The PATH holds just the empty bin folder, so npm cannot be found. The answer then explains how
  // to get it and has no fix command, and the whole entry is compared to make sure of that.
  start({"PATH=" + bin.path()}, false);
  json s = json::parse(daemon->call("GET", "/factory/status").body, nullptr, false);
  EXPECT_EQ(s["video"], (json{{"ready", false},
                              {"error",
                               "chưa cài Remotion, và máy cũng chưa có npm. Cài Node.js và npm (Debian: apt-get install "
                               "nodejs npm) rồi KHỞI ĐỘNG LẠI TellVane — tiến trình đang chạy không thấy PATH mới."}}));
  // The project files are written even though npm is missing.
  EXPECT_TRUE(fs::exists(home.path() + "/remotion/src/Root.jsx"));
}

TEST_F(FactoryVideoE2E, ImageUploads) {
  start();
  auto upload = [&](const std::string& form) {
    return daemon->call("POST", "/factory/image",
                        test::CallOptions{}.withBody(form).withHeaders(
                            {"Content-Type: multipart/form-data; boundary=tvImg"}));
  };
  // The name ends in .jpg and the part says JPEG, but the bytes are a PNG's. The stored file ends
  // in .png, so its kind comes from the content.
  auto stored = upload(imageForm("image", "x.jpg", kPNG));
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string path = json::parse(stored.body)["path"];
  const std::string dir = home.path() + "/factory/images";
  EXPECT_EQ(fs::path(path).parent_path().string(), dir);
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(name.size(), 36u) << name;
  EXPECT_EQ(name.substr(32), ".png");
  // The first character that is not a lower-case hex digit is at position 32, the dot. So the name
  // is 32 hex digits plus the four characters of the ending, 36 in all.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
  EXPECT_EQ(test::readFile(path), kPNG);
  // The picture and its folder are open to their owner alone.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  struct Row {
    const char* what;
    std::string form;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  // The wave file opens with RIFF just as WEBP does, so a check of the first four bytes would let
  // it in. The 9 MiB picture is over the picture limit but fits the request limit, and so gets the
  // exact size message; the larger one already fails while the body is read.
  const std::vector<Row> rows = {
      {"11 bytes", imageForm("image", "a.png", kPNG.substr(0, 11)), "tệp quá ngắn để là một tấm ảnh"},
      {"wave", imageForm("image", "a.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16)),
       "chỉ nhận ảnh PNG, JPG, GIF hoặc WEBP"},
      {"no image part", imageForm("picture", "a.png", kPNG), "thiếu tệp ảnh"},
      {"9 MiB", imageForm("image", "a.png", kPNG + std::string((9u << 20) - kPNG.size(), 'p')),
       "ảnh 9 MB, vượt trần 8 MB"},
      {"body over 10 MiB", imageForm("image", "a.png", kPNG + std::string(10u << 20, 'p')), "đọc ảnh: "},
  };
  for (const Row& r : rows) {
    auto reply = upload(r.form);
    EXPECT_EQ(reply.status, 400) << r.what;
    if (r.error.ends_with(": ")) {
      EXPECT_TRUE(errorOf(reply).starts_with(r.error)) << r.what << ": " << reply.body;
    } else {
      EXPECT_EQ(errorOf(reply), r.error) << r.what;
    }
  }
  // The one file is the accepted upload: none of the refused ones left anything behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FactoryVideoE2E, SubtitlesToScenes) {
  start();
  auto scenes = [&](const json& body) {
    auto r = post("/factory/srt", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["scenes"];
  };
  // The byte order mark is a separate literal because the digit 1 right after it would be read as
  // part of the hex escape. Short fractions after a comma or a dot are accepted, and lines and
  // blocks are joined with spaces. The scene lasts from 1.5 to 6.0, which is 4.5 seconds with the
  // gap included. The unknown field is ignored.
  EXPECT_EQ(scenes({{"srt", "\xEF\xBB\xBF" "1\r\n00:00:01,5 --> 00:00:03.05\r\nXin\r\nchào\r\n\r\n"
                            "2\r\n00:00:04,000 --> 00:00:06,000\r\nbạn\r\n"},
                    {"extra", 1}}),
            (json{{{"text", "Xin chào bạn"}, {"sec", 4.5}}}));
  std::string srt;
  // Turns whole seconds into a subtitle time with the hour fixed at 00, so it holds for values
  // below 3600; the largest used here is 930.
  auto stamp = [](int s) { return fmt::format("00:{:02}:{:02},000", s / 60, s % 60); };
  // Neighbouring marks make five blocks of 10, 10, 9, 11 and 200 seconds. The first three join
  // into a scene of 29; adding the fourth would make 40, so it starts its own. The last is longer
  // than a scene may be and is cut to 120.
  const int marks[] = {0, 10, 20, 29, 40, 240};
  for (int i = 0; i + 1 < 6; ++i)
    srt += std::to_string(i + 1) + "\n" + stamp(marks[i]) + " --> " + stamp(marks[i + 1]) + "\nc" +
           std::to_string(i + 1) + "\n\n";
  EXPECT_EQ(scenes({{"srt", srt}}),
            (json{{{"text", "c1 c2 c3"}, {"sec", 29}}, {{"text", "c4"}, {"sec", 11}}, {{"text", "c5"}, {"sec", 120}}}));

  std::string many;
  // Each block already lasts 30 seconds and becomes a scene of its own, giving 31, one over the
  // limit. All blocks carry the number 1, so the numbering plays no part.
  for (int i = 0; i < 31; ++i) many += "1\n" + stamp(i * 30) + " --> " + stamp(i * 30 + 30) + "\nx\n\n";
  struct Row {
    json body;
    std::string error;
  };
  // Blank text and text without a time line get different messages: the first has nothing to read,
  // the second has no block that could be read.
  const std::vector<Row> rows = {
      {{{"srt", many}},
       "phụ đề này chia ra 31 cảnh, quá trần 30 cảnh một video. Cắt bớt phụ đề rồi dựng làm nhiều video"},
      {{{"srt", " \r\n\t "}}, "chưa có nội dung phụ đề"},
      {{{"srt", "no timing here"}},
       "không đọc được dòng phụ đề nào: tệp có đúng định dạng .srt không? (mỗi khối cần một dòng mốc thời gian dạng "
       "00:00:01,000 --> 00:00:04,000)"},
      {{{"srt", 5}}, "đọc phụ đề: json: cannot unmarshal number into Go struct field factorySRTReq.srt of type string"},
  };
  for (const Row& r : rows) {
    auto reply = post("/factory/srt", r.body);
    EXPECT_EQ(reply.status, 400) << r.body.dump();
    EXPECT_EQ(errorOf(reply), r.error);
  }
}

TEST_F(FactoryVideoE2E, RenderRefusalsInOrder) {
  start();
  const json text = {{"text", "a"}};
  json thirty_one = json::array();
  for (int i = 0; i < 31; ++i) thirty_one.push_back(text);
  struct Row {
    std::string body;
    int status;
    std::string error;
  };
  // Some rows break two rules to pin the order: 31 scenes with a bad aspect report the number of
  // scenes. Scenes are numbered from 1 in messages, and a picture without text is enough for a
  // scene. The last row passes every check on the request, with 0 seconds and a blank voice
  // allowed, and is stopped just because the framework is not installed.
  const std::vector<Row> rows = {
      {"[", 400, "đọc kịch bản: "},
      {R"({"scenes": [{"sec": "5"}]})", 400, "đọc kịch bản: "},
      {json{{"aspect", "9:16"}}.dump(), 400, "kịch bản chưa có cảnh nào"},
      {json{{"aspect", "4:5"}, {"scenes", thirty_one}}.dump(), 400, "tối đa 30 cảnh một video"},
      {json{{"aspect", "4:5"}, {"scenes", {text}}}.dump(), 400, "khổ hình không hợp lệ: 4:5"},
      {json{{"aspect", "1:1"}, {"engine", "lumora"}, {"scenes", {text}}}.dump(), 400,
       "loại video không hợp lệ: lumora"},
      {json{{"aspect", "1:1"}, {"scenes", {text, {{"text", "b"}, {"sec", 120.5}}}}}.dump(), 400,
       "cảnh 2: thời lượng phải trong khoảng 0–120 giây"},
      {json{{"aspect", "1:1"}, {"scenes", {{{"image", "/tmp/a.png"}}, {{"text", "  "}}}}}.dump(), 400, "cảnh 2 trống"},
      {json{{"aspect", "1:1"}, {"scenes", {text}}, {"voice", "nope"}}.dump(), 400, "giọng không hợp lệ: nope"},
      {json{{"aspect", "1:1"}, {"scenes", {text}}, {"voice", "vi-VN-HoaiMyNeural"}}.dump(), 400,
       "hiện chỉ video kiểu bảng trắng mới ghép được lời đọc"},
      {json{{"aspect", "16:9"}, {"engine", "video"}, {"scenes", {{{"image", "/tmp/a.png"}, {"sec", 0}}}}, {"voice", "  "}}
           .dump(),
       409, "chưa cài Remotion — xem phần trạng thái engine"},
  };
  for (const Row& r : rows) {
    auto reply = daemon->call("POST", "/factory/render", r.body);
    EXPECT_EQ(reply.status, r.status) << r.body << ": " << reply.body;
    // An expected text ending in a colon and a space is compared as a beginning, because the
    // parser's own words follow it.
    if (r.error.ends_with(": ")) {
      EXPECT_TRUE(errorOf(reply).starts_with(r.error)) << reply.body;
    } else {
      EXPECT_EQ(errorOf(reply), r.error) << r.body;
    }
  }
  // None of the refusals left a job in the list.
  EXPECT_EQ(json::parse(daemon->call("GET", "/factory/jobs").body), json::array());
}

TEST_F(FactoryVideoE2E, RenderThroughTheCommand) {
  // A browser the daemon finds on its PATH is handed to the framework.
  test::writeFile(bin.join("chromium"), "#!/bin/sh\nexit 0\n");
  ::chmod(bin.join("chromium").c_str(), 0755);
  // The script reports its progress and then waits, at most 1200 turns of 0.1 s or about two
  // minutes, so the test can read the running job. Its fourth argument is the output path, where
  // it writes some plain text in place of a video.
  installShim("echo 'Bundling 50%'\necho 'Rendered 3/9'\ni=0\nwhile [ ! -e '" + log.path() +
              "/go' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\nprintf 'mp4 stand-in' > \"$4\"\n");
  start();
  auto up = daemon->call("POST", "/factory/image",
                         test::CallOptions{}
                             .withBody(imageForm("image", "a.png", kPNG))
                             .withHeaders({"Content-Type: multipart/form-data; boundary=tvImg"}));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string picture = json::parse(up.body)["path"];
  // The two scenes cover both kinds of picture: an uploaded file and a web address. The zero
  // duration and the spaces around the origin are there to be changed by the daemon, as checked
  // below.
  const std::string id = render({{"title", "Chuyến đi"},
                                 {"aspect", "16:9"},
                                 {"origin", "  Media Studio  "},
                                 {"scenes",
                                  {{{"text", "Xin chào"}, {"image", picture}, {"sec", 1.5}},
                                   {{"text", ""}, {"image", "https://example.com/b.jpg"}, {"sec", 0}}}}});
  // "Rendered n/m" lines move the percent while the command runs.
  json seen;
  // 3 of 9 frames gives 33 percent, rounded down. The percentage in the bundling line is not the
  // value waited for.
  EXPECT_TRUE(test::eventually([&] {
    seen = job(id);
    return seen.value("percent", 0) == 33;
  })) << seen.dump();
  EXPECT_EQ(seen["state"], "running");
  EXPECT_EQ(seen["step"], "Dựng hình");
  test::writeFile(log.join("go"), "");
  json done = waitEnded(id);
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["file"], "video.mp4");
  EXPECT_EQ(done["percent"], 100);

  const std::string dir = home.path() + "/factory/" + id;
  EXPECT_EQ(test::readFile(log.join("args")),
            "render\nsrc/index.jsx\nVideoComp\n" + dir + "/video.mp4\n--props=" + dir +
                "/props.json\n--concurrency=2\n--log=info\n--browser-executable=" + bin.join("chromium") + "\n");
  // The command runs inside the project folder, which is what makes the relative path
  // src/index.jsx in its arguments work.
  EXPECT_EQ(trimmed(test::readFile(log.join("pwd"))), home.path() + "/remotion");
  EXPECT_EQ(modeOf(dir + "/props.json"), 0600u);
  const json props = json::parse(test::readFile(dir + "/props.json"));
  // The uploaded picture is embedded as a data address, while the web address is passed on
  // untouched. A duration of 0 becomes 5 seconds and 1.5 stays. Title and origin are not part of
  // what the framework gets.
  EXPECT_EQ(props, (json{{"aspect", "16:9"},
                         {"scenes",
                          {{{"text", "Xin chào"}, {"image", "data:image/png;base64," + encodeBase64(kPNG)}, {"sec", 1.5}},
                           {{"text", ""}, {"image", "https://example.com/b.jpg"}, {"sec", 5}}}}}));

  auto file = daemon->call("GET", "/factory/file/" + id);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "video/mp4");
  EXPECT_EQ(file.body, "mp4 stand-in");
  json media = json::parse(daemon->call("GET", "/factory/media").body);
  // Fatal on purpose: the checks below read the first entry, which has to exist.
  ASSERT_EQ(media.size(), 1u) << media.dump();
  EXPECT_EQ(media[0]["id"], id);
  EXPECT_EQ(media[0]["kind"], "video");
  EXPECT_EQ(media[0]["title"], "Chuyến đi");
  // The origin has lost the spaces it was sent with.
  EXPECT_EQ(media[0]["origin"], "Media Studio");
}

TEST_F(FactoryVideoE2E, RenderFailures) {
  start();
  const json scene = {{{"text", "a"}}};
  // 256 lines of 31 characters fill the kept head of 8 KiB exactly.
  installShim("i=0\nwhile [ $i -lt 400 ]; do printf 'head line %04d ................\\n' $i; i=$((i+1)); done\n"
              "echo tail-marker >&2\nexit 3\n");
  json failed = waitEnded(render({{"aspect", "9:16"}, {"scenes", scene}}));
  std::string head;
  for (int i = 250; i < 256; ++i) head += fmt::format("{}head line {:04} ................", i > 250 ? "\n" : "", i);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], "remotion dựng hỏng: " + head);

  // Exit code 0 is not enough: without a video file the job fails, with a message of its own.
  installShim("echo rendered nothing\nexit 0\n");
  failed = waitEnded(render({{"aspect", "9:16"}, {"scenes", scene}}));
  EXPECT_EQ(failed["error"], "remotion chạy xong nhưng không tạo ra tệp video");

  // Only lower-case web addresses stay addresses.
  fs::remove(log.join("args"));
  // The upper-case address is treated as a path to a local file and cannot be read. The argument
  // log was removed just before, so its absence below shows that the command was not started for
  // this job.
  failed = waitEnded(render({{"aspect", "1:1"}, {"scenes", {{{"image", "HTTP://example.com/a.png"}}}}}));
  EXPECT_TRUE(failed.value("error", "").starts_with("cảnh 1: đọc ảnh: ")) << failed.dump();
  EXPECT_NE(failed.value("error", "").find("HTTP://example.com/a.png"), std::string::npos) << failed.dump();
  EXPECT_FALSE(fs::exists(log.join("args")));
  EXPECT_EQ(json::parse(daemon->call("GET", "/factory/media").body), json::array());
}


// A real render: the framework from the project's own npm files (scripts/setup.sh
// installs them), linked in as the engine project's node_modules, drawing with
// Debian's Chromium. Twelve frames keep it short.
TEST_F(FactoryVideoE2E, RealRenderWithChromium) {
  const std::string modules = std::string(TV_SOURCE_DIR) + "/node_modules";
  ASSERT_TRUE(fs::exists(modules + "/.bin/remotion")) << "run scripts/setup.sh: " << modules << " lacks remotion";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "run scripts/setup.sh: Debian's chromium is missing";
  const std::string red = log.join("red.png");
  // Makes a single 64 by 64 frame of plain red, a colour easy to tell from the backdrop when the
  // finished video is measured.
  auto made = test::runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", red});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  start({"PATH=/usr/bin:/bin"}, false);
  // As a user would: the status writes the project, then its set-up brings node_modules.
  EXPECT_EQ(json::parse(daemon->call("GET", "/factory/status").body)["video"]["ready"], false);
  // The status request above created the project folder, which must exist before a link can be
  // made inside it.
  fs::create_directory_symlink(modules, home.path() + "/remotion/node_modules");
  EXPECT_EQ(json::parse(daemon->call("GET", "/factory/status").body)["video"]["ready"], true);

  auto up = daemon->call("POST", "/factory/image",
                         test::CallOptions{}
                             .withBody(imageForm("image", "red.png", test::readFile(red)))
                             .withHeaders({"Content-Type: multipart/form-data; boundary=tvImg"}));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string picture = json::parse(up.body)["path"];
  const std::string id = render({{"title", "Thử thật"},
                                 {"aspect", "16:9"},
                                 {"origin", " Studio "},
                                 {"scenes",
                                  {{{"text", "Xin chào"}, {"image", picture}, {"sec", 0.2}},
                                   {{"text", "Tạm biệt"}, {"sec", 0.2}}}}});
  json done;
  // Has its own limit of 280 seconds, since real drawing and encoding can outlast the minute that
  // waitEnded allows.
  EXPECT_TRUE(test::eventually(
      [&] {
        done = job(id);
        return done.value("state", "") == "done" || done.value("state", "") == "failed";
      },
      std::chrono::seconds(280)))
      << done.dump();
  ASSERT_EQ(done["state"], "done") << done.dump();

  const std::string dir = home.path() + "/factory/" + id;
  const std::string video = dir + "/video.mp4";
  EXPECT_EQ(modeOf(dir + "/props.json"), 0600u);
  const json props = json::parse(test::readFile(dir + "/props.json"));
  EXPECT_TRUE(props["scenes"][0].value("image", "").starts_with("data:image/png;base64,")) << props.dump();

  // Counting frames makes ffprobe decode the stream instead of relying on the file's header. It
  // reports the count as a string, hence the quotes around 12 below.
  auto probe = test::runProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", video});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const json info = json::parse(probe.out);
  const json& stream = info["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], 1920);
  EXPECT_EQ(stream["height"], 1080);
  // Two scenes of 0.2 seconds make 0.4 seconds, which is 12 frames at 30 a second, six for each
  // scene.
  EXPECT_EQ(stream["nb_read_frames"], "12");
  EXPECT_NEAR(std::stod(info["format"].value("duration", "0")), 0.4, 0.05) << probe.out;

  // The mean colour of a patch at the top middle of a frame: the uploaded red
  // picture in the first scene, the blue-grey backdrop in the second.
  auto patch = [&](int frame) {
    // Frames are numbered from 0, and the comma is escaped so that it does not end the filter. The
    // patch is 64 by 64 with its left edge at 928, which is (1920 - 64) / 2, so it sits in the
    // middle. The output is three bytes per pixel, without any header.
    auto r = test::runProcess({"ffmpeg", "-v", "error", "-i", video, "-vf",
                               fmt::format("select=eq(n\\,{}),crop=64:64:928:8", frame), "-frames:v", "1", "-f",
                               "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::array<long, 3> sum{};
    // The bound leaves out an incomplete last pixel. The cast matters because char may be signed,
    // and bright values would then count as negative.
    for (std::size_t i = 0; i + 2 < r.out.size(); i += 3)
      for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(r.out[i + c]);
    // At least 1, so empty output gives a mean of 0 instead of a division by zero; the check for
    // red then fails.
    const long n = std::max<long>(1, static_cast<long>(r.out.size() / 3));
    return std::array<long, 3>{sum[0] / n, sum[1] / n, sum[2] / n};
  };
  // Frames 0 to 5 belong to the first scene and 6 to 11 to the second, so 3 and 9 lie well inside
  // their scenes. The wide limits leave room for colour shifts from lossy encoding.
  const auto first = patch(3);
  EXPECT_GT(first[0], 180);
  EXPECT_LT(first[1], 70);
  EXPECT_LT(first[2], 70);
  const auto second = patch(9);
  EXPECT_LT(second[0], 100);
  // Blue has to exceed red by more than 15, so a plain grey or black frame does not pass as the
  // backdrop.
  EXPECT_GT(second[2], second[0] + 15);

  auto file = daemon->call("GET", "/factory/file/" + id);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "video/mp4");
  // The download is compared by size with the file on disk, so a truncated reply would fail here.
  EXPECT_EQ(file.body.size(), fs::file_size(video));
  json media = json::parse(daemon->call("GET", "/factory/media").body);
  ASSERT_EQ(media.size(), 1u) << media.dump();
  EXPECT_EQ(media[0]["id"], id);
  EXPECT_EQ(media[0]["origin"], "Studio");
}

}  // namespace
}  // namespace tv
