// The session commands: spawn, ls, send, logs, stop, rm; and the writer that
// strips terminal colour and title sequences from what send and logs print.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "cli/command.h"

namespace tv::cli {

// Removes CSI and OSC sequences from each chunk on its own (a sequence split
// across chunks passes), then writes to the inner stream.
class StripWriter {
 public:
  explicit StripWriter(std::ostream& inner) : inner_(inner) {}
  // The length of `chunk` on success, so copy loops never see a short write.
  Result<size_t> Write(std::string_view chunk);

 private:
  std::ostream& inner_;
};

// "2025-03-01 14:05" in the local time zone.
std::string localMinute(const Time& t);

// The fields of one session that `ls` shows, as the listing carries them: a
// field that is missing or not a string reads empty, a pid that is not an
// integer 0; of a repeated key the last one counts.
struct SessionListRow {
  std::string id, project, agent, status, created_at;
  int64_t pid = 0;
};
// Reads those fields of every session out of the daemon's listing without
// building the document; any text parseJSONStrict refuses, one that is not
// an array or an element that is not an object is an error.
Result<std::vector<SessionListRow>> readSessionListRows(std::string_view text);

std::unique_ptr<Command> newSpawnCmd();
std::unique_ptr<Command> newLsCmd();
std::unique_ptr<Command> newSendCmd();
std::unique_ptr<Command> newLogsCmd();
std::unique_ptr<Command> newStopCmd();
std::unique_ptr<Command> newRmCmd();

}  // namespace tv::cli
