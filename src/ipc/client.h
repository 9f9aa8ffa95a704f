// The client of the daemon's HTTP API: one method per operation, the bearer
// token on every authenticated request, replies outside 2xx as APIError
// ("daemon: " + message), and readers of the two streamed replies (prompt
// events and transcript). A Client is cheap to copy and safe to share between
// threads: after construction only the one-time listener check changes, under
// its own lock. Nothing is retried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"
#include "ipc/records.h"

namespace tv::ipc {

// "stream ended without done event (daemon died mid-turn?)"
extern const Error ErrStreamEndedEarly;
// A prompt reply of 200 with an empty body: the daemon typed the prompt into
// a turn that was already running and streams nothing for it.
extern const Error ErrPromptJoinedTurn;  // "prompt typed into the running turn"

// Receives each "output" event of a prompt stream.
using StreamEventFn = std::function<void(const StreamEvent&)>;
// Receives transcript bytes; an error ends the copy as "read logs: ...".
using ByteSink = std::function<Error(std::string_view)>;

// Longest line of a prompt stream.
constexpr size_t kMaxStreamLine = 1u << 20;

// Percent-encodes one path segment (every byte but letters, digits and
// -._~), and writes "." and ".." as %2E and %2E%2E so that no value can name
// another route.
std::string escapeSegment(std::string_view s);
// Escapes a query component (a space becomes "+").
std::string escapeQuery(std::string_view s);

class Client {
 public:
  // Trailing "/" are trimmed from `base`.
  Client(std::string base, std::string token);

  const std::string& Token() const;
  const std::string& Base() const;
  // ws://…/sessions/{sid}/attach (wss for an https base).
  std::string AttachURL(std::string_view sid) const;

  // Time limits of the transports; tests shorten them.
  void setLimits(const HttpLimits& l);

  // GET /status carries no token and makes no listener check: it is the probe.
  Result<StatusResponse> Status(const Ctx& ctx) const;
  Result<std::vector<Project>> Projects(const Ctx& ctx) const;
  Result<Project> AddProject(const Ctx& ctx, const std::string& name, const std::string& path) const;
  Error RemoveProject(const Ctx& ctx, const std::string& name) const;
  Result<std::vector<AgentInfo>> Agents(const Ctx& ctx) const;
  Result<std::vector<Session>> Sessions(const Ctx& ctx) const;
  Result<Session> Spawn(const Ctx& ctx, const SpawnRequest& req) const;
  Error Continue(const Ctx& ctx, const std::string& sid) const;
  // Bounded at 45 s by the call itself.
  Error Stop(const Ctx& ctx, const std::string& sid, bool force, bool purge) const;
  // The final "done" event. An "error" event fails with "daemon: <data>".
  Result<StreamEvent> Prompt(const Ctx& ctx, const std::string& sid, const std::string& text,
                             const StreamEventFn& on_event) const;
  // The origin headers are sent only when both values are non-empty.
  Result<StreamEvent> PromptFrom(const Ctx& ctx, const std::string& sid, const std::string& text,
                                 const std::string& origin_sid, const std::string& origin_cap,
                                 const StreamEventFn& on_event) const;
  // Copies the transcript (and, following, new output) to `out`; the caller's
  // cancellation ends it without an error.
  Error Logs(const Ctx& ctx, const std::string& sid, bool follow, const ByteSink& out) const;
  Result<std::vector<Run>> Runs(const Ctx& ctx) const;
  Result<Run> GetRun(const Ctx& ctx, const std::string& id) const;
  Result<Run> CreateRun(const Ctx& ctx, const std::string& project, int64_t n, const std::string& prompt) const;
  Error CleanRun(const Ctx& ctx, const std::string& id) const;
  Result<ShutdownResponse> Shutdown(const Ctx& ctx, bool force) const;
  Result<PortalKeyResponse> PortalKey(const Ctx& ctx) const;
  Result<ViewEntry> AddView(const Ctx& ctx, const std::string& path) const;
  Result<UpdateStatus> GetUpdateStatus(const Ctx& ctx) const;
  Result<MemRecordList> MemoryRecords(const Ctx& ctx, const std::string& project, const std::string& topic,
                                      const std::string& find, int64_t before, int64_t limit) const;
  Result<MemRecordResponse> AddMemoryRecord(const Ctx& ctx, const MemRecord& rec) const;
  Result<KBNode> ProposeKBNode(const Ctx& ctx, const KBNodeRequest& req) const;
  Result<KBPendingResult> KBPending(const Ctx& ctx) const;
  Result<KBSearchResult> KBSearch(const Ctx& ctx, const std::string& space, const std::string& q) const;
  Result<std::vector<ZaloZcaGroup>> ZaloGroups(const Ctx& ctx) const;
  Result<ZaloPendingMembers> GetZaloPendingMembers(const Ctx& ctx, const std::string& group) const;
  Result<ZaloPendingReview> ZaloReviewPendingMembers(const Ctx& ctx, const std::string& group,
                                                     const std::vector<std::string>& members,
                                                     std::optional<bool> approve) const;

  // Paths of the operations with queries, exposed for tests.
  static std::string stopPath(std::string_view sid, bool force, bool purge);
  static std::string memoryRecordsPath(const std::string& project, const std::string& topic, const std::string& find,
                                       int64_t before, int64_t limit);
  static std::string kbSearchPath(const std::string& space, const std::string& q);

 private:
  struct State;
  // One request on base + path; `body` is JSON text when given.
  Result<HttpReply> send(const Ctx& ctx, Transport t, const std::string& method, const std::string& path,
                         const std::string* body, bool auth, const BodySink& sink = nullptr,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
  // send, then a non-2xx reply becomes an APIError.
  Result<HttpReply> call(const Ctx& ctx, Transport t, const std::string& method, const std::string& path,
                         const std::string* body) const;
  template <class R>
  Result<R> getJSON(const Ctx& ctx, Transport t, const std::string& method, const std::string& path,
                    const std::string* body) const;
  Error ownerCheck() const;

  std::shared_ptr<State> state_;
};

// The APIError of a reply: its `error` text, else the status line.
Error apiErrorOf(const HttpReply& r);
// The `error` text of an ErrorResponse body, when there is a non-empty one.
std::optional<std::string> ErrorMessage(const HttpReply& r);

Client NewClient(std::string base, std::string token);

}  // namespace tv::ipc
