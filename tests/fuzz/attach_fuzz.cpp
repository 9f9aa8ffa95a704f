// What a terminal viewer sends over the attach WebSocket: window sizes as
// text messages, keystrokes as binary ones, both under the read limit; plus
// the replay frame a viewer first gets and the handshake's origin check.
//
// Input: one byte whose low bit marks a binary message, then the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "ipc/codec.h"
#include "session/attach.h"
#include "session/wire.h"

namespace {

using namespace tv;
using namespace tv::session;
using Kind = AttachMessage::Kind;

void checkMessage(const http::WsMessage& msg) {
  AttachMessage got = readAttachMessage(msg);
  if (msg.data.size() > kAttachReadLimit) {
    TV_FUZZ_EXPECT(got.kind == Kind::kTooBig, msg.data);
    return;
  }
  if (msg.binary) {
    TV_FUZZ_EXPECT(got.kind == Kind::kInput, msg.data);
    return;
  }
  TV_FUZZ_EXPECT(got.kind == Kind::kResize || got.kind == Kind::kIgnore, msg.data);
  if (got.kind != Kind::kResize) return;
  TV_FUZZ_EXPECT(got.cols >= kResizeMinCols && got.cols <= kResizeMaxCols, msg.data);
  TV_FUZZ_EXPECT(got.rows >= kResizeMinRows && got.rows <= kResizeMaxRows, msg.data);
  // The size as the portal writes it reads back the same.
  std::string again = ipc::encode(ResizeMsg{got.cols, got.rows});
  AttachMessage back = readAttachMessage({again, false});
  TV_FUZZ_EXPECT(back.kind == Kind::kResize && back.cols == got.cols && back.rows == got.rows, again);
}

void checkReplay(std::string_view tail) {
  // A whole tail is shown as it is, behind a reset.
  std::string whole = replayFrame(tail, true);
  TV_FUZZ_EXPECT(tail.empty() ? whole.empty() : whole == "\x1b[0m" + std::string(tail), whole);
  std::string frame = replayFrame(tail, false);
  if (frame.empty()) {
    size_t nl = tail.find('\n');
    TV_FUZZ_EXPECT(nl == std::string_view::npos || nl + 1 == tail.size(), std::string(tail));
    return;
  }
  // A cut tail is shown from after its first line feed, behind a reset.
  TV_FUZZ_EXPECT(frame.starts_with("\x1b[0m"), frame);
  std::string_view shown = std::string_view(frame).substr(4);
  TV_FUZZ_EXPECT(tail.substr(tail.find('\n') + 1) == shown, frame);
}

void checkOrigin(std::string_view text) {
  TV_FUZZ_EXPECT(attachOriginAllowed(std::nullopt, text), std::string(text));
  // "origin host" split at the first blank.
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view origin = text.substr(0, sp), host = text.substr(sp + 1);
  if (attachOriginAllowed(origin, host)) {
    // An allowed origin names the host itself, whatever follows it.
    size_t sep = origin.find("://");
    TV_FUZZ_EXPECT(sep != std::string_view::npos && !host.empty(), std::string(text));
    TV_FUZZ_EXPECT(equalFoldASCII(origin.substr(sep + 3, host.size()), host), std::string(text));
  }
  if (!host.empty() && host.find_first_of("/?#") == std::string_view::npos)
    TV_FUZZ_EXPECT(attachOriginAllowed("http://" + std::string(host), host), std::string(host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkMessage({std::string(body), (data[0] & 1) != 0});
  // Both kinds just over the limit, whatever the content.
  std::string big(kAttachReadLimit + 1, ' ');
  big.replace(0, std::min(body.size(), big.size()), body.substr(0, big.size()));
  checkMessage({big, (data[0] & 1) != 0});
  checkReplay(body);
  checkOrigin(body);
  return 0;
}
