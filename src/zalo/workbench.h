// The Inbox workbench: the operator's view of the Zalo conversations that
// pass through the daemon, globally or as one session's routing rules see
// them. Everything is projected afresh from the store on every request (the
// durable inbox, the thread history, the contacts, the batches, the sessions
// and projects); the only state is the change hub, which fans a bare signal
// out to the open event streams.
//
// Routes: GET /zalo/inbox (newest inbox rows), GET /zalo/inbox/conversations
// (the conversation heads in view), GET /zalo/inbox/conversation (one
// transcript: history lines merged with the inbox rows, their media and the
// takeover record), POST /zalo/inbox/send (the operator writes into a
// thread), GET /zalo/inbox/media (a row's cached file, served only from the
// cache folder of exactly that account and thread in the project of the
// conversation's session), GET /zalo/inbox/events (the change stream).
//
// Locks: the hub's mutex, held alone and briefly; a subscriber's queue lock
// is taken under it, never the other way round.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/timefmt.h"
#include "http/exchange.h"
#include "platform/rooted.h"
#include "store/zalo_history.h"
#include "store/zalo_inbox.h"
#include "zalo/inbox_scope.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// ---- The change hub.

struct WorkbenchZaloInboxEvent {
  std::string accountID;
  std::string threadID;
  bool isGroup = false;
};

inline constexpr std::size_t kWorkbenchZaloInboxQueue = 8;

class WorkbenchZaloInboxHub {
 public:
  struct Subscription {
    std::shared_ptr<Queue<WorkbenchZaloInboxEvent>> events;
    std::function<void()> unsubscribe;
  };
  // A new subscriber with room for 8 waiting events.
  Subscription subscribe();
  // Offers the event to every subscriber without waiting; a full one misses it.
  void publish(std::string_view account_id, std::string_view thread_id, bool is_group);
  std::size_t subscribers() const;

 private:
  mutable std::mutex mu_;  // guards next_ and subs_
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<Queue<WorkbenchZaloInboxEvent>>> subs_;
};

// Publishes the message's conversation when its account and thread ids are
// not blank.
void publishWorkbenchZaloInboxEvent(WorkbenchZaloInboxHub& hub, const store::ZaloInboxMessage& m);

// ---- Stored history text.

inline constexpr std::string_view kWorkbenchZaloCacheMarker = "[media Zalo đã lưu: ";

std::vector<std::string> workbenchZaloTextLines(std::string_view text);
// The cached file a marker line names, when the line is a valid cache marker
// (any letter case of the prefix, an absolute path, an owned cache name).
std::optional<std::string> workbenchZaloHistoryCacheMarkerPath(std::string_view line);
// The text with every valid cache marker line blanked.
std::string workbenchZaloVisibleText(std::string_view text);
// An incoming media line ("[khách đã gửi …]").
bool workbenchZaloConversationTransportMarker(std::string_view line);
// The visible text without transport lines, trimmed.
std::string workbenchZaloConversationText(std::string_view text);
std::string workbenchZaloConversationMediaLabel(const store::ZaloInboxMessage& m);
std::string workbenchZaloConversationPreview(const store::ZaloInboxMessage& m);
// The path of the first valid cache marker line of a history text, or "".
std::string workbenchZaloHistoryMediaPath(std::string_view text);

// ---- Records.

struct WorkbenchZaloConversation {
  std::string account_id;
  std::string thread_id;
  std::string title;
  std::string avatar;
  std::vector<std::string> member_avatars;
  int64_t member_count = 0;
  bool is_group = false;
  std::string last_text;
  std::string state;
  Time created_at;
  std::string session_id;
  std::string session_name;
  std::string session_agent;
  std::string session_status;
};
nlohmann::ordered_json workbenchZaloConversationJSON(const WorkbenchZaloConversation& c);

struct WorkbenchZaloConversationMedia {
  std::string url;
  std::string kind;
  std::string title;
  std::string type;
  int64_t size = 0;
};

struct WorkbenchZaloConversationMessage {
  std::string role;
  std::string who;
  std::string avatar;
  std::string text;
  Time created_at;
  std::optional<WorkbenchZaloConversationMedia> media;
  std::vector<int> transport_markers;
  std::string source_message_id;  // only while merging
};
nlohmann::ordered_json workbenchZaloConversationMessageJSON(const WorkbenchZaloConversationMessage& m);

// The body of POST /zalo/inbox/send.
struct WorkbenchZaloInboxSendRequest {
  std::string account_id;
  std::string thread_id;
  bool is_group = false;
  std::string message;
};

// ---- Transcript pieces.

std::string workbenchZaloLegacyUserKey(std::string_view who, std::string_view text);
std::string workbenchZaloCachedMediaMarker(const store::ZaloInboxMessage& m);
std::string workbenchZaloIncomingMediaMarker(const store::ZaloInboxMessage& m);
struct WorkbenchZaloProjection {
  std::string text;
  std::vector<int> markers;
};
WorkbenchZaloProjection workbenchZaloHistoryProjection(const store::ZaloInboxMessage* linked,
                                                       const store::ZaloHistory& line);

// A descriptor of a message's cached file; none without a path or message id.
// `type_of` gives the registered type of a path's extension.
std::optional<WorkbenchZaloConversationMedia> workbenchZaloMediaFor(
    std::string_view session_id, std::string_view account_id, std::string_view thread_id, std::string_view msg_id,
    int64_t size, std::string_view path, std::string_view kind, std::string_view title, std::string_view type);
// The registered type of the path's extension (after the last slash or
// backslash), "" without one.
std::string workbenchZaloTypeByPath(std::string_view path);

// ---- The routes.

// One text into one conversation through a slot's bridge, as the operator.
using WorkbenchZaloSend = std::function<Error(std::string_view slot, std::string_view expected_account,
                                              std::string_view thread_id, std::string_view message, bool group)>;

struct ZaloWorkbenchDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  ZcaLiveAccount live;
  WorkbenchZaloSend send;
};

class ZaloWorkbench {
 public:
  explicit ZaloWorkbench(ZaloWorkbenchDeps deps);

  WorkbenchZaloInboxHub& hub() { return hub_; }

  Error handleZaloInboxList(http::Exchange& ex);
  Error handleZaloInboxConversations(http::Exchange& ex);
  Error handleZaloInboxConversation(http::Exchange& ex);
  Error handleZaloInboxSend(http::Exchange& ex);
  Error handleZaloInboxMedia(http::Exchange& ex);
  Error handleZaloInboxEvents(http::Exchange& ex);

  // The head built from one inbox row: title and pictures from the contacts,
  // the answering session from the newest batch that carried the row.
  Result<WorkbenchZaloConversation> workbenchZaloConversationFor(const store::ZaloInboxMessage& m);
  // A newer history line (a sent reply) sets the head's preview and time.
  Error workbenchZaloConversationUseLastMessage(WorkbenchZaloConversation& head, const store::ZaloInboxMessage& m);
  void bindWorkbenchZaloConversationToScope(WorkbenchZaloConversation& head, const WorkbenchZaloInboxScope& scope);
  // History lines and inbox rows of the thread as one transcript, oldest first.
  Result<std::vector<WorkbenchZaloConversationMessage>> workbenchZaloConversationMessages(
      std::string_view account_id, std::string_view thread_id, const WorkbenchZaloConversation& head);
  std::optional<WorkbenchZaloConversationMedia> workbenchZaloMediaForInboxMessage(
      const store::ZaloInboxMessage& m, const WorkbenchZaloConversation& head);

  // A cached file accepted for one session's cache folder of the account
  // and thread; open only when asked.
  struct OwnedMediaFile {
    std::string path;  // resolved
    struct stat st {};
    platform::DirFd fd;
  };
  std::optional<OwnedMediaFile> workbenchZaloOwnedMediaFile(std::string_view session_id, std::string_view account_id,
                                                            std::string_view thread_id, std::string_view path,
                                                            bool open);
  // The first accepted cache file named for the message and URL.
  std::optional<OwnedMediaFile> workbenchZaloCachedMediaFile(std::string_view session_id, std::string_view account_id,
                                                             std::string_view thread_id, std::string_view msg_id,
                                                             std::string_view media_url, bool open);

 private:
  struct MediaFile {
    OwnedMediaFile file;
    std::string type;
  };
  Result<MediaFile> workbenchZaloInboxMediaFile(const store::ZaloInboxMessage& m,
                                                const WorkbenchZaloConversation& head);
  // The root folder of the session's cache of the account and thread; "" when
  // the session or its project cannot be read.
  std::string mediaRootFor(std::string_view session_id, std::string_view account_id, std::string_view thread_id);

  store::Store& store_;
  std::shared_ptr<Logger> log_;
  ZcaLiveAccount live_;
  WorkbenchZaloSend send_;
  WorkbenchZaloInboxHub hub_;
};

}  // namespace tv::zalo

namespace tv::ipc {
template <>
const RecordDesc& describe<zalo::WorkbenchZaloInboxSendRequest>();
}  // namespace tv::ipc
