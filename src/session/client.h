// The session routes as the command line calls them: listing, spawning,
// continuing and stopping sessions, the prompt stream (one JSON event a line)
// and the transcript copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/client.h"
#include "session/wire.h"
#include "store/sessions.h"

namespace tv::session {

// "stream ended without done event (daemon died mid-turn?)"
extern const Error ErrStreamEndedEarly;
// A prompt reply of 200 with an empty body: the daemon typed the prompt into
// a turn that was already running and streams nothing for it.
extern const Error ErrPromptJoinedTurn;  // "prompt typed into the running turn"

// Receives each "output" event of a prompt stream.
using StreamEventFn = std::function<void(const session::StreamEvent&)>;
// Receives transcript bytes; an error ends the copy as "read logs: ...".
using ByteSink = std::function<Error(std::string_view)>;

// GET /sessions
Result<std::vector<store::Session>> listSessions(const ipc::Client& c, const Ctx& ctx);
// The same listing as the daemon's JSON text, not decoded.
Result<std::string> listSessionsText(const ipc::Client& c, const Ctx& ctx);
// POST /sessions. Launches (this and continue) wait as long as the daemon
// takes: it answers once the agent is up, and a launch queued behind others
// may outlast an ordinary call's limit while still creating the session.
Result<store::Session> spawnSession(const ipc::Client& c, const Ctx& ctx, const session::SpawnRequest& req);
// POST /sessions/{sid}/continue
Error continueSession(const ipc::Client& c, const Ctx& ctx, const std::string& sid);

// DELETE /sessions/{sid} with force=1 and purge=1 as asked.
std::string stopPath(std::string_view sid, bool force, bool purge);
// DELETE stopPath(...); bounded at 45 s by the call itself.
Error stopSession(const ipc::Client& c, const Ctx& ctx, const std::string& sid, bool force, bool purge);

// POST /sessions/{sid}/prompt. The final "done" event. An "error" event
// fails with "daemon: <data>".
Result<session::StreamEvent> sendPrompt(const ipc::Client& c, const Ctx& ctx, const std::string& sid,
                                    const std::string& text, const StreamEventFn& on_event);
// The same from another session: the origin headers are sent only when both
// values are non-empty.
Result<session::StreamEvent> sendPromptFrom(const ipc::Client& c, const Ctx& ctx, const std::string& sid,
                                        const std::string& text, const std::string& origin_sid,
                                        const std::string& origin_cap, const StreamEventFn& on_event);

// GET /sessions/{sid}/logs: copies the transcript (and, following, new
// output) to `out`; the caller's cancellation ends it without an error.
Error readLogs(const ipc::Client& c, const Ctx& ctx, const std::string& sid, bool follow, const ByteSink& out);

// ws://…/sessions/{sid}/attach (wss for an https base).
std::string attachURL(const ipc::Client& c, std::string_view sid);

}  // namespace tv::session
