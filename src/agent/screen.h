// Screen matching: the daemon never parses an agent's user interface; it
// strips escape sequences from the raw terminal output, folds the rest into a
// lower-case text without white space and matches the profile's patterns
// against that. Also how a prompt is encoded and typed. Pure functions,
// except Send, which writes and sleeps.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/profile.h"
#include "base/error.h"

namespace tv::agent {

// Removes CSI sequences and OSC commands (ended by BEL or ESC \). Input
// without an ESC byte comes back unchanged.
std::string StripANSI(std::string_view raw);

// StripANSI, then every Unicode white-space character dropped and every other
// character lower-cased (simple mapping); an invalid byte becomes U+FFFD.
std::string NormalizeForMatch(std::string_view raw);

// The prompt without ESC bytes, wrapped in bracketed-paste markers when the
// profile asks for them.
std::string EncodePrompt(std::string_view text, const Profile& p);

// Something bytes can be written to (a pseudo console).
using Writer = std::function<Error(std::string_view)>;

// Writes EncodePrompt in one write, sleeps SubmitDelay, writes "\r".
// Errors: "write prompt: ..." / "submit prompt: ...".
Error Send(const Writer& w, std::string_view text, const Profile& p);

struct CredentialVerdict {
  bool failed = false;
  std::string note;
  // The agent is still retrying the credential it was refused (its retry
  // line is on the screen): it may yet be answered, or give up.
  bool retrying = false;
};
// True when every credential-failure pattern of the profile matches the
// normalised output, or, retrying, when every credential-retry pattern
// matches the screen as a terminal shows it at the end. The note is the line
// that made the verdict, read as a terminal shows the screen with frame and
// logo glyphs (box drawing, block elements, braille) dropped: the last line
// that matches every pattern, else the first that matches the first one; a
// line without words is never chosen.
CredentialVerdict CredentialFailure(std::string_view output, const Profile& p);

// The profile's start-up dialog that the output shows (every pattern of it
// matches the normalised output), the first in the profile's order; none for
// a screen that shows a failed sign-in (CredentialFailure judges that one).
const StartupDialog* StartupDialogOn(std::string_view output, const Profile& p);

// What the agent shows last: the normalised output after the last screen
// that takes input (the profile's ReadyScreenPattern) drawn in it; all of it
// when none is (or the profile names none). Whatever stands before that
// screen (a dialog answered meanwhile, the history a resumed conversation
// redraws) is no longer on show.
std::string ShownLast(std::string_view output, const Profile& p);

// StartupDialogOn over what the agent shows last (ShownLast): a dialog drawn
// before the agent's prompt, or quoted in history redrawn above it, is none.
const StartupDialog* StartupDialogShown(std::string_view output, const Profile& p);

// One of the profile's prompt patterns matches what the agent shows last.
bool AsksShown(std::string_view output, const Profile& p);

// The agent's folder-trust question is what it shows last (a start-up dialog
// of the profile marked as folder trust).
bool TrustPrompt(std::string_view output, const Profile& p);

// Carriage returns removed, trimmed, cut to 240 characters plus "…".
std::string trimNote(std::string_view line);

// The line says something in words: one of its blank-separated parts that is
// not a link (no "://", not "www.") holds two letters or more. A frame of box
// drawing or braille art, a spinner, a prompt sign or a bare URL does not.
bool carriesWords(std::string_view line);

}  // namespace tv::agent
