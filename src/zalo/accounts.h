// The registry of Zalo account slots as the settings keep it
// ("zalo.zca.accounts.v1": a version and the slots in display order): the
// slot id and label rules, the built-in default slot, the slot list the
// operations health reads, the slot folders and per-slot settings keys, and
// ZcaAccountBook, the registry's one writer. A slot is one Zalo login served
// by one bridge; "default" always exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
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
// ("unsupported Zalo account registry version %d"); else its slots in order without
// invalid ids, repeated ids and refused labels (labels kept cleaned), with
// the default slot put first when none is "default".
Result<std::vector<ZcaAccount>> zcaAccountsFromSetting(std::string_view value, const Time& now);
// The same over the stored setting; a failing read is an error.
Result<std::vector<ZcaAccount>> zcaAccountsForHealth(store::Store& st);

// "za-" and 24 lower-case hexadecimal digits from the system's random source
// ("generate Zalo account id: ..." when it fails).
Result<std::string> newZcaSlot(const RandomSource& source = secureRandom);

// The slot's working folder: the bridge folder itself for "default", else
// <bridge>/accounts/<slot>; "" for an invalid slot.
std::string zcaAccountDir(const std::string& bridge_dir, std::string_view slot);
// Removes a non-default slot's folder under <bridge>/accounts, refusing a
// path that would leave that folder ("thư mục tài khoản Zalo nằm ngoài vùng
// sở hữu"); a missing folder is no failure.
Error removeZcaAccountDir(const std::string& bridge_dir, std::string_view slot);
// The settings key of `key` for a slot: "" for an invalid slot, the key
// itself for "default", else "zalo.zca.account.<slot>.<suffix>" where the
// suffix is the key without "zalo.zca.", "core_rules" for "zalo.core_rules",
// or the whole key.
std::string zcaAccountSettingKey(std::string_view slot, std::string_view key);

// The registry's reads and writes, serialised by zcaAccountsMu (held for
// every read-modify-write, never while calling into a runner or the hub).
// Writes are last-writer-wins; every change sets `updated_at`.
class ZcaAccountBook {
 public:
  using Clock = std::function<Time()>;
  // `st` may be null (a daemon without a store: the default slot alone, and
  // every write fails).
  ZcaAccountBook(store::Store* st, std::shared_ptr<Logger> log, Clock now = {});

  // Every slot in registry order; a registry that cannot be read is logged
  // ("zca: không đọc được danh sách tài khoản") and gives the default slot.
  std::vector<ZcaAccount> accountsOf();
  // The slot's record; none for an invalid or unknown id.
  std::optional<ZcaAccount> byID(std::string_view slot);
  // A new slot at the end, switched off; a blank label is "Tài khoản Zalo".
  Result<ZcaAccount> create(std::string_view label);
  // Applies `change` to the slot's record and saves the whole list (also
  // when nothing changed): "tài khoản Zalo không hợp lệ" for an invalid id,
  // "không tìm thấy tài khoản Zalo" for an unknown one.
  Result<ZcaAccount> mutate(std::string_view slot, const std::function<void(ZcaAccount&)>& change);
  Result<ZcaAccount> setDesired(std::string_view slot, bool on);
  // Stores the login's account id and name (trimmed); answers whether the
  // stored id changed.
  Result<bool> rememberIdentity(std::string_view slot, std::string_view account_id, std::string_view account_name);
  // Drops every record of the slot ("không tìm thấy tài khoản Zalo" when none).
  Error removeFromRegistry(std::string_view slot);

 private:
  Result<std::vector<ZcaAccount>> loadLocked();
  Error saveLocked(const std::vector<ZcaAccount>& list);

  store::Store* st_;
  std::shared_ptr<Logger> log_;
  Clock now_;
  std::mutex zcaAccountsMu_;  // the registry's read-modify-writes
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaAccount>();
template <>
const RecordDesc& describe<zalo::ZcaAccountRegistry>();

}  // namespace tv::ipc
