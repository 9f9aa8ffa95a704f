// The detail marks: per agent session, which long prompt blocks each
// conversation has already shown it (by a short hash of the block), and the
// hash of the role block its launch instructions carry, so a block reaches a
// session once per conversation and version, and never when the launch
// already gave it. Memory only; a restart sends every block once more.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tv::zalo {

// The first 8 bytes of SHA-256 over kind, NUL, content, in hex. Kinds:
// "chitiet" (a rule's detail block, also the launch's role block), "media".
std::string zcaBlockHash(std::string_view kind, std::string_view content);

class ZcaDetailBook {
 public:
  // Whether the conversation has shown this block to the session.
  bool entered(std::string_view sid, std::string_view thread, std::string_view hash) const;
  void recordEntered(std::string_view sid, std::string_view thread, std::string_view hash);
  // The session's launch carries the role block with this hash.
  void recordInjected(std::string_view sid, std::string_view hash);
  bool injected(std::string_view sid, std::string_view hash) const;
  // Forgets the launch hash; whether there was one.
  bool clearInjected(std::string_view sid);
  // Removes every entered mark of the session (launch hashes stay); how many.
  int64_t forget(std::string_view sid);

 private:
  mutable std::mutex mu_;  // guards both maps
  std::set<std::string, std::less<>> entered_by_thread_;  // sid NUL thread NUL hash
  std::map<std::string, std::string, std::less<>> injected_by_session_;
};

// Whether a detail block goes into a batch prompt for this session and
// conversation, and its hash: (false, "") for an empty block; false when it
// is the session's launch block or was already shown. A null book includes
// every block. The caller records the hash once the prompt is typed.
std::pair<bool, std::string> zcaIncludeDetail(const ZcaDetailBook* book, std::string_view sid, std::string_view thread,
                                              std::string_view detail);

}  // namespace tv::zalo
