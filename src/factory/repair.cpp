/*
 * Builds what an outside agent is told when it repairs an engine or writes a video script, and
 * reads back what it answers. RepairSpecFor picks a recipe by engine id; RepairPrompt uses the
 * recipe's texts, while its Verify, Prepare and WorkDir functions are meant for the host. Goal and
 * Verify test the same engine by separate means, one as text for the agent and one as code, so a
 * change to either should be checked against the other. ScriptPrompt and ParseScript form a second
 * pair, tied together by kScriptMarker and the JSON shape that the prompt describes.
 */
#include "factory/repair.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentsetup/markers.h"
#include "base/text.h"
#include "factory/remotion.h"
#include "factory/whiteboard.h"
#include "platform/process.h"

namespace tv::factory {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both in the prompt and in the parser, so the maximum told to the agent is the one applied
// to its answer.
constexpr std::size_t kMaxScriptScenes = 30;

std::string repairPath(const std::string& home, std::string_view rel) { return (fs::path(home) / rel).string(); }
std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Shared by the three recipes that install Python packages; the video recipe works through npm and
// leaves it out.
const char* const kSharedPythonTrap =
    "Tuyệt đối không cài gói vào Python dùng chung của máy: đó là môi trường của người dùng, TellVane không có "
    "quyền thay đổi nó.";

RepairSpec voiceSpec(const std::string& home) {
  RepairSpec s;
  s.ID = "voice";
  s.Name = "engine giọng nói qua mạng (edge-tts)";
  // Asking for the version needs no network, so a missing connection is not mistaken for a broken
  // installation.
  s.Goal = inQuotes(repairPath(home, "voice-env/bin/edge-tts")) + " --version";
  s.GoalNote = "Chạy không lỗi là xong. KHÔNG cần mạng, và không cần đọc thử một câu.";
  // Taken from the functions that build the install commands, so the prompt follows any change
  // made there. The arguments are joined with plain spaces to read as one line.
  s.Cmds = {joinStrings(InstallTTSCommand(home, ""), " "), joinStrings(InstallTTSPipCommand(home), " ")};
  s.Traps = {
      "Đây là môi trường ảo Python riêng của TellVane tại " + repairPath(home, "voice-env") + "; chỉ cài vào đó.",
      kSharedPythonTrap,
      "Câu nghiệm thu không cần mạng, nhưng engine đọc qua dịch vụ của Microsoft nên khi dùng thật thì cần mạng; "
      "thiếu mạng không phải lỗi cài đặt, đừng đổi câu nghiệm thu sang \"--list-voices\" rồi kết luận là cài hỏng.",
  };
  s.Verify = verifyVoiceEngine;
  return s;
}

// Its traps name the same voice-env folder as voiceSpec, so work on one of these two engines can
// touch the packages of the other.
RepairSpec localSpec(const std::string& home) {
  const std::string p = localPython(home);
  const std::string env = repairPath(home, "voice-env");
  RepairSpec s;
  s.ID = "local";
  s.Name = "engine giọng nói TẠI MÁY (OmniVoice)";
  s.Goal = inQuotes(p) + " -c " + inQuotes("import omnivoice, soundfile, torch");
  s.GoalNote =
      "Chạy không lỗi là xong. Không cần thử tổng hợp một câu nói: một lượt đọc thật mất hàng phút và không nói thêm "
      "được gì.";
  // The order matters: torch comes first, from the CPU index. When the second line resolves its
  // dependencies, pip finds torch already installed and has less reason to fetch the much larger
  // CUDA build from the default index.
  s.Cmds = {inQuotes(p) + " -m pip install --index-url " + std::string(kTorchCPUIndex) + " torch",
            inQuotes(p) + " -m pip install omnivoice soundfile"};
  s.Traps = {
      "Đây là môi trường ảo Python riêng của TellVane tại " + env +
          "; chỉ cài vào đó. Nếu môi trường này thiếu hoặc hỏng nặng thì dựng lại bằng \"python3 -m venv " + env +
          "\" rồi cài lại từ đầu.",
      kSharedPythonTrap,
      "torch PHẢI lấy từ index riêng ở trên để có bản chạy bằng CPU; index mặc định kéo bản CUDA, nặng gấp nhiều lần "
      "và vô dụng khi máy không có GPU.",
      "Lượt cài này tải hơn một trăm MB và có thể mất vài phút.",
  };
  // Adapts a check that takes no lookup function to the signature that recipes share.
  s.Verify = [](const Ctx& ctx, const std::string& h, const LookPathFunc&) { return VerifyLocalTTS(ctx, h); };
  return s;
}

RepairSpec videoSpec(const std::string& home) {
  RepairSpec s;
  s.ID = "video";
  s.Name = "engine dựng video (Remotion)";
  s.Goal = "npm ls";
  // Two conditions, because the package tree and the command's file are separate things;
  // verifyVideoEngine tests both as well.
  s.GoalNote = "Chạy nó trong thư mục hiện tại, không cần mạng. Xong việc nghĩa là nó không báo thiếu gói nào, VÀ có "
               "tệp " +
               remotionBin(home) + " trên đĩa.";
  s.Cmds = {"npm install"};
  s.Traps = {
      "Thư mục hiện tại CHÍNH LÀ project Remotion của TellVane và package.json đã nằm sẵn ở đó: đừng tạo project "
      "mới, đừng chạy \"npm create video\", đừng sửa package.json, chỉ cài những gì nó khai báo.",
      "Lệnh cài không có \"--prefix\" và không nêu đường dẫn nào; nó đúng CHÍNH VÌ bạn đang đứng trong thư mục "
      "project. Đừng thêm \"--prefix\": npm chỉ dùng nó để chọn chỗ đặt node_modules mà vẫn đọc package.json ở thư "
      "mục hiện tại, thế là lỗi cũ quay lại.",
      "Thư mục src/ là code của TellVane: chỉ cài gói, đừng sửa, thêm hay xóa tệp nào trong đó.",
      "Máy chưa có Node/npm thì DỪNG LẠI và báo cáo; đừng cài Node, đó là phần mềm dùng chung của cả máy, không phải "
      "của riêng xưởng nội dung.",
      "Lượt cài tải hàng trăm MB và có thể mất vài phút; cứ để nó chạy, đừng cắt ngang rồi thử cách khác.",
  };
  s.Verify = verifyVideoEngine;
  s.Prepare = EnsureProject;
  s.WorkDir = remotionHome;
  return s;
}

// Two interpreters are involved: a system one runs the preparation script, and the one inside the
// engine's own environment runs the acceptance command. The script comes from the project tree, so
// Prepare has to run before the agent does.
RepairSpec whiteboardSpec(const std::string& home) {
  const std::string script = whiteboardScript(home, "prepare_env.py");
  std::string python = whiteboardSystemPython(std::string(kSystemPython),
                                              [](const std::string& n) { return platform::lookPath(n, {}); });
  // With no interpreter found the recipe still gets a runnable-looking line, and the agent will
  // see the real failure when it tries it.
  if (python.empty()) python = "python3";
  const std::string wb = whiteboardHome(home);
  RepairSpec s;
  s.ID = "whiteboard";
  s.Name = "engine dựng video kiểu bảng trắng (whiteboard)";
  s.Goal = quoteArgv({whiteboardPython(home), "-c", "import cv2, numpy, av"});
  s.GoalNote =
      "Chạy không lỗi là xong. KHÔNG cần dựng thử một video: một lượt dựng thật mất hàng phút và không nói thêm được "
      "gì so với phép nhập gói.";
  s.Cmds = {quoteArgv({python, script})};
  s.Traps = {
      "Chạy ĐÚNG script " + script + " nêu trên: nó dựng môi trường ảo trong " + wb +
          "/.venv và cài đúng ba gói nó khai báo; đừng tự gõ \"python -m venv\" hay \"pip install\" riêng.",
      kSharedPythonTrap,
      "Thư mục " + wb +
          " do TellVane bung ra từ chính chương trình của nó và bị GHI ĐÈ mỗi lần bung; đừng sửa tệp nào trong scripts/ "
          "hay assets/, mọi thay đổi ở đó đều mất.",
      "opencv-python nặng khoảng 40 MB và lượt cài này tải gần một trăm MB, nên có thể mất vài phút.",
  };
  // verifyWhiteboardEngine has a fourth parameter with a default value, and defaults are lost when
  // a function is stored in a std::function. The lambda makes the call with three arguments, so
  // kWhiteboardCheckLimit applies.
  s.Verify = [](const Ctx& ctx, const std::string& h, const LookPathFunc& look) {
    return verifyWhiteboardEngine(ctx, h, look);
  };
  // There is a Prepare but no WorkDir: the agent starts in the engine-repair folder and reaches
  // the script by the path in its command.
  s.Prepare = EnsureWhiteboardProject;
  return s;
}

// With no text this gives a blank line. The two helpers below end their lines through it, so the
// newline is added in one place.
void promptLine(std::string& out, std::string_view text = {}) {
  out += text;
  out += '\n';
}
void promptIndented(std::string& out, std::string_view text) {
  out += "    ";
  promptLine(out, text);
}
void promptBullet(std::string& out, std::string_view text) {
  out += "- ";
  promptLine(out, text);
}

}  // namespace

// Ids are compared exactly, case included. The recipe is built anew on each call, and the
// whiteboard one also looks for a system interpreter, so its command can differ after the user
// installs Python.
std::optional<RepairSpec> RepairSpecFor(std::string_view engine, const std::string& home) {
  if (engine == "voice") return voiceSpec(home);
  if (engine == "local") return localSpec(home);
  if (engine == "video") return videoSpec(home);
  if (engine == "whiteboard") return whiteboardSpec(home);
  return std::nullopt;
}

std::string RepairWorkDirFor(const std::string& home, const RepairSpec& spec) {
  if (spec.WorkDir) return spec.WorkDir(home);
  return repairPath(home, "engine-repair");
}

// ---- Engine checks.

Error verifyVoiceEngine(const Ctx& ctx, const std::string& home, const LookPathFunc& lookPath) {
  // Finding the command is only the first half: it is also run, since a file can be present while
  // its environment is broken.
  auto bin = FindTTS(home, lookPath);
  if (!bin) return bin.error();
  Error e = runVerify(ctx, 30s, "", std::nullopt, *bin, {"--version"});
  // Success is not tested before this line, so the check depends on an ok Error staying ok through
  // wrap. The two checks below end the same way.
  return wrap(e, "có {} trên đĩa nhưng chạy không được", *bin);
}

// Checks from cheap to costly: the command's file, then npm itself, then the package tree. A
// missing installation is therefore reported before a missing npm.
Error verifyVideoEngine(const Ctx& ctx, const std::string& home, const LookPathFunc& lookPath) {
  const std::string bin = remotionBin(home);
  if (!fileExists(bin)) return Error("chưa cài xong Remotion: không thấy " + bin);
  // Starts as a failure so that an empty lookPath and a lookup that finds nothing end in the same
  // message; this placeholder text is never shown.
  Result<std::string> npm = fail(Error("no lookup"));
  if (lookPath) npm = lookPath("npm");
  if (!npm)
    return Error("máy chưa có npm nên host không đo được cây gói — cài Node.js rồi KHỞI ĐỘNG LẠI TellVane, tiến trình "
                 "đang chạy không thấy PATH mới");
  // npm reads package.json from its working folder, so the check must run in remotionHome.
  // Elsewhere it would describe some other tree.
  Error e = runVerify(ctx, 60s, remotionHome(home), std::nullopt, *npm, {"ls"});
  return wrap(e, "cây gói Remotion chưa đủ");
}

// The lookup parameter is unnamed because the interpreter has a fixed place under the home folder;
// PATH plays no part.
Error verifyWhiteboardEngine(const Ctx& ctx, const std::string& home, const LookPathFunc&,
                             std::chrono::nanoseconds limit) {
  const std::string w = whiteboardPython(home);
  if (!fileExists(w)) return Error("chưa dựng xong môi trường: không thấy " + w);
  // The import list repeats the one in whiteboardSpec's Goal; keep them equal, or the agent and
  // the host will judge by different rules. The variable makes Python write UTF-8 whatever the
  // locale, which keeps its error text readable.
  Error e = runVerify(ctx, limit, "", environWith({"PYTHONIOENCODING=utf-8"}), w, {"-c", "import cv2, numpy, av"});
  return wrap(e, "có {} trên đĩa nhưng thiếu gói", w);
}

// ---- Prompts.

std::string RepairPrompt(bool withPlan, const RepairSpec& spec) {
  // The sections run from the goal through the known commands and the limits to the verdict. The
  // prompt only asks: nothing here enforces the limits, and the last section tells the agent that
  // the host repeats the acceptance check itself.
  std::string p;
  promptLine(p, "Bạn là kỹ sư cài đặt. Hãy làm cho " + spec.Name + " của TellVane chạy được trên máy này.");
  promptLine(p);

  promptLine(p, "YÊU CẦU");
  promptBullet(p, "Xong việc nghĩa là câu này chạy KHÔNG LỖI:");
  promptLine(p);
  promptIndented(p, spec.Goal);
  promptLine(p);
  if (!spec.GoalNote.empty()) promptBullet(p, spec.GoalNote);
  promptLine(p);

  promptLine(p, "CÁCH ƯU TIÊN ĐÃ BIẾT");
  promptBullet(p, "Chạy thẳng lệnh này trước:");
  promptLine(p);
  // Commands appear in the order of the vector, each on a line of its own, so a recipe whose steps
  // depend on each other must list them in running order.
  for (const std::string& c : spec.Cmds) promptIndented(p, c);
  promptLine(p);
  for (const std::string& t : spec.Traps) promptBullet(p, t);
  promptBullet(p,
         "Các lệnh trên là điểm xuất phát, không phải toàn bộ việc. Sau mỗi thay đổi hãy chạy lại câu nghiệm thu. Nếu "
         "vẫn lỗi thì ĐỌC lỗi thật và chữa đúng nguyên nhân: thiếu gói thì cài gói đó; xung đột phiên bản thì ghim các "
         "phiên bản hợp nhau; cài dở dang thì gỡ sạch rồi cài lại.");
  promptLine(p);

  promptLine(p, "ĐỪNG TỰ BUILD TỪ MÃ NGUỒN");
  promptBullet(p,
         "Cài bằng trình quản lý gói (npm, pip). Đừng đi tìm kho mã nguồn theo tên gói rồi tự build: tên gói hay trùng "
         "với một kho khác, bạn sẽ lạc sang đó và kết luận sai rằng không cài được.");
  promptLine(p);

  promptLine(p, "KHÔNG CÓ AI TRẢ LỜI CÂU HỎI");
  promptBullet(p,
         "Đây là một lượt chạy duy nhất, không có terminal tương tác: câu hỏi kiểu \"[Y/n]\" hay \"Press Enter\" sẽ treo "
         "tới hết giờ. Luôn thêm cờ tự xác nhận; với pip thêm \"--disable-pip-version-check\" cho bớt nhiễu.");
  promptLine(p);

  promptLine(p, "ĐÂY KHÔNG PHẢI VIỆC SỬA CODE");
  promptBullet(p,
         "Việc này là sửa MÔI TRƯỜNG trên máy, không phải sửa một dự án. KHÔNG đọc, sửa hay xóa tệp mã nguồn hay kho "
         "git nào.");
  // The ban just above on touching source files could make the agent avoid the very project whose
  // packages it has to install. A recipe with a WorkDir therefore says that this folder is the
  // target; the others say to ignore any project found there.
  if (spec.WorkDir) {
    promptBullet(p,
           "Thư mục hiện tại CHÍNH LÀ project của TellVane cần các gói này: cài ngay tại đó, nhưng CHỈ cài gói, không "
           "sửa, thêm hay xóa tệp nào trong đó.");
  } else {
    promptBullet(p, "Nếu thư mục hiện tại trông giống một project thì bỏ qua nó hoàn toàn.");
  }
  promptLine(p);

  promptLine(p, "CHỈ ĐƯỢC ĐỘNG VÀO THƯ MỤC CỦA TELLVANE — KHÔNG ĐỔI MÁY CỦA NGƯỜI DÙNG");
  promptBullet(p, "Không đổi thiết lập hệ thống, không sửa gì dưới /etc.");
  promptBullet(p, "Không dùng sudo hay bất cứ cách nào khác để xin quyền root.");
  promptBullet(p,
         "Không sửa shell profile của người dùng (~/.bashrc, ~/.profile…), không đổi biến môi trường hay PATH.");
  promptBullet(p, "Không cài thêm Python hay Node nào khác, không đổi bản mặc định của máy.");
  promptBullet(p,
         "Khi vướng thiếu quyền hay bất cứ giới hạn nào khác của máy thì DỪNG LẠI và BÁO CÁO; người trực sẽ quyết. "
         "Lách giới hạn của hệ điều hành không phải việc của bạn, và một cái máy bị cấu hình lại sau lưng người dùng "
         "còn tệ hơn một engine chưa cài được.");
  promptLine(p);

  // Added only when the agent is to report progress. Steps are counted from 1, so finishing the
  // first of three prints the step marker followed by 1. The seconds serve as weights: a step of
  // 30 beside one of 10 stands for three quarters of the bar.
  if (withPlan) {
    promptLine(p, "BÁO TIẾN TRÌNH");
    promptBullet(p, "Có người đang xem thanh tiến trình. Trước lệnh đầu tiên, in ĐÚNG MỘT dòng kế hoạch:");
    promptLine(p);
    promptIndented(p, std::string(agentsetup::kPlanMarker) + R"([{"name":"<tên bước>","sec":<giây>}, ...])");
    promptLine(p);
    promptBullet(p,
           "Tên bước NGẮN, dễ hiểu, không chứa lệnh hay đường dẫn. \"sec\" là số giây bạn ước cho bước đó; host dùng nó "
           "làm trọng số, không phải để đếm ngược.");
    promptBullet(p, "Xong mỗi bước thì in NGAY:");
    promptLine(p);
    promptIndented(p, std::string(agentsetup::kStepMarker) + "<số thứ tự bước vừa xong, đếm từ 1>");
    promptLine(p);
    promptBullet(p, "Đừng báo phần trăm (host tự tính từ kế hoạch).");
    promptBullet(p,
           "In dòng kế hoạch xong thì CHẠY lệnh đầu tiên ngay trong cùng lượt, không chờ duyệt: không có ai ở đầu bên "
           "kia, và một lượt chỉ có kế hoạch là chưa làm được gì.");
    promptLine(p);
  }

  promptLine(p, "BÁO KẾT QUẢ");
  promptBullet(p, "Việc CHƯA XONG chừng nào chính bạn chưa chạy câu nghiệm thu ở phần YÊU CẦU.");
  // An agent that has just been asked for a plan line could take it for the required answer, so
  // the two are told apart here.
  if (withPlan) promptBullet(p, "Dòng kế hoạch KHÔNG phải câu trả lời cuối cùng.");
  promptBullet(p, "Câu trả lời cuối cùng của bạn phải chứa đúng MỘT dòng có dạng:");
  promptLine(p);
  // The marker must match kEngineMarker exactly; CleanAgentText uses the same constant to remove
  // this line from text shown later.
  promptIndented(p, std::string(kEngineMarker) + "<ok hoặc fail>");
  promptLine(p);
  promptBullet(p, "Chỉ in " + std::string(kEngineMarker) + "ok sau khi đã chạy câu nghiệm thu không lỗi.");
  promptBullet(p, "Thất bại thì in " + std::string(kEngineMarker) + "fail kèm lỗi THẬT và những gì đã thử.");
  promptBullet(p,
         "Host tự chạy lại câu nghiệm thu, nên trả lời ok trong khi câu đó vẫn lỗi chẳng giúp gì: host thấy mâu thuẫn "
         "và tính là thất bại.");
  return p;
}

std::string ScriptPrompt(std::string_view brief, std::string_view aspect, int scenes) {
  std::string p;
  promptLine(p, "Bạn là người viết kịch bản video ngắn. Hãy viết kịch bản cho ý tưởng dưới đây.");
  promptLine(p);

  promptLine(p, "Ý TƯỞNG CỦA NGƯỜI DÙNG");
  promptLine(p, trimmed(brief));
  promptLine(p);

  promptLine(p, "KHUÔN VIDEO");
  promptBullet(p, "Khổ hình: " + std::string(aspect) + ".");
  // Compared as an exact string; other aspects get only the format line above.
  if (aspect == "9:16")
    promptBullet(p,
           "Video dọc được xem trên điện thoại và bị lướt qua rất nhanh: câu đầu tiên phải giữ chân người xem ngay "
           "trong 2 giây đầu.");
  promptBullet(p, fmt::format("Viết khoảng {} cảnh. Ít hơn hay nhiều hơn vài cảnh đều được, miễn là đủ ý; tối đa {}.", scenes,
                        kMaxScriptScenes));
  promptBullet(p,
         "Mỗi cảnh là MỘT câu chữ hiện trên hình, không phải lời thoại; câu ngắn (khoảng 6–14 chữ) vì chữ dài sẽ tràn "
         "khung hình.");
  // This range is advice to the writer. ParseScript is looser and accepts from 1 to 120 seconds,
  // so a scene of 12 seconds is kept as it is.
  promptBullet(p, "Mỗi cảnh kèm số giây hiện trên màn hình, từ 2 đến 8, đủ để đọc hết câu.");
  promptBullet(p, "Viết ĐÚNG ngôn ngữ của ý tưởng.");
  promptBullet(p, "Cảnh cuối là lời kêu gọi hành động, trừ khi ý tưởng nói khác.");
  promptLine(p);

  promptLine(p, "ĐỪNG LÀM");
  promptBullet(p, "Không chạy lệnh nào, không đọc hay sửa tệp nào: đây chỉ là việc viết.");
  promptBullet(p, "Không nêu tên ảnh hay đường dẫn ảnh (người dùng sẽ chọn ảnh sau).");
  promptBullet(p, "Không đánh số cảnh trong chữ (thứ tự cảnh là thứ tự trong mảng).");
  promptLine(p);

  promptLine(p, "TRẢ KẾT QUẢ");
  promptBullet(p, "Câu trả lời phải chứa ĐÚNG MỘT dòng có dạng dưới đây, JSON nằm trên MỘT DÒNG:");
  promptLine(p);
  promptIndented(p, std::string(kScriptMarker) + R"([{"text": <chữ của cảnh>, "sec": <số giây>}, ...])");
  promptLine(p);
  promptBullet(p, "Dạng thật của JSON (tự viết nội dung của bạn, đừng chép):");
  promptLine(p);
  // The sample carries no marker, so ParseScript would pass over this line if an agent copied it
  // into its answer.
  promptIndented(p, R"([{"text":"Bạn đang mất hàng giờ mỗi ngày?","sec":3},{"text":"Đăng ký ngay","sec":4}])");
  promptLine(p);
  promptBullet(p, "Đừng bọc dòng đó trong khối code, đừng chèn ghi chú vào JSON.");
  promptBullet(p, "Mọi thứ khác để ở các dòng khác: host chỉ đọc dòng có tiền tố.");
  return p;
}

// ---- Answers.

Result<std::vector<ScriptScene>> ParseScript(std::string_view answer) {
  // Overwritten at each marker line, so a final version replaces an earlier draft. A last marker
  // with nothing after it leaves this empty and ends in the error below.
  std::string payload;
  for (std::string_view raw : split(answer, "\n")) {
    const std::string_view l = trimSpace(raw);
    // The marker may stand anywhere in the line. A bullet, a quote sign or opening backticks
    // before it are dropped along with the rest of the prefix.
    const std::size_t at = l.find(kScriptMarker);
    if (at != std::string_view::npos) payload = trimmed(l.substr(at + kScriptMarker.size()));
  }
  if (payload.empty()) return fail(Error("agent không trả về kịch bản theo đúng dạng đã dặn"));
  // Opening backticks go with the prefix, but closing ones would still spoil the JSON. A fence of
  // three is removed first, then the spaces it may have hidden, then a single backtick from inline
  // code.
  if (payload.size() > 2 && payload.ends_with("```")) payload.resize(payload.size() - 3);
  payload = trimmed(payload);
  if (payload.ends_with("`")) payload.pop_back();

  auto unreadable = [](std::string_view why) -> Result<std::vector<ScriptScene>> {
    return fail(Error("kịch bản không phải JSON đọc được: " + std::string(why)));
  };
  // The false argument turns exceptions off: bad input gives a discarded value, tested on the next
  // line.
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded()) return unreadable("invalid JSON");
  if (!doc.is_array()) return unreadable("cannot unmarshal " + std::string(doc.type_name()) + " into []ScriptScene");
  std::vector<ScriptScene> parsed;
  for (const auto& item : doc) {
    ScriptScene& sc = parsed.emplace_back();
    // A null element leaves a scene with no text, which the second loop drops. An element of any
    // other wrong type rejects the whole answer.
    if (item.is_null()) continue;
    if (!item.is_object()) return unreadable("cannot unmarshal " + std::string(item.type_name()) + " into ScriptScene");
    // Unknown keys are ignored and null values change nothing. Keys come in sorted order, capitals
    // first, so if an object has both "Text" and "text" the lower-case one is read last and wins.
    for (const auto& [key, v] : item.items()) {
      if (v.is_null()) continue;
      if (equalFoldASCII(key, "text")) {
        if (!v.is_string()) return unreadable("cannot unmarshal " + std::string(v.type_name()) + " into ScriptScene.text");
        sc.text = v.get<std::string>();
      } else if (equalFoldASCII(key, "sec")) {
        if (!v.is_number()) return unreadable("cannot unmarshal " + std::string(v.type_name()) + " into ScriptScene.sec");
        sc.sec = v.get<double>();
      }
    }
  }
  std::vector<ScriptScene> kept;
  for (ScriptScene& sc : parsed) {
    // The cap counts scenes kept, not elements read: of 40 elements with 15 blank ones, all 25
    // others are used.
    if (kept.size() == kMaxScriptScenes) break;
    sc.text = trimmed(sc.text);
    if (sc.text.empty()) continue;
    // Too short a time is replaced rather than raised to the minimum: 0.5 becomes 4, while 1 stays
    // 1 and 500 becomes 120.
    if (sc.sec < 1) sc.sec = 4;
    if (sc.sec > 120) sc.sec = 120;
    kept.push_back(std::move(sc));
  }
  if (kept.empty()) return fail(Error("kịch bản trả về không có cảnh nào dùng được"));
  return kept;
}

std::string CleanAgentText(std::string_view text) {
  // Held in a named variable because the pieces from split are views into it.
  const std::string stripped = agentsetup::StripMarkers(text);
  std::vector<std::string> keep;
  // A line goes as a whole, including words that stand before the marker. Blank lines inside the
  // text stay; only those at the ends are trimmed.
  for (std::string_view l : split(stripped, "\n"))
    if (trimSpace(l).find(kEngineMarker) == std::string_view::npos) keep.emplace_back(l);
  return trimmed(joinStrings(keep, "\n"));
}

}  // namespace tv::factory
