/*
 * Keeps the list of Zalo accounts as one encoded setting and derives each account's folder and
 * setting names from its slot. ZcaAccountBook changes an account by loading the whole list,
 * altering it and writing it back under zcaAccountsMu_, so changes made through one book do not
 * overwrite each other. Reading skips unusable entries and supplies the default slot when it is
 * absent, so a list that reads has that slot.
 */
#include "zalo/accounts.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::ipc {

using zalo::ZcaAccount;
using zalo::ZcaAccountRegistry;

template <>
const RecordDesc& describe<ZcaAccount>() {
  using A = ZcaAccount;
  // These keys are what the stored setting holds, so renaming one loses that field in registries
  // already saved.
  static const RecordDesc d(
      "zcaAccount",
      {field<&A::id>("id"), field<&A::label>("label"), field<&A::desired_on>("desired_on"),
       field<&A::last_account_id>("last_account_id", kOmitEmpty),
       field<&A::last_account_name>("last_account_name", kOmitEmpty), field<&A::created_at>("created_at"),
       field<&A::updated_at>("updated_at")});
  return d;
}

template <>
const RecordDesc& describe<ZcaAccountRegistry>() {
  using R = ZcaAccountRegistry;
  static const RecordDesc d("zcaAccountRegistry", {field<&R::version>("version"), list<&R::accounts>("accounts")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

bool zcaHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Apart from the default, a slot is "za-" and 24 hex digits of either case, 27 characters in all.
// Slots become folder names and parts of setting keys, so a slash or a dot must not get through.
bool validZcaSlot(std::string_view id) {
  if (id == kDefaultZcaSlot) return true;
  if (id.size() != 27 || !id.starts_with("za-")) return false;
  for (char c : id.substr(3))
    if (!zcaHexDigit(c)) return false;
  return true;
}

Result<std::string> cleanZcaAccountLabel(std::string_view label) {
  std::string out = trimmed(label);
  if (out.empty()) return fail(Error("tên tài khoản Zalo không được để trống"));
  // The limit counts characters, not bytes: "đ" is one character but two bytes in UTF-8.
  if (runeCount(out) > kZcaAccountLabelMax)
    return fail(Error(fmt::format("tên tài khoản Zalo dài quá {} ký tự", kZcaAccountLabelMax)));
  return out;
}

ZcaAccount defaultZcaAccount(const Time& now) {
  ZcaAccount a;
  a.id = std::string(kDefaultZcaSlot);
  a.label = "Tài khoản Zalo";
  a.created_at = now;
  a.updated_at = now;
  return a;
}

// Reads the registry without writing anything. A blank value gives just the default account, while
// text that does not decode fails as a whole.
Result<std::vector<ZcaAccount>> zcaAccountsFromSetting(std::string_view value, const Time& now) {
  if (trimSpace(value).empty()) return std::vector<ZcaAccount>{defaultZcaAccount(now)};
  auto reg = ipc::decode<ZcaAccountRegistry>(value);
  if (!reg) return fail(wrap(reg.error(), "decode Zalo account registry"));
  // An unknown version is an error rather than an empty list, so the book's methods stop before
  // saving over it.
  if (reg->version != 1) return fail(Error(fmt::format("unsupported Zalo account registry version {}", reg->version)));
  std::vector<ZcaAccount> out;
  std::set<std::string> seen;
  bool has_default = false;
  for (ZcaAccount& a : reg->accounts) {
    // The first usable entry with an id wins. An id is marked as seen only after its label passes,
    // so a later duplicate can stand in for one with a bad label. Skipped entries disappear from
    // the store at the next save.
    if (!validZcaSlot(a.id) || seen.contains(a.id)) continue;
    auto label = cleanZcaAccountLabel(a.label);
    if (!label) continue;
    a.label = std::move(*label);
    seen.insert(a.id);
    if (a.id == kDefaultZcaSlot) has_default = true;
    out.push_back(std::move(a));
  }
  // A missing default goes to the front; one that is present keeps its place.
  if (!has_default) out.insert(out.begin(), defaultZcaAccount(now));
  return out;
}

// Reads the setting directly, without the book's lock, and leaves a blank one blank.
Result<std::vector<ZcaAccount>> zcaAccountsForHealth(store::Store& st) {
  auto value = store::Settings(st).Setting(kZcaAccountsKey, "");
  if (!value) return fail(value.error());
  return zcaAccountsFromSetting(*value, Time::now().utc());
}

Result<std::string> newZcaSlot(const RandomSource& source) {
  auto hex = randomHex(12, source);
  if (!hex) return fail(wrap(hex.error(), "generate Zalo account id"));
  return "za-" + *hex;
}

std::string zcaAccountDir(const std::string& bridge_dir, std::string_view slot) {
  if (!validZcaSlot(slot)) return "";
  // The default account lives in the bridge folder itself, so the "accounts" folder with the other
  // slots lies inside its folder.
  if (slot == kDefaultZcaSlot) return bridge_dir;
  return (std::filesystem::path(bridge_dir) / "accounts" / std::string(slot)).string();
}

Error removeZcaAccountDir(const std::string& bridge_dir, std::string_view slot) {
  namespace fs = std::filesystem;
  // The default slot is refused because its folder is the whole bridge folder, and removing that
  // would take the other accounts with it.
  if (!validZcaSlot(slot) || slot == kDefaultZcaSlot) return Error("tài khoản Zalo không hợp lệ");
  std::error_code ec;
  fs::path accounts = fs::absolute(fs::path(bridge_dir) / "accounts", ec);
  if (ec) return pathError("absolute", bridge_dir, ec.value());
  fs::path dir = fs::absolute(zcaAccountDir(bridge_dir, slot), ec);
  if (ec) return pathError("absolute", bridge_dir, ec.value());
  // The target must lie strictly below "accounts". The relative path is normally just the slot;
  // "." would be "accounts" itself, and a leading ".." would lead out of it.
  fs::path rel = dir.lexically_normal().lexically_relative(accounts.lexically_normal());
  std::string r = rel.string();
  if (r.empty() || r == "." || r == ".." || r.starts_with("../"))
    return Error("thư mục tài khoản Zalo nằm ngoài vùng sở hữu");
  // A folder that does not exist is no error to remove_all, so removing the same slot twice
  // succeeds.
  fs::remove_all(dir, ec);
  if (ec) return wrap(pathError("remove", dir.string(), ec.value()), "xoá thư mục tài khoản Zalo");
  return Error();
}

// Gives each account its own copy of a setting. For a slot S, zalo.zca.x becomes
// zalo.zca.account.S.x and zalo.core_rules becomes zalo.zca.account.S.core_rules; any other key is
// appended whole. The default slot keeps the plain key, and an invalid slot gives "".
std::string zcaAccountSettingKey(std::string_view slot, std::string_view key) {
  if (!validZcaSlot(slot)) return "";
  if (slot == kDefaultZcaSlot) return std::string(key);
  std::string_view suffix = key;
  if (key == "zalo.core_rules")
    suffix = "core_rules";
  else if (key.starts_with("zalo.zca."))
    suffix = key.substr(std::string_view("zalo.zca.").size());
  return fmt::format("zalo.zca.account.{}.{}", slot, suffix);
}

ZcaAccountBook::ZcaAccountBook(store::Store* st, std::shared_ptr<Logger> log, Clock now)
    : st_(st),
      log_(log ? std::move(log) : Logger::discard()),
      now_(now ? std::move(now) : Clock([] { return Time::now().utc(); })) {}

// Call with zcaAccountsMu_ held, since it may write. On a blank setting it saves the default
// account at once, which fixes its created_at instead of giving it a new time on each load.
Result<std::vector<ZcaAccount>> ZcaAccountBook::loadLocked() {
  if (!st_) return fail(Error("no store"));
  auto value = store::Settings(*st_).Setting(kZcaAccountsKey, "");
  if (!value) return fail(value.error());
  Time now = now_();
  if (trimSpace(*value).empty()) {
    std::vector<ZcaAccount> list{defaultZcaAccount(now)};
    if (Error e = saveLocked(list); !e.ok()) return fail(e);
    return list;
  }
  return zcaAccountsFromSetting(*value, now);
}

Error ZcaAccountBook::saveLocked(const std::vector<ZcaAccount>& list) {
  if (!st_) return Error("no store");
  // The 1 must match the version zcaAccountsFromSetting accepts, or the saved list cannot be read
  // back.
  ZcaAccountRegistry reg{1, list};
  std::string text = ipc::encode(reg);
  // An empty text would read back as an unset registry and lose the accounts, so it is not stored.
  if (text.empty()) return Error("encode Zalo account registry: empty");
  return store::Settings(*st_).SetSetting(kZcaAccountsKey, text);
}

// Has no way to report failure: without a store, or when loading fails, the caller gets the
// default account alone. It takes the mutex itself, so a method already holding it must call
// loadLocked instead.
std::vector<ZcaAccount> ZcaAccountBook::accountsOf() {
  if (!st_) return {defaultZcaAccount(now_())};
  std::lock_guard<std::mutex> g(zcaAccountsMu_);
  auto list = loadLocked();
  if (!list) {
    log_->error("zca: không đọc được danh sách tài khoản", {kv("err", list.error())});
    return {defaultZcaAccount(now_())};
  }
  return std::move(*list);
}

std::optional<ZcaAccount> ZcaAccountBook::byID(std::string_view slot) {
  if (!validZcaSlot(slot)) return std::nullopt;
  for (ZcaAccount& a : accountsOf())
    if (a.id == slot) return std::move(a);
  return std::nullopt;
}

Result<ZcaAccount> ZcaAccountBook::create(std::string_view label) {
  // A blank label gets this name, while one that is too long is an error.
  std::string clean = "Tài khoản Zalo";
  if (!trimSpace(label).empty()) {
    auto l = cleanZcaAccountLabel(label);
    if (!l) return fail(l.error());
    clean = std::move(*l);
  }
  std::lock_guard<std::mutex> g(zcaAccountsMu_);
  auto list = loadLocked();
  if (!list) return fail(list.error());
  auto id = newZcaSlot();
  if (!id) return fail(id.error());
  ZcaAccount a;
  a.id = std::move(*id);
  a.label = std::move(clean);
  a.created_at = a.updated_at = now_();
  list->push_back(a);
  if (Error e = saveLocked(*list); !e.ok()) return fail(e);
  return a;
}

// Runs change on the stored account while the mutex is held, so change must not call back into the
// book. The updated account is returned only once the whole list has been saved.
Result<ZcaAccount> ZcaAccountBook::mutate(std::string_view slot, const std::function<void(ZcaAccount&)>& change) {
  if (!validZcaSlot(slot)) return fail(Error("tài khoản Zalo không hợp lệ"));
  std::lock_guard<std::mutex> g(zcaAccountsMu_);
  auto list = loadLocked();
  if (!list) return fail(list.error());
  for (ZcaAccount& a : *list) {
    if (a.id != slot) continue;
    change(a);
    a.updated_at = now_();
    ZcaAccount out = a;
    if (Error e = saveLocked(*list); !e.ok()) return fail(e);
    return out;
  }
  return fail(Error("không tìm thấy tài khoản Zalo"));
}

Result<ZcaAccount> ZcaAccountBook::setDesired(std::string_view slot, bool on) {
  return mutate(slot, [on](ZcaAccount& a) { a.desired_on = on; });
}

Result<bool> ZcaAccountBook::rememberIdentity(std::string_view slot, std::string_view account_id,
                                              std::string_view account_name) {
  std::string id = trimmed(account_id), name = trimmed(account_name);
  bool changed = false;
  auto r = mutate(slot, [&](ZcaAccount& a) {
    // The old id is at hand only inside the callback, so the comparison comes before the
    // assignment. Only the id counts: a new name alone is saved but returns false. updated_at
    // moves forward either way.
    changed = a.last_account_id != id;
    a.last_account_id = id;
    a.last_account_name = name;
  });
  if (!r) return fail(r.error());
  return changed;
}

// Drops the entry but leaves the account's folder alone; removeZcaAccountDir deals with that.
// Removing the default slot only resets it, because the next load finds none and puts in a new
// one.
Error ZcaAccountBook::removeFromRegistry(std::string_view slot) {
  std::lock_guard<std::mutex> g(zcaAccountsMu_);
  auto list = loadLocked();
  if (!list) return list.error();
  auto end = std::remove_if(list->begin(), list->end(), [&](const ZcaAccount& a) { return a.id == slot; });
  if (end == list->end()) return Error("không tìm thấy tài khoản Zalo");
  list->erase(end, list->end());
  return saveLocked(*list);
}

}  // namespace tv::zalo
