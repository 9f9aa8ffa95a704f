// The slide-show engine's pure parts (progress lines, log tails, inlined
// pictures, the template's sizes and frame counts), the picture store and
// the subtitle planner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "factory/images.h"
#include "factory/remotion.h"
#include "factory/subtitles.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::factory {
namespace {

// The length is given because the literal holds NUL bytes and would otherwise end at the first.
// The 16 bytes are the 8-byte signature, the 4-byte chunk length and "IHDR".
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(FactoryRemotion, PercentOfOutputLines) {
  struct Row {
    std::string line;
    bool found;
    int64_t pct;
  };
  // The first percentage in the line wins, and 100 is held to 99. Over 100, without digits or too
  // big for an int64_t, it doesn't count. A fraction is read on "Rendered" lines only, with a
  // total above zero and a part no larger than it: 3/9 gives 33, and 9/9 again 99.
  const Row rows[] = {
      {"Rendered 45% (135/300)", true, 45},
      {"Bundling 100%", true, 99},
      {"Bundling 150%", false, 0},
      {"% done", false, 0},
      {"ab% done", false, 0},
      {"12% then 40%", true, 12},
      {"0%", true, 0},
      {"99999999999999999999%", false, 0},
      {"Rendered 3/9", true, 33},
      {"Rendered 9/9", true, 99},
      {"Rendered 0/0", false, 0},
      {"Rendered 10/9", false, 0},
      {"Encoded 3/9", false, 0},
      {"nothing here", false, 0},
  };
  for (const Row& r : rows) {
    auto [pct, found] = remotionPercent(r.line);
    EXPECT_EQ(found, r.found) << r.line;
    if (r.found) {
      EXPECT_EQ(pct, r.pct) << r.line;
    }
  }
}

TEST(FactoryRemotion, LastLines) {
  struct Row {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // Line breaks at the end don't count as lines, so the last two of "a\nb\nc\n\n" are b and c. A
  // text with fewer lines than asked for comes back whole.
  const Row rows[] = {
      {"a\nb\nc\n\n", 2, "b\nc"}, {"x", 6, "x"}, {"", 3, ""}, {"1\n2\n3\n4\n5\n6\n7\n8", 6, "3\n4\n5\n6\n7\n8"},
  };
  for (const Row& r : rows) EXPECT_EQ(lastLines(r.text, r.n), r.want) << r.text;
}

TEST(FactoryRemotion, DataURIOfLocalPictures) {
  test::TempDir dir;
  struct Row {
    std::string name;
    std::size_t size;
    std::string want;  // media type, or the start of the error
  };
  const std::size_t cap = 8u << 20;
  // The type follows from the extension, in either case, and falls back to image/png; the content
  // isn't looked at, as the files hold only the letter z. The cap itself is allowed and one byte
  // more is refused, with both sizes shown as 8 MB.
  const Row rows[] = {
      {"a.JPEG", 4, "image/jpeg"}, {"a.jpg", 4, "image/jpeg"}, {"a.gif", 4, "image/gif"},
      {"a.webp", 4, "image/webp"}, {"a.bmp", 4, "image/png"},  {"noext", 4, "image/png"},
      {"exact.png", cap, "image/png"}, {"big.png", cap + 1, "ảnh big.png nặng 8 MB, vượt trần 8 MB"},
  };
  for (const Row& r : rows) {
    const std::string path = dir.join(r.name);
    test::writeFile(path, std::string(r.size, 'z'));
    auto uri = dataURI(path);
    if (r.want.starts_with("image/")) {
      ASSERT_TRUE(uri) << r.name << ": " << uri.error().message();
      const std::string head = "data:" + r.want + ";base64,";
      ASSERT_TRUE(uri->starts_with(head)) << r.name;
      // Decoding the rest proves that the whole file was inlined, up to the 8 MB one.
      EXPECT_EQ(*decodeBase64(uri->substr(head.size())), std::string(r.size, 'z')) << r.name;
    } else {
      ASSERT_FALSE(uri) << r.name;
      EXPECT_EQ(uri.error().message(), r.want);
    }
  }
  auto missing = dataURI(dir.join("gone.png"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("đọc ảnh: ")) << missing.error().message();
}

// The template's composition, evaluated by Node with React and the
// framework replaced by recorders: the size and frame count its metadata
// gives for each props file.
TEST(FactoryRemotion, TemplateSizesAndFrameCounts) {
  test::TempDir home;
  ASSERT_OK(EnsureProject(home.path()));
  const std::string loader = home.join("loader.mjs");
  // resolve() sends the two packages to "stub:" addresses and load() serves their source from the
  // table. Node has no loader for .jsx, so those files are handed over as plain modules, which
  // works only while the template contains no JSX syntax. shortCircuit tells Node that the hook
  // deliberately didn't call the next one.
  test::writeFile(loader, R"(import { readFileSync } from "node:fs";
export async function resolve(spec, ctx, next) {
  if (spec === "react" || spec === "remotion") return { url: "stub:" + spec, shortCircuit: true };
  return next(spec, ctx);
}
const stubs = {
  "stub:react": "export default { createElement: (type, props) => ({ type, props }) };",
  "stub:remotion": "export const Composition = 'Composition', AbsoluteFill = 'A', Img = 'I', Sequence = 'S';" +
    "export const registerRoot = () => {}, interpolate = () => 0, useCurrentFrame = () => 0;" +
    "export const useVideoConfig = () => ({ fps: 30, width: 1080 });",
};
export async function load(url, ctx, next) {
  if (stubs[url]) return { format: "module", source: stubs[url], shortCircuit: true };
  if (url.endsWith(".jsx")) return { format: "module", source: readFileSync(new URL(url)), shortCircuit: true };
  return next(url, ctx);
}
)");
  struct Row {
    std::string props;
    int width, height, frames;
  };
  // At 30 frames a second 1.5 s is 45 frames and 0.05 s is 1.5, rounded to 2: together 47. A scene
  // whose sec is missing, zero or not a number lasts 5 s, so three make 450. Tiny and negative
  // lengths count one frame each, hence 2. Without a usable scene list the video lasts 30 frames.
  // The 4:5 aspect gets the same size as 9:16.
  const Row rows[] = {
      {R"({"aspect":"4:5","scenes":[{"sec":2}]})", 1080, 1920, 60},
      {R"({"aspect":"16:9","scenes":[{"sec":1.5},{"sec":0.05}]})", 1920, 1080, 47},
      {R"({"aspect":"1:1","scenes":[{}, {"sec":0}, {"sec":"x"}]})", 1080, 1080, 450},
      {R"({"aspect":"9:16","scenes":[{"sec":0.01},{"sec":-3}]})", 1080, 1920, 2},
      {R"({"aspect":"16:9"})", 1920, 1080, 30},
      {R"({"aspect":"16:9","scenes":[]})", 1920, 1080, 30},
      {R"({"aspect":"16:9","scenes":"no"})", 1920, 1080, 30},
  };
  // All props go into one JavaScript array, so a single Node run answers all the rows. The answers
  // come back in the same order and are matched by index.
  std::string cases = "[";
  for (const Row& r : rows) cases += (cases.size() > 1 ? "," : "") + r.props;
  cases += "]";
  const std::string main = home.join("main.mjs");
  // The hooks must be registered before the template loads. A static import would be resolved
  // first, so the root is imported dynamically. The stubbed createElement returns its arguments as
  // an object, which is why RemotionRoot().props are the composition's own props.
  test::writeFile(main, "import { register } from 'node:module';\nregister('./loader.mjs', import.meta.url);\n"
                        "const { RemotionRoot } = await import('./remotion/src/Root.jsx');\n"
                        "const c = RemotionRoot().props;\n"
                        "const out = " + cases + ".map((props) => c.calculateMetadata({ props }));\n"
                        "console.log(JSON.stringify({ id: c.id, fps: c.fps, out }));\n");
  auto run = test::runProcess({"node", main});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << run.start_error;
  auto got = nlohmann::json::parse(run.out);
  EXPECT_EQ(got["id"], "VideoComp");
  EXPECT_EQ(got["fps"], 30);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& m = got["out"][i];
    EXPECT_EQ(m["width"], rows[i].width) << rows[i].props;
    EXPECT_EQ(m["height"], rows[i].height) << rows[i].props;
    EXPECT_EQ(m["durationInFrames"], rows[i].frames) << rows[i].props;
  }
}

TEST(FactoryImages, CheckAndStore) {
  struct Row {
    const char* what;
    std::string bytes;
    std::string want;  // extension, or the error
  };
  // The leading bytes decide, and at least 12 are needed: the JPG and GIF rows have exactly 12,
  // the cut PNG 11. RIFF alone isn't enough, since a WAV file starts that way too; the bytes from
  // offset 8 must read WEBP. The RIFF rows give their length because they contain NUL bytes.
  const Row rows[] = {
      {"png", kPNG, ".png"},
      {"jpg", "\xff\xd8\xff" + std::string(9, 'j'), ".jpg"},
      {"gif87", "GIF87a" + std::string(6, 'g'), ".gif"},
      {"gif89", "GIF89a" + std::string(6, 'g'), ".gif"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ".webp"},
      {"wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "chỉ nhận ảnh PNG, JPG, GIF hoặc WEBP"},
      {"11 bytes of png", kPNG.substr(0, 11), "tệp quá ngắn để là một tấm ảnh"},
      {"text", "hello, world!", "chỉ nhận ảnh PNG, JPG, GIF hoặc WEBP"},
  };
  test::TempDir home;
  for (const Row& r : rows) {
    auto ext = checkImage(r.bytes);
    // Storing runs the same check, so both calls must fail with the same message.
    auto stored = AddImage(home.path(), r.bytes);
    if (r.want.starts_with(".")) {
      ASSERT_TRUE(ext) << r.what;
      EXPECT_EQ(*ext, r.want) << r.what;
      ASSERT_TRUE(stored) << r.what << ": " << stored.error().message();
      const std::string name = std::filesystem::path(*stored).filename().string();
      // The stored name is 32 lowercase hex digits plus the extension found in the content, so the
      // first character that isn't a hex digit is the dot at position 32.
      EXPECT_EQ(name.size(), 32 + r.want.size()) << name;
      EXPECT_TRUE(name.ends_with(r.want)) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
      EXPECT_EQ(test::readFile(*stored), r.bytes);
      struct stat st {};
      ASSERT_EQ(::stat(stored->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(ext) << r.what;
      EXPECT_EQ(ext.error().message(), r.want) << r.what;
      ASSERT_FALSE(stored) << r.what;
      EXPECT_EQ(stored.error().message(), r.want) << r.what;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/factory/images").c_str(), &st), 0);
  // The folder is closed to other users as well as the files in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FactoryImages, SizeLimits) {
  test::TempDir home;
  auto empty = AddImage(home.path(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "chưa chọn ảnh nào");
  // Exactly 8 MB, signature included, is still accepted; one more byte is refused below, though
  // the message rounds it to 8 MB.
  std::string exact = kPNG + std::string((8u << 20) - kPNG.size(), 'p');
  EXPECT_TRUE(AddImage(home.path(), exact));
  auto over = AddImage(home.path(), exact + "p");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "ảnh 8 MB, vượt trần 8 MB");
  auto nine = AddImage(home.path(), kPNG + std::string((9u << 20) - kPNG.size(), 'p'));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().message(), "ảnh 9 MB, vượt trần 8 MB");
  // Nothing refused was written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() + "/factory/images"),
                          std::filesystem::directory_iterator()),
            1);
}

// One SRT block; the blank line at its end separates it from the next.
std::string cue(int n, const std::string& from, const std::string& to, const std::string& text) {
  return std::to_string(n) + "\n" + from + " --> " + to + "\n" + text + "\n\n";
}

// Whole seconds as an SRT time: 3661 gives 01:01:01,000.
std::string stamp(int sec) { return fmt::format("{:02}:{:02}:{:02},000", sec / 3600, sec / 60 % 60, sec % 60); }

// Cues back to back over the given second marks.
std::string cuesAt(const std::vector<int>& marks) {
  // n marks make n - 1 cues with the texts c1, c2 and so on: {0, 10, 20} gives 0 to 10 and 10 to
  // 20.
  std::string s;
  for (std::size_t i = 0; i + 1 < marks.size(); ++i)
    s += cue(static_cast<int>(i) + 1, stamp(marks[i]), stamp(marks[i + 1]), "c" + std::to_string(i + 1));
  return s;
}

TEST(FactorySubtitles, ParseCues) {
  // Fractions are read as decimals, not as counts of milliseconds: ",5" is 500 ms and ".05" is 50
  // ms, after a comma or a dot alike. The second cue has no text and is kept.
  const std::string plain = "1\n00:00:01,5 --> 00:00:02.05\nHello\nworld\n\n2\n00:00:03,000 --> 00:00:04,000\n\n";
  std::string bom = "\xEF\xBB\xBF" + plain;
  std::string crlf;
  // The second variant has a byte order mark and CRLF line ends, and must parse to the same cues.
  for (char c : bom) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {plain, crlf}) {
    auto cues = ParseSRT(text);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].StartMs, 1500);
    EXPECT_EQ(cues[0].EndMs, 2050);
    EXPECT_EQ(cues[0].Text, "Hello world");
    EXPECT_EQ(cues[1].Text, "");
    EXPECT_EQ(cues[1].Index, 2);
  }
  // Unreadable blocks are skipped and the running index has no gap; blank
  // lines between blocks may hold spaces; later "-->" lines are text.
  auto cues = ParseSRT("12\n \t\n1\n00:00:01,000 -->\nlost\n\n7\n00:00:05,000 --> 00:00:06,005\n a --> b \n");
  ASSERT_EQ(cues.size(), 1u);
  // The two blocks before it were dropped, so this cue is numbered 1 and not the 7 written in the
  // file.
  EXPECT_EQ(cues[0].Index, 1);
  EXPECT_EQ(cues[0].EndMs, 6005);
  EXPECT_EQ(cues[0].Text, "a --> b");
  // Minutes above 59 are taken as they are: 1 h, 75 min and 500 ms make 8,100,500.
  EXPECT_EQ(srtToMs("1", "75", "00", "5"), 3600000 + 75 * 60000 + 500);
  EXPECT_EQ(srtToMs("0", "00", "00", "05"), 50);
}

TEST(FactorySubtitles, GroupIntoScenes) {
  struct Row {
    const char* what;
    std::vector<int> marks;
    std::vector<std::pair<int, int>> scenes;  // seconds
  };
  // A scene closes once it spans 30 s, and a cue that would stretch it past 35 s starts the next
  // one. In the second row three cues span 29 s and the fourth would make 40, so the scene ends at
  // 29. In the last row the 195-second cue can't join the first, which stays a scene of 5 s, and
  // it stands alone itself.
  const Row rows[] = {
      {"span reaches 30 s", {0, 10, 20, 31}, {{0, 31}}},
      {"next cue would pass 35 s", {0, 10, 20, 29, 40}, {{0, 29}, {29, 40}}},
      {"exactly 35 s is taken", {0, 10, 20, 29, 35, 40}, {{0, 35}, {35, 40}}},
      {"one long cue alone", {0, 5, 200, 205}, {{0, 5}, {5, 200}, {200, 205}}},
  };
  for (const Row& r : rows) {
    auto scenes = GroupSRTScenes(ParseSRT(cuesAt(r.marks)), 30, 25, 35);
    ASSERT_EQ(scenes.size(), r.scenes.size()) << r.what;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      EXPECT_EQ(scenes[i].Index, static_cast<int64_t>(i) + 1) << r.what;
      EXPECT_EQ(scenes[i].StartMs, r.scenes[i].first * 1000) << r.what;
      EXPECT_EQ(scenes[i].EndMs, r.scenes[i].second * 1000) << r.what;
    }
  }
  auto two = GroupSRTScenes(ParseSRT(cuesAt({0, 10, 20, 29, 40})), 30, 25, 35);
  // Texts are joined with a space, and the first and last cue numbers are both inclusive.
  EXPECT_EQ(two[0].Text, "c1 c2 c3");
  EXPECT_EQ(two[0].CueFirst, 1);
  EXPECT_EQ(two[0].CueLast, 3);
  EXPECT_EQ(two[1].CueFirst, 4);
}

TEST(FactorySubtitles, ScenesOfAFile) {
  auto held = SRTToScenes(cue(1, stamp(0), stamp(200), "long"));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  // A single cue of 200 s can't be split, so its scene is held to 120 s.
  EXPECT_EQ((*held)[0].sec, 120);
  auto backwards = SRTToScenes(cue(1, stamp(9), stamp(4), "back"));
  ASSERT_TRUE(backwards);
  // An end before the start gives a length of 0, not a negative one.
  EXPECT_EQ((*backwards)[0].sec, 0);
  auto fraction = SRTToScenes("1\n00:00:00,000 --> 00:00:02,5\nhi\n");
  ASSERT_TRUE(fraction);
  EXPECT_EQ((*fraction)[0].sec, 2.5);
  std::vector<int> marks;
  // 32 marks make 31 cues of 30 s. Each fills a scene by itself, which is one over the limit of
  // 30.
  for (int i = 0; i <= 31; ++i) marks.push_back(i * 30);
  auto many = SRTToScenes(cuesAt(marks));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(),
            "phụ đề này chia ra 31 cảnh, quá trần 30 cảnh một video. Cắt bớt phụ đề rồi dựng làm nhiều video");
  // One mark fewer leaves 30 scenes, and the limit itself is allowed.
  marks.pop_back();
  EXPECT_TRUE(SRTToScenes(cuesAt(marks)));
  // Text without a readable timing line is an error, not an empty list of scenes.
  auto none = SRTToScenes("just words\n\nno timing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("không đọc được dòng phụ đề nào")) << none.error().message();
}

}  // namespace
}  // namespace tv::factory
