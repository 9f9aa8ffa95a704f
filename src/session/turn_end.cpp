#include "session/turn_end.h"

#include <vector>

#include "agent/screen.h"
#include "agent/terminal_text.h"
#include "base/text.h"
#include "session/credential.h"

namespace tv::session {

const Error ErrTurnNotAnswered = Error::sentinel("the agent could not answer this prompt");
const Error ErrTurnFailed = Error::sentinel("the agent ended its turn with an error");

namespace {

// The longest error line quoted, wrapped rows and all.
constexpr size_t kTurnErrorRunes = 960;

}  // namespace

std::string turnErrorText(const agent::Profile& profile, std::string_view turnTail) {
  std::string text = fmt::format("agent {} ended its turn with an error", quote(profile.Name));
  if (!profile.TurnErrorLine) return text;
  // The line the agent said it in, the last one on its screen. An agent that
  // wraps a long line breaks it at a blank onto the rows below, up to the
  // blank row that ends what it printed there.
  const std::string screen = agent::renderFinalScreen(turnTail);
  const std::vector<std::string_view> rows = split(screen, "\n");
  std::string line;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!agent::matches(profile.TurnErrorLine, agent::trimNote(rows[i]))) continue;
    line = std::string(trimSpace(rows[i]));
    for (size_t j = i + 1; j < rows.size(); ++j) {
      const std::string_view more = trimSpace(rows[j]);
      if (!agent::carriesWords(more) || agent::matches(profile.TurnErrorLine, more)) break;
      line += ' ';
      line += more;
    }
  }
  if (!line.empty()) text += ": " + limitRunes(line, kTurnErrorRunes);
  return text;
}

agent::TurnEnd TurnEndReader::wait(const Ctx& ctx, ChunkQueue& output, agent::StopSignal* stop,
                                   const agent::Profile& observed, const OnChunk& onChunk) {
  auto [waiting, endWait] = withCancel(ctx);
  agent::TurnEnd end = agent::AwaitTurn(
      waiting, output, stop,
      [&](const Chunk& c) {
        agent::appendTail(tail_, *c, Live::kMatchTailBytes);
        if (!signed_out_ && agent::CredentialFailure(tail_, profile_).failed) {
          signed_out_ = true;
          endWait();
        }
        if (onChunk) onChunk(c);
      },
      observed);
  endWait();
  return end;
}

TurnOutcome judgeTurnEnd(const Ctx& ctx, Live& live, const TurnEndReader& reader, const agent::TurnEnd& end) {
  TurnOutcome out{end.reason, Error()};
  if (reader.signedOut() && !ctx->done()) {
    // The verdict is kept and the agent ended, as for a prompt refused at a
    // signed-out screen; an agent still retrying is left to go on.
    out.failure = live.signedOutOn(reader.tail());
    if (!out.failure.ok()) return out;
  }
  // A turn the agent marked as not answered: it is ready for the next
  // prompt all the same. Its last words before the mark say why.
  if (end.reason == agent::kReasonIdle && live.Profile.TurnNotAnswered(reader.tail())) {
    out.reason = std::string(agent::kReasonFailed);
    const std::string& tail = reader.tail();
    std::string text = fmt::format("agent {} could not answer this prompt", quote(live.Profile.Name));
    if (std::string line = lastMeaningfulLine(std::string_view(tail).substr(0, tail.rfind(live.Profile.NotAnsweredMark)));
        !line.empty())
      text += ": " + line;
    out.failure = Error::withCause(text, ErrTurnNotAnswered);
    return out;
  }
  if (end.state == "error" && end.reason != agent::kReasonCanceled)
    out.failure = Error::withCause(turnErrorText(live.Profile, reader.tail()), ErrTurnFailed);
  return out;
}

}  // namespace tv::session
