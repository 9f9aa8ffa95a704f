/*
 * Builds the Vietnamese instructions for an agent that installs or removes another agent's
 * program, and formats commands for display. A prompt is one string appended to in reading order:
 * an opening line, the platform, then titled sections of rules. The entry supplies names and the
 * known recipe, while marker constants supply the line forms the agent must print. The public
 * prompt functions fill in the running platform and pass on to variants that take it as an
 * argument. Nothing is executed or looked up on disk here.
 */
#include "agentsetup/prompts.h"

#include "agentsetup/markers.h"
#include "base/text.h"

namespace tv::agentsetup {

namespace {

// A command, marker form or example path: on its own line, indented, with
// an empty line before and after.
void display(std::string& out, std::string_view line) { out += fmt::format("\n    {}\n\n", line); }

void heading(std::string& out, std::string_view h) {
  out += h;
  out += '\n';
}

void rule(std::string& out, std::string_view text) {
  out += "- ";
  out += text;
  out += '\n';
}

// The empty line keeps the next heading apart from the last rule, so a section that another one
// follows must end with this call.
void endSection(std::string& out) { out += '\n'; }

// The same on.os is the key into e.Native in preferredWay, so the system named here and the recipe
// shown belong together.
void osLine(std::string& out, const PlatformName& on) {
  out += fmt::format("Hệ điều hành: {} ({}).\n\n", on.os, on.arch);
}

// Shared by the install and the removal prompt, so a change to these rules reaches both.
void notCodeWork(std::string& out) {
  heading(out, "ĐÂY KHÔNG PHẢI VIỆC SỬA CODE");
  rule(out, "Việc của bạn là cài/gỡ một CHƯƠNG TRÌNH trên máy này, không phải sửa một dự án.");
  rule(out, "KHÔNG đọc, KHÔNG sửa, KHÔNG xoá bất kỳ tệp mã nguồn, repo git, hay tệp dự án nào.");
  rule(out, "Nếu thư mục hiện tại trông như một dự án, hãy bỏ qua nó hoàn toàn.");
  endSection(out);
}

// A backslash alone does not call for quotes: a\b is shown as it is, while "a\b c" is quoted for
// its space and its backslash is then doubled.
bool needsQuotes(std::string_view a) {
  return a.find_first_of(" \t\"") != std::string_view::npos;
}

std::string quotedArg(std::string_view a) {
  std::string out = "\"";
  // Unsigned on purpose: the bytes of accented letters are 0x80 and above, and as negative chars
  // they would pass the c < 0x20 test and be printed as hex escapes.
  for (unsigned char c : a) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The recipe's preferred way, when it has one.
void preferredWay(std::string& out, const Entry& e, const PlatformName& on) {
  auto it = e.Native.find(on.os);
  // Without a recipe for this system the section is left out, and the agent relies on the general
  // rules that follow.
  if (it == e.Native.end()) return;
  const NativeRecipe& r = it->second;
  // A recipe with both a command and a script shows only the command here, whereas
  // NativeSetup::Install runs the script in that case.
  if (!r.Install.Program.empty()) {
    heading(out, "CÁCH ƯU TIÊN ĐÃ BIẾT");
    out += "- Chạy thẳng lệnh chính chủ này trước:\n";
    // The recipe's strings go in unexpanded, so a variable such as ${HOME} appears by name and not
    // by this machine's value.
    display(out, displayCommand(r.Install.Program, r.Install.Args));
    rule(out,
         "Không search package hay dò các package manager khác trước lệnh trên. Chỉ tìm cách khác nếu chính lệnh đó "
         "thất bại.");
    endSection(out);
  } else if (!r.InstallScriptURL.empty()) {
    heading(out, "CÁCH ƯU TIÊN ĐÃ BIẾT");
    out += "- Trình cài chính chủ là script tại:\n";
    display(out, r.InstallScriptURL);
    if (!r.InstallScriptArgs.empty())
      rule(out, fmt::format("Chạy nó KHÔNG TƯƠNG TÁC với tham số: {}", joinStrings(r.InstallScriptArgs, " ")));
    rule(out,
         "Không search package hay dò các package manager khác trước script trên. Chỉ tìm cách khác nếu chính nó thất "
         "bại.");
    endSection(out);
  }
}

}  // namespace

// The environment parameter is ignored, so its settings do not appear in the text, and the program
// is printed without quoting. For npm with the arguments install and "a b" the result is npm
// install "a b".
std::string displayCommand(std::string_view program, const std::vector<std::string>& args,
                           const std::vector<std::string>& /*env*/) {
  std::string out(program);
  for (const auto& a : args) {
    out += ' ';
    out += needsQuotes(a) ? quotedArg(a) : a;
  }
  return out;
}

// A made-up example that shows the shape of an absolute path; it says nothing about where the
// program really lies.
std::string pathHint(std::string_view name) { return fmt::format("/home/ten/.local/bin/{}", name); }

std::string planBlock() {
  std::string out;
  heading(out, "BÁO TIẾN TRÌNH");
  out += "- Người trực đang nhìn một thanh tiến trình. Trước khi chạy lệnh đầu tiên, hãy in ĐÚNG MỘT dòng khai kế "
         "hoạch:\n";
  // The doubled braces are fmt escapes; the agent sees single ones around each step object. The
  // plan is asked for as one line, before the first command is run.
  display(out, fmt::format("{}[{{\"name\":\"<tên bước>\",\"sec\":<giây>}}, ...]", kPlanMarker));
  rule(out, "Tên bước NGẮN và thân thiện, KHÔNG nêu lệnh hay đường dẫn. Ví dụ: \"Kiểm tra máy đã có sẵn chưa\".");
  rule(out, "sec là ước lượng số giây của bạn cho bước đó; host dùng nó làm trọng số chứ không phải đồng hồ đếm ngược.");
  out += "- Xong bước nào thì in NGAY một dòng:\n";
  // A finished step is named only by its number, counted from 1, so the number has meaning only
  // against the order of the plan line.
  display(out, fmt::format("{}<số thứ tự bước vừa xong, đếm từ 1>", kStepMarker));
  rule(out, "ĐỪNG tự báo phần trăm: host tự tính từ kế hoạch của bạn.");
  rule(out, "Kế hoạch chỉ để hiện tiến trình. Nếu thực tế khác kế hoạch thì cứ làm cho xong việc, đừng bịa thêm bước.");
  endSection(out);
  return out;
}

std::string installPromptOn(const Entry& e, bool plan, const PlatformName& on) {
  std::string out = fmt::format("Bạn là kỹ sư cài đặt CLI. Hãy cài {} (id: {}) trên máy này.\n\n", e.Name, e.ID);
  osLine(out, on);
  preferredWay(out, e, on);

  // An agent's name may match an unrelated repository, so a build from source could produce the
  // wrong program or a false report that installing is impossible.
  heading(out, "ĐỪNG TỰ BUILD TỪ MÃ NGUỒN");
  rule(out, "Cài bằng trình cài chính chủ (script trên trang chủ, npm, brew, winget hay trình quản lý gói của hệ "
            "điều hành).");
  rule(out, "KHÔNG tìm repo mã nguồn theo tên agent rồi tự build: tên agent hay trùng với repo khác (ví dụ một repo "
            "mô hình AI cùng tên), build nhầm rồi kết luận \"không cài được\" là sai.");
  endSection(out);

  // The run is a single turn with no terminal. An installer that asks a question would hang until
  // the time limit, which is why agreeing flags are demanded and ways that must ask are ruled out.
  heading(out, "KHÔNG CÓ AI TRẢ LỜI CÂU HỎI");
  rule(out, "Bạn chạy trong một lượt duy nhất, không có terminal tương tác.");
  rule(out, "Câu hỏi như \"chọn 1/2/3\", \"[Y/n]\" hay \"Press Enter to continue\" sẽ không ai trả lời: lệnh treo "
            "tới khi hết giờ.");
  rule(out, "Luôn chọn cách cài không hỏi gì, và thêm các cờ đồng ý (-y, --yes, --non-interactive, --quiet, "
            "DEBIAN_FRONTEND=noninteractive…).");
  rule(out, "Cách nào bắt buộc phải hỏi thì bỏ qua.");
  endSection(out);

  heading(out, "YÊU CẦU");
  // The test is put on Binary, the command a user would type; Name and ID serve only to introduce
  // the agent in the opening line.
  rule(out, fmt::format("Sau khi cài, lệnh `{}` phải chạy được từ một terminal mới.", e.Binary));
  rule(out, "Chọn cách hợp nhất trên máy này: trình quản lý gói, script chính chủ, hoặc tải bản phát hành.");
  rule(out, "Nếu nó đã được cài rồi thì đừng cài lại: chỉ tìm đường dẫn và báo về.");
  endSection(out);

  notCodeWork(out);

  // The agent's task ends with reporting a path. The prompt tells it that the host does the
  // checking and registering afterwards, so registering here would get in the way.
  heading(out, "KHÔNG LÀM");
  rule(out, "KHÔNG đăng ký agent này vào TellVane. Host sẽ tự làm toàn bộ việc xác minh và đăng ký sau khi nhận đường "
            "dẫn.");
  rule(out, "Không cần kiểm tra phiên bản.");
  rule(out, "Không đổi cấu hình hay thông tin đăng nhập của bất kỳ agent nào.");
  endSection(out);

  // Without a plan the prompt mentions neither progress marker, so a caller passing false should
  // not count on such lines.
  if (plan) out += planBlock();

  heading(out, "BÁO KẾT QUẢ");
  out += "Câu trả lời cuối cùng của bạn phải chứa đúng MỘT dòng có dạng:\n";
  // The agent is told to print this line exactly once on success and to leave it out on failure,
  // so its presence tells the two apart. The path has to be absolute and free of whitespace.
  display(out, fmt::format("{}<đường_dẫn_tuyệt_đối_tới_binary>", kBinaryPathMarker));
  out += fmt::format("Đường dẫn phải là đường dẫn TUYỆT ĐỐI theo đúng kiểu của {}, ví dụ:\n", on.os);
  display(out, pathHint(e.Binary));
  out += "Trên Linux: đường dẫn tuyệt đối bắt đầu bằng \"/\"; KHÔNG dùng đường dẫn tương đối hay dạng ~/... — dạng "
         "đó không chạy được.\n";
  out += "Đường dẫn không được chứa khoảng trắng; nếu binary nằm trong một thư mục có khoảng trắng, hãy báo về một "
         "shim ở nơi khác.\n\n";
  out += "Nếu cài không được, hãy giải thích ngắn gọn vì sao và ĐỪNG in dòng trên.\n";
  return out;
}

std::string InstallPromptFor(const Entry& e, bool plan) { return installPromptOn(e, plan, runningPlatform()); }

Result<std::string> uninstallPromptOn(const Entry& e, std::string_view path, const PlatformName& on) {
  // The agent that carries out the prompt cannot remove itself, as it would delete the program
  // doing the work. Both refusals come before any text is built.
  if (e.ID == "opencode")
    return fail(errorf("không gỡ {}: đó là agent đang thực thi chính việc gỡ này", e.ID));
  // Without a path the agent would have to guess what to delete.
  if (path.empty()) return fail(errorf("gỡ {} cần đường dẫn binary cụ thể, không gỡ theo phỏng đoán", e.ID));
  std::string out = fmt::format("Gỡ duy nhất Agent CLI {} (id: {}) tại {}.\n\n", e.Name, e.ID, path);
  osLine(out, on);
  notCodeWork(out);

  // These limits also bind the request below to remove every copy; in doubt the agent is to delete
  // too little and say so.
  heading(out, "PHẠM VI");
  rule(out, fmt::format("Chỉ xoá binary hoặc package của agent này (`{}`).", e.Binary));
  rule(out, "Giữ lại thông tin đăng nhập, session và cấu hình của người dùng.");
  rule(out, "Không đụng tới agent khác, và không đụng tới OpenCode.");
  rule(out, "Không xoá bất cứ thứ gì ngoài phạm vi trên. Nếu phải chọn giữa xoá thiếu và xoá thừa, hãy xoá thiếu rồi "
            "nói ra.");
  endSection(out);

  // The given path is only the copy that PATH selects. With two copies installed, removing the
  // first would let PATH reach the second, and the final check that the command no longer runs
  // would fail.
  heading(out, "CÓ THỂ CÓ NHIỀU BẢN");
  rule(out, fmt::format("Đường dẫn trên là bản đang được PATH chọn, nhưng `{}` có thể đã được cài nhiều lần theo nhiều "
                        "cách (package manager, trình cài đặt riêng, tải tay).",
                        e.Binary));
  rule(out, fmt::format("Hãy tìm và gỡ MỌI bản làm cho lệnh `{}` chạy được, vẫn trong phạm vi trên.", e.Binary));
  endSection(out);

  heading(out, "XÁC MINH");
  out += fmt::format("Tiêu chí xong: từ một terminal mới, `{}` KHÔNG còn chạy được nữa. Kiểm lại điều đó rồi báo ngắn "
                     "gọn kết quả, kèm những chỗ bạn đã gỡ.\n",
                     e.Binary);
  return out;
}

Result<std::string> UninstallPrompt(const Entry& e, std::string_view path) {
  return uninstallPromptOn(e, path, runningPlatform());
}

}  // namespace tv::agentsetup
