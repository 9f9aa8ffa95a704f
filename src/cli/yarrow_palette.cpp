/*
 * Matches typed text against a fixed table of slash commands and builds the palette rows shown for
 * it. The table is created once and scanned in order, so its order is also the display order.
 * Argument choices come from a function stored with the command and called at each lookup.
 */
#include "cli/yarrow_palette.h"

#include "cli/yarrow_markdown.h"
#include "llm/provider.h"

namespace tv::cli {

namespace {

std::string paletteStyle(std::string_view s) { return std::string(s); }

}  // namespace

std::vector<ChatChoice> profileChoices() {
  std::vector<ChatChoice> out;
  for (const llm::RunProfile& p : llm::runProfiles()) out.push_back({p.id, p.icon, p.color, p.label});
  return out;
}

// The catalogue's providers come first; the two fixed entries after them act on a login that is
// already open.
std::vector<ChatChoice> loginChoices() {
  std::vector<ChatChoice> out;
  for (const llm::SubProvider& p : llm::subProviderCatalogue())
    out.push_back({p.code, "→", paletteStyle(kStyleGreen), p.name});
  out.push_back({"dan", "⧉", paletteStyle(kStyleCyan), "dán link callback cho phiên đang mở"});
  out.push_back({"huy", "✕", paletteStyle(kStyleRed), "bỏ phiên đăng nhập đang mở"});
  return out;
}

// The static table is built on the first call and lives on, so callers may keep the reference.
const std::vector<ChatCommand>& chatCommands() {
  static const std::vector<ChatCommand> table = {
      {"/help", {"/giup", "/?"}, "?", paletteStyle(kStyleYellow), "mọi lệnh", nullptr},
      {"/yarrowgate", {"/profile", "/che-do", "/chedo"}, "⚙", paletteStyle(kStyleMagenta), "nếp chạy — xem hoặc đổi",
       profileChoices},
      {"/status", {"/nha", "/kho"}, "▤", paletteStyle(kStyleCyan), "kho tài khoản, trạng thái từng nhà", nullptr},
      {"/keys", {"/khoa"}, "⚷", paletteStyle(kStyleYellow), "chỉ đường thêm khoá API", nullptr},
      {"/login", {"/dangnhap"}, "→", paletteStyle(kStyleGreen), "thêm tài khoản gói thuê bao", loginChoices},
      {"/clear", {"/quen"}, "⌫", paletteStyle(kStyleRed), "quên hội thoại từ đầu", nullptr},
      {"/exit", {"/thoat", "/quit"}, "⏻", paletteStyle(kStyleRed), "thoát phiên", nullptr},
  };
  return table;
}

// An alias leads back to its command: "/quit" gives "/exit".
std::string canonicalCommand(std::string_view word) {
  const std::string w = llm::lowerTrimmed(word);
  for (const ChatCommand& c : chatCommands()) {
    if (c.name == w) return c.name;
    for (const std::string& a : c.aliases)
      if (a == w) return c.name;
  }
  return "";
}

// A command appears once, under its canonical name, even when an alias matched. "/k" lists /status
// through its alias "/kho", and /keys.
std::vector<PaletteRow> findCommands(std::string_view typed) {
  const std::string t = llm::lowerTrimmed(typed);
  std::vector<PaletteRow> out;
  for (const ChatCommand& c : chatCommands()) {
    bool match = t.empty() || t == "/" || c.name.starts_with(t);
    for (const std::string& a : c.aliases) match = match || a.starts_with(t);
    if (match) out.push_back({c.name, c.icon, c.color, c.short_text, c.name});
  }
  return out;
}

// An unknown name and a command without arguments both give an empty list. The name is compared as
// it is; only typed is trimmed and lower-cased.
std::vector<PaletteRow> findArgs(std::string_view name, std::string_view typed) {
  const std::string t = llm::lowerTrimmed(typed);
  std::vector<PaletteRow> out;
  for (const ChatCommand& c : chatCommands()) {
    if (c.name != name) continue;
    // Calling an empty std::function would throw.
    if (!c.args) return out;
    for (const ChatChoice& ch : c.args())
      if (ch.value.starts_with(t)) out.push_back({ch.value, ch.icon, ch.color, ch.short_text, c.name + " " + ch.value});
    return out;
  }
  return out;
}

std::string PaletteRow::render(bool selected) const {
  // Padded before the colour is added, because padRight counts escape bytes as cells.
  std::string icon_part = padRight(icon, 3);
  if (!color.empty()) icon_part = color + icon_part + std::string(kStyleReset);
  std::string out;
  if (selected) {
    out += std::string(kStyleCyan) + "▸ " + std::string(kStyleReset);
    out += std::string(kStyleCyan) + padRight(label, 14);
  } else {
    // As wide as the selection mark, so rows do not shift when the selection moves.
    out += "  ";
    out += std::string(kStyleGrey) + padRight(label, 14);
  }
  out += std::string(kStyleReset) + " " + icon_part + std::string(kStyleGrey) + short_text + std::string(kStyleReset);
  return out;
}

}  // namespace tv::cli
