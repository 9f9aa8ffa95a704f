// The short transcript of each Zalo conversation over store::ZaloHistories:
// its writers (the messages of a delivered batch, every reply sent, and what
// a bridge reports of a conversation's past, which also leaves an inbox row
// in "history"), the context block a batch prompt carries, and the list of
// media files the history remembers, confined to the conversation's cache
// folder in the target session's project.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"
#include "store/zalo_history.h"
#include "zalo/detail_book.h"
#include "zalo/wire.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// The marker of a history line that remembers a cached file: the marker,
// the file's absolute path and "]", on a line of its own.
inline constexpr std::string_view kZcaSavedMediaMarker = "[media Zalo đã lưu: ";
// Lines a batch prompt reads back, and lines its block shows.
inline constexpr int64_t kZcaHistoryReadLines = 50;
inline constexpr size_t kZcaHistoryBlockLines = 10;
// Files the media list collects from separate lines.
inline constexpr size_t kZcaHistoryMediaFiles = 3;

// A cached media file the history names.
struct ZcaHistoryMedia {
  std::string path;
  int64_t size = 0;
};

// A Zalo time stamp: decimal seconds below 10^12, milliseconds from there;
// the zero time for anything else (not a number, 0 or less).
Time zcaHistoricalTime(std::string_view text);
// The text without its saved-media lines.
std::string zcaHistoryVisibleText(std::string_view text);
// The context block: the last ten lines, oldest first, then the media list
// when it has any item; "" without a line.
std::string zcaHistoryBlock(const std::vector<store::ZaloHistory>& lines, const std::vector<ZcaHistoryMedia>& media);
// The cached files the newest lines name, newest first: at most three lines'
// worth, each file a regular one inside the conversation's cache folder of
// the session's project (no link on the way); empty when the session, its
// project or the folder is unknown.
std::vector<ZcaHistoryMedia> zcaRecentHistoryMedia(store::Store& st, std::string_view sid, std::string_view account,
                                                   std::string_view thread,
                                                   const std::vector<store::ZaloHistory>& lines);
// The content key of a media list: path, NUL, size, "\n" per item.
std::string zcaMediaListKey(const std::vector<ZcaHistoryMedia>& media);

struct ZcaHistoryDeps {
  store::Store* store = nullptr;  // none: nothing is written or read
  std::shared_ptr<Logger> log;
  // An Inbox change of one conversation; may be empty.
  std::function<void(std::string_view account_id, std::string_view thread_id, bool is_group)> publish;
  // Starts the media step of a new history message (its own task); may be empty.
  std::function<void(ZcaMessage m)> cache_media;
  // The sessions' detail marks; none: the media list goes with every prompt.
  ZcaDetailBook* details = nullptr;
};

class ZcaHistory {
 public:
  explicit ZcaHistory(ZcaHistoryDeps deps);

  // One message of a bridge's history fetch (`is_self`: the account's own).
  void recordZcaHistoricalMessage(bool is_self, const ZcaMessage& m);
  // The customer's lines of a delivered batch, in order.
  void recordZcaIncoming(const std::vector<ZcaMessage>& msgs);
  // One line of the bot's, after a reply was sent.
  void recordZcaReplyFor(std::string_view account, std::string_view thread, std::string_view text);
  // Appends the conversation's context block (of the first message's
  // conversation) to `prompt`; the media list once per session, conversation
  // and identical list.
  void attachHistoryToZcaPrompt(std::string* prompt, std::string_view sid, const std::vector<ZcaMessage>& msgs);

 private:
  void publish(std::string_view account, std::string_view thread, bool is_group) const;

  ZcaHistoryDeps deps_;
  std::shared_ptr<Logger> log_;
};

}  // namespace tv::zalo
