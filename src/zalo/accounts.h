// The registry of Zalo account slots as the settings keep it
// ("zalo.zca.accounts.v1": a version and the slots in display order), read
// only: the slot id and label rules, the built-in default slot, and the slot
// list the operations health reads. A slot is one Zalo login served by one
// bridge; "default" always exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

inline constexpr std::string_view kZcaAccountsKey = "zalo.zca.accounts.v1";
inline constexpr std::string_view kDefaultZcaSlot = "default";
inline constexpr size_t kZcaAccountLabelMax = 80;  // code points

// One slot record.
struct ZcaAccount {
  std::string id;
  std::string label;
  bool desired_on = false;  // its bridge should run
  std::string last_account_id;
  std::string last_account_name;
  Time created_at;
  Time updated_at;
};

struct ZcaAccountRegistry {
  int64_t version = 0;  // must be 1
  std::vector<ZcaAccount> accounts;
};

// "default", or "za-" and exactly 24 hexadecimal digits of either case.
bool validZcaSlot(std::string_view id);
// The trimmed label; "tên tài khoản Zalo không được để trống" when empty,
// "tên tài khoản Zalo dài quá 80 ký tự" beyond 80 code points.
Result<std::string> cleanZcaAccountLabel(std::string_view label);
// The built-in slot: id "default", label "Tài khoản Zalo", switched off,
// both times `now`.
ZcaAccount defaultZcaAccount(const Time& now);

// The slots of a stored registry value: one default slot when it is blank;
// an error for text that is no JSON registry or a version other than 1
// ("unsupported registry version %d"); else its slots in order without
// invalid ids, repeated ids and refused labels (labels kept cleaned), with
// the default slot put first when none is "default".
Result<std::vector<ZcaAccount>> zcaAccountsFromSetting(std::string_view value, const Time& now);
// The same over the stored setting; a failing read is an error.
Result<std::vector<ZcaAccount>> zcaAccountsForHealth(store::Store& st);

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaAccount>();
template <>
const RecordDesc& describe<zalo::ZcaAccountRegistry>();

}  // namespace tv::ipc
