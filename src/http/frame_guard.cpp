#include "http/frame_guard.h"

#include "base/text.h"

namespace tv::http {

namespace {
constexpr std::string_view kDenyAncestors = "frame-ancestors 'none'";
}  // namespace

void setFrameGuard(Headers& h, Framing framing) {
  if (framing == Framing::kDeny) {
    h.set("Content-Security-Policy", kDenyAncestors);
    h.set("X-Frame-Options", "DENY");
  } else {
    h.set("Content-Security-Policy", "frame-ancestors 'self'");
    h.set("X-Frame-Options", "SAMEORIGIN");
  }
}

void guardHTMLFraming(Headers& h) {
  std::string type = toLowerASCII(trimSpace(h.get("Content-Type")));
  if (!type.starts_with("text/html") && !type.starts_with("application/xhtml+xml")) return;
  bool guarded = h.has("X-Frame-Options");
  for (std::string_view policy : h.values("Content-Security-Policy"))
    guarded = guarded || toLowerASCII(policy).find("frame-ancestors") != std::string::npos;
  if (guarded) return;
  h.set("X-Frame-Options", "DENY");
  // A policy of its own: the browser enforces every one, so one the reply
  // set (a sandbox) stays whole.
  h.add("Content-Security-Policy", kDenyAncestors);
}

}  // namespace tv::http
