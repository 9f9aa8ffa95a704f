/*
 * Serves the portal's HTML and the key login that leads to it. handlePortalKey mints a key and
 * returns a link; opening the link brings the key to handlePortal, which trades it for a session
 * cookie and redirects to the bare root, where the cookie alone admits the browser. Pages go out
 * through serveAssetWithFrameGuard, which also writes the running version into them, and refusals
 * go out through portalMessage. Headers have to be set before writeHeader in each of these.
 */
#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "base/text.h"
#include "config/portal_page.h"
#include "daemon/api.h"
#include "http/frame_guard.h"
#include "http/handler.h"
#include "http/reply.h"
#include "http/static_content.h"
#include "ipc/records.h"

namespace tv::daemon {

namespace {

constexpr std::string_view kVersionPlaceholder = "__TELLVANE_RUNTIME_VERSION__";

void setFrameGuard(http::ResponseWriter& w, bool deny) {
  http::setFrameGuard(w.header(), deny ? http::Framing::kDeny : http::Framing::kSameOrigin);
}

}  // namespace

// Self-contained, with inline styles, so it shows properly even when the static tree is missing.
// The message is escaped before it joins the markup. By the time the body is written the status
// has gone out, so a failed write can only be logged.
void Api::portalMessage(http::ResponseWriter& w, int status, std::string_view msg) const {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  setFrameGuard(w, true);
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>tellvane</title>\n<style>\n"
      "html,body{margin:0;height:100%;background:#0f1116;color:#e6e8ee;"
      "font:14px \"Segoe UI\",system-ui,-apple-system,sans-serif}\n"
      "body{display:flex;align-items:center;justify-content:center}\n"
      "main{max-width:30rem;margin:1rem;padding:1.5rem 1.75rem;background:#15181f;border:1px solid #242832;"
      "border-radius:12px}\n"
      "h1{margin:0 0 .75rem;font-size:1.1rem;display:flex;align-items:center;gap:.5rem}\n"
      "h1::before{content:\"\";width:.6rem;height:.6rem;border-radius:50%;background:#f0b429}\n"
      "p{margin:0;color:#b9c0cb;line-height:1.5}\n"
      "</style>\n</head>\n<body>\n<main>\n<h1>tellvane</h1>\n<p>" +
      http::htmlEscape(msg) + "</p>\n</main>\n</body>\n</html>\n";
  if (Error e = w.write(page); !e.ok()) logger_->warn("write portal message", {kv("err", e)});
}

// Takes one of two ways. A file without the version placeholder is sent as it is, with its ETag,
// and may be revalidated. A file with it is rewritten for each request and not stored, because its
// bytes no longer match the digest behind the ETag.
void Api::serveAssetWithFrameGuard(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                   std::string_view contentType, bool denyFraming) const {
  const auto& tree = staticTree();
  const embed::EmbeddedFile* f = tree ? tree->file(name) : nullptr;
  if (!f) {
    logger_->error("read embedded asset",
                   {kv("name", name), kv("err", tree ? "file does not exist" : tree.error().message())});
    http::writeErr(w, 500, "portal asset missing from this build", logger_.get());
    return;
  }
  std::string_view data = embed::Tree::bytes(*f);
  w.header().set("Content-Type", contentType);
  // Framing rules matter for documents, so other content types go out without the guard. The type
  // is lowercased first because its case carries no meaning.
  if (toLowerASCII(contentType).starts_with("text/html")) setFrameGuard(w, denyFraming);
  if (data.find(kVersionPlaceholder) == std::string_view::npos) {
    w.header().set("Cache-Control", "no-cache");
    if (auto tag = assetETag(name)) {
      w.header().set("ETag", *tag);
      // serveContent gets the request as well, so it can answer a conditional one from the ETag
      // set above. Without a tag the whole file is written below.
      http::serveContent(w, r, name, data);
      return;
    }
    w.writeHeader(200);
    if (Error e = w.write(data); !e.ok()) logger_->warn("write asset", {kv("name", name), kv("err", e)});
    return;
  }
  std::string version(trimSpace(version_));
  if (version.empty()) version = "dev";
  std::string escaped = http::queryEscape(version);
  std::string out;
  // Copies the text up to each placeholder, then the version, and goes on after it; inserted text
  // is not searched again. For "v=", the 28-character placeholder and ";", the hit is at 2, the
  // next search starts at 30 and finds none, and the last piece ";" ends the loop.
  for (size_t pos = 0;;) {
    size_t hit = data.find(kVersionPlaceholder, pos);
    out += data.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos);
    if (hit == std::string_view::npos) break;
    out += escaped;
    pos = hit + kVersionPlaceholder.size();
  }
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  if (Error e = w.write(out); !e.ok()) logger_->warn("write versioned portal asset", {kv("name", name), kv("err", e)});
}

Error Api::handlePortalKey(http::Exchange& ex) {
  // Clears old portal pages before a new key is made, using the key's own lifetime as the age
  // limit.
  config::removeStalePortalPages(dir_, http::kPortalKeyLife);
  auto key = portal_.mintKey();
  if (!key) return http::internalError("failed to mint a portal key", wrap(key.error(), "mint portal key"));
  ipc::PortalKeyResponse resp;
  resp.key = *key;
  resp.url = fmt::format("http://127.0.0.1:{}/?k={}", port_, *key);
  ex.writeJSON(200, ipc::toJSON(resp));
  return Error();
}

void Api::handlePortal(http::ResponseWriter& w, http::Request& r) {
  // When the request needs no session, a key in the query is ignored and the page is served
  // directly.
  if (!auth_.openFor(r)) {
    std::string key = r.query("k");
    if (!key.empty()) {
      // The page that brought the browser here has done its work.
      config::removePortalPage(dir_, key);
      // A key that fails is still fine if the browser already has a valid session, as when a used
      // link is opened again. Only without one is it refused with 403.
      if (auto cookie = portal_.exchangeKey(key)) {
        w.header().add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Strict",
                                                 http::kSessionCookie, *cookie, http::kSessionLife.count()));
      } else if (!(r.hasCookie(http::kSessionCookie) && portal_.validSession(r.cookie(http::kSessionCookie)))) {
        portalMessage(w, 403, "This portal link has expired or was already used. Run `tellvane portal` again.");
        return;
      }
      // The redirect drops the key from the address, so a reload does not present it again.
      w.header().set("Location", "/");
      w.writeHeader(302);
      return;
    }
    if (!(r.hasCookie(http::kSessionCookie) && portal_.validSession(r.cookie(http::kSessionCookie)))) {
      portalMessage(w, 401, "No portal session. Run `tellvane portal` to open one.");
      return;
    }
  }
  // Same-origin framing needs "office_embed=1" together with a conversation or the create action.
  // "office_embed=1&conv=c1" may be framed, while "office_embed=1" alone may not.
  bool same_origin = r.query("office_embed") == "1" && (!r.query("conv").empty() || r.query("office_action") == "create");
  serveAssetWithFrameGuard(w, r, "index.html", "text/html; charset=utf-8", !same_origin);
}

}  // namespace tv::daemon
