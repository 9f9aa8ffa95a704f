/*
 * Remembers which prompt blocks a session already has, so that long text is not sent again.
 * zcaIncludeDetail hashes a block and checks it against two records, the launch hash of the
 * session and the marks of its conversations. It only reads; a block counts as shown once
 * recordEntered is called with the returned hash.
 */
#include "zalo/detail_book.h"

#include "base/text.h"
#include "session/claude_prompt.h"

namespace tv::zalo {

namespace {

// The NUL separators keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
// the same key. The session comes first because forget() erases by that prefix.
std::string enteredKey(std::string_view sid, std::string_view thread, std::string_view hash) {
  std::string k(sid);
  k += '\0';
  k += thread;
  k += '\0';
  k += hash;
  return k;
}

}  // namespace

std::string zcaBlockHash(std::string_view kind, std::string_view content) {
  std::string input(kind);
  // The separator keeps kind and content distinct, so the same content under two kinds hashes
  // differently. The 8 bytes kept give 16 hex characters.
  input += '\0';
  input += content;
  const session::Digest d = session::sha256(input);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

bool ZcaDetailBook::entered(std::string_view sid, std::string_view thread, std::string_view hash) const {
  std::lock_guard<std::mutex> g(mu_);
  return entered_by_thread_.contains(enteredKey(sid, thread, hash));
}

void ZcaDetailBook::recordEntered(std::string_view sid, std::string_view thread, std::string_view hash) {
  std::lock_guard<std::mutex> g(mu_);
  entered_by_thread_.insert(enteredKey(sid, thread, hash));
}

void ZcaDetailBook::recordInjected(std::string_view sid, std::string_view hash) {
  std::lock_guard<std::mutex> g(mu_);
  // A session has one launch hash; a new one replaces the old.
  injected_by_session_.insert_or_assign(std::string(sid), std::string(hash));
}

bool ZcaDetailBook::injected(std::string_view sid, std::string_view hash) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = injected_by_session_.find(sid);
  return it != injected_by_session_.end() && it->second == hash;
}

bool ZcaDetailBook::clearInjected(std::string_view sid) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = injected_by_session_.find(sid);
  if (it == injected_by_session_.end()) return false;
  injected_by_session_.erase(it);
  return true;
}

int64_t ZcaDetailBook::forget(std::string_view sid) {
  std::string prefix(sid);
  prefix += '\0';
  std::lock_guard<std::mutex> g(mu_);
  int64_t n = 0;
  // The set is sorted, so a session's marks lie side by side and the loop stops at the first
  // foreign key. The NUL in the prefix keeps "s1" from also erasing the marks of "s10".
  for (auto it = entered_by_thread_.lower_bound(prefix); it != entered_by_thread_.end() && it->starts_with(prefix);) {
    it = entered_by_thread_.erase(it);
    ++n;
  }
  return n;
}

std::pair<bool, std::string> zcaIncludeDetail(const ZcaDetailBook* book, std::string_view sid, std::string_view thread,
                                              std::string_view detail) {
  if (detail.empty()) return {false, ""};
  std::string hash = zcaBlockHash("chitiet", detail);
  if (!book) return {true, std::move(hash)};
  const bool include = !book->injected(sid, hash) && !book->entered(sid, thread, hash);
  // The hash is returned even when the block is left out, so callers must test the flag and not
  // the hash.
  return {include, std::move(hash)};
}

}  // namespace tv::zalo
