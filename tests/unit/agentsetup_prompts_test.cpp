// The install and uninstall prompts: which sections a catalogue entry gets,
// their order and fixed lines, and how commands are displayed.
#include <gtest/gtest.h>

#include "agentsetup/markers.h"
#include "agentsetup/prompts.h"
#include "support/assert_ok.h"

namespace tv::agentsetup {
namespace {

// A fixed platform, so the expected prompts do not depend on the machine running the tests.
const PlatformName kHere{"linux", "amd64"};

// Wraps a recipe in a minimal entry. It is filed under "linux" alone, the system in kHere, so a
// prompt for another system would find no recipe.
Entry withRecipe(NativeRecipe r) {
  Entry e{"tool", "Tool CLI", "tool", {}, {}, false};
  // Must come before the move below, or the name would be set on the moved-from recipe and not on
  // the entry.
  r.Runner = "Tool installer";
  e.Native["linux"] = std::move(r);
  return e;
}

// The section headings of a prompt, in order.
std::vector<std::string> headings(const std::string& text) {
  // A heading is a line at the start or after a blank line that is neither a bullet nor an
  // indented example and has no ASCII lower-case letter. "PHẠM VI" counts; "Hệ điều hành: linux
  // (amd64)." does not.
  std::vector<std::string> out;
  size_t start = 0;
  // Starts true so that a heading on the very first line is found.
  bool after_blank = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // On the last line end may be npos; the count is then far too large and substr stops at the
    // end of the text. The loop leaves before npos is used as a position.
    std::string line = text.substr(start, end - start);
    if (after_blank && !line.empty() && !line.starts_with("- ") && !line.starts_with("    ")) {
      bool upper = true;
      // Looks at single bytes, so the bytes of accented letters never match, whatever their case.
      // A line is ruled out by its plain letters a to z.
      for (unsigned char c : line)
        if (c >= 'a' && c <= 'z') upper = false;
      if (upper) out.push_back(line);
    }
    // Set for skipped lines too: the state describes the line just read, whether or not it was a
    // heading.
    after_blank = line.empty();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Each recipe shape is checked three ways: the exact list of headings, fragments that must appear,
// and fragments that must not.
TEST(InstallPrompt, SectionsByRecipe) {
  NativeRecipe script;
  script.InstallScriptURL = "https://tool.example/install.sh";
  NativeRecipe scriptArgs = script;
  scriptArgs.InstallScriptArgs = {"--yes", "--no-modify-path"};
  NativeRecipe both = script;
  // Has both a command and the script, to show which one the prompt picks. The argument with a
  // space makes the quoting visible, and the variable must not appear in the text.
  both.Install = {"npm", {"install", "-g", "tool cli"}, {"NPM_CONFIG_YES=true"}};
  // The sections every case here shares, in prompt order. The plan and result sections come after
  // them and are added per case.
  const std::vector<std::string> tail = {"ĐỪNG TỰ BUILD TỪ MÃ NGUỒN", "KHÔNG CÓ AI TRẢ LỜI CÂU HỎI", "YÊU CẦU",
                                         "ĐÂY KHÔNG PHẢI VIỆC SỬA CODE", "KHÔNG LÀM"};
  struct Case {
    std::string label;
    Entry entry;
    // Whether the prompt should ask for progress reports.
    bool plan;
    std::vector<std::string> want_in, want_out;
    // Whether the preferred-method section should lead; false for the entry that has no recipe.
    bool preferred;
  };
  // The fragments include the blank lines around them, so they fix the layout as well as the
  // words. A script without arguments must not get the non-interactive line, and with both a
  // command and a script the script's address stays out.
  for (const auto& c : std::vector<Case>{
           {"script, no arguments",
            withRecipe(script),
            false,
            {"- Trình cài chính chủ là script tại:\n\n    https://tool.example/install.sh\n\n- Không search package hay dò "
             "các package manager khác trước script trên. Chỉ tìm cách khác nếu chính nó thất bại.\n\n"},
            {"KHÔNG TƯƠNG TÁC", "Chạy thẳng lệnh"},
            true},
           {"script with arguments",
            withRecipe(scriptArgs),
            true,
            {"\n- Chạy nó KHÔNG TƯƠNG TÁC với tham số: --yes --no-modify-path\n"},
            {"Chạy thẳng lệnh"},
            true},
           {"command and script: the command only",
            withRecipe(both),
            false,
            {"- Chạy thẳng lệnh chính chủ này trước:\n\n    npm install -g \"tool cli\"\n\n- Không search package hay dò "
             "các package manager khác trước lệnh trên."},
            {"install.sh", "NPM_CONFIG_YES"},
            true},
           {"no recipe for this system",
            Entry{"opencode", "OpenCode", "opencode", {}, {}, true},
            false,
            {"Hệ điều hành: linux (amd64).\n\nĐỪNG TỰ BUILD TỪ MÃ NGUỒN\n"},
            {"CÁCH ƯU TIÊN"},
            false},
       }) {
    const std::string p = installPromptOn(c.entry, c.plan, kHere);
    // Built in the order the prompt uses: preferred method, shared sections, plan, result.
    // Comparing the whole list catches a missing, extra or misplaced section.
    std::vector<std::string> want;
    if (c.preferred) want.push_back("CÁCH ƯU TIÊN ĐÃ BIẾT");
    want.insert(want.end(), tail.begin(), tail.end());
    if (c.plan) want.push_back("BÁO TIẾN TRÌNH");
    want.push_back("BÁO KẾT QUẢ");
    EXPECT_EQ(headings(p), want) << c.label << "\n" << p;
    EXPECT_TRUE(p.starts_with("Bạn là kỹ sư cài đặt CLI. Hãy cài " + c.entry.Name + " (id: " + c.entry.ID +
                              ") trên máy này.\n\nHệ điều hành: linux (amd64).\n\n"))
        << c.label;
    for (const auto& s : c.want_in) EXPECT_NE(p.find(s), std::string::npos) << c.label << ": " << s << "\n" << p;
    for (const auto& s : c.want_out) EXPECT_EQ(p.find(s), std::string::npos) << c.label << ": " << s;
    EXPECT_NE(p.find("- Sau khi cài, lệnh `" + c.entry.Binary + "` phải chạy được từ một terminal mới.\n"),
              std::string::npos);
    EXPECT_NE(p.find("ví dụ:\n\n    /home/ten/.local/bin/" + c.entry.Binary + "\n\n"), std::string::npos) << c.label;
    EXPECT_TRUE(p.ends_with("Nếu cài không được, hãy giải thích ngắn gọn vì sao và ĐỪNG in dòng trên.\n")) << c.label;
  }
}

TEST(InstallPrompt, PlanAndResultBlocks) {
  // Compared whole, since the executor is asked to print these marker lines literally and the
  // marker parser has to recognise them.
  const std::string block = planBlock();
  EXPECT_EQ(block,
            "BÁO TIẾN TRÌNH\n"
            "- Người trực đang nhìn một thanh tiến trình. Trước khi chạy lệnh đầu tiên, hãy in ĐÚNG MỘT dòng khai kế "
            "hoạch:\n\n"
            "    TELLVANE_PLAN=[{\"name\":\"<tên bước>\",\"sec\":<giây>}, ...]\n\n"
            "- Tên bước NGẮN và thân thiện, KHÔNG nêu lệnh hay đường dẫn. Ví dụ: \"Kiểm tra máy đã có sẵn chưa\".\n"
            "- sec là ước lượng số giây của bạn cho bước đó; host dùng nó làm trọng số chứ không phải đồng hồ đếm "
            "ngược.\n"
            "- Xong bước nào thì in NGAY một dòng:\n\n"
            "    TELLVANE_STEP=<số thứ tự bước vừa xong, đếm từ 1>\n\n"
            "- ĐỪNG tự báo phần trăm: host tự tính từ kế hoạch của bạn.\n"
            "- Kế hoạch chỉ để hiện tiến trình. Nếu thực tế khác kế hoạch thì cứ làm cho xong việc, đừng bịa thêm "
            "bước.\n\n");
  // No recipe, so the prompts hold just the parts that do not depend on one.
  const Entry e{"codex", "Codex", "codex", {}, {}, false};
  const std::string with = installPromptOn(e, true, kHere), without = installPromptOn(e, false, kHere);
  // The block ends with its own blank line, so the result heading follows at once; this also fixes
  // its place as the last section but one.
  EXPECT_NE(with.find("\n\n" + block + "BÁO KẾT QUẢ\n"), std::string::npos);
  EXPECT_EQ(without.find("BÁO TIẾN TRÌNH"), std::string::npos);
  // The result section must close the prompt, with nothing after the instruction not to print the
  // line on failure.
  EXPECT_TRUE(without.ends_with(
      "BÁO KẾT QUẢ\n"
      "Câu trả lời cuối cùng của bạn phải chứa đúng MỘT dòng có dạng:\n\n"
      "    TELLVANE_BINARY_PATH=<đường_dẫn_tuyệt_đối_tới_binary>\n\n"
      "Đường dẫn phải là đường dẫn TUYỆT ĐỐI theo đúng kiểu của linux, ví dụ:\n\n"
      "    /home/ten/.local/bin/codex\n\n"
      "Trên Linux: đường dẫn tuyệt đối bắt đầu bằng \"/\"; KHÔNG dùng đường dẫn tương đối hay dạng ~/... — dạng đó "
      "không chạy được.\n"
      "Đường dẫn không được chứa khoảng trắng; nếu binary nằm trong một thư mục có khoảng trắng, hãy báo về một shim "
      "ở nơi khác.\n\n"
      "Nếu cài không được, hãy giải thích ngắn gọn vì sao và ĐỪNG in dòng trên.\n"))
      << without;
  // The machine it runs on.
  EXPECT_NE(installPromptOn(e, false, {"linux", "arm64"}).find("Hệ điều hành: linux (arm64).\n"), std::string::npos);
}

// Each call also passes the variable SECRET=1, and no expected text contains it: the environment
// is left out of the display.
TEST(InstallPrompt, DisplayCommandQuoting) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  // An argument is quoted when it holds white space or a quote, and escapes are applied only
  // inside quotes. So back\slash stays as it is, while a\b c becomes "a\\b c" with the backslash
  // doubled. An empty argument is not quoted and shows as a trailing space alone.
  for (const auto& c : std::vector<Case>{
           {"winget", {"install", "--id", "A.B"}, "winget install --id A.B"},
           {"/opt/my tools/run", {"x"}, "/opt/my tools/run x"},  // the program is never quoted
           {"sh", {"-c", "echo hi"}, "sh -c \"echo hi\""},
           {"p", {"tab\there"}, "p \"tab\\there\""},
           {"p", {"say \"hi\""}, "p \"say \\\"hi\\\"\""},
           {"p", {"a\\b c"}, "p \"a\\\\b c\""},
           {"p", {"back\\slash"}, "p back\\slash"},
           {"p", {"bell\x07 x"}, "p \"bell\\x07 x\""},
           {"p", {""}, "p "},
           {"p", {}, "p"},
       })
    EXPECT_EQ(displayCommand(c.program, c.args, {"SECRET=1"}), c.want) << c.want;
}

// The uninstall prompt is the one that can be refused, so it returns a Result, while the install
// prompt is a plain string.
TEST(UninstallPrompt, RefusalsAndLayout) {
  const Entry oc{"opencode", "OpenCode", "opencode", {}, {}, true};
  const Entry cc{"claude-code", "Claude Code", "claude", {}, {}, false};
  struct Case {
    Entry e;
    std::string path, want;
  };
  // opencode is refused even with a usable path, because it is the agent that carries out the
  // removal. An ordinary agent is refused when the path is empty, so that nothing is removed on a
  // guess.
  for (const auto& c : std::vector<Case>{
           {oc, "/usr/bin/opencode", "không gỡ opencode: đó là agent đang thực thi chính việc gỡ này"},
           {cc, "", "gỡ claude-code cần đường dẫn binary cụ thể, không gỡ theo phỏng đoán"},
       }) {
    auto got = uninstallPromptOn(c.e, c.path, kHere);
    // ASSERT, because error() is only meaningful once the result is known to have failed.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  auto p = uninstallPromptOn(cc, "/home/u/.local/bin/claude", kHere);
  ASSERT_OK(p);
  EXPECT_TRUE(p->starts_with("Gỡ duy nhất Agent CLI Claude Code (id: claude-code) tại /home/u/.local/bin/claude.\n\n"
                             "Hệ điều hành: linux (amd64).\n\nĐÂY KHÔNG PHẢI VIỆC SỬA CODE\n"))
      << *p;
  // Four sections and no more: neither the plan block nor the result block belongs to an
  // uninstall.
  EXPECT_EQ(headings(*p), (std::vector<std::string>{"ĐÂY KHÔNG PHẢI VIỆC SỬA CODE", "PHẠM VI", "CÓ THỂ CÓ NHIỀU BẢN",
                                                    "XÁC MINH"}));
  EXPECT_NE(p->find("- Chỉ xoá binary hoặc package của agent này (`claude`).\n"), std::string::npos);
  EXPECT_TRUE(p->ends_with("Tiêu chí xong: từ một terminal mới, `claude` KHÔNG còn chạy được nữa. Kiểm lại điều đó "
                           "rồi báo ngắn gọn kết quả, kèm những chỗ bạn đã gỡ.\n"));
  // An uninstall has no binary to report, so the marker must not be mentioned; the agent could
  // otherwise print a path line.
  EXPECT_EQ(p->find(kBinaryPathMarker), std::string::npos);
  // The section both prompts share is the same text.
  const std::string install = installPromptOn(cc, false, kHere);
  // Includes the closing blank line, so a change to the spacing in either prompt fails too.
  // Finding this one string in both prompts keeps the two from drifting apart.
  const std::string shared =
      "ĐÂY KHÔNG PHẢI VIỆC SỬA CODE\n"
      "- Việc của bạn là cài/gỡ một CHƯƠNG TRÌNH trên máy này, không phải sửa một dự án.\n"
      "- KHÔNG đọc, KHÔNG sửa, KHÔNG xoá bất kỳ tệp mã nguồn, repo git, hay tệp dự án nào.\n"
      "- Nếu thư mục hiện tại trông như một dự án, hãy bỏ qua nó hoàn toàn.\n\n";
  EXPECT_NE(install.find(shared), std::string::npos);
  EXPECT_NE(p->find(shared), std::string::npos);
}

}  // namespace
}  // namespace tv::agentsetup
