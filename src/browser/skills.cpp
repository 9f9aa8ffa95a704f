/*
 * Turns the stored skill switches into text an agent can act on. installedBrowserSkills filters
 * the fixed table by one settings key per row and sorts what is left; the catalogue, the prompt
 * match and the tool lookup start from that list. decorateAgentPrompt ends the chain: it adds the
 * role, asks browserSkillInstruction for a match and puts the resulting instruction in front.
 * Nothing is cached between calls, so the settings table is the state that decides the outcome.
 */
#include "browser/skills.h"

#include <algorithm>

#include "base/text.h"
#include "store/settings.h"

namespace tv::browser {

namespace {

std::string skillsFolded(std::string_view prompt) { return toLowerUnicode(trimSpace(prompt)); }

bool skillsAnyIn(const std::string& folded, const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return folded.find(w) != std::string::npos; });
}

// The URL without surrounding white space and trailing "/".
std::string_view skillsBaseURL(std::string_view url) {
  url = trimSpace(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// The matcher stores views, not copies, so the words must outlive it; the string literals in the
// table do.
std::function<bool(std::string_view)> anyOf(std::vector<std::string_view> words) {
  return [words = std::move(words)](std::string_view p) { return hasAnyWords(p, words); };
}

// "facebook" and any of `words`.
std::function<bool(std::string_view)> facebookAnd(std::vector<std::string_view> words) {
  return [words = std::move(words)](std::string_view p) {
    return hasAllWords(p, {"facebook"}) && hasAnyWords(p, words);
  };
}

// Fills in the skill name, the daemon URL and the tool name; the two $TELLVANE_ variables stay as
// literal text for the agent's side to expand. The opening words must keep containing
// kBrowserBridgeMarker, since decorateAgentPrompt looks for it to recognise a prompt it has
// already decorated.
std::string genericInstruction(const BrowserSkill& s, std::string_view daemon_url) {
  return "BROWSER BRIDGE TELLVANE: Gói " + s.name + " đã được cài. Gọi POST " + std::string(skillsBaseURL(daemon_url)) +
         "/hooks/browser/tool/$TELLVANE_SESSION_ID kèm header 'Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN', "
         "Content-Type application/json và thân {\"tool\":\"" +
         s.tool_name + "\",\"args\":{...}}. KHÔNG dùng TRU, KEB, tru.exe, hollowpane hay global skill khác.";
}

}  // namespace

bool hasAllWords(std::string_view prompt, const std::vector<std::string_view>& words) {
  const std::string folded = skillsFolded(prompt);
  return std::all_of(words.begin(), words.end(),
                     [&](std::string_view w) { return folded.find(w) != std::string::npos; });
}

bool hasAnyWords(std::string_view prompt, const std::vector<std::string_view>& words) {
  return skillsAnyIn(skillsFolded(prompt), words);
}

// "cao " and "cào " need a space after the word, and folding trims the prompt's end. "Cào
// Facebook" therefore matches, while "Facebook cào" does not match through that word.
bool facebookGroupPostsRequest(std::string_view prompt) {
  const std::string folded = skillsFolded(prompt);
  return folded.find("facebook") != std::string::npos &&
         skillsAnyIn(folded, {"group", "nhóm", "cao ", "cào ", "bài viết", "posts"});
}

std::string facebookGroupPostsPrompt(std::string_view daemon_url) {
  std::string_view url = skillsBaseURL(daemon_url);
  // A URL made only of slashes and white space is also empty by now.
  if (url.empty()) return "";
  return "BROWSER BRIDGE TELLVANE: Khi người dùng yêu cầu đọc/cào Facebook Group, KHÔNG dùng TRU, KEB, tru.exe, "
         "hollowpane hay addon khác. Dùng Browser Bridge TellVane đã ghép cặp: POST " +
         std::string(url) +
         "/hooks/browser/facebook-group-posts/$TELLVANE_SESSION_ID kèm header 'Authorization: Bearer "
         "$TELLVANE_STOP_HOOK_TOKEN', Content-Type application/json và thân "
         "{\"action\":\"collect\",\"limit\":10,\"format\":\"csv\"}. Bỏ limit dùng mặc định 10 và format dùng csv; "
         "nếu nhiều Group đang mở, endpoint trả lỗi để hỏi người dùng chọn tab_id. Chỉ đọc, không "
         "đăng/like/comment/message/join.";
}

// The setting keys must equal those in browserPackages(): the switch writes the key and the lookup
// here reads it, so a key changed on one side leaves the skill uninstalled whatever the switch
// says.
std::vector<BrowserSkill> browserSkills() {
  std::vector<BrowserSkill> rows;
  // The one row with its own instruction and the guard flag set; the nullptr in the other rows
  // selects genericInstruction.
  rows.push_back({"facebook.collector.installed", "Facebook Group", "facebook_group_posts", {"facebook_group_posts"},
                  "đọc/cào bài viết Group chỉ đọc", facebookGroupPostsRequest, facebookGroupPostsPrompt, true});
  // Folding lower-cases but keeps accents, so the unaccented spelling needs an entry of its own.
  rows.push_back({"facebook.comments.installed", "Facebook bình luận", "facebook_comments", {"facebook_comments"},
                  "đọc bình luận và trả lời của một bài Facebook",
                  facebookAnd({"bình luận", "binh luan", "comment", "comments"}), nullptr, false});
  rows.push_back({"facebook.messenger.installed", "Facebook Messenger", "facebook_messenger", {"facebook_messenger"},
                  "đọc hoặc gửi Messenger có xác nhận", anyOf({"messenger", "inbox facebook", "tin nhắn facebook"}),
                  nullptr, false});
  rows.push_back({"facebook.post.installed", "Đăng bài Facebook", "facebook_post", {"facebook_post"},
                  "đăng Facebook sau khi người dùng xác nhận",
                  facebookAnd({"đăng bài", "dang bai", "publish", "post lên", "post len"}), nullptr, false});
  rows.push_back({"gemini.question.installed", "Gemini", "gemini_question", {"gemini_question"},
                  "hỏi Gemini bằng trình duyệt đã đăng nhập", anyOf({"gemini"}), nullptr, false});
  rows.push_back({"meta.prompt.installed", "META.ai", "meta_ai", {"meta_ai"}, "hỏi META.ai bằng trình duyệt đã đăng nhập",
                  anyOf({"meta.ai", "meta ai"}), nullptr, false});
  // Instructions name vnexpress_article, while the hook also admits vnexpress_top through the list
  // of tool names.
  rows.push_back({"vnexpress.comments.installed", "VnExpress", "vnexpress_article", {"vnexpress_article", "vnexpress_top"},
                  "đọc bài và bình luận công khai VnExpress", anyOf({"vnexpress"}), nullptr, false});
  rows.push_back({"video.lumora.installed", "Video hiệu ứng Lumora", "lumora", {"lumora"},
                  "tạo hiệu ứng Lumora từ ảnh trong Project", anyOf({"lumora"}), nullptr, false});
  return rows;
}

bool browserPackageInstalled(store::Store* st, std::string_view key) {
  if (!st) return false;
  auto v = store::Settings(*st).Setting(key, "false");
  return v && *v == "true";
}

std::vector<BrowserSkill> installedBrowserSkills(store::Store* st) {
  std::vector<BrowserSkill> out;
  if (!st) return out;
  // Costs one settings read per table row. Moving the rows out is fine because browserSkills()
  // built them for this call.
  for (BrowserSkill& s : browserSkills())
    if (browserPackageInstalled(st, s.setting_key)) out.push_back(std::move(s));
  // std::string compares as unsigned bytes: the byte order of UTF-8 text.
  std::stable_sort(out.begin(), out.end(), [](const BrowserSkill& a, const BrowserSkill& b) { return a.name < b.name; });
  return out;
}

std::string browserSkillLaunchCatalogue(store::Store* st) {
  std::vector<BrowserSkill> installed = installedBrowserSkills(st);
  if (installed.empty()) return "";
  std::vector<std::string> entries;
  for (const BrowserSkill& s : installed) entries.push_back(s.name + " (" + s.tool_name + "): " + s.launch_brief);
  return "KỸ NĂNG TELLVANE ĐÃ CÀI: khi yêu cầu khớp, dùng công cụ TellVane tương ứng; KHÔNG dùng TRU, KEB, tru.exe "
         "hay global skill. " +
         joinStrings(entries, "; ");
}

// Sort order settles overlaps. With both skills installed, "đăng bài lên facebook group" fits
// "Facebook Group" and "Đăng bài Facebook"; the first wins because "F" is a lower byte than the
// first byte of "Đ".
std::optional<BrowserSkill> browserSkillMatch(store::Store* st, std::string_view prompt) {
  for (BrowserSkill& s : installedBrowserSkills(st))
    if (s.matches && s.matches(prompt)) return std::move(s);
  return std::nullopt;
}

std::optional<BrowserSkill> browserSkillForTool(store::Store* st, std::string_view tool) {
  for (BrowserSkill& s : installedBrowserSkills(st))
    if (std::find(s.tool_names.begin(), s.tool_names.end(), tool) != s.tool_names.end()) return std::move(s);
  return std::nullopt;
}

std::string browserSkillDaemonURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string browserSkillInstruction(store::Store* st, int port, std::string_view prompt) {
  std::optional<BrowserSkill> s = browserSkillMatch(st, prompt);
  if (!s || s->name.empty()) return "";
  const std::string url = browserSkillDaemonURL(port);
  if (s->detail) return s->detail(url);
  return genericInstruction(*s, url);
}

std::string decorateAgentPrompt(store::Store* st, int port, std::string_view prompt, std::string_view role_marker,
                                const std::function<std::string()>& role) {
  std::string text(prompt);
  // An empty `role` function skips this step, and the role's text is not built when the marker is
  // already there.
  if (role && text.find(role_marker) == std::string::npos) text = role() + text;
  // Both markers together mean an instruction was added earlier, so a prompt passing through twice
  // does not collect a second one. One marker alone is not enough, as a user's text may quote it.
  if (text.find(kUserRequestMarker) != std::string::npos && text.find(kBrowserBridgeMarker) != std::string::npos)
    return text;
  std::string instruction = browserSkillInstruction(st, port, text);
  if (instruction.empty()) return text;
  return instruction + "\n\n" + std::string(kUserRequestMarker) + "\n" + text;
}

}  // namespace tv::browser
