// Safe mode's decisions over tool calls, on a real working folder (links
// are resolved on the disk), and its block in the launch instructions.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/profile.h"
#include "session/launch_text.h"
#include "session/safe_mode.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::session {
namespace {

using json = nlohmann::json;

const std::string kAllowedTail =
    ". Chỉ dùng được: chạy script trong tellvane_safe/tools/, đọc tài liệu trong tellvane_safe/docs/, xem ảnh "
    "trong tellvane_safe/images/. Nếu chưa có script phù hợp, hãy trả lời bằng lời và báo người trực biết cần tạo "
    "tool nào.";

std::string denied(const std::string& specific) { return "Chế độ an toàn: " + specific + kAllowedTail; }

class SafeModeDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.join("work/tellvane_safe/tools"));
    std::filesystem::create_directories(tmp_.join("work/tellvane_safe/docs/guides"));
    std::filesystem::create_directories(tmp_.join("work/tellvane_safe/images"));
    std::filesystem::create_directories(tmp_.join("outside"));
    test::writeFile(tmp_.join("outside/x.py"), "print(1)\n");
    test::writeFile(tmp_.join("work/tellvane_safe/docs/a.md"), "a\n");
    work_ = tmp_.join("work");
  }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), tmp_.join(at).c_str()), 0) << at;
  }

  test::TempDir tmp_;
  std::string work_;
};

struct DecisionCase {
  const char* name;
  std::string tool;
  json input;
  std::string reason;  // empty: allowed
};

TEST_F(SafeModeDecision, Table) {
  const std::string tools = work_ + "/tellvane_safe/tools";
  const std::vector<DecisionCase> cases = {
      {"script with arguments", "Bash", {{"command", "python tellvane_safe/tools/report.py --all"}}, ""},
      {"python3 and an absolute script", "Bash", {{"command", "python3 " + tools + "/report.py"}}, ""},
      {"py is accepted", "Bash", {{"command", "py tellvane_safe/tools/x.py"}}, ""},
      {"upper-case suffix", "Bash", {{"command", "python tellvane_safe/tools/REPORT.PY"}}, ""},
      {"the allowed punctuation", "Bash", {{"command", "python tellvane_safe/tools/a.py --k=v,w:x@y%z+1 -_"}}, ""},
      {"letters beyond ASCII", "Bash", {{"command", "python tellvane_safe/tools/a.py --ten Nguyễn"}}, ""},
      {"script outside tools", "Bash", {{"command", "python3 " + tmp_.join("outside/x.py")}},
       denied("script nằm ngoài tellvane_safe/tools/")},
      {"climbing out of tools", "Bash", {{"command", "python tellvane_safe/tools/../../x.py"}},
       denied("script nằm ngoài tellvane_safe/tools/")},
      {"a semicolon after the script", "Bash", {{"command", "python tellvane_safe/tools/a.py; rm -rf /"}},
       denied("lệnh có ký tự nối/chuyển hướng (;)")},
      {"the leftmost joining character", "Bash", {{"command", "python tellvane_safe/tools/a.py > o; x"}},
       denied("lệnh có ký tự nối/chuyển hướng (>)")},
      {"a line break", "Bash", {{"command", "python tellvane_safe/tools/a.py\nid"}},
       denied("lệnh có ký tự nối/chuyển hướng (\n)")},
      {"a joining character before a quote", "Bash", {{"command", "python 'a' | b"}},
       denied("lệnh có ký tự nối/chuyển hướng (|)")},
      {"quotes the shell removes", "Bash", {{"command", "python tellvane_safe/tools/'..'/'..'/x.py"}},
       denied("lệnh có ký tự không được phép (')")},
      {"backslashes the shell removes", "Bash", {{"command", "python tellvane_safe/tools/\\.\\./\\.\\./x.py"}},
       denied("lệnh có ký tự không được phép (\\)")},
      {"braces the shell expands", "Bash", {{"command", "python tellvane_safe/tools/{..,a}/{..,a}/x.py"}},
       denied("lệnh có ký tự không được phép ({)")},
      {"a glob", "Bash", {{"command", "python tellvane_safe/tools/*.py"}},
       denied("lệnh có ký tự không được phép (*)")},
      {"a tilde", "Bash", {{"command", "python ~/x.py"}}, denied("lệnh có ký tự không được phép (~)")},
      {"a no-break space", "Bash", {{"command", "python\u00a0tellvane_safe/tools/a.py"}},
       denied("lệnh có ký tự không được phép (\u00a0)")},
      {"Python with a capital", "Bash", {{"command", "Python tellvane_safe/tools/a.py"}},
       denied("chỉ chạy được python/python3")},
      {"python alone", "Bash", {{"command", "python"}}, denied("lệnh không phải một lượt chạy script Python")},
      {"not a .py file", "Bash", {{"command", "python tellvane_safe/tools/a.sh"}},
       denied("tham số đầu không phải một tệp .py")},
      {"a blank command", "Bash", {{"command", "  "}}, denied("lệnh shell không đọc được")},
      {"a command that is no text", "Bash", {{"command", 7}}, denied("lệnh shell không đọc được")},
      {"read in docs with other capitals", "Read", {{"file_path", "tellvane_safe/Docs/a.md"}},
       denied("đường dẫn nằm ngoài vùng cho phép")},
      {"read in docs", "Read", {{"file_path", "tellvane_safe/docs/a.md"}}, ""},
      {"read the docs folder itself", "Read", {{"file_path", work_ + "/tellvane_safe/docs"}}, ""},
      {"read in images and tools", "Glob", {{"path", "tellvane_safe/images"}, {"pattern", "*.png"}}, ""},
      {"read within docs through ..", "Read", {{"file_path", "tellvane_safe/docs/guides/../a.md"}}, ""},
      {"read climbing out of docs", "Read", {{"file_path", "tellvane_safe/docs/../../secret"}},
       denied("đường dẫn nằm ngoài vùng cho phép")},
      {"a sibling folder with the same prefix", "Read", {{"file_path", "tellvane_safe/docsx/a.md"}},
       denied("đường dẫn nằm ngoài vùng cho phép")},
      {"file_path before path", "Read", {{"file_path", "/etc/passwd"}, {"path", "tellvane_safe/docs"}},
       denied("đường dẫn nằm ngoài vùng cho phép")},
      {"a blank file_path falls back to path", "Grep", {{"file_path", " "}, {"path", "tellvane_safe/docs"}}, ""},
      {"grep without a path", "Grep", {{"pattern", "x"}},
       denied("Grep không nêu đường dẫn, nên nó sẽ đọc ngoài vùng cho phép")},
      {"a climbing glob pattern", "Glob", {{"path", "tellvane_safe/docs"}, {"pattern", "../../**/*"}},
       denied("mẫu tên tệp trỏ ra ngoài vùng cho phép")},
      {"an absolute glob pattern", "Glob", {{"path", "tellvane_safe/docs"}, {"pattern", "/etc/*"}},
       denied("mẫu tên tệp trỏ ra ngoài vùng cho phép")},
      {"a climbing brace alternative", "Glob", {{"path", "tellvane_safe/docs"}, {"pattern", "{..,a}/x"}},
       denied("mẫu tên tệp trỏ ra ngoài vùng cho phép")},
      {"a grep glob that climbs", "Grep", {{"path", "tellvane_safe/docs"}, {"glob", "a/../../*"}},
       denied("mẫu tên tệp trỏ ra ngoài vùng cho phép")},
      {"dots inside a name", "Grep", {{"path", "tellvane_safe/docs"}, {"glob", "*..md"}}, ""},
      {"write", "Write", {{"file_path", "tellvane_safe/docs/a.md"}}, denied("Write bị chặn hoàn toàn")},
      {"lower-case bash", "bash", {{"command", "python tellvane_safe/tools/a.py"}}, denied("bash bị chặn hoàn toàn")},
      {"web fetch", "WebFetch", json::object(), denied("WebFetch bị chặn hoàn toàn")},
  };
  for (const auto& c : cases) {
    SafeVerdict v = safeModeDecision(work_, c.tool, c.input);
    EXPECT_EQ(v.allowed, c.reason.empty()) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST_F(SafeModeDecision, AnEmptyWorkingFolderRefusesEverything) {
  const std::string whole = "Chế độ an toàn: không xác định được thư mục làm việc nên không công cụ nào được chạy.";
  for (const char* tool : {"Bash", "Read", "Write"}) {
    SafeVerdict v = safeModeDecision(" \t", tool, {{"command", "python tellvane_safe/tools/a.py"}});
    EXPECT_FALSE(v.allowed) << tool;
    EXPECT_EQ(v.reason, whole) << tool;
  }
}

TEST_F(SafeModeDecision, LinksAreFollowedBeforeTheTest) {
  link("/", "work/tellvane_safe/docs/root");
  link(tmp_.join("outside"), "work/tellvane_safe/tools/out");
  link(tmp_.join("outside"), "work/tellvane_safe/docs/guides/up");
  link("guides", "work/tellvane_safe/docs/same");
  std::filesystem::create_directories(tmp_.join("real/tellvane_safe/docs"));
  link(tmp_.join("real"), "alias");

  EXPECT_FALSE(safeContained(work_, "tellvane_safe/docs/root/etc/passwd", "docs"));
  EXPECT_FALSE(safeContained(work_, "tellvane_safe/docs/root", "docs"));
  EXPECT_FALSE(safeContained(work_, "tellvane_safe/tools/out/x.py", "tools"));
  EXPECT_EQ(safeBashDecision(work_, {{"command", "python tellvane_safe/tools/out/x.py"}}).reason,
            denied("script nằm ngoài tellvane_safe/tools/"));
  // As a program walks it, "up/.." is the parent of the link's target.
  EXPECT_FALSE(safeContained(work_, "tellvane_safe/docs/guides/up/../x.md", "docs"));
  // A link that stays inside is fine, and so is a working folder reached
  // through a link.
  EXPECT_TRUE(safeContained(work_, "tellvane_safe/docs/same/a.md", "docs"));
  EXPECT_TRUE(safeContained(tmp_.join("alias"), "tellvane_safe/docs/a.md", "docs"));
  EXPECT_TRUE(safeContained(tmp_.join("alias"), tmp_.join("real/tellvane_safe/docs/a.md"), "docs"));
  // A loop of links is never inside.
  link("loop2", "work/tellvane_safe/docs/loop1");
  link("loop1", "work/tellvane_safe/docs/loop2");
  EXPECT_FALSE(safeContained(work_, "tellvane_safe/docs/loop1/a.md", "docs"));
}

TEST_F(SafeModeDecision, PathsThatCannotBeRelatedAreOutside) {
  EXPECT_FALSE(safeContained("relative/work", "tellvane_safe/docs/a.md", "docs"));
  EXPECT_FALSE(safeContained(work_, std::string("tellvane_safe/docs/a.md\0/x", 26), "docs"));
  EXPECT_TRUE(safeContained(work_, "tellvane_safe/docs", "docs"));
  EXPECT_TRUE(safeContained(work_ + "/", "./tellvane_safe//docs/./a.md", "docs"));
}

TEST(SafeModeLaunch, TheBlockOpensTheInstructionsOfSafeSessions) {
  auto p = agent::BuiltIn();
  const std::string block = safeModeLaunchBlock();
  EXPECT_TRUE(block.starts_with("CHẾ ĐỘ AN TOÀN: một hook PreToolUse chặn cứng gần như mọi công cụ của bạn."));
  size_t n = 0;
  for (size_t at = block.find("tellvane_safe"); at != std::string::npos; at = block.find("tellvane_safe", at + 1)) ++n;
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(block.find('\n'), std::string::npos) << "it travels as one argument";

  EXPECT_EQ(launchInstructionText("1234", p.at("claude-code"), {" skills "}, true), block + " skills");
  EXPECT_EQ(launchInstructionArgs("1234", p.at("claude-code"), {}, true),
            (std::vector<std::string>{"--append-system-prompt", block}));
  EXPECT_EQ(launchInstructionText("1234", p.at("claude-code"), {"skills"}, false), "skills");
  // Codex has no system-prompt argument: never the block, always its tag.
  EXPECT_EQ(launchInstructionText("1234", p.at("codex"), {}, true), "[TellVane session 1234]");
  EXPECT_TRUE(launchInstructionArgs("1234", p.at("opencode"), {}, true).empty());
}

}  // namespace
}  // namespace tv::session
