// The Lumora engine: its command line, result reading and failures through
// a stand-in generator, then the real generator under Debian's Python with
// OpenCV and NumPy, and a whole render in an environment prepare_env.py made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "factory/lumora.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::factory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Lists the top-level keys in the order they were written. Plain nlohmann::json sorts its keys, so
// the ordered variant is needed to check the order of the output.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const ojson j = ojson::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A home whose project "Python" is a shell stand-in: it records its
// arguments and PYTHONIOENCODING, then answers as the mode file says.
class LumoraStandIn : public ::testing::Test {
 protected:
  // Puts a shell script where the engine expects its interpreter. The script execs a real Python
  // on fake.py with the arguments unchanged, so in there sys.argv[1] is the lumora.py path,
  // sys.argv[2] the picture and sys.argv[3] the output file.
  void SetUp() override {
    const std::string py = lumoraPython(home.path());
    fs::create_directories(fs::path(py).parent_path());
    test::writeFile(work.join("fake.py"),
                    "import json, os, sys\n"
                    "d = os.path.dirname(os.path.abspath(__file__))\n"
                    "json.dump({'argv': sys.argv[1:], 'enc': os.environ.get('PYTHONIOENCODING', '')},\n"
                    "          open(os.path.join(d, 'seen.json'), 'w'))\n"
                    "mode = open(os.path.join(d, 'mode')).read().strip()\n"
                    "out = {'js': sys.argv[3], 'ma': 'k1', 'w': 30, 'h': 20, 'so_net': 4}\n"
                    "if '--khong-xem' not in sys.argv: out['xem'] = sys.argv[3][:-3] + '-xem.html'\n"
                    "if mode == 'warn': print('UserWarning: something', file=sys.stderr, flush=True)\n"
                    "if mode == 'empty': out['js'] = ''\n"
                    "if mode == 'fail': print('  boom  '); sys.exit(3)\n"
                    "print(json.dumps(out))\n");
    test::writeFile(py, "#!/bin/sh\nexec " + test::python3() + " '" + work.join("fake.py") + "' \"$@\"\n");
    ::chmod(py.c_str(), 0755);
    // fake.py reads the mode file on each run, so it has to exist before the first render.
    mode("ok");
  }
  void mode(const std::string& m) { test::writeFile(work.join("mode"), m); }
  // Holds the latest run only, since each run overwrites seen.json.
  json seen() { return json::parse(test::readFile(work.join("seen.json"))); }
  test::TempDir home, work;
};

TEST_F(LumoraStandIn, ArgumentsPassed) {
  const std::string script = lumoraScript(home.path(), "lumora.py");
  using V = std::vector<std::string>;
  struct Row {
    bool preview;
    double seconds;
    std::string key, config;
    V tail;
  };
  // Seconds are printed with six significant digits: 4.0 * 240 / 124 = 7.741935... becomes
  // 7.74194. Zero or negative seconds leave out --dai. A key of blanks is dropped, but " a b " is
  // passed on untrimmed. An empty config, "{}" and "null" are dropped, while "[]" goes through.
  const Row rows[] = {
      {true, 4.0 * 240 / 124, "", "", {"--dai", "7.74194"}},
      {true, 2.5, "nen_sao", R"({"kieu":"laser"})", {"--dai", "2.5", "--ma", "nen_sao", "--cau-hinh", R"({"kieu":"laser"})"}},
      {true, 0, "   ", "{}", {}},
      {false, -1, " a b ", "null", {"--ma", " a b ", "--khong-xem"}},
      {true, 1234567, "", "[]", {"--dai", "1.23457e+06", "--cau-hinh", "[]"}},
      {true, 0.00005, "", "", {"--dai", "5e-05"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seconds);
    auto got = RenderLumora(background(), home.path(), "/pics/a b.png", "/out/x.js", r.preview, r.seconds, r.key,
                            r.config);
    ASSERT_OK(got);
    V want = {script, "/pics/a b.png", "/out/x.js"};
    want.insert(want.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(seen()["argv"].get<V>(), want);
    EXPECT_EQ(seen()["enc"], "utf-8");
    EXPECT_EQ(got->preview.empty(), !r.preview);
  }
  // The project was written out beside the stand-in.
  EXPECT_TRUE(fs::is_regular_file(lumoraScript(home.path(), "khuon.js")));
}

TEST_F(LumoraStandIn, ResultsAndFailures) {
  auto ok = RenderLumora(background(), home.path(), "p.png", "/o/e.js", true, 0, "", "");
  ASSERT_OK(ok);
  // The generator's keys are renamed on the way out: ma to key, w and h to width and height,
  // so_net to lines, xem to preview.
  EXPECT_EQ(encodeLumoraResult(*ok),
            R"({"js":"/o/e.js","preview":"/o/e-xem.html","key":"k1","width":30,"height":20,"lines":4})");
  auto quiet = RenderLumora(background(), home.path(), "p.png", "/o/e.js", false, 0, "", "");
  ASSERT_OK(quiet);
  // Without a preview the key is left out rather than written as an empty string.
  EXPECT_EQ(encodeLumoraResult(*quiet), R"({"js":"/o/e.js","key":"k1","width":30,"height":20,"lines":4})");

  mode("warn");
  auto warned = RenderLumora(background(), home.path(), "p.png", "/o/e.js", true, 0, "", "");
  ASSERT_FALSE(warned);
  EXPECT_TRUE(warned.error().message().starts_with("Lumora trả kết quả không hợp lệ: ")) << warned.error().message();
  // Here the object parses, but an empty js path counts as no script made.
  mode("empty");
  auto empty = RenderLumora(background(), home.path(), "p.png", "/o/e.js", true, 0, "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Lumora không tạo tệp JavaScript");
  // With a non-zero exit the output isn't parsed: trimmed, it becomes the text of the error.
  mode("fail");
  auto failed = RenderLumora(background(), home.path(), "p.png", "/o/e.js", true, 0, "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Lumora hỏng: boom");

  // Outputs that are not the result object.
  for (const char* bad : {"", "[1]", R"({"js":"a","w":"wide"})", "{\"js\":\"a\"}\n{\"js\":\"b\"}"}) {
    // No output, an array, a width of the wrong type and two objects in a row all fail. The output
    // must be one object with fields of the expected types.
    auto r = parseLumoraOutput(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("Lumora trả kết quả không hợp lệ: ")) << r.error().message();
  }

  // With the interpreter gone the render is refused up front, with its own message instead of a
  // failed start.
  fs::remove(lumoraPython(home.path()));
  EXPECT_FALSE(LumoraReady(home.path()));
  auto unready = RenderLumora(background(), home.path(), "p.png", "/o/e.js", true, 0, "", "");
  ASSERT_FALSE(unready);
  EXPECT_EQ(unready.error().message(), "chưa cài môi trường Lumora");
  // Any kind of entry at the interpreter's path counts, a dangling link too.
  fs::create_symlink(work.join("nowhere"), lumoraPython(home.path()));
  // So readiness says that something is at the path, not that it can run.
  EXPECT_TRUE(LumoraReady(home.path()));
}

TEST_F(LumoraStandIn, CancelKillsTheGenerator) {
  mode("ok");
  // exec makes the sleep take over the shell's process, so killing that process ends it. The odd
  // duration is a marker for finding this very sleep among the live processes.
  test::writeFile(lumoraPython(home.path()), "#!/bin/sh\necho started\nexec sleep 52.71\n");
  auto [ctx, cancel] = withCancel(background());
  // RenderLumora blocks the test's thread, so the cancel comes from another one. It waits until
  // the sleep is running, which makes the cancel hit a live child and not a render yet to start.
  std::thread stopper([&, c = cancel] {
    EXPECT_TRUE(test::eventually([&] { return !test::livePidsWith({"sleep", "52.71"}).empty(); }));
    c();
  });
  auto r = RenderLumora(ctx, home.path(), "p.png", "/o/e.js", true, 0, "", "");
  // Join before the first ASSERT: a failing ASSERT returns at once, and destroying a joinable
  // std::thread terminates the program.
  stopper.join();
  ASSERT_FALSE(r);
  // What the child printed before it was killed ends up in the error, as for a run that fails by
  // itself.
  EXPECT_EQ(r.error().message(), "Lumora hỏng: started");
  EXPECT_TRUE(test::eventually([] { return test::livePidsWith({"sleep", "52.71"}).empty(); }));
}

// The generator itself under Debian's Python, from the project tree.
class LumoraGenerator : public ::testing::Test {
 protected:
  // Only the project files are written; the tests call the system's Python directly, so no
  // prepared environment is needed.
  void SetUp() override { ASSERT_OK(EnsureLumoraProject(home.path())); }
  // Puts the interpreter and the script ahead of the given arguments. The fixed encoding lets the
  // Vietnamese messages compare equal under whatever locale the tests run in.
  test::ProcResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {test::python3(), lumoraScript(home.path(), "lumora.py")});
    test::ProcOptions opt;
    opt.set_env = {"PYTHONIOENCODING=utf-8"};
    return test::runProcess(args, opt);
  }
  // Draws a picture with OpenCV: `body` sees numpy as np, cv2 and `path`.
  void picture(const std::string& path, const std::string& body) {
    // The path travels as an argument and not inside the program text, so spaces and accents need
    // no quoting.
    auto r = test::runProcess({test::python3(), "-c", "import sys, cv2, numpy as np\npath = sys.argv[1]\n" + body,
                               path});
    // This ASSERT returns from the helper only. The calling test goes on and would fail again when
    // the generator can't read the picture.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  test::TempDir home, pics;
};

// Black shapes on a white picture 120 wide and 90 high (NumPy gives rows first). It stops short of
// saving, so a test can add an alpha channel before it writes the file.
constexpr const char* kLineDrawing =
    "img = np.full((90, 120, 3), 255, np.uint8)\n"
    "cv2.rectangle(img, (10, 10), (110, 80), (0, 0, 0), 2)\n"
    "cv2.line(img, (10, 80), (110, 10), (0, 0, 0), 2)\n"
    "cv2.circle(img, (60, 45), 18, (0, 0, 0), 2)\n";

TEST_F(LumoraGenerator, SelfTestAndUsage) {
  auto kiem = run({"--kiem"});
  EXPECT_EQ(kiem.exit_code, 0) << kiem.err;
  EXPECT_EQ(kiem.out, "kiem OK\n");
  auto usage = run({});
  EXPECT_NE(usage.exit_code, 0);
  // Standard output stays empty on a usage error, so a caller can't mistake the help text for a
  // result.
  EXPECT_EQ(usage.out, "");
  auto unreadable = run({pics.join("missing.png")});
  EXPECT_NE(unreadable.exit_code, 0);
  EXPECT_EQ(unreadable.err, "không đọc được ảnh: " + pics.join("missing.png") + "\n");
  // A file that exists but holds no picture gets the same message as a missing one.
  test::writeFile(pics.join("junk.png"), "not a picture");
  EXPECT_EQ(run({pics.join("junk.png")}).err, "không đọc được ảnh: " + pics.join("junk.png") + "\n");
}

TEST_F(LumoraGenerator, PictureToScript) {
  // The name has accents and spaces to show how the key is derived: "Ảnh đẹp 01" becomes nh_p_01,
  // with the accented letters dropped and each gap turned into one underscore. The output files
  // keep the full name and land beside the picture.
  const std::string pic = pics.join("Ảnh đẹp 01.png");
  picture(pic, std::string(kLineDrawing) + "cv2.imwrite(path, img)\n");
  auto r = run({pic, "--dai", "5", "--cau-hinh", R"({"kieu":"laser","mau":"#00ff00"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(keysOf(r.out), (std::vector<std::string>{"js", "ma", "w", "h", "so_net", "xem"}));
  const json res = json::parse(r.out);
  EXPECT_EQ(res["ma"], "nh_p_01");
  EXPECT_EQ(res["js"], pics.join("Ảnh đẹp 01-lumora.js"));
  EXPECT_EQ(res["xem"], pics.join("Ảnh đẹp 01-lumora-xem.html"));
  EXPECT_EQ(res["w"], 120);
  EXPECT_EQ(res["h"], 90);
  EXPECT_GE(res["so_net"].get<int>(), 3);

  const std::string js = test::readFile(res["js"]);
  // Both markers must have been replaced by content; one left behind would mean an unfilled
  // template.
  EXPECT_EQ(js.find("/*DAU*/"), std::string::npos);
  EXPECT_EQ(js.find("/*DU_LIEU*/"), std::string::npos);
  EXPECT_NE(js.find("DAU.dom_dom"), std::string::npos);
  // The data is the last argument of the call that ends the script. Searching from the back finds
  // that call, and the text between this lead and the final ");" is plain JSON.
  const std::string lead = "(typeof window !== 'undefined' ? window : globalThis, ";
  const std::size_t at = js.rfind(lead);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = js.rfind(");");
  const json data = json::parse(js.substr(at + lead.size(), end - at - lead.size()));
  EXPECT_EQ(data["ma"], "nh_p_01");
  // The --dai value is merged into the configuration as a number, beside the keys given on the
  // command line.
  EXPECT_EQ(data["cfg"], json::parse(R"({"kieu":"laser","mau":"#00ff00","dai":5.0})"));
  // 120 / 32 is 3.75 and rounds to 4, so the floor of 20 applies.
  EXPECT_EQ(data["ngan"], 20);
  EXPECT_TRUE(data["anh"].get<std::string>().starts_with("data:image/webp;base64,"));
  ASSERT_EQ(data["duong"].size(), res["so_net"].get<std::size_t>());
  std::size_t last = SIZE_MAX;
  for (const json& stroke : data["duong"]) {
    EXPECT_LE(stroke.size(), last);  // point counts fall or stay level
    // Points are in the picture's own pixels, so x stays below the width of 120 and y below the
    // height of 90.
    for (const json& p : stroke) {
      EXPECT_GE(p[0].get<int>(), 0);
      EXPECT_LT(p[0].get<int>(), 120);
      EXPECT_GE(p[1].get<int>(), 0);
      EXPECT_LT(p[1].get<int>(), 90);
    }
  }

  const std::string page = test::readFile(res["xem"]);
  EXPECT_NE(page.find("<title>Lumora — nh_p_01</title>"), std::string::npos);
  EXPECT_NE(page.find("data-lumora=\"nh_p_01\""), std::string::npos);
  EXPECT_NE(page.find("window.seek"), std::string::npos);

  // ngan follows the longer side: max(20, round(side / 32)), halves to even.
  const std::string wide = pics.join("wide.png");
  picture(wide, "img = np.full((40, 720, 3), 255, np.uint8)\ncv2.line(img, (5, 20), (700, 20), (0, 0, 0), 2)\n"
                "cv2.imwrite(path, img)\n");
  // The folder "out" is never created: the path is expected back with its dot segments resolved.
  auto w = run({wide, pics.join("out/../wide.js"), "--ma", "rong", "--khong-xem"});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(keysOf(w.out), (std::vector<std::string>{"js", "ma", "w", "h", "so_net"}));
  EXPECT_EQ(json::parse(w.out)["js"], pics.join("wide.js"));
  EXPECT_FALSE(fs::exists(pics.join("wide-xem.html")));
  // 720 / 32 is 22.5, a tie, which goes to the even 22 and not to 23.
  EXPECT_NE(test::readFile(pics.join("wide.js")).find("\"ngan\":22,"), std::string::npos);
}

TEST_F(LumoraGenerator, TransparentBackgroundHasNoLines) {
  // The same drawing, once opaque and once with the whole picture transparent.
  const std::string opaque = pics.join("opaque.png"), clear = pics.join("clear.png");
  picture(opaque, std::string(kLineDrawing) + "cv2.imwrite(path, img)\n");
  // The colours are the same as in the opaque file and only the zero-filled fourth channel
  // differs, so the missing lines can only come from the transparency.
  picture(clear, std::string(kLineDrawing) +
                     "a = np.zeros((90, 120, 1), np.uint8)\ncv2.imwrite(path, np.concatenate([img, a], axis=2))\n");
  auto o = run({opaque, "--khong-xem"});
  auto c = run({clear, "--khong-xem"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_GT(json::parse(o.out)["so_net"].get<int>(), 0);
  // No lines at all is a valid result with exit code 0, not an error.
  EXPECT_EQ(json::parse(c.out)["so_net"], 0);
  EXPECT_EQ(json::parse(c.out)["ma"], "clear");
}

// prepare_env.py on a fresh home, then a whole render through the engine.
TEST(LumoraRender, PreparedEnvironment) {
  test::TempDir home, pics;
  // Writes out prepare_env.py along with the generator, so it has to come before the script is
  // run. The project files alone don't make the engine ready.
  ASSERT_OK(EnsureLumoraProject(home.path()));
  EXPECT_FALSE(LumoraReady(home.path()));
  test::ProcOptions slow;
  // The first run builds the whole environment, so it gets a far longer limit than the second run
  // below, which uses the default.
  slow.timeout = std::chrono::minutes(4);
  auto prep = test::runProcess({test::python3(), lumoraScript(home.path(), "prepare_env.py")}, slow);
  ASSERT_EQ(prep.exit_code, 0) << prep.out << prep.err;
  ASSERT_TRUE(LumoraReady(home.path()));
  // The marker line has to come last; the first run may print other lines before it.
  EXPECT_TRUE(prep.out.ends_with("LUMORA_READY=" + lumoraPython(home.path()) + "\n")) << prep.out;
  // A second run finds everything in place.
  auto again = test::runProcess({test::python3(), lumoraScript(home.path(), "prepare_env.py")});
  // The exact comparison shows that the second run printed the marker line and nothing else.
  EXPECT_EQ(again.out, "LUMORA_READY=" + lumoraPython(home.path()) + "\n") << again.err;

  const std::string pic = pics.join("ve.png");
  auto drawn = test::runProcess({test::python3(), "-c",
                                 std::string("import sys, cv2, numpy as np\n") + kLineDrawing +
                                     "cv2.imwrite(sys.argv[1], img)\n",
                                 pic});
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  auto r = RenderLumora(background(), home.path(), pic, pics.join("ve.js"), true, 4.0 * 240 / 124, "", "{}");
  ASSERT_OK(r);
  const std::string text = encodeLumoraResult(*r);
  EXPECT_EQ(keysOf(text), (std::vector<std::string>{"js", "preview", "key", "width", "height", "lines"}));
  EXPECT_EQ(r->js, pics.join("ve.js"));
  EXPECT_EQ(r->preview, pics.join("ve-xem.html"));
  EXPECT_EQ(r->key, "ve");
  EXPECT_EQ(r->width, 120);
  EXPECT_EQ(r->height, 90);
  EXPECT_GT(r->lines, 0);
  EXPECT_TRUE(fs::is_regular_file(r->js));
  EXPECT_TRUE(fs::is_regular_file(r->preview));
  // The 7.741935... seconds reach the script as the six-digit number put on the command line.
  EXPECT_NE(test::readFile(r->js).find("\"dai\":7.74194"), std::string::npos);

  // Zero seconds, a blank key and a "null" config all count as not given, so this runs with the
  // generator's defaults.
  auto bare = RenderLumora(background(), home.path(), pic, pics.join("bare.js"), false, 0, " ", "null");
  ASSERT_OK(bare);
  EXPECT_EQ(keysOf(encodeLumoraResult(*bare)), (std::vector<std::string>{"js", "key", "width", "height", "lines"}));
  EXPECT_FALSE(fs::exists(pics.join("bare-xem.html")));

  auto missing = RenderLumora(background(), home.path(), pics.join("none.png"), pics.join("n.js"), true, 0, "", "");
  ASSERT_FALSE(missing);
  // The generator's own message reaches the caller with its line break trimmed.
  EXPECT_EQ(missing.error().message(), "Lumora hỏng: không đọc được ảnh: " + pics.join("none.png"));
}

}  // namespace
}  // namespace tv::factory
