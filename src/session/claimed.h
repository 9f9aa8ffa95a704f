// The conversation ids held by the stored sessions, kept in memory so that a
// discovery attempt does not read every row: read from the store once, then
// changed where a session's conversation id is set and where its row goes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tv::store {
class Store;
}

namespace tv::session {

// The conversation ids held by sessions other than one: a shared count of
// the holders of each id, less that session's own. Taken in O(1).
class ClaimedIDs {
 public:
  using Holders = std::map<std::string, int, std::less<>>;
  ClaimedIDs() : holders_(std::make_shared<const Holders>()) {}
  // Each id held once, by another session.
  ClaimedIDs(std::initializer_list<std::string> ids);
  ClaimedIDs(std::shared_ptr<const Holders> holders, std::string own)
      : holders_(std::move(holders)), own_(std::move(own)) {}
  bool contains(std::string_view id) const;
  std::set<std::string> ids() const;
  bool operator==(const ClaimedIDs& o) const { return ids() == o.ids(); }

 private:
  std::shared_ptr<const Holders> holders_;
  std::string own_;  // the session's own id, "" when none
};

class ClaimedConversations {
 public:
  // `st` is read once, at the first use; null: nothing is held but what is
  // set here.
  explicit ClaimedConversations(store::Store* st, std::shared_ptr<Logger> logger = nullptr);

  // The ids held by sessions other than `sid`.
  ClaimedIDs heldByOthers(std::string_view sid);
  // The session now holds `conv` ("" holds nothing).
  void hold(std::string_view sid, std::string_view conv);
  // The session's row is gone.
  void release(std::string_view sid);
  // Records `conv` for `sid` when no other session holds it; else false and
  // nothing changes. What `sid` held before is returned in `previous`.
  bool claim(std::string_view sid, std::string_view conv, std::string* previous = nullptr);
  // Grows with every change of what is held: two equal readings saw the
  // same ids.
  uint64_t version();

 private:
  void loadLocked();
  void setLocked(std::string_view sid, std::string_view conv);

  store::Store* st_;
  std::shared_ptr<Logger> logger_;
  std::mutex mu_;  // guards everything below
  bool loaded_ = false;
  std::map<std::string, std::string, std::less<>> by_session_;  // sid → conversation
  // conversation → sessions holding it; copied on change, so readers share
  // it without a lock
  std::shared_ptr<const ClaimedIDs::Holders> holders_;
  uint64_t version_ = 0;
};

}  // namespace tv::session
