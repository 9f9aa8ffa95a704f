// The slash commands of the gateway agent's chat and the views behind them:
// the account store, the way to API keys, run profiles, forgetting the
// conversation and the subscription logins, all over the command hook.
#include <fmt/format.h>

#include "base/text.h"
#include "cli/yarrow_markdown.h"
#include "cli/yarrow_palette.h"
#include "cli/yarrowgate.h"
#include "llm/ask.h"
#include "llm/provider.h"

namespace tv::cli {

namespace {

using json = nlohmann::json;

// Turns a typed slash command into a request to the daemon and its JSON reply into coloured text.
// handleSlashCommand picks the method; most views make one callCommand, pass an error to fail, and
// otherwise build their text and emit it. The reply helpers turn missing or wrongly typed fields
// into empty values, so the views need no checks of their own for them. Logins are the one flow
// with state: login_job_id is set by startLogin, lets pasteCallback and cancelLogin reach the open
// job, and is cleared when that job ends.
const std::string kCmdGrey(kStyleGrey);
const std::string kCmdReset(kStyleReset);
const std::string kCmdGreen(kStyleGreen);
const std::string kCmdCyan(kStyleCyan);
const std::string kCmdYellow(kStyleYellow);
const std::string kCmdMagenta(kStyleMagenta);

// At one poll every 1.5 seconds, this window allows at most about 60 polls before the chat gets
// its prompt back.
constexpr auto kLoginFollowWindow = std::chrono::seconds(90);
constexpr auto kLoginPollEvery = std::chrono::milliseconds(1500);

// A reply's text under `key`; empty when missing or not text.
std::string replyText(const json& obj, const char* key) {
  // The contains test must come before the lookup: operator[] on a const json object has undefined
  // behaviour for a missing key.
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// A reply value in its plain text form.
std::string replyPlain(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
  if (obj[key].is_string()) return obj[key].get<std::string>();
  // Other types are shown as JSON text, so the number 3 gives "3"; strings are returned above
  // because dump would put quotes around them.
  return obj[key].dump();
}

const json& replyList(const json& obj, const char* key) {
  // Returning a reference needs an empty list that outlives the call. Otherwise the result points
  // into obj, so the caller must keep the reply alive while it loops.
  static const json empty = json::array();
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return empty;
  return obj[key];
}

// The accounts of provider `code` in the reply's `sub` object.
const json& subAccounts(const json& reply, const std::string& code) {
  static const json empty = json::array();
  if (!reply.is_object() || !reply.contains("sub") || !reply["sub"].is_object()) return empty;
  const json& sub = reply["sub"];
  if (!sub.contains(code) || !sub[code].is_array()) return empty;
  return sub[code];
}

}  // namespace

// Only /exit returns true. Names are compared after canonicalCommand, and an empty line leaves cmd
// empty and ends at the unknown-command message.
bool YarrowAgent::handleSlashCommand(std::string_view line) {
  std::vector<std::string> words;
  for (std::string_view w : fields(line)) words.emplace_back(w);
  const std::string cmd = words.empty() ? "" : canonicalCommand(words[0]);
  if (cmd == "/exit") return true;
  if (cmd == "/help")
    printCommandBook();
  else if (cmd == "/keys")
    explainKeys();
  else if (cmd == "/clear")
    forgetHistory();
  else if (cmd == "/login")
    handleLogin(words);
  else if (cmd == "/status")
    peekKeyStore();
  else if (cmd == "/yarrowgate") {
    if (words.size() >= 2)
      setProfile(words[1]);
    else
      showProfiles();
  } else {
    emit("lệnh lạ — gõ / rồi chọn, hoặc /help\n");
  }
  return false;
}

void YarrowAgent::printCommandBook() {
  std::string out;
  for (const ChatCommand& c : chatCommands())
    out += "  " + kCmdCyan + padRight(c.name, 14) + kCmdReset + " " + c.icon + " " + kCmdGrey + c.short_text +
           kCmdReset + "\n";
  emit(out);
}

// A failed call is not reported here; it leaves read false, which lets the caller tell "no answer"
// from a store with usable 0.
YarrowAgent::RuntimeStatus YarrowAgent::readRuntimeStatus() {
  RuntimeStatus st;
  auto got = callCommand(json{{"lenh", "nha"}});
  if (!got) return st;
  st.read = true;
  st.mode = replyText(*got, "che_do");
  if (got->contains("tong") && (*got)["tong"].is_number()) st.usable = (*got)["tong"].get<double>();
  return st;
}

void YarrowAgent::warnKeyStoreEmpty() {
  emit("  " + kCmdYellow + "⚠" + kCmdReset + " Kho khoá đang rỗng — hỏi gì cũng sẽ hỏng.\n" +
       "    Thêm khoá hoặc đăng nhập gói sub: " + std::string(llm::kCredentialsPlace) + ".\n\n");
}

void YarrowAgent::peekKeyStore() {
  auto got = callCommand(json{{"lenh", "nha"}});
  if (!got) return fail(got.error());
  const json& r = *got;
  std::string out = kCmdCyan + "▤" + kCmdReset + kCmdGrey + " Kho tài khoản — mọi thứ yarrowgate có thể gọi tới." +
                    kCmdReset + "\n";
  bool any = false;
  for (const json& p : replyList(r, "nha_sub")) {
    const json& accounts = subAccounts(r, replyText(p, "ma"));
    // A provider without accounts is left out and doesn't set any, so a store holding only such
    // providers still gets the empty notice.
    if (accounts.empty()) continue;
    any = true;
    out += fmt::format("  {}◆{} {}{}{} {}(gói sub · {} tài khoản){}\n", kCmdGreen, kCmdReset, kCmdCyan,
                       replyText(p, "ten"), kCmdReset, kCmdGrey, accounts.size(), kCmdReset);
    for (const json& a : accounts) {
      // Only an explicit boolean true marks an account as off; a missing or differently typed flag
      // shows it as in use.
      bool off = a.is_object() && a.contains("tat") && a["tat"].is_boolean() && a["tat"].get<bool>();
      out += fmt::format("      {}{}{}  {}{}{}\n", kCmdGrey, padRight(replyText(a, "ten"), 34), kCmdReset,
                         off ? kCmdGrey : kCmdGreen, off ? "đã tắt" : "đang dùng", kCmdReset);
    }
  }
  for (const json& k : replyList(r, "khoa")) {
    any = true;
    out += fmt::format("  {}◆{} {}{}{} {}{}{}  {}\n", kCmdYellow, kCmdReset, kCmdCyan, replyPlain(k, "nha"), kCmdReset,
                       kCmdGrey, replyPlain(k, "bam"), kCmdReset, replyPlain(k, "trang"));
  }
  if (!any)
    out += "  " + kCmdYellow + "⚠" + kCmdReset + kCmdGrey +
           " chưa có gì — " + std::string(llm::kCredentialsPlace) + kCmdReset + "\n";
  out += fmt::format("  {}⇄{} {}xoay:{} {}   {}⚙{} {}nếp:{} {}\n", kCmdCyan, kCmdReset, kCmdGrey, kCmdReset,
                     replyPlain(r, "cach_xoay"), kCmdMagenta, kCmdReset, kCmdGrey, kCmdReset, replyPlain(r, "che_do"));
  emit(out);
}

// Makes no daemon call: it only explains where keys are added, since what is typed here stays in
// the session record.
void YarrowAgent::explainKeys() {
  std::string out = kCmdYellow + "⚷" + kCmdReset + kCmdGrey + " Khoá API — thêm ở portal, không gõ vào đây." +
                    kCmdReset + "\n";
  out += "  " + kCmdGrey + "Mọi ký tự gõ trong phiên này nằm lại trong bản ghi phiên trên đĩa," + kCmdReset + "\n";
  out += "  " + kCmdGrey + "nên một khoá dán vào đây là một khoá đã rò." + kCmdReset + "\n\n";
  const char* steps[] = {"mở portal", "nút LLM trên thanh trên cùng", "mục API key → dòng của nhà cung cấp",
                         "dán khoá → Thêm khoá"};
  // The 4 is the length of steps and has to change with it.
  for (int i = 0; i < 4; ++i) out += fmt::format("  {}{}.{} {}\n", kCmdCyan, i + 1, kCmdReset, steps[i]);
  out += "\n  " + kCmdGrey + "Tài khoản gói sub thì đăng nhập thẳng ở đây được: gõ " + kCmdGreen + "/login" +
         kCmdGrey + " — nó mở một link," + kCmdReset + "\n";
  out += "  " + kCmdGrey + "không có bí mật nào đi qua bàn phím." + kCmdReset + "\n";
  emit(out);
}

void YarrowAgent::forgetHistory() {
  auto got = callCommand(json{{"lenh", "quen"}});
  if (!got) return fail(got.error());
  // Printed only once the daemon has answered without an error, so the user isn't told the
  // conversation is gone when the call failed.
  emit(kCmdGreen + "⊙ đã quên hội thoại — lượt sau bắt đầu lại từ đầu" + kCmdReset + "\n");
}

void YarrowAgent::showProfiles() {
  // Without a "nep" value the request only asks for the current profile; setProfile sends the same
  // command with a value to change it.
  auto got = callCommand(json{{"lenh", "nep"}});
  if (!got) return fail(got.error());
  const std::string current = replyText(*got, "nep");
  std::string out = kCmdMagenta + "⚙" + kCmdReset + kCmdGrey +
                    " Nếp chạy — mỗi nếp là một bộ tham số: model rẻ hay mạnh, nhớ bao" + kCmdReset + "\n";
  out += kCmdGrey + "  nhiêu lượt, hạn giờ mỗi lệnh. Gõ /yarrowgate <tên> để đổi." + kCmdReset + "\n";
  for (const llm::RunProfile& p : llm::runProfiles()) {
    // The rows come from the local profile list and the reply only supplies the mark, so a reply
    // without a profile name still lists the profiles.
    const bool on = p.id == current;
    // Zero or less means no memory here, and no tools on the next line, so such limits are put in
    // words instead of numbers.
    std::string memory = p.history_turns <= 0 ? "không nhớ" : fmt::format("nhớ {} lượt", p.history_turns);
    std::string tools = p.max_tool_steps <= 0 ? "không tool" : fmt::format("tool ≤{} bước", p.max_tool_steps);
    out += fmt::format("{}{}{}{} {}{}  {}{} · {} · {:.0f}s{}\n", on ? kCmdGreen + "● " : std::string("  "),
                       on ? kCmdCyan : kCmdGrey, padRight(p.id, 10), kCmdReset,
                       p.color + padRight(p.icon, 3) + kCmdReset, padRight(p.label, 18), kCmdGrey, memory, tools,
                       static_cast<double>(p.timeout.count()), kCmdReset);
    out += "    " + kCmdGrey + p.desc + kCmdReset + "\n";
  }
  emit(out);
}

void YarrowAgent::setProfile(std::string_view name) {
  auto got = callCommand(json{{"lenh", "nep"}, {"nep", std::string(name)}});
  if (!got) return fail(got.error());
  llm::RunProfile p;
  // The confirmation uses the name the daemon sent back, not the one typed. If the local list
  // doesn't know it, the raw reply value is shown.
  const std::string id = replyText(*got, "nep");
  if (llm::findProfile(id, p))
    emit(fmt::format("{}⊙ đã set nếp chạy = {} — áp ngay từ lượt sau{}\n", kCmdGreen, p.id, kCmdReset));
  else
    emit(fmt::format("đã đổi nếp: {}\n", replyPlain(*got, "nep")));
}

void YarrowAgent::showSubProviders() {
  auto got = callCommand(json{{"lenh", "sub"}});
  if (!got) return fail(got.error());
  std::string out = kCmdGrey + "Tài khoản gói thuê bao — gõ /login <tên> để thêm." + kCmdReset + "\n";
  for (const llm::SubProvider& p : llm::subProviderCatalogue()) {
    // The catalogue gives the rows and the reply the counts: a provider with 2 accounts gets a
    // green mark and "2 tài khoản", one with none stays grey without a count.
    const size_t n = subAccounts(*got, p.code).size();
    std::string kind = p.kind == llm::LoginKind::kApproveOnPage ? "duyệt trên trang, tự xong" : "dán link callback";
    out += fmt::format("{}{}{}{}  {}{}{}{}\n", n ? kCmdGreen + "● " : std::string("  "), n ? kCmdCyan : kCmdGrey,
                       padRight(p.code, 14), kCmdReset, kCmdGrey, p.name + " · " + kind, kCmdReset,
                       n ? fmt::format("{} · {} tài khoản{}", kCmdGreen, n, kCmdReset) : std::string());
  }
  emit(out);
}

void YarrowAgent::handleLogin(const std::vector<std::string>& words) {
  if (words.size() < 2) return showSubProviders();
  // The second word is either a subcommand or a provider code. The lowered copy serves only this
  // comparison; startLogin gets the word as typed.
  const std::string second = llm::lowerTrimmed(words[1]);
  if (second == "dan" || second == "paste") {
    if (words.size() < 3) return emit("thiếu link: /login dan <link callback>\n");
    std::string link;
    // The line was split into words, so a link containing spaces is joined again with single ones:
    // words 2 and 3, "a" and "b", become "a b".
    for (size_t i = 2; i < words.size(); ++i) link += (i > 2 ? " " : "") + words[i];
    return pasteCallback(link);
  }
  if (second == "huy" || second == "cancel") return cancelLogin();
  startLogin(words[1]);
}

void YarrowAgent::startLogin(std::string_view code) {
  auto got = callCommand(json{{"lenh", "dangnhap"}, {"nha", std::string(code)}});
  if (!got) return fail(got.error());
  const std::string job = replyText(*got, "job");
  if (job.empty()) return emit("✕ daemon không trả mã phiên đăng nhập\n");
  // Stored before following, so that the job can still be pasted to or cancelled if followLogin
  // returns while it is open.
  login_job_id = job;
  emit(fmt::format("{}⊙ đang mở phiên đăng nhập {}…{}\n", kCmdGreen, code, kCmdReset));
  followLogin(job, *got);
}

// Handles the reply it is given before polling for the next, and holds up the chat until it
// returns. Done, failed and a failed poll clear login_job_id; running out of time or a sleep error
// keeps it, so /login dan and /login huy still work afterwards.
void YarrowAgent::followLogin(const std::string& job, json reply) {
  const auto deadline = Clock::now() + kLoginFollowWindow;
  std::string last_url;
  bool paste_hint = false;
  while (true) {
    const std::string url = replyText(reply, "url");
    // Each poll may repeat the link, so it is printed again only when it differs from the last one
    // shown.
    if (!url.empty() && url != last_url) {
      emit(kCmdGrey + "Mở link này để đăng nhập:" + kCmdReset + "\n  " + kCmdCyan + url + kCmdReset + "\n");
      last_url = url;
    }
    const std::string state = replyText(reply, "state");
    if (state == "done") {
      emit(fmt::format("{}✓ đã thêm tài khoản — gõ /status để xem kho{}\n", kCmdGreen, kCmdReset));
      login_job_id.clear();
      return;
    }
    if (state == "failed") {
      emit("✕ đăng nhập không xong: " + replyText(reply, "error") + "\n");
      login_job_id.clear();
      return;
    }
    if (state == "cho_dan" && !paste_hint) {
      emit(kCmdGrey + "  (nếu trình duyệt không tự quay về: /login dan <link callback>)" + kCmdReset + "\n");
      paste_hint = true;
    }
    // Checked after the states, so a reply that arrives at the deadline with "done" still counts
    // as success.
    if (Clock::now() >= deadline) {
      emit(kCmdGrey +
           "  còn đang chờ — phiên vẫn sống. Dán link bằng /login dan <link>, hoặc bỏ bằng /login huy" +
           kCmdReset + "\n");
      return;
    }
    if (Error e = console.sleep(kLoginPollEvery); !e.ok()) return;
    auto next = callCommand(json{{"lenh", "dangnhap-hoi"}, {"job", job}});
    if (!next) {
      fail(next.error());
      login_job_id.clear();
      return;
    }
    reply = std::move(*next);
  }
}

void YarrowAgent::pasteCallback(std::string_view link) {
  if (login_job_id.empty()) return emit("chưa có phiên đăng nhập nào đang mở — gõ /login <tên> trước\n");
  // followLogin takes the job by reference and clears login_job_id, so it is given a copy.
  const std::string job = login_job_id;
  auto sent = callCommand(json{{"lenh", "dangnhap-dan"}, {"job", job}, {"url", std::string(link)}});
  // An error here or in the query below keeps login_job_id, and the user can paste again.
  if (!sent) return fail(sent.error());
  emit(kCmdGreen + "⊙ đã chuyển link — đang đổi token…" + kCmdReset + "\n");
  auto got = callCommand(json{{"lenh", "dangnhap-hoi"}, {"job", job}});
  if (!got) return fail(got.error());
  // Follows with a fresh 90-second window, however long the first one ran.
  followLogin(job, *got);
}

void YarrowAgent::cancelLogin() {
  if (login_job_id.empty()) return emit("không có phiên đăng nhập nào đang mở\n");
  auto got = callCommand(json{{"lenh", "dangnhap-huy"}, {"job", login_job_id}});
  if (!got) return fail(got.error());
  // Cleared only after the daemon accepted the request; after an error the id remains and the
  // cancel can be repeated.
  login_job_id.clear();
  emit(kCmdGrey + "đã bỏ phiên đăng nhập" + kCmdReset + "\n");
}

}  // namespace tv::cli
