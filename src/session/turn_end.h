// How a turn the daemon typed into an agent ended, read one way for every
// road that types (the prompt route, and the prompt pump with the roads over
// it: schedules, Zalo batches, the coordinator, the first prompt, the
// transcription and the memory journal): the wait for its end
// (agent::AwaitTurn), cut short by a failed sign-in on the turn's screen,
// then the agent's own end marks (a state mark "error", the mark that it
// could not answer) and that sign-in read into the turn's failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"
#include "session/live.h"

namespace tv::session {

// "the agent could not answer this prompt": the built-in agent marked the
// turn not answered (Profile::TurnNotAnswered).
extern const Error ErrTurnNotAnswered;
// "the agent ended its turn with an error": its state mark said "error".
extern const Error ErrTurnFailed;

// The text of a turn an agent marked "error": the line its screen said it in
// (the profile's TurnErrorLine, the last one), with the rows that line wraps
// onto, as the terminal shows them.
std::string turnErrorText(const agent::Profile& profile, std::string_view turnTail);

// Reads one turn's output. Not thread-safe; one per turn.
class TurnEndReader {
 public:
  using OnChunk = std::function<void(const Chunk&)>;

  explicit TurnEndReader(const agent::Profile& profile) : profile_(profile) {}

  // One wait for the end of the turn (agent::AwaitTurn over `output` with
  // `observed`'s timings), ended as soon as the turn's screen shows a failed
  // sign-in: the agent would retry a refused key for minutes, or wait at its
  // sign-in menu for a key nobody types. `onChunk` sees each chunk once it
  // is read. Called again, it reads on in the same turn.
  agent::TurnEnd wait(const Ctx& ctx, ChunkQueue& output, agent::StopSignal* stop, const agent::Profile& observed,
                      const OnChunk& onChunk = {});

  bool signedOut() const { return signed_out_; }
  // The turn's last bytes (Live::kMatchTailBytes), raw.
  const std::string& tail() const { return tail_; }

 private:
  const agent::Profile& profile_;
  std::string tail_;
  bool signed_out_ = false;
};

// What the end of a turn means.
struct TurnOutcome {
  // AwaitTurn's reason; kReasonFailed for a turn the agent marked as not
  // answered.
  std::string reason;
  // Why the turn failed, ok when it did not: ErrNotSignedIn (the session is
  // then being ended, its verdict kept), ErrCredentialRetrying (the agent
  // still retries a refused key; the session goes on), ErrTurnFailed (its
  // error line) or ErrTurnNotAnswered (its last line), each with the
  // agent's words.
  Error failure;
};

// Judges the end of a turn that `reader` read, for the session `live`
// (whose signed-out verdict it records through Live::signedOutOn). A
// sign-in seen after `ctx` ended is no part of the turn's end.
TurnOutcome judgeTurnEnd(const Ctx& ctx, Live& live, const TurnEndReader& reader, const agent::TurnEnd& end);

}  // namespace tv::session
