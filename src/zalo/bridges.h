// The bridges of the account slots: one Node child per switched-on slot,
// started from the embedded bridge script in the slot's folder, its output
// read line by line into the slot's runner, its standard error copied into
// the bridge log, restarted after an exit with a growing delay while the slot
// stays switched on, killed on request, and recorded in a pid file so that a
// later daemon can kill what this one left. Also the registry's writers and
// the account hub, which the bridges consult at every start and login.
//
// Locks: the registry's, the hub's, each runner's and this object's own `mu_`
// are never held together; a slot's `start_mu` is held across one start and
// may take each of the others in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "platform/childpid.h"
#include "zalo/accounts.h"
#include "zalo/hub.h"
#include "zalo/runner.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// The base restart delay when none is given, and the longest one.
inline constexpr std::chrono::milliseconds kZcaRestartBase = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kZcaRestartMax = std::chrono::seconds(60);
// A bridge that ran this long (or reported "listening") starts the next
// delay from the base again.
inline constexpr std::chrono::milliseconds kZcaSteadyRun = std::chrono::seconds(60);

// File names in the daemon's home: "zalo-zca.pid" / "zalo-zca.log" for
// "default", "zalo-zca-<slot>.pid" / ".log" for another; "" for an invalid slot.
std::string zcaBridgePidFile(std::string_view slot);
std::string zcaBridgeLogFile(std::string_view slot);
// Kills the slot's bridge that a pid file in `home` records, when the live
// process still started when recorded; "tài khoản Zalo không hợp lệ" for an
// invalid slot.
platform::ReapResult reapZcaBridgeFor(const std::string& home, std::string_view slot, Logger& log,
                                      const platform::StartLookup& lookup, const platform::TreeKiller& kill);
// The daemon start's reap of the default slot's bridge, logged: INFO "dọn cầu
// nối zca mồ côi của daemon trước" when one was killed, WARN "không dọn cầu
// nối zca mồ côi" with the reason when it could not be.
platform::ReapResult ReapZcaBridge(const std::string& home, Logger& log);

// The live state of a slot in the info and list replies.
struct ZcaInfo {
  std::string slot;
  std::string label;
  std::string home;
  std::string dir;
  std::string account_dir;
  bool installed = false;
  bool supported = true;
  bool desired_on = false;
  std::string unsupported_reason;
  std::string api_url;
  std::string token_file;
  ZcaState state;  // written at the same level
};

// One row of the slot list: the record's keys, then the runner's.
struct ZcaAccountView {
  ZcaAccount record;
  bool running = false;
  bool connected = false;
  std::string account;
  std::string account_id;
  std::string avatar;
  std::string err;
};

struct ZcaBridgeDeps {
  store::Store* store = nullptr;
  std::string daemon_home;  // pid files, logs, the token file
  int port = 0;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;
  // The daemon's program lookup (for "node"); empty: a plain PATH search.
  std::function<Result<std::string>(const std::string& name)> look_path;
  // The user's home folder; empty: platform::userHomeDir.
  std::function<std::string()> user_home;
  // The base restart delay (zcaRestartDelay); zero or less: 1 s.
  std::chrono::milliseconds restart_delay{0};
  // Launch and exit times of a bridge (the back-off); empty: the steady clock.
  std::function<Clock::time_point()> clock;
  // The restart wait: false when `ctx` ended first; empty: ctx->waitFor.
  std::function<bool(const Ctx& ctx, Clock::duration d)> sleep;

  // What later stages of the pipeline take over; each may be empty.
  std::function<void(ZcaMessage m)> on_message;                 // an incoming message
  std::function<void(bool is_self, ZcaMessage m)> on_history;   // a message of the history
  std::function<void(std::string_view slot, std::string_view raw)> on_self;  // the account's own message
  std::function<void(const std::string& slot, const std::string& account_id)> recover_inbox;
  std::function<void()> on_login;                             // a granted login (sibling cache)
  std::function<void(std::string_view slot)> on_identity_changed;  // a slot logged into another account
  std::function<void(std::string_view slot)> on_slot_deleted;
  // An error the bridge reported (a login that failed, a listener fault).
  std::function<void(std::string_view slot, std::string_view msg)> on_bridge_error;
};

class ZcaBridges {
 public:
  explicit ZcaBridges(ZcaBridgeDeps deps);
  // Kills every bridge and joins every task.
  ~ZcaBridges();
  ZcaBridges(const ZcaBridges&) = delete;
  ZcaBridges& operator=(const ZcaBridges&) = delete;

  ZcaAccountBook& accounts() { return accounts_; }
  ZcaAccountHub& hub() { return hub_; }
  // The slot's runner: the bridges' own for "default", the hub's for another
  // valid slot; none for an invalid one.
  std::shared_ptr<ZcaRunner> runnerOf(std::string_view slot);

  struct Dirs {
    std::string home;    // the user's home folder
    std::string bridge;  // <home>/.config/tellvane/zalo-zca
  };
  Result<Dirs> zcaDir() const;
  // "node" through the lookup, else the portable copy under the user's cache
  // folder (nodejs/bin/node), which must pass VerifyBinary.
  Result<std::string> resolveZcaNode() const;

  struct Outcome {
    int status = 0;  // 0: started or already running
    Error err;
  };
  Outcome startZcaBridgeFor(std::string_view slot);
  // "" on success; the waiter cleans up once the bridge has exited.
  std::string stopZcaBridgeFor(std::string_view slot);
  // Every slot in registry order; the failures as "<label>: <text>" joined
  // with "; ". The switches stay as they are.
  std::string stopAllZcaBridges();
  platform::ReapResult reapZcaBridgeFor(std::string_view slot);
  // Reaps and starts every switched-on slot in registry order; a slot whose
  // reap failed is skipped.
  void restoreZcaAccounts(const Ctx& ctx);
  Result<ZcaInfo> zcaInfoFor(std::string_view slot);
  ZcaAccountView zcaAccountViewOf(const ZcaAccount& a);
  // Stops, removes the folder, the rules, the settings and the record of a
  // non-default slot, in that order; the first failure is returned.
  Error deleteZcaAccount(std::string_view slot);

  // stopAllZcaBridges, then the end of every task (the waits of restarts too).
  void stop();

 private:
  struct Launch;
  std::shared_ptr<Launch> launchOf(std::string_view slot);
  Clock::time_point now() const;
  void scheduleZcaRestart(const std::string& slot, Clock::duration delay);
  void readLines(const std::string& slot, std::shared_ptr<ZcaRunner> runner, std::shared_ptr<Launch> launch, int fd);
  void handleLine(const std::string& slot, ZcaRunner& runner, Launch& launch, std::string_view raw);
  void claimLogin(const std::string& slot, ZcaRunner& runner, Launch& launch);
  void storeContacts(const std::string& slot, ZcaRunner& runner, std::string_view raw);
  // The name of a group the message does not name: from the group lists
  // fetched for the slot, else from the account's stored contacts.
  void nameGroup(const std::string& slot, ZcaMessage& m);
  // A name Zalo gave for a group the bridge asked about: remembered for the
  // slot's later messages and given to the stored Inbox rows that had none.
  void learnGroupName(const std::string& slot, ZcaRunner& runner, std::string_view raw);

  ZcaBridgeDeps deps_;
  std::shared_ptr<Logger> log_;
  ZcaAccountBook accounts_;
  ZcaAccountHub hub_;
  std::shared_ptr<ZcaRunner> default_runner_ = std::make_shared<ZcaRunner>();
  std::mutex mu_;  // guards launches_ and every Launch's back-off fields
  std::map<std::string, std::shared_ptr<Launch>, std::less<>> launches_;
  std::atomic<bool> stopped_{false};
  Tasks tasks_;  // readers, waiters, restarts, stops of refused logins
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaState>();
template <>
const RecordDesc& describe<zalo::ZcaInfo>();
template <>
const RecordDesc& describe<zalo::ZcaAccountView>();

}  // namespace tv::ipc
