/*
 * Checks, normalises and stores the Zalo routing rules and vets the hook files they name.
 * checkZcaRulesForSave works on one slot's list, while saveZcaRulesFor merges such a list with the
 * other slots' stored rules and passes the whole to saveAllZcaRules for the final checks, ids and
 * write. The stored value is one list for all slots, so the read, merge and write happen under a
 * single lock.
 */
#include "zalo/rule_store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <set>

#include "base/text.h"
#include "kb/page.h"
#include "store/settings.h"
#include "store/store.h"
#include "zalo/accounts.h"
#include "zalo/rules.h"

namespace tv::zalo {

namespace fs = std::filesystem;

// Not recursive: saveZcaRulesFor already holds it when it calls saveAllZcaRules, which therefore
// must not lock it again.
std::mutex& zcaRulesMu() {
  static std::mutex mu;
  return mu;
}

Result<std::vector<std::string>> cleanRuleKBScopes(const std::vector<std::string>& scopes) {
  auto cleaned = kb::cleanKBScopes(scopes);
  if (!cleaned) return cleaned;
  std::vector<std::string> out;
  for (std::string& s : *cleaned)
    if (s != "shared") out.push_back(std::move(s));
  return out;
}

size_t zcaGuideLen(const ZcaRule& r) {
  size_t n = 0;
  for (const std::string* f : {&r.role, &r.tone, &r.goal, &r.workflow, &r.forbidden}) n += runeCount(trimSpace(*f));
  return n;
}

size_t zcaPerBatchTextLen(const ZcaRule& r) { return zcaGuideLen(r) + runeCount(trimSpace(r.template_text)); }

std::string zcaHooksDir(std::string_view daemon_home) {
  return (fs::path(std::string(daemon_home)) / kZcaHooksFolder).lexically_normal().string();
}

Error ensureZcaHooksDir(std::string_view daemon_home) {
  std::string dir = zcaHooksDir(daemon_home);
  struct stat st{};
  // lstat does not follow links, so a link to a folder is refused here instead of being accepted
  // and having its target's mode changed.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error("hook folder is not a folder: " + dir);
  } else if (::mkdir(dir.c_str(), 0700) != 0) {
    return wrap(errnoError(), "create hook folder {}", dir);
  }
  // Also needed after mkdir, whose mode is reduced by the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return wrap(errnoError(), "chmod hook folder {}", dir);
  return Error();
}

// Checks the file itself first, then its place by name, then each step from the hook folder down
// to it, and last its write bits.
std::string zcaHookFileProblem(std::string_view daemon_home, std::string_view path_in) {
  const std::string path(path_in);
  fs::path p(path);
  if (path.empty() || !p.is_absolute()) return "filter_script phải là đường dẫn TUYỆT ĐỐI: " + path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "không thấy tệp hook tại " + path;
  const std::string dir = zcaHooksDir(daemon_home);
  const std::string outside = "tệp hook phải nằm trong thư mục " + dir;
  // No "." or ".." parts: the check below walks the very names the kernel
  // resolves.
  for (const fs::path& part : p)
    if (part == "." || part == "..") return outside;
  // With the folder /h/zalo-hooks, /h/zalo-hooks/a/b.py gives a/b.py and goes on, while
  // /h/other.py gives ../other.py and is refused.
  fs::path rel = p.lexically_normal().lexically_relative(fs::path(dir));
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return outside;
  fs::path walk(dir);
  struct stat ds{};
  if (::lstat(walk.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return outside;
  for (const fs::path& part : rel) {
    walk /= part;
    struct stat ls{};
    // The name test alone would accept a linked subfolder that leads elsewhere, so every part is
    // looked up without following links.
    if (::lstat(walk.c_str(), &ls) != 0 || S_ISLNK(ls.st_mode)) return outside;
  }
  // Mode 0644 passes; 0664 and 0646 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "tệp hook không được để người khác ghi: " + path;
  return "";
}

// Works on its own copy, so the normalised debounce and scopes exist only in the returned list.
Result<std::vector<ZcaRule>> checkZcaRulesForSave(std::vector<ZcaRule> rules, std::string_view daemon_home) {
  for (ZcaRule& r : rules) {
    if (trimSpace(r.session).empty()) return fail(Error("quy tắc thiếu session đích"));
    if (!r.all_dm && r.groups.empty())
      return fail(Error("quy tắc không có nguồn nào: chọn ít nhất một nhóm, hoặc bật Tất cả tin nhắn cá nhân"));
    size_t guide = zcaGuideLen(r), total = zcaPerBatchTextLen(r);
    // The limit itself is allowed: a guide of 15000 and a template of 5000 pass, one more code
    // point is refused.
    if (total > kZcaPerBatchTextMax)
      return fail(Error(fmt::format("chữ đi kèm MỌI lô dài {} ký tự (hướng dẫn nhóm {} + mẫu tiêm prompt {}), vượt "
                                    "trần {}. Phần này bơm lại ở từng tin nên phải gọn; rút ngắn rồi lưu lại",
                                    total, guide, total - guide, kZcaPerBatchTextMax)));
    // Out of range values are adjusted, not refused: -5 becomes 0 and 900 becomes 600.
    r.debounce_sec = std::clamp<int64_t>(r.debounce_sec, 0, kZcaDebounceCap);
    auto scopes = cleanRuleKBScopes(r.kb_scopes);
    if (!scopes) return fail(scopes.error());
    r.kb_scopes = std::move(*scopes);
    if (!r.filter_script.empty())
      if (std::string problem = zcaHookFileProblem(daemon_home, r.filter_script); !problem.empty())
        return fail(Error(problem));
  }
  return rules;
}

std::vector<ZcaRule> zcaRulesOfSlot(const std::vector<ZcaRule>& all, std::string_view slot) {
  std::vector<ZcaRule> out;
  if (!validZcaSlot(slot)) return out;
  for (const ZcaRule& r : all)
    if ((r.account_slot.empty() ? kDefaultZcaSlot : std::string_view(r.account_slot)) == slot) out.push_back(r);
  return out;
}

// The only write is the last statement, so any earlier return leaves the stored list as it was.
Error saveAllZcaRules(store::Store& st, std::vector<ZcaRule> rules) {
  std::map<std::string, std::string> slot_of_session;
  std::set<std::string> ids;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (size_t i = 0; i < rules.size(); ++i) {
    ZcaRule& r = rules[i];
    if (trimSpace(r.account_slot).empty()) r.account_slot = std::string(kDefaultZcaSlot);
    if (!validZcaSlot(r.account_slot)) return Error("tài khoản Zalo không hợp lệ trong quy tắc");
    if (std::string sid = trimmed(r.session); !sid.empty()) {
      // emplace keeps the slot of the first rule seen for a session; a later rule with the same
      // trimmed session must name that same slot.
      auto [it, fresh] = slot_of_session.emplace(sid, r.account_slot);
      if (!fresh && it->second != r.account_slot) return Error("một session chỉ nhận một tài khoản Zalo");
    }
    auto scopes = cleanRuleKBScopes(r.kb_scopes);
    if (!scopes) return scopes.error();
    r.kb_scopes = std::move(*scopes);
    // The first holder of an id keeps it and later duplicates get a new one. The time is shared by
    // the whole save, so the index tells the new ids apart: the rules at 2 and 5 end in "-2" and
    // "-5".
    if (r.id.empty() || ids.contains(r.id)) r.id = "fw-" + std::to_string(now_ms) + "-" + std::to_string(i);
    ids.insert(r.id);
  }
  return store::Settings(st).SetSetting(kZcaRulesKey, ipc::encode(rules));
}

Error saveZcaRulesFor(store::Store& st, std::string_view slot, std::vector<ZcaRule>& rules) {
  if (!validZcaSlot(slot)) return Error("tài khoản Zalo không hợp lệ");
  std::lock_guard<std::mutex> g(zcaRulesMu());
  // A stored list that cannot be read fails the save: writing over it would
  // lose every other slot's rules.
  auto value = zcaRulesSetting(st);
  if (!value) return value.error();
  auto stored = zcaRulesFromSetting(*value);
  if (!stored) return stored.error();
  std::vector<ZcaRule> mine = zcaRulesOfSlot(*stored, slot);
  for (ZcaRule& r : rules) {
    r.account_slot = std::string(slot);
    // A rule that brings its own hook keeps it, and one without an id has no stored rule to
    // inherit from.
    if (!r.filter_script.empty() || r.id.empty()) continue;
    for (const ZcaRule& old : mine)
      if (old.id == r.id) {
        r.filter_script = old.filter_script;
        break;
      }
  }
  // Moving out of the stored list is fine here because `mine` holds copies. The other slots' rules
  // come first and this slot's follow.
  std::vector<ZcaRule> all;
  for (ZcaRule& r : *stored)
    if ((r.account_slot.empty() ? kDefaultZcaSlot : std::string_view(r.account_slot)) != slot)
      all.push_back(std::move(r));
  // Copies, so ids assigned by saveAllZcaRules do not show up in the caller's `rules`.
  all.insert(all.end(), rules.begin(), rules.end());
  return saveAllZcaRules(st, std::move(all));
}

}  // namespace tv::zalo
