// The ten tools of /mcp. Each calls the daemon's own HTTP API back through
// one shared loopback Client (the daemon token as bearer), so every rule of
// the routes holds for MCP callers; a tool only trims its arguments, looks
// up, pages and cuts what the route answered. Tools keep no state and
// never retry; a route's failure is passed on as the tool's failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/wire.h"
#include "ipc/client.h"
#include "ipc/records.h"
#include "mcp/server.h"
#include "mcp/shape.h"
#include "memory/wire.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::mcp {

// Inputs.

struct NoInput {};

struct ListAgentsInput {
  int64_t cursor = 0;
  int64_t limit = 0;
};

struct ListProjectsInput {
  int64_t cursor = 0;
  int64_t limit = 0;
};

struct ListSessionsInput {
  std::string project;
  std::string status;
  int64_t cursor = 0;
  int64_t limit = 0;
};

struct SpawnSessionInput {
  std::string project;
  std::string agent;
  std::string name;
  std::string cwd;
  bool safe = false;
  std::string resume_id;
};

struct PromptSessionInput {
  std::string session_id;
  std::string text;
};

struct StopSessionInput {
  std::string session_id;
  bool force = false;
};

struct SearchMemoryInput {
  std::string project;
  std::string topic;
  std::string find;
  int64_t before = 0;
  int64_t limit = 0;
};

struct RecordMemoryInput {
  std::string project;
  std::string topic;
  std::string title;
  std::string prompt;
  std::string answer;
  std::string tags;
};

// Outputs (search_memory's is in shape.h; record_memory answers the route's
// own MemRecordResponse).

struct StatusOutput {
  ipc::StatusResponse daemon;
};

struct UpdateStatusOutput {
  ipc::UpdateStatus update;
};

// A page of a list tool; the list's key is the tool's ("agents", ...).
template <class Item>
struct ListOutput {
  std::vector<Item> items;
  int64_t next_cursor = 0;
  bool truncated = false;
};
using ListAgentsOutput = ListOutput<agents::AgentInfo>;
using ListProjectsOutput = ListOutput<store::Project>;
using ListSessionsOutput = ListOutput<store::Session>;

struct SpawnSessionOutput {
  store::Session session;
};

struct PromptSessionOutput {
  std::string session_id;
  std::string reason;
  std::string output;
  bool truncated = false;
};

struct StopSessionOutput {
  std::string session_id;
  bool stopped = false;
};

// The operations of the daemon's own routes, which live above this folder.
struct DaemonCalls {
  Result<ipc::StatusResponse> (*status)(const ipc::Client&, const Ctx&) = nullptr;
  Result<ipc::UpdateStatus> (*update)(const ipc::Client&, const Ctx&) = nullptr;
};

// The ten tools in their order, all over `client` (copied; it is shared).
std::vector<Tool> buildTools(const ipc::Client& client, const DaemonCalls& daemon);

// The server's identity and instructions.
ServerInfo serverInfo(std::string version);

}  // namespace tv::mcp

namespace tv::ipc {
template <> const RecordDesc& describe<mcp::NoInput>();
template <> const RecordDesc& describe<mcp::ListAgentsInput>();
template <> const RecordDesc& describe<mcp::ListProjectsInput>();
template <> const RecordDesc& describe<mcp::ListSessionsInput>();
template <> const RecordDesc& describe<mcp::SpawnSessionInput>();
template <> const RecordDesc& describe<mcp::PromptSessionInput>();
template <> const RecordDesc& describe<mcp::StopSessionInput>();
template <> const RecordDesc& describe<mcp::SearchMemoryInput>();
template <> const RecordDesc& describe<mcp::RecordMemoryInput>();
template <> const RecordDesc& describe<mcp::StatusOutput>();
template <> const RecordDesc& describe<mcp::UpdateStatusOutput>();
template <> const RecordDesc& describe<mcp::ListAgentsOutput>();
template <> const RecordDesc& describe<mcp::ListProjectsOutput>();
template <> const RecordDesc& describe<mcp::ListSessionsOutput>();
template <> const RecordDesc& describe<mcp::SpawnSessionOutput>();
template <> const RecordDesc& describe<mcp::PromptSessionOutput>();
template <> const RecordDesc& describe<mcp::StopSessionOutput>();
}  // namespace tv::ipc
