/*
 * Composes what an agent is told at launch and prepares the ways of telling it: instruction
 * arguments, a seed prompt or a brief file. launchInstructionText joins the pieces that
 * launchInstructionArgs hands to the profile. seedIntroArgs and takesBriefFile both stand back
 * when the profile has a system prompt argument or a complete developer instructions pair.
 * briefEnvEntry writes the brief and returns the environment entry that points to it, while
 * removeBriefFile deletes it by the same path.
 */
#include "session/launch_text.h"

#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "session/discovery.h"
#include "session/safe_mode.h"
#include "store/mem_topics.h"

namespace tv::session {

namespace {

// Without its trailing slashes the base can be joined to "/hooks/..." with exactly one slash.
std::string launchBase(std::string_view host) {
  std::string_view b = trimSpace(host);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

// Only the base is filled in. The $TELLVANE_ names stay literal for the agent's shell to expand
// from the environment set by ChildEnv, which keeps the token itself out of this text.
std::string kbQuerySentence(const std::string& base) {
  return "Khi cần tài liệu nghiệp vụ, tra Knowledge Base bằng GET " + base +
         "/hooks/kb/query/$TELLVANE_SESSION_ID?q=<câu hỏi đã URL-encode>, kèm header 'Authorization: Bearer "
         "$TELLVANE_STOP_HOOK_TOKEN'; cửa này chỉ tra nguồn đã chọn cho cuộc chat. Tài liệu KB riêng với bản ghi bộ "
         "nhớ dự án.";
}

}  // namespace

std::string memIntroPrompt(const std::string& host, const std::string& sid) {
  const std::string base = launchBase(host);
  // The sid is only tested here, as the text refers to it through $TELLVANE_SESSION_ID; without a
  // base or a session the requests described could not be made.
  if (base.empty() || trimSpace(sid).empty()) return "";
  const std::string m = base + "/hooks/memory";
  return "Dự án này lưu lại những trao đổi đã chốt của các cuộc chat trước. Khi người dùng hỏi về bất cứ điều gì đã "
         "bàn hay đã chốt trước đây (\"hôm trước mình chốt giá thế nào?\", \"lần trước ta quyết định gì về việc "
         "này?\") thì phải TRA CỨU, không trả lời theo cửa sổ chat đang mở, và không bịa: GET " +
         m + "/entries/$TELLVANE_SESSION_ID?find=<chữ cần tìm> và GET " + m +
         "/tree/$TELLVANE_SESSION_ID (cửa /tree in kèm bảng tra đầy đủ), cả hai kèm header 'Authorization: Bearer "
         "$TELLVANE_STOP_HOOK_TOKEN'. "
         "Trả lời dựa trên bản ghi đọc được và nêu rõ #id; tra không ra thì nói thẳng là bộ nhớ chưa có. "
         "Tới ngưỡng số lượt, daemon tự gửi yêu cầu chắt lọc; một quyết định người dùng vừa chốt thì lưu ngay được "
         "bằng tellvane memory hot add --topic <nhánh> --text <một câu>; đừng biến tin nhắn của khách thành chính "
         "sách. " +
         kbQuerySentence(base) + " " + store::quickNoteBrief();
}

std::string memIntroTurn(const std::string& host, const std::string& sid) {
  // The doors text decides whether there is a turn at all: if nothing but newlines comes back, the
  // whole introduction is dropped. It is also the last line joined, so stripping its newlines
  // leaves none at the end of the turn.
  std::string doors = store::memDoorsText(launchBase(host), sid);
  while (!doors.empty() && doors.back() == '\n') doors.pop_back();
  if (doors.empty()) return "";
  const std::vector<std::string> lines = {
      "[BỘ NHỚ TELLVANE] Dự án này có BỘ NHỚ DÀI HẠN: những trao đổi đã chốt của các cuộc chat",
      "trước được lưu thành bản ghi theo nhánh, để các cuộc chat sau không phải hỏi lại.",
      "",
      "Khi người dùng hỏi về bất cứ điều gì đã bàn hay đã chốt trước đây (\"hôm trước mình chốt gì?\",",
      "\"giá lần trước là bao nhiêu?\", \"ta đã quyết định thế nào về việc này?\") thì TRA qua các cửa bên",
      "dưới; đừng trả lời theo ngữ cảnh của cửa sổ chat này và đừng bịa. Trả lời dựa trên bản ghi",
      "đọc được, nêu #id và nhánh; tra không ra thì nói thẳng là bộ nhớ chưa có.",
      "",
      "Daemon tự đếm số lượt người trực gõ trong mỗi session và, riêng ra, số lô Zalo đã xong theo",
      "dự án, tài khoản và luồng chat; tới ngưỡng nó tự gửi yêu cầu tổng kết kèm cây chủ đề.",
      "Trước lúc đó bạn không cần làm gì — phần này chỉ để bạn biết bối cảnh.",
      kbQuerySentence(launchBase(host)),
      doors,
  };
  return joinStrings(lines, "\n");
}

// A channel made of two settings counts only when both are set: an argument without its key, or a
// variable without its value, is the same as none.
bool lacksLaunchChannel(const agent::Profile& profile) {
  return profile.SystemPromptArg.empty() &&
         (profile.DeveloperInstructionsArg.empty() || profile.DeveloperInstructionsKey.empty()) &&
         (profile.InstructionFileEnv.empty() || profile.InstructionFileEnvValue.empty()) &&
         profile.SeedPromptArgs.empty();
}

std::vector<std::string> seedIntroArgs(const std::string& host, const std::string& sid,
                                       const agent::Profile& profile) {
  if (!profile.SystemPromptArg.empty()) return {};
  if (!profile.DeveloperInstructionsArg.empty() && !profile.DeveloperInstructionsKey.empty()) return {};
  if (profile.SeedPromptArgs.empty()) return {};
  // Reached only when neither instruction argument channel is usable. An empty introduction is
  // passed on as it is.
  return profile.SeedPromptArgv(memIntroTurn(host, sid));
}

// The order is fixed: safe mode block, memory, `zalo`, codex tag, then the extras as given. Blank
// pieces are left out before joining, so they add no stray spaces, and with no pieces the result
// is "".
std::string launchInstructionText(const std::string& sid, const agent::Profile& profile,
                                  const std::vector<std::string>& extras, bool safe, const std::string& host,
                                  const std::string& zalo) {
  std::vector<std::string> pieces;
  // A safe launch of a profile without a system prompt argument gets no such block from this
  // function.
  if (safe && !profile.SystemPromptArg.empty()) pieces.push_back(safeModeLaunchBlock());
  if (std::string memory = memIntroPrompt(host, sid); !memory.empty()) pieces.push_back(std::move(memory));
  if (auto z = trimSpace(zalo); !z.empty()) pieces.emplace_back(z);
  // Depends on the sid alone, so a codex session is tagged even when an empty host has left out
  // the memory text.
  if (profile.Name == "codex" && !trimSpace(sid).empty()) pieces.push_back(codexSessionTag(sid));
  for (const auto& x : extras)
    if (auto t = trimSpace(x); !t.empty()) pieces.emplace_back(t);
  return joinStrings(pieces, " ");
}

std::vector<std::string> launchInstructionArgs(const std::string& sid, const agent::Profile& profile,
                                               const std::vector<std::string>& extras, bool safe,
                                               const std::string& host, const std::string& zalo) {
  return profile.InstructionArgs(launchInstructionText(sid, profile, extras, safe, host, zalo));
}

std::string briefPath(const std::string& home, const std::string& sid) {
  // The writer and the remover both take the path from here; a change of the name in only one of
  // them would leave brief files behind.
  return (std::filesystem::path(home) / "brief" / (sid + ".md")).string();
}

Result<std::string> writeBriefFile(const std::string& home, const std::string& sid, const std::string& intro,
                                   const std::vector<std::string>& texts) {
  std::string body(trimSpace(intro));
  for (const auto& t : texts) {
    auto piece = trimSpace(t);
    if (piece.empty()) continue;
    // The blank line goes in only once there is text before it: an empty intro with the texts "A",
    // " " and "B" gives A, one blank line, B, with nothing ahead of A.
    if (!body.empty()) body += "\n\n";
    body += piece;
  }
  // Having nothing to write is a success with an empty path; neither the folder nor a file is
  // created.
  if (body.empty()) return std::string();
  const std::string dir = (std::filesystem::path(home) / "brief").string();
  // The folder has to exist before the write. Both modes give access to the owner alone.
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(wrap(e, "dựng thư mục brief"));
  const std::string path = briefPath(home, sid);
  if (Error e = writeFileAtomic(path, body, 0600); !e.ok()) return fail(wrap(e, "ghi {}", path));
  return path;
}

// The result is ignored because a session may never have had a brief, and a missing file is then
// the normal case.
void removeBriefFile(const std::string& home, const std::string& sid) { (void)::unlink(briefPath(home, sid).c_str()); }

bool takesBriefFile(const agent::Profile& profile) {
  return profile.HasInstructionFile() && profile.SystemPromptArg.empty() &&
         (profile.DeveloperInstructionsArg.empty() || profile.DeveloperInstructionsKey.empty());
}

// An empty string in a successful result means there is no entry to add, either because the
// profile takes no brief or because there was no text; a failed write comes back as an error.
Result<std::string> briefEnvEntry(const std::string& home, const std::string& sid, const std::string& intro,
                                  const std::vector<std::string>& texts, const agent::Profile& profile) {
  // Checked before writing, so a profile that would not read the brief leaves no file on disk.
  if (!takesBriefFile(profile)) return std::string();
  auto path = writeBriefFile(home, sid, intro, texts);
  if (!path) return fail(path.error());
  if (path->empty()) return std::string();
  return profile.InstructionFileEnvEntry(*path);
}

}  // namespace tv::session
