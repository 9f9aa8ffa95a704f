// The browser bridge's wire records: the frames of the extension's link and
// the replies of the state routes. Field lists, in key order, are in wire.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/hub.h"
#include "ipc/codec.h"

namespace tv::browser {

// Every frame the extension sends; other keys are ignored.
struct BridgeMessage {
  std::string type;
  std::string id;  // a command id or a recording id
  std::string session_id;
  int64_t sequence = 0;
  std::string data;  // the raw JSON of `data`, "" when absent or null
  std::string error;
  std::string mime;
  std::string chunk;  // standard base64
};

// The first frame of a link: "connected", or "paired" with the clear token.
struct BridgeFirstFrame {
  std::string type;
  std::string token;
};

// The fields of a command frame but its `args`, which follow them raw.
struct BridgeCommandFrame {
  std::string type = "command";
  std::string id;
  std::string action;
};

struct BridgeTranscriptStatusFrame {
  std::string type = "transcript_status";
  BridgeTranscriptStatus status;
};

struct BridgeTranscriptErrorFrame {
  std::string type = "transcript_error";
  std::string id;
  std::string error;
};

struct BridgeTranscriptSession {
  std::string id;
  std::string title;
  std::string profile;
  std::string status;
};

struct BridgeTranscriptSessionsFrame {
  std::string type = "transcript_sessions";
  std::vector<BridgeTranscriptSession> sessions;
  bool ready = false;
};

// The state routes' reply; GET /browser-bridge adds the extension folder.
struct BrowserBridgeState {
  bool connected = false;
  bool paused = false;
  bool paired = false;
  std::string detail;
  std::string directory;
};

struct BridgeInstallReply {
  std::string directory;
  bool changed = false;
};

struct BridgePairRequest {
  std::string origin;
};

struct BridgePairReply {
  std::string token;
  Time expires_at;
};

struct BridgeEnrollReply {
  Time expires_at;
};

struct BridgePauseRequest {
  bool paused = false;
};

// One frame of the extension: the record, with `data` kept raw; fails on
// text that is not one JSON object.
Result<BridgeMessage> decodeBridgeMessage(std::string_view text);
// A command frame: {type, id, action, args} with `args` as the caller gave
// it (null when empty); fails when the arguments are not JSON.
Result<std::string> encodeBridgeCommand(const BridgeCommand& cmd);

}  // namespace tv::browser

namespace tv::ipc {
template <> const RecordDesc& describe<browser::BridgeMessage>();
template <> const RecordDesc& describe<browser::BridgeFirstFrame>();
template <> const RecordDesc& describe<browser::BridgeCommandFrame>();
template <> const RecordDesc& describe<browser::BridgeTranscriptStatus>();
template <> const RecordDesc& describe<browser::BridgeTranscriptStatusFrame>();
template <> const RecordDesc& describe<browser::BridgeTranscriptErrorFrame>();
template <> const RecordDesc& describe<browser::BridgeTranscriptSession>();
template <> const RecordDesc& describe<browser::BridgeTranscriptSessionsFrame>();
template <> const RecordDesc& describe<browser::BrowserBridgeState>();
template <> const RecordDesc& describe<browser::BridgeInstallReply>();
template <> const RecordDesc& describe<browser::BridgePairRequest>();
template <> const RecordDesc& describe<browser::BridgePairReply>();
template <> const RecordDesc& describe<browser::BridgeEnrollReply>();
template <> const RecordDesc& describe<browser::BridgePauseRequest>();
}  // namespace tv::ipc
