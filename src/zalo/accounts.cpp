#include "zalo/accounts.h"

#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "store/settings.h"

namespace tv::ipc {

using zalo::ZcaAccount;
using zalo::ZcaAccountRegistry;

template <>
const RecordDesc& describe<ZcaAccount>() {
  using A = ZcaAccount;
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

Result<std::vector<ZcaAccount>> zcaAccountsFromSetting(std::string_view value, const Time& now) {
  if (trimSpace(value).empty()) return std::vector<ZcaAccount>{defaultZcaAccount(now)};
  auto reg = ipc::decode<ZcaAccountRegistry>(value);
  if (!reg) return fail(wrap(reg.error(), "decode Zalo account registry"));
  if (reg->version != 1) return fail(Error(fmt::format("unsupported registry version {}", reg->version)));
  std::vector<ZcaAccount> out;
  std::set<std::string> seen;
  bool has_default = false;
  for (ZcaAccount& a : reg->accounts) {
    if (!validZcaSlot(a.id) || seen.contains(a.id)) continue;
    auto label = cleanZcaAccountLabel(a.label);
    if (!label) continue;
    a.label = std::move(*label);
    seen.insert(a.id);
    if (a.id == kDefaultZcaSlot) has_default = true;
    out.push_back(std::move(a));
  }
  if (!has_default) out.insert(out.begin(), defaultZcaAccount(now));
  return out;
}

Result<std::vector<ZcaAccount>> zcaAccountsForHealth(store::Store& st) {
  auto value = store::Settings(st).Setting(kZcaAccountsKey, "");
  if (!value) return fail(value.error());
  return zcaAccountsFromSetting(*value, Time::now().utc());
}

}  // namespace tv::zalo
