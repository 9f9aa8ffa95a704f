// Which pages may frame an HTML reply. Every text/html reply carries a
// guard: a page of another port of 127.0.0.1 is the same site to the
// browser, so the portal's cookie goes along into a frame it opens, and a
// framed portal page would act for the operator with one click.
#pragma once

#include "http/request.h"

namespace tv::http {

// Sets the guard: no framing at all, or framing by this origin's pages only.
enum class Framing { kDeny, kSameOrigin };
void setFrameGuard(Headers& h, Framing framing);

// The deny guard for an HTML reply that carries none: a reply that set
// X-Frame-Options or a frame-ancestors policy keeps its own; one whose
// policy says nothing of frames gets a second policy that does. Other
// types are left alone.
void guardHTMLFraming(Headers& h);

}  // namespace tv::http
