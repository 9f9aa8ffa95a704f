/*
 * Defines the tools a model can call on the daemon and the records they exchange. Each describe
 * specialization lists a record's fields; makeTool derives the tool's schemas from these lists and
 * decodes the arguments before the tool's lambda runs. The lambdas call the daemon through a
 * captured client and shape the answer with the list pager, the memory bounder or PromptOutput.
 * Nothing is kept here between calls: what a call gathers lives in its own locals, and a failed
 * client call comes back as a failed Result.
 */
#include "mcp/tools.h"

#include "agent/turn.h"
#include "agents/client.h"
#include "base/text.h"
#include "memory/client.h"
#include "projects/client.h"
#include "session/client.h"

namespace tv::ipc {

namespace {
// Used by the lists that have no filters; list_sessions words its own, as its cursor counts only
// the sessions left after filtering.
constexpr const char* kCursorDesc = "zero-based cursor returned by the previous page";
}  // namespace

// makeTool asks for a description of each input type, so a tool without arguments needs this empty
// one. As in the other specializations, the static is built on the first call, once even if
// several threads arrive together, and the returned reference stays valid.
template <>
const RecordDesc& describe<mcp::NoInput>() {
  static const RecordDesc d("mcpNoInput", {});
  return d;
}

// The figures in the limit text are applied by boundedMCPPage, where 0 becomes 100 and anything
// above 200 is lowered to 200. Change kDefaultPage or kMaxPage and this text must follow, here and
// in the other two lists.
template <>
const RecordDesc& describe<mcp::ListAgentsInput>() {
  using R = mcp::ListAgentsInput;
  static const RecordDesc d(
      "mcpListAgentsInput",
      {field<&R::cursor>("cursor", kOmitEmpty, kCursorDesc),
       field<&R::limit>("limit", kOmitEmpty, "maximum agents to return, from 1 to 200; defaults to 100")});
  return d;
}

template <>
const RecordDesc& describe<mcp::ListProjectsInput>() {
  using R = mcp::ListProjectsInput;
  static const RecordDesc d(
      "mcpListProjectsInput",
      {field<&R::cursor>("cursor", kOmitEmpty, kCursorDesc),
       field<&R::limit>("limit", kOmitEmpty, "maximum projects to return, from 1 to 200; defaults to 100")});
  return d;
}

// The cursor is an index into the filtered list, so a client has to repeat the same project and
// status with each page. A cursor taken under other filters points at a different session.
template <>
const RecordDesc& describe<mcp::ListSessionsInput>() {
  using R = mcp::ListSessionsInput;
  static const RecordDesc d(
      "mcpListSessionsInput",
      {field<&R::project>("project", kOmitEmpty, "return only sessions in this TellVane project"),
       field<&R::status>("status", kOmitEmpty, "return only sessions with this exact status"),
       field<&R::cursor>("cursor", kOmitEmpty, "zero-based cursor returned by the previous page after filters"),
       field<&R::limit>("limit", kOmitEmpty, "maximum sessions to return, from 1 to 200; defaults to 100")});
  return d;
}

// The defaults named in these texts are not filled in by the tool: spawn_session hands an empty
// agent or cwd on to spawnSession as it is.
template <>
const RecordDesc& describe<mcp::SpawnSessionInput>() {
  using R = mcp::SpawnSessionInput;
  static const RecordDesc d(
      "mcpSpawnSessionInput",
      {field<&R::project>("project", kAlways, "exact name of an existing TellVane project"),
       field<&R::agent>("agent", kOmitEmpty, "enabled profile ID returned by list_agents; defaults to claude-code"),
       field<&R::name>("name", kOmitEmpty, "optional human-readable chat name"),
       field<&R::cwd>("cwd", kOmitEmpty, "optional absolute working directory; defaults to the project path"),
       field<&R::safe>("safe", kOmitEmpty, "start without the profile's permission-bypass arguments"),
       field<&R::resume_id>("resume_id", kOmitEmpty, "optional native agent conversation ID to resume")});
  return d;
}

template <>
const RecordDesc& describe<mcp::PromptSessionInput>() {
  using R = mcp::PromptSessionInput;
  static const RecordDesc d(
      "mcpPromptSessionInput",
      {field<&R::session_id>("session_id", kAlways, "TellVane session ID returned by list_sessions or spawn_session"),
       field<&R::text>("text", kAlways, "prompt to send to the live agent session")});
  return d;
}

template <>
const RecordDesc& describe<mcp::StopSessionInput>() {
  using R = mcp::StopSessionInput;
  static const RecordDesc d("mcpStopSessionInput",
                            {field<&R::session_id>("session_id", kAlways, "TellVane session ID to stop"),
                             field<&R::force>("force", kOmitEmpty, "force termination instead of graceful interrupt")});
  return d;
}

// This limit does not follow the list tools: search_memory sets its own default of 50 and treats a
// negative value the same way, where boundedMCPPage refuses one. `before` is a record id, not a
// position in a list.
template <>
const RecordDesc& describe<mcp::SearchMemoryInput>() {
  using R = mcp::SearchMemoryInput;
  static const RecordDesc d(
      "mcpSearchMemoryInput",
      {field<&R::project>("project", kAlways, "exact TellVane project whose memory may be searched"),
       field<&R::topic>("topic", kOmitEmpty, "optional exact topic name"),
       field<&R::find>("find", kOmitEmpty, "optional words to find across topic, prompt, answer, and tags"),
       field<&R::before>("before", kOmitEmpty, "return records with IDs below this cursor"),
       field<&R::limit>("limit", kOmitEmpty, "maximum records to return, from 1 to 200; defaults to 50")});
  return d;
}

// Title, prompt, answer and tags may be left out. record_memory adds no check of its own on them,
// so whether such a record is taken shows in the answer of addMemoryRecord.
template <>
const RecordDesc& describe<mcp::RecordMemoryInput>() {
  using R = mcp::RecordMemoryInput;
  static const RecordDesc d(
      "mcpRecordMemoryInput",
      {field<&R::project>("project", kAlways, "exact existing TellVane project that owns this decision"),
       field<&R::topic>("topic", kAlways, "exact existing topic name from this project's memory tree"),
       field<&R::title>("title", kOmitEmpty, "one short line naming the record, for skimming a list"),
       field<&R::prompt>("prompt", kOmitEmpty, "question or context that led to the decision"),
       field<&R::answer>("answer", kOmitEmpty, "settled answer or decision to remember"),
       field<&R::tags>("tags", kOmitEmpty, "optional comma-separated search tags")});
  return d;
}

template <>
const RecordDesc& describe<mcp::StatusOutput>() {
  static const RecordDesc d("mcpStatusOutput", {object<&mcp::StatusOutput::daemon>("daemon")});
  return d;
}

template <>
const RecordDesc& describe<mcp::UpdateStatusOutput>() {
  static const RecordDesc d("mcpUpdateStatusOutput", {object<&mcp::UpdateStatusOutput::update>("update")});
  return d;
}

namespace {
// Each Item type has its own static, built with the name and key of the first call for that type.
// A second list tool over the same Item would get the first one's name and key, so keep one caller
// per Item.
template <class Item>
const RecordDesc& describeList(const char* name, const char* key) {
  using R = mcp::ListOutput<Item>;
  static const RecordDesc d(name, {list<&R::items>(key), field<&R::next_cursor>("next_cursor", kOmitEmpty),
                                   field<&R::truncated>("truncated")});
  return d;
}
}  // namespace

template <>
const RecordDesc& describe<mcp::ListAgentsOutput>() {
  return describeList<agents::AgentInfo>("mcpListAgentsOutput", "agents");
}

template <>
const RecordDesc& describe<mcp::ListProjectsOutput>() {
  return describeList<store::Project>("mcpListProjectsOutput", "projects");
}

template <>
const RecordDesc& describe<mcp::ListSessionsOutput>() {
  return describeList<store::Session>("mcpListSessionsOutput", "sessions");
}

template <>
const RecordDesc& describe<mcp::SpawnSessionOutput>() {
  static const RecordDesc d("mcpSpawnSessionOutput", {object<&mcp::SpawnSessionOutput::session>("session")});
  return d;
}

// `reason` is the one the turn ended with, or kJoinedTurn when the prompt went into a running
// turn. `truncated` covers both the raw byte limit and the limit on cleaned text.
template <>
const RecordDesc& describe<mcp::PromptSessionOutput>() {
  using R = mcp::PromptSessionOutput;
  static const RecordDesc d("mcpPromptSessionOutput",
                            {field<&R::session_id>("session_id"), field<&R::reason>("reason"),
                             field<&R::output>("output"), field<&R::truncated>("truncated")});
  return d;
}

// `stopped` is true in each output stop_session builds; a stop that did not work is reported as a
// failed call instead.
template <>
const RecordDesc& describe<mcp::StopSessionOutput>() {
  using R = mcp::StopSessionOutput;
  static const RecordDesc d("mcpStopSessionOutput",
                            {field<&R::session_id>("session_id"), field<&R::stopped>("stopped")});
  return d;
}

}  // namespace tv::ipc

namespace tv::mcp {

namespace {

// The values follow the member order of ToolHints: read_only, destructive, idempotent, open_world.
// Destructive stays unset here because MCP gives that hint a meaning only for tools that are not
// read-only.
constexpr ToolHints kRead{true, std::nullopt, false, false};
// Destructive is written as false because MCP clients assume true when the hint is absent. Not
// idempotent: a repeated call asks for another session or another record.
constexpr ToolHints kCreate{false, false, false, false};
// A prompt sets an agent to work with whatever it is able to do, so the call counts as destructive
// and as reaching beyond the daemon.
constexpr ToolHints kPrompt{false, true, false, true};
constexpr ToolHints kStop{false, true, true, false};


// The lambda takes its page by value because the pager builds several trial outputs while
// shrinking. With 250 items, cursor 100 and limit 0, the page is items 100 to 199 and next_cursor
// is 200; if only 60 fit, it is 160. The tools fetch the list anew for each page, so items added
// or removed between two calls shift what a cursor points at.
template <class Item, class Sanitize>
Result<ListOutput<Item>> pageOf(const std::vector<Item>& items, int64_t cursor, int64_t limit,
                                const Sanitize& sanitize) {
  return boundedMCPPage<Item, ListOutput<Item>>(items, cursor, limit, sanitize, [](Page<Item> p) {
    return ListOutput<Item>{std::move(p.items), p.next_cursor, p.truncated};
  });
}

// A route this daemon does not serve yet answers the router's own 404, which
// carries no handler's error text: the tool says the feature is not built
// rather than passing the bare status on.
Error notBuiltOr(Error err, std::string_view feature) {
  const auto* api = err.as<ipc::APIError>();
  // The status alone is not enough: a handler's own 404, say for something that was not found, has
  // its own message and must reach the client unchanged.
  if (api && api->status_code == 404 && api->message.starts_with("404 "))
    return errorf("{} is not built in this TellVane version yet", feature);
  return err;
}

// What prompt_session says of a prompt typed into a turn that was already
// running: the turn's output is that turn's, and sending it again types it twice.
constexpr std::string_view kJoinedTurn = "joined-running-turn";
constexpr std::string_view kJoinedTurnOutput =
    "The session was busy: the prompt was typed into its running turn, which goes on. Its output is not "
    "returned here; do not send the prompt again.";

// The output of prompt_session from the events of one turn.
class PromptOutput {
 public:
  // After the first failure later events are ignored, since appending them would join output
  // across a gap. The failure is kept for the caller to read once the turn is over, as an event
  // callback has no result to return.
  void onEvent(const session::StreamEvent& ev) {
    if (!failure_.ok() || ev.type != "output") return;
    auto bytes = decodeBase64(ev.data);
    if (!bytes) {
      failure_ = wrap(bytes.error(), "decode session output");
      return;
    }
    // Bytes are joined raw and cleaned only in finish, because a character or an escape sequence
    // may be split between two events.
    buf_ += *bytes;
    // Drops the oldest bytes, so the buffer returns to the limit after each event. With 262144
    // bytes held and 1000 arriving, the first 1000 go and the end of the turn stays.
    if (buf_.size() > kMaxRawOutput) {
      buf_.erase(0, buf_.size() - kMaxRawOutput);
      kept_tail_ = true;
    }
  }
  const Error& failure() const { return failure_; }
  // Cleaning has a smaller limit of its own, so the text can be cut here even when the raw buffer
  // never overflowed; either cut marks the output truncated.
  PromptSessionOutput finish(std::string sid, std::string reason) const {
    auto [text, cut] = cleanMCPPromptOutput(buf_);
    return {std::move(sid), std::move(reason), std::move(text), kept_tail_ || cut};
  }

 private:
  std::string buf_;
  bool kept_tail_ = false;
  Error failure_;
};

}  // namespace

ServerInfo serverInfo(std::string version) {
  return {"tellvane", std::move(version),
          "TellVane exposes local projects, sessions, long-term memory, and update status. Read current state before "
          "mutating it. Stop a session only when the user explicitly asks."};
}

std::vector<Tool> buildTools(const ipc::Client& client, const DaemonCalls& daemon) {
  // The lambdas run long after this function has returned, so they capture copies of the client
  // and the callbacks and never the reference parameters.
  const ipc::Client c = client;
  std::vector<Tool> tools;

  tools.push_back(makeTool<NoInput, StatusOutput>(
      "status", "TellVane status", "Read the running TellVane daemon identity, version, process, start time, host, user, and machine memory.",
      kRead, [c, f = daemon.status](const Ctx& ctx, const NoInput&) -> Result<StatusOutput> {
        auto s = f(c, ctx);
        if (!s) return fail(s.error());
        return StatusOutput{std::move(*s)};
      }));

  tools.push_back(makeTool<ListAgentsInput, ListAgentsOutput>(
      "list_agents", "List TellVane agents",
      "Discover the agent profiles known to this TellVane version and whether each one is installed, supported, "
      "enabled, and resumable. Use the returned ID with spawn_session.",
      kRead, [c](const Ctx& ctx, const ListAgentsInput& in) -> Result<ListAgentsOutput> {
        auto all = agents::listAgents(c, ctx);
        if (!all) return fail(all.error());
        return pageOf(*all, in.cursor, in.limit, sanitizeMCPAgent);
      }));

  tools.push_back(makeTool<ListProjectsInput, ListProjectsOutput>(
      "list_projects", "List TellVane projects",
      "List projects registered in TellVane, including their names, IDs, paths, and prompt settings.", kRead,
      [c](const Ctx& ctx, const ListProjectsInput& in) -> Result<ListProjectsOutput> {
        auto all = projects::listProjects(c, ctx);
        if (!all) return fail(all.error());
        return pageOf(*all, in.cursor, in.limit, sanitizeMCPProject);
      }));

  tools.push_back(makeTool<ListSessionsInput, ListSessionsOutput>(
      "list_sessions", "List TellVane sessions",
      "List stored TellVane sessions. Optionally filter by exact project name or session status.", kRead,
      [c](const Ctx& ctx, const ListSessionsInput& in) -> Result<ListSessionsOutput> {
        auto all = session::listSessions(c, ctx);
        if (!all) return fail(all.error());
        // A filter of blanks only becomes empty and then lets every session through. Otherwise the
        // comparison is exact, including case.
        std::string project = trimmed(in.project), status = trimmed(in.status);
        std::vector<store::Session> kept;
        for (store::Session& s : *all)
          if ((project.empty() || s.project == project) && (status.empty() || s.status == status))
            kept.push_back(std::move(s));
        // Filtering comes before paging, so that a page is filled with matching sessions and the
        // cursor counts only those.
        return pageOf(kept, in.cursor, in.limit, sanitizeMCPSession);
      }));

  tools.push_back(makeTool<NoInput, UpdateStatusOutput>(
      "update_status", "TellVane update status",
      "Read the current, latest, pending, available, download, and installation state for TellVane updates. This "
      "tool never installs an update.",
      kRead, [c, f = daemon.update](const Ctx& ctx, const NoInput&) -> Result<UpdateStatusOutput> {
        auto u = f(c, ctx);
        if (!u) return fail(notBuiltOr(u.error(), "update status"));
        return UpdateStatusOutput{std::move(*u)};
      }));

  tools.push_back(makeTool<SpawnSessionInput, SpawnSessionOutput>(
      "spawn_session", "Spawn TellVane session",
      "Start an enabled agent in an existing TellVane project. This creates a session but sends no prompt.", kCreate,
      [c](const Ctx& ctx, const SpawnSessionInput& in) -> Result<SpawnSessionOutput> {
        // Blank optional texts become empty here, so a value of spaces is passed on just like one
        // that was left out.
        session::SpawnRequest req;
        req.name = trimmed(in.name);
        req.project = trimmed(in.project);
        req.agent = trimmed(in.agent);
        req.cwd = trimmed(in.cwd);
        req.safe = in.safe;
        req.resume_id = trimmed(in.resume_id);
        auto s = session::spawnSession(c, ctx, req);
        if (!s) return fail(s.error());
        return SpawnSessionOutput{std::move(*s)};
      }));

  tools.push_back(makeTool<PromptSessionInput, PromptSessionOutput>(
      "prompt_session", "Prompt TellVane session",
      "Send one prompt to a live TellVane session and wait for its terminal turn to finish. The agent may use its "
      "configured local or external capabilities.",
      kPrompt, [c](const Ctx& ctx, const PromptSessionInput& in) -> Result<PromptSessionOutput> {
        std::string sid = trimmed(in.session_id);
        // The callback holds this by reference, so it must not be called after sendPromptFrom
        // returns; the result is read only then.
        PromptOutput out;
        // The prompt goes out exactly as given, unlike the session id, since spaces and line ends
        // at its edges may be meant.
        auto done = session::sendPromptFrom(c, ctx, sid, in.text, "", "",
                                            [&out](const session::StreamEvent& ev) { out.onEvent(ev); });
        // Tested before the general error: the prompt did reach the session, and a failed call
        // could lead the model to send it a second time. It is therefore answered as a success
        // with a text that explains it.
        if (!done && done.error().is(session::ErrPromptJoinedTurn))
          return PromptSessionOutput{std::move(sid), std::string(kJoinedTurn), std::string(kJoinedTurnOutput), false};
        if (!done) return fail(done.error());
        // A turn may end well and still have an event that did not decode; its output would have a
        // hole, so the call fails instead.
        if (!out.failure().ok()) return fail(out.failure());
        // `sid` is moved from here on, which is why the error below takes the id from `res`.
        PromptSessionOutput res = out.finish(std::move(sid), done->reason);
        // The agent said it could not answer: a failed call, its screen the reason.
        if (res.reason == agent::kReasonFailed)
          return fail(errorf("session {}: the agent could not answer this prompt (done: {})\n{}", res.session_id,
                             res.reason, res.output));
        return res;
      }));

  tools.push_back(makeTool<StopSessionInput, StopSessionOutput>(
      "stop_session", "Stop TellVane session",
      "Stop a live TellVane session while keeping its stored row and transcript available. Repeating this call is "
      "safe.",
      kStop, [c](const Ctx& ctx, const StopSessionInput& in) -> Result<StopSessionOutput> {
        std::string sid = trimmed(in.session_id);
        if (Error e = session::stopSession(c, ctx, sid, in.force, false); !e.ok()) return fail(e);
        return StopSessionOutput{std::move(sid), true};
      }));

  tools.push_back(makeTool<SearchMemoryInput, SearchMemoryOutput>(
      "search_memory", "Search TellVane memory",
      "Search settled long-term-memory records within exactly one TellVane project. Project scope is required and "
      "never broadens automatically.",
      kRead, [c](const Ctx& ctx, const SearchMemoryInput& in) -> Result<SearchMemoryOutput> {
        std::string project = trimmed(in.project);
        // Tested after trimming, so a name made only of blanks is refused before a call to the
        // daemon is spent on it.
        if (project.empty()) return fail(Error("project must not be empty"));
        // Looking the name up first turns a mistyped project into a clear error, where a search
        // might just find nothing. `p` points into `all`, so the list has to stay alive until
        // p->name has been used.
        auto all = projects::listProjects(c, ctx);
        if (!all) return fail(all.error());
        auto p = std::find_if(all->begin(), all->end(), [&](const store::Project& x) { return x.name == project; });
        if (p == all->end()) return fail(errorf("project {} not found", quote(project)));
        // 0 and -3 give 50, 120 stays 120, and 500 becomes 200. The adjusted value must go both to
        // the daemon and to boundMCPMemoryOutput, which takes a page as full when the record count
        // equals it; with the raw 500, a page of 200 would look like the last one.
        int64_t limit = in.limit <= 0 ? 50 : std::min<int64_t>(in.limit, kMaxPage);
        auto got = memory::listMemoryRecords(c, ctx, p->name, trimmed(in.topic), trimmed(in.find), in.before, limit);
        if (!got) return fail(notBuiltOr(got.error(), "long-term memory"));
        // Lists absent from the answer count as empty, so the output still has both arrays.
        return boundMCPMemoryOutput(got->records.value_or(std::vector<store::MemRecord>{}),
                                    got->topics.value_or(std::vector<store::MemTopic>{}), got->total, limit);
      }));

  tools.push_back(makeTool<RecordMemoryInput, memory::MemRecordResponse>(
      "record_memory", "Record TellVane memory",
      "Record one settled decision in an existing topic of exactly one TellVane project. Use search_memory first to "
      "avoid duplicates.",
      kCreate, [c](const Ctx& ctx, const RecordMemoryInput& in) -> Result<memory::MemRecordResponse> {
        // Only these six fields come from the client; the others keep the defaults of a new
        // MemRecord. The project is not looked up first as search_memory does, so an unknown one
        // shows up as the error of addMemoryRecord.
        store::MemRecord rec;
        rec.project = trimmed(in.project);
        rec.topic = trimmed(in.topic);
        rec.title = trimmed(in.title);
        rec.prompt = trimmed(in.prompt);
        rec.answer = trimmed(in.answer);
        rec.tags = trimmed(in.tags);
        auto added = memory::addMemoryRecord(c, ctx, rec);
        if (!added) return fail(notBuiltOr(added.error(), "long-term memory"));
        return added;
      }));

  return tools;
}

}  // namespace tv::mcp
