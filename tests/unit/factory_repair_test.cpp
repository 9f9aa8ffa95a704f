// The engines' repair recipes and the host's checks after a repair, the two
// agent prompts, the reader of a script answer, the cleaning of an agent's
// words, the repair admission of the job table and its progress sink.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "factory/feature.h"
#include "factory/remotion.h"
#include "factory/repair.h"
#include "factory/whiteboard.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::factory {
namespace repair_test {

namespace fs = std::filesystem;

// Writes a runnable shell script at `path`, creating the folders above it first. The engine checks
// start the file by its own path, so it needs both the `#!/bin/sh` line and the executable mode.
// Calling this again for the same path replaces the body, which is how a test takes one program
// from failing to passing.
void script(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  test::writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A lookup that finds nothing. A check that still passes with it must have found its program at
// the fixed place under the temporary home.
Result<std::string> noLookup(const std::string& name) { return fail(Error("not found: " + name)); }

// Where `needle` starts in `text`, or npos; the checks below compare positions.
std::size_t at(const std::string& text, const std::string& needle) { return text.find(needle); }

// Pins what each engine's spec holds: the goal command that proves it works, the commands to try
// first, how many traps it lists and the folder the repair runs in. A change to a recipe has to be
// made in this table as well.
TEST(FactoryRepair, SpecsOfTheFourEngines) {
  test::TempDir home;
  const std::string h = home.path();
  ::unsetenv("OMNIVOICE_HOME");
  struct Row {
    std::string id, name, goal;
    std::vector<std::string> cmds;
    std::size_t traps;
    bool prepare;
    std::string work_dir;
  };
  // The voice and local engines share the `voice-env` folder. The local row expects its
  // interpreter there only because OMNIVOICE_HOME was cleared above; a value left in the
  // environment would move it. The whiteboard paths are expected without quotes, so that row also
  // needs a temporary path without spaces.
  const Row rows[] = {
      {"voice", "engine giọng nói qua mạng (edge-tts)", "\"" + h + "/voice-env/bin/edge-tts\" --version",
       {"python3 -m venv " + h + "/voice-env",
        h + "/voice-env/bin/python -m pip install --disable-pip-version-check edge-tts"},
       3, false, h + "/engine-repair"},
      {"local", "engine giọng nói TẠI MÁY (OmniVoice)",
       "\"" + h + "/voice-env/bin/python\" -c \"import omnivoice, soundfile, torch\"",
       {"\"" + h + "/voice-env/bin/python\" -m pip install --index-url https://download.pytorch.org/whl/cpu torch",
        "\"" + h + "/voice-env/bin/python\" -m pip install omnivoice soundfile"},
       4, false, h + "/engine-repair"},
      {"video", "engine dựng video (Remotion)", "npm ls", {"npm install"}, 5, true, h + "/remotion"},
      {"whiteboard", "engine dựng video kiểu bảng trắng (whiteboard)",
       h + "/whiteboard/.venv/bin/python -c \"import cv2, numpy, av\"",
       {std::string(kSystemPython) + " " + h + "/whiteboard/scripts/prepare_env.py"},
       4, true, h + "/engine-repair"},
  };
  for (const Row& r : rows) {
    auto spec = RepairSpecFor(r.id, h);
    // Stops the test here, since the lines below dereference the spec.
    ASSERT_TRUE(spec) << r.id;
    EXPECT_EQ(spec->ID, r.id);
    EXPECT_EQ(spec->Name, r.name);
    EXPECT_EQ(spec->Goal, r.goal) << r.id;
    EXPECT_EQ(spec->Cmds, r.cmds) << r.id;
    EXPECT_EQ(spec->Traps.size(), r.traps) << r.id;
    EXPECT_FALSE(spec->GoalNote.empty()) << r.id;
    EXPECT_TRUE(spec->Verify) << r.id;
    // `Prepare` may be unset. The cast only asks whether there is one and does not run it.
    EXPECT_EQ(static_cast<bool>(spec->Prepare), r.prepare) << r.id;
    // The video engine is repaired inside its own project folder, because `npm ls` and `npm
    // install` act on the current folder. The other three get the common `engine-repair` folder.
    EXPECT_EQ(RepairWorkDirFor(h, *spec), r.work_dir) << r.id;
    for (const std::string& c : spec->Cmds) EXPECT_EQ(c.find("--timeout"), std::string::npos) << r.id;
  }
  // `npm ls` alone is not enough for the video engine: the note also demands the `remotion`
  // command on disk, the same file that verifyVideoEngine looks for first.
  EXPECT_EQ(RepairSpecFor("video", h)->GoalNote,
            "Chạy nó trong thư mục hiện tại, không cần mạng. Xong việc nghĩa là nó không báo thiếu gói nào, VÀ có tệp " +
                h + "/remotion/node_modules/.bin/remotion trên đĩa.");
  // Ids are matched exactly, so a capital letter, a trailing space or an empty id gives no spec.
  for (const char* unknown : {"Voice", "", "lumora", "video "}) EXPECT_FALSE(RepairSpecFor(unknown, h)) << unknown;
}

// Checks that paths inside the goal and the commands survive a home with a space in it, and that
// OMNIVOICE_HOME changes only the part of the local recipe that it should.
TEST(FactoryRepair, GoalsQuoteTheirPaths) {
  test::TempDir base;
  const std::string spaced = base.join("my home");
  fs::create_directories(spaced);
  // A home with a space: the whiteboard interpreter is quoted now; the
  // network engine's path is quoted either way.
  EXPECT_EQ(RepairSpecFor("whiteboard", spaced)->Goal,
            "\"" + spaced + "/whiteboard/.venv/bin/python\" -c \"import cv2, numpy, av\"");
  EXPECT_EQ(RepairSpecFor("voice", spaced)->Goal, "\"" + spaced + "/voice-env/bin/edge-tts\" --version");
  // Only the end of the last command is compared: the quotes must close round the whole script
  // path, with a space before them to part it from the interpreter.
  EXPECT_TRUE(RepairSpecFor("whiteboard", spaced)->Cmds.back().ends_with(" \"" + spaced +
                                                                          "/whiteboard/scripts/prepare_env.py\""))
      << RepairSpecFor("whiteboard", spaced)->Cmds.back();

  // OMNIVOICE_HOME moves the local engine's interpreter, but its trap still
  // names the factory's own environment.
  test::TempDir omni;
  ASSERT_EQ(::setenv("OMNIVOICE_HOME", omni.path().c_str(), 1), 0);
  // The variable is read while the spec is built, so it is set round this one call and cleared
  // before the results are compared. Left set, it would change the local goal in later tests of
  // the same process.
  auto local = RepairSpecFor("local", base.path());
  ::unsetenv("OMNIVOICE_HOME");
  // Under OMNIVOICE_HOME the environment folder is `.venv`, not the `voice-env` used under the
  // factory's home.
  EXPECT_EQ(local->Goal, "\"" + omni.path() + "/.venv/bin/python\" -c \"import omnivoice, soundfile, torch\"");
  EXPECT_NE(local->Traps[0].find(base.path() + "/voice-env"), std::string::npos) << local->Traps[0];
  EXPECT_EQ(local->Traps[0].find(omni.path()), std::string::npos);
}

// Checks the repair prompt by its headings and key sentences, in the order the agent reads them,
// then checks what changes without progress lines and for an engine that has no project folder.
TEST(FactoryRepair, RepairPromptSections) {
  test::TempDir home;
  // The pieces must appear in this order. Several begin and end with a line break or carry the
  // four-space indent, so the layout round a command or a marker line is checked along with the
  // words.
  const std::vector<std::string> order = {
      "Bạn là kỹ sư cài đặt. Hãy làm cho engine dựng video (Remotion) của TellVane chạy được trên máy này.\n\n",
      "\nYÊU CẦU\n- Xong việc nghĩa là câu này chạy KHÔNG LỖI:\n\n    npm ls\n\n- Chạy nó trong thư mục hiện tại",
      "\nCÁCH ƯU TIÊN ĐÃ BIẾT\n- Chạy thẳng lệnh này trước:\n\n    npm install\n\n- Thư mục hiện tại CHÍNH LÀ project "
      "Remotion",
      "\nĐỪNG TỰ BUILD TỪ MÃ NGUỒN\n",
      "\nKHÔNG CÓ AI TRẢ LỜI CÂU HỎI\n",
      "\nĐÂY KHÔNG PHẢI VIỆC SỬA CODE\n",
      "\nCHỈ ĐƯỢC ĐỘNG VÀO THƯ MỤC CỦA TELLVANE — KHÔNG ĐỔI MÁY CỦA NGƯỜI DÙNG\n",
      "/etc",
      "sudo",
      "DỪNG LẠI và BÁO CÁO",
      "\nBÁO TIẾN TRÌNH\n",
      "\n    TELLVANE_PLAN=[{\"name\":\"<tên bước>\",\"sec\":<giây>}, ...]\n",
      "\n    TELLVANE_STEP=<số thứ tự bước vừa xong, đếm từ 1>\n",
      "\nBÁO KẾT QUẢ\n",
      "Dòng kế hoạch KHÔNG phải câu trả lời cuối cùng.",
      "- Câu trả lời cuối cùng của bạn phải chứa đúng MỘT dòng có dạng:\n\n    TELLVANE_ENGINE=<ok hoặc fail>\n\n",
  };
  auto video = RepairSpecFor("video", home.path());
  const std::string with = RepairPrompt(true, *video);
  std::size_t last = 0;
  for (const std::string& piece : order) {
    // Each search starts at the previous hit, so a piece found only earlier in the prompt counts
    // as missing. This matters for short ones such as `sudo`, which must come at or after the
    // section before them.
    const std::size_t pos = with.find(piece, last);
    ASSERT_NE(pos, std::string::npos) << piece << "\n---\n" << with;
    last = pos;
  }
  EXPECT_NE(at(with, "Thư mục hiện tại CHÍNH LÀ project của TellVane cần các gói này"), std::string::npos);
  // Neither word may appear in the video prompt at all, wherever it stands.
  EXPECT_EQ(at(with, "registry"), std::string::npos);
  EXPECT_EQ(at(with, "TEMP"), std::string::npos);

  // With the first argument false, the whole progress section goes, and so does the later sentence
  // that tells the plan line apart from the final answer. The result line must stay, since the
  // agent still has to report ok or fail.
  const std::string without = RepairPrompt(false, *video);
  EXPECT_EQ(at(without, "BÁO TIẾN TRÌNH"), std::string::npos);
  EXPECT_EQ(at(without, "TELLVANE_PLAN="), std::string::npos);
  EXPECT_EQ(at(without, "kế hoạch"), std::string::npos);
  EXPECT_NE(at(without, "    TELLVANE_ENGINE=<ok hoặc fail>"), std::string::npos);

  // Without a working folder of its own the agent is told to ignore the folder.
  const std::string voice = RepairPrompt(false, *RepairSpecFor("voice", home.path()));
  EXPECT_NE(at(voice, "Nếu thư mục hiện tại trông giống một project thì bỏ qua nó hoàn toàn."), std::string::npos);
  EXPECT_EQ(at(voice, "CHÍNH LÀ project của TellVane"), std::string::npos);
  EXPECT_NE(at(voice, "\n    \"" + home.path() + "/voice-env/bin/edge-tts\" --version\n"), std::string::npos);
  // Commands stand one to a line, each indented by four spaces and in the order of `Cmds`.
  EXPECT_NE(at(voice, "\n    python3 -m venv " + home.path() + "/voice-env\n    " + home.path() + "/voice-env/bin/python"),
            std::string::npos);
}

// Checks how the idea, the frame and the number of scenes are worked into the script prompt.
TEST(FactoryRepair, ScriptPromptFrames) {
  struct Row {
    std::string aspect;
    int scenes;
    bool phone;
  };
  // Of these frames only 9:16 counts as a phone frame; 1:1 is handled like 16:9.
  const Row rows[] = {{"9:16", 6, true}, {"16:9", 6, false}, {"9:16", 12, true}, {"16:9", 12, false}, {"1:1", 12, false}};
  for (const Row& r : rows) {
    // The idea goes in with spaces and a line break round it, and the next check expects it
    // trimmed.
    const std::string p = ScriptPrompt("  Quảng cáo quán cà phê  \n", r.aspect, r.scenes);
    EXPECT_NE(at(p, "\nÝ TƯỞNG CỦA NGƯỜI DÙNG\nQuảng cáo quán cà phê\n\nKHUÔN VIDEO\n- Khổ hình: " + r.aspect + ".\n"),
              std::string::npos)
        << p;
    // The advice about the first two seconds belongs to the phone frame and must be absent from
    // the others.
    EXPECT_EQ(at(p, "2 giây đầu") != std::string::npos, r.phone) << r.aspect;
    // The asked number of scenes varies, while the upper limit of 30 is fixed text. It matches the
    // cut that ParseScript makes, tested below.
    EXPECT_NE(at(p, "- Viết khoảng " + std::to_string(r.scenes) +
                        " cảnh. Ít hơn hay nhiều hơn vài cảnh đều được, miễn là đủ ý; tối đa 30.\n"),
              std::string::npos);
    // If the first heading were absent, `at` would give npos, the largest size_t, and this
    // comparison would fail.
    EXPECT_LT(at(p, "\nĐỪNG LÀM\n"), at(p, "\nTRẢ KẾT QUẢ\n"));
    EXPECT_NE(at(p, "\n    TELLVANE_SCRIPT=[{\"text\": <chữ của cảnh>, \"sec\": <số giây>}, ...]\n"), std::string::npos);
    EXPECT_NE(at(p, "\n    [{\"text\":\"Bạn đang mất hàng giờ mỗi ngày?\",\"sec\":3},{\"text\":\"Đăng ký ngay\",\"sec\":4}]\n"),
              std::string::npos);
  }
}

// Pins what ParseScript forgives in an agent's answer and what it refuses, with the message for
// each refusal.
TEST(FactoryRepair, ParseScriptAnswers) {
  std::string forty;
  // Builds forty scenes, c1 to c40, with a comma before each but the first, to go past the limit
  // of thirty.
  for (int i = 1; i <= 40; ++i) forty += std::string(i > 1 ? "," : "") + "{\"text\":\"c" + std::to_string(i) + "\",\"sec\":3}";
  struct Row {
    const char* what;
    std::string answer;
    std::vector<std::pair<std::string, double>> scenes;
    // Empty when the answer must parse; otherwise the text that the error message must start with.
    std::string err;
  };
  // The message goes on after this text, so the rows compare only its beginning.
  const std::string unreadable = "kịch bản không phải JSON đọc được: ";
  // The last marker in the answer decides, even in the middle of a line and even when nothing
  // follows it: an earlier good script does not save an empty later one. Backticks after the array
  // are dropped, but a fence before it makes the JSON unreadable. A `sec` of 0.5 or none at all
  // becomes 4, 1 is kept, and 500 is cut to 120. Null entries and blank texts are skipped, while a
  // text that is a number fails the whole script. The key `Text` is read like `text`.
  const Row rows[] = {
      {"plain", "Đây là kịch bản:\nTELLVANE_SCRIPT=[{\"text\":\" Xin chào \",\"sec\":3},{\"text\":\"Mua ngay\",\"sec\":2.5}]\nHết.",
       {{"Xin chào", 3}, {"Mua ngay", 2.5}}, ""},
      {"later line wins", "TELLVANE_SCRIPT=[{\"text\":\"một\",\"sec\":3}]\n  note TELLVANE_SCRIPT=[{\"text\":\"hai\",\"sec\":5}]",
       {{"hai", 5}}, ""},
      {"later empty line fails", "TELLVANE_SCRIPT=[{\"text\":\"một\",\"sec\":3}]\nTELLVANE_SCRIPT=   ", {},
       "agent không trả về kịch bản theo đúng dạng đã dặn"},
      {"no line", "Tôi không viết được.", {}, "agent không trả về kịch bản theo đúng dạng đã dặn"},
      {"fence after, small sec", "TELLVANE_SCRIPT=[{\"text\":\"a\",\"sec\":0.5}]```", {{"a", 4}}, ""},
      {"backtick after", "TELLVANE_SCRIPT=[{\"text\":\"a\",\"sec\":1}]`", {{"a", 1}}, ""},
      {"fence before", "TELLVANE_SCRIPT=```[{\"text\":\"a\",\"sec\":1}]", {}, unreadable},
      {"long scene", "TELLVANE_SCRIPT=[{\"text\":\"a\",\"sec\":500}]", {{"a", 120}}, ""},
      {"empty texts skipped", "TELLVANE_SCRIPT=[{\"text\":\"  \",\"sec\":3},null,{\"sec\":2},{\"Text\":\"b\"}]",
       {{"b", 4}}, ""},
      {"nothing usable", "TELLVANE_SCRIPT=[{\"text\":\"\",\"sec\":3}]", {}, "kịch bản trả về không có cảnh nào dùng được"},
      {"empty array", "TELLVANE_SCRIPT=[]", {}, "kịch bản trả về không có cảnh nào dùng được"},
      {"not an array", "TELLVANE_SCRIPT={\"text\":\"a\"}", {}, unreadable},
      {"wrong type", "TELLVANE_SCRIPT=[{\"text\":3,\"sec\":3}]", {}, unreadable},
  };
  for (const Row& r : rows) {
    auto got = ParseScript(r.answer);
    if (!r.err.empty()) {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().message().substr(0, r.err.size()), r.err) << r.what << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << r.what << ": " << got.error().message();
    std::vector<std::pair<std::string, double>> seen;
    // Flattened to pairs so that texts, seconds and their order are compared in one step.
    for (const ScriptScene& s : *got) seen.emplace_back(s.text, s.sec);
    EXPECT_EQ(seen, r.scenes) << r.what;
  }
  auto many = ParseScript("TELLVANE_SCRIPT=[" + forty + "]");
  ASSERT_TRUE(many);
  // Too many scenes are not an error: the first thirty are kept, so the last one left is c30.
  ASSERT_EQ(many->size(), 30u);
  EXPECT_EQ(many->back().text, "c30");
}

// A line with a marker is dropped whole, including words before the marker on that line, as the
// fourth row shows. The blanks round the remaining text are trimmed, and text made only of markers
// becomes empty.
TEST(FactoryRepair, CleanAgentText) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"  Đã cài xong.  \n", "Đã cài xong."},
      {"TELLVANE_PLAN=[{\"name\":\"a\",\"sec\":1}]\nbước một\n  TELLVANE_STEP=1\nTELLVANE_ENGINE=ok\n", "bước một"},
      {"lỗi thật: thiếu gói\n  kết luận: TELLVANE_ENGINE=fail  \ncòn dòng này", "lỗi thật: thiếu gói\ncòn dòng này"},
      {"TELLVANE_ENGINE=ok", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(CleanAgentText(r.in), r.out) << r.in;
}

// Walks each engine's check through its stages by adding one file at a time, so each message is
// tied to the first thing that is absent or fails.
TEST(FactoryRepair, EngineChecks) {
  test::TempDir home, bin;
  const std::string h = home.path();
  // The network engine: the lookup's miss as it is, then a program that fails.
  EXPECT_EQ(verifyVoiceEngine(background(), h, noLookup).message(), "chưa có engine giọng nói trên máy");
  const std::string tts = h + "/voice-env/bin/edge-tts";
  // The script echoes its arguments, so the `broken: --version` in the message proves both that
  // the program was run with `--version` and that its output is passed on.
  script(tts, "echo \"broken: $*\"\nexit 2\n");
  EXPECT_EQ(verifyVoiceEngine(background(), h, noLookup).message(),
            "có " + tts + " trên đĩa nhưng chạy không được: broken: --version");
  script(tts, "exit 0\n");
  EXPECT_OK(verifyVoiceEngine(background(), h, noLookup));

  // The slide-show engine: the framework's command, npm, then the package tree in the project folder.
  const std::string remotion = h + "/remotion/node_modules/.bin/remotion";
  EXPECT_EQ(verifyVideoEngine(background(), h, noLookup).message(), "chưa cài xong Remotion: không thấy " + remotion);
  script(remotion, "exit 0\n");
  // With the remotion command in place the check moves on to npm, which the lookup does not find.
  EXPECT_EQ(verifyVideoEngine(background(), h, noLookup).message(),
            "máy chưa có npm nên host không đo được cây gói — cài Node.js rồi KHỞI ĐỘNG LẠI TellVane, tiến trình đang "
            "chạy không thấy PATH mới");
  // npm lives outside the home, so the check can reach it only through the lookup it is given.
  const std::string npm = bin.join("npm");
  // This npm succeeds only when its first argument is `ls` and it runs in the project folder. A
  // pass therefore proves the working directory too, and a miss prints the folder it ran in.
  script(npm, "[ \"$1\" = ls ] && [ \"$(pwd)\" = \"" + h + "/remotion\" ] && exit 0\necho \"missing: react in $(pwd)\"\nexit 1\n");
  auto withNpm = [&](const std::string& n) -> Result<std::string> {
    if (n == "npm") return npm;
    return noLookup(n);
  };
  EXPECT_OK(verifyVideoEngine(background(), h, withNpm));
  // With no output to quote, the message falls back to the exit status.
  script(npm, "exit 1\n");
  EXPECT_EQ(verifyVideoEngine(background(), h, withNpm).message(), "cây gói Remotion chưa đủ: exit status 1");

  // The whiteboard engine: its interpreter, then the import; a silent failure reports the process error.
  const std::string w = h + "/whiteboard/.venv/bin/python";
  EXPECT_EQ(verifyWhiteboardEngine(background(), h, noLookup).message(), "chưa dựng xong môi trường: không thấy " + w);
  // Passes only if the check sets PYTHONIOENCODING to utf-8 and hands over exactly this import as
  // the second argument, after `-c`.
  script(w, "[ \"$PYTHONIOENCODING\" = utf-8 ] && [ \"$2\" = \"import cv2, numpy, av\" ] && exit 0\nexit 5\n");
  EXPECT_OK(verifyWhiteboardEngine(background(), h, noLookup));
  script(w, "exit 5\n");
  EXPECT_EQ(verifyWhiteboardEngine(background(), h, noLookup).message(),
            "có " + w + " trên đĩa nhưng thiếu gói: exit status 5");
}

// A check that hangs is cut at its limit (a minute in the product, 1.5 s
// here) and says so.
TEST(FactoryRepair, HangingCheckIsCutAtItsLimit) {
  test::TempDir home;
  const std::string w = home.path() + "/whiteboard/.venv/bin/python";
  // `exec` turns the shell itself into the sleep, so the process that is cut is the one that hangs
  // and no child is left behind.
  script(w, "exec sleep 300\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(verifyWhiteboardEngine(background(), home.path(), noLookup, std::chrono::milliseconds(1500)).message(),
            "có " + w + " trên đĩa nhưng thiếu gói: câu nghiệm thu treo quá 1.5s rồi bị cắt");
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the check waited out its limit; the upper one leaves room for a
  // slow machine yet stays far below the 300 s sleep.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(40));
}

// admitRepair answers with the reason for a refusal, or with nothing when it has admitted the
// repair and set the mark.
TEST(FactoryRepair, AdmissionUnderTheTableLock) {
  struct Row {
    const char* what;
    std::string state;
    bool local, whiteboard;
    std::string engine;
    std::string reason;  // "" when admitted
  };
  const std::string wb = "đang dựng dở một video bảng trắng; chờ nó xong rồi cài, vì cài đè lên lúc bộ dựng đang chạy sẽ "
                         "làm hỏng thêm";
  const std::string loc = "engine tại máy đang đọc dở một lượt; chờ nó xong rồi cài, vì cài đè lên lúc engine đang chạy "
                          "sẽ làm hỏng thêm";
  // Only running and queued jobs block. A whiteboard job blocks the whiteboard engine alone. A
  // local job blocks both `local` and `voice`, whose recipes install into the same environment.
  // The video engine is blocked by neither.
  const Row rows[] = {
      {"whiteboard render running", "running", false, true, "whiteboard", wb},
      {"whiteboard render queued", "queued", false, true, "whiteboard", wb},
      {"video beside a whiteboard render", "running", true, true, "video", ""},
      {"voice beside a whiteboard render", "running", false, true, "voice", ""},
      {"voice beside a local render", "running", true, true, "voice", loc},
      {"local beside a local speech", "queued", true, false, "local", loc},
      {"whiteboard beside a local speech", "running", true, false, "whiteboard", ""},
      {"finished jobs block nothing", "done", true, true, "local", ""},
      {"failed jobs block nothing", "failed", true, true, "whiteboard", ""},
  };
  for (const Row& r : rows) {
    // Each row gets a table of its own, so a mark set by one admission cannot refuse the next row.
    FactoryState t;
    FactoryJob j;
    j.id = t.nextID("video");
    j.state = r.state;
    j.local = r.local;
    j.whiteboard = r.whiteboard;
    t.put(j);
    auto got = t.admitRepair(r.engine);
    EXPECT_EQ(got.value_or(""), r.reason) << r.what;
    // An admitted repair holds the mark until it is cleared.
    if (!got) {
      // No job in these rows blocks `video`, so only the mark can be the reason here.
      EXPECT_EQ(t.admitRepair("video").value_or(""), "đang có một lượt cài engine chạy dở; chờ nó xong đã") << r.what;
      // An empty engine name clears the mark.
      t.setRepairing("");
      EXPECT_FALSE(t.repairBlocked("video")) << r.what;
    }
  }

  // Many at once: exactly one is admitted.
  FactoryState t;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Looking for a running repair and setting the mark must be one step under the lock. If they
      // were two, several threads could find the mark free and all be admitted.
      if (!t.admitRepair("video")) admitted++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 1);

  // Ending the repair with its job's last update frees the mark in the same step.
  FactoryJob j;
  // The mark won by one of the threads is still held here, and the update below has to release it.
  j.id = t.nextID("repair");
  j.state = "running";
  t.put(j);
  t.updateEndingRepair(j.id, [](FactoryJob& x) { x.state = "done"; });
  EXPECT_EQ(t.get(j.id)->state, "done");
  // Would be refused if the mark had outlived the finished job.
  EXPECT_FALSE(t.admitRepair("voice"));
}

// Feeds the sink lines as an agent prints them and follows the job's plan, step text and
// percentage.
TEST(FactoryRepair, ProgressSinkMovesThePlan) {
  test::TempDir home;
  FactoryFeature f(FactoryDeps{home.path(), Logger::discard(), background(), {}, {}, {}});
  auto made = f.newFactoryJob("repair", "Cài thử");
  ASSERT_TRUE(made);
  const std::string id = made->first.id;
  auto sink = f.progress(id);
  sink("TELLVANE_PLAN=[{\"name\":\"Tạo môi trường\",\"sec\":10},{\"name\":\"Cài gói\",\"sec\":30}]");
  // `j` is a copy, so the job is read again after later lines to see their effect.
  FactoryJob j = *f.jobs().get(id);
  ASSERT_EQ(j.plan.size(), 2u);
  EXPECT_EQ(j.plan[1].name, "Cài gói");
  EXPECT_EQ(j.done, 0);
  // A plan alone is no progress: both counts stay at 0 until a step is reported.
  EXPECT_EQ(j.percent, 0);
  sink("shell: python3 -m venv");
  sink("  TELLVANE_STEP=1");
  j = *f.jobs().get(id);
  // An ordinary line becomes the step text. The marker line after it, read despite its leading
  // spaces, moves the count and leaves that text alone.
  EXPECT_EQ(j.step, "shell: python3 -m venv");
  EXPECT_EQ(j.done, 1);
  // Percent follows the planned seconds, not the number of steps: 10 of 10 + 30 is 25, where
  // counting steps would give 50.
  EXPECT_EQ(j.percent, 25);
  sink("TELLVANE_STEP=2");
  j = *f.jobs().get(id);
  EXPECT_EQ(j.done, 2);
  // All 40 planned seconds are done, yet the sink stops at 99.
  EXPECT_EQ(j.percent, 99);
  sink("TELLVANE_STEP=1");  // never falls back
  EXPECT_EQ(f.jobs().get(id)->done, 2);
}

}  // namespace repair_test
}  // namespace tv::factory
