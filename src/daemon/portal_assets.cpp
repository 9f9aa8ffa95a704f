// The portal's static tree and its public routes: /assets/ (every file of
// the tree, never a folder) and the site icon. Neither needs a credential:
// they are the portal's code and looks; every API call they make still does.
#include "base/text.h"
#include "daemon/api.h"
#include "http/reply.h"
#include "http/router.h"
#include "http/static_content.h"

namespace tv::daemon {

namespace {

// The static tree as a file tree of the content server.
class EmbeddedTree final : public http::FileTree {
 public:
  // Keeps a reference, so the tree must outlive this object; handleAssets passes the process-wide
  // one.
  explicit EmbeddedTree(const embed::Tree& tree) : tree_(tree) {}
  Result<http::TreeEntry> open(std::string_view path) const override {
    // Files are tried before folders. Entries carry no modification time, so a browser's check for
    // changes rests on the ETag that handleAssets sets.
    if (const embed::EmbeddedFile* f = tree_.file(path))
      return http::TreeEntry{.dir = false, .data = embed::Tree::bytes(*f), .mod_time = std::nullopt};
    if (tree_.isDir(path)) return http::TreeEntry{.dir = true, .data = {}, .mod_time = std::nullopt};
    return fail(wrap(ErrNotExist, "open {}", path));
  }

 private:
  const embed::Tree& tree_;
};

// noDirFS: a tree whose folders cannot be opened, so the file server finds
// neither a listing nor a folder's index page; a folder reads as missing.
class NoDirTree final : public http::FileTree {
 public:
  explicit NoDirTree(const http::FileTree& inner) : inner_(inner) {}
  Result<http::TreeEntry> open(std::string_view path) const override {
    auto e = inner_.open(path);
    if (!e) return e;
    // Worded exactly like the error for a missing path, so the answer does not reveal that a
    // folder exists.
    if (e->dir) return fail(wrap(ErrNotExist, "open {}", path));
    return e;
  }

 private:
  const http::FileTree& inner_;
};

constexpr std::string_view kAssetsPrefix = "/assets/";

}  // namespace

// Built on the first call, which C++ makes thread-safe, and kept until exit. A failure is kept as
// well, so each caller has to test the result.
const Result<embed::Tree>& staticTree() {
  static const Result<embed::Tree> tree = embed::Tree::sub("static");
  return tree;
}

// Runs the same lookup as staticTree on a given list of files, so a broken list can be told from a
// good one without touching the shared tree.
Error checkStaticTree(std::span<const embed::EmbeddedFile> files) {
  auto tree = embed::Tree::sub(files, "static");
  if (!tree) return Error("webui: embedded static tree missing: " + tree.error().message());
  return Error();
}

// The first 24 characters of the file's digest in double quotes, as HTTP wants them, 26 in all.
// Leading slashes are dropped so that "/a.js" and "a.js" get the same tag. A missing file or a
// digest that is absent or too short gives no tag.
std::optional<std::string> assetETag(std::string_view path) {
  const auto& tree = staticTree();
  if (!tree) return std::nullopt;
  while (path.starts_with("/")) path.remove_prefix(1);
  const embed::EmbeddedFile* f = tree->file(path);
  if (!f || !f->sha256) return std::nullopt;
  std::string_view digest = f->sha256;
  if (digest.size() < 24) return std::nullopt;
  return "\"" + std::string(digest.substr(0, 24)) + "\"";
}

// Works from the raw path: the prefix is matched first and only the rest is decoded, so
// "/assets/a%20b.js" asks the tree for "a b.js".
void Api::handleAssets(http::ResponseWriter& w, http::Request& r) {
  std::string_view raw = r.raw_path;
  if (!raw.starts_with(kAssetsPrefix)) {
    http::writePlainError(w, 404, "404 page not found");
    return;
  }
  auto rest = http::percentDecode(raw.substr(kAssetsPrefix.size()), false);
  if (!rest) {
    http::writePlainError(w, 400, "400 Bad Request");
    return;
  }
  // Browsers refuse module scripts that lack a JavaScript type, so it is set here by name.
  if (rest->ends_with(".js") || rest->ends_with(".mjs"))
    w.header().set("Content-Type", "text/javascript; charset=utf-8");
  if (auto tag = assetETag(*rest)) {
    w.header().set("ETag", *tag);
    // "no-cache" lets the browser keep a copy but makes it ask each time, so a new build shows at
    // once and an unchanged file need not be sent again.
    w.header().set("Cache-Control", "no-cache");
  }
  const auto& tree = staticTree();
  if (!tree) {
    http::writePlainError(w, 404, "404 page not found");
    return;
  }
  // Needs a name of its own because NoDirTree holds a reference to it for the length of the call.
  EmbeddedTree files(*tree);
  http::serveFileTree(w, r, NoDirTree(files), *rest);
}

void Api::handleFavicon(http::ResponseWriter& w, http::Request&) {
  const auto& tree = staticTree();
  const embed::EmbeddedFile* f = tree ? tree->file("favicon.svg") : nullptr;
  if (!f) {
    // A 500 and not a 404, since the icon belongs to the build.
    http::writePlainError(w, 500, "favicon missing from build");
    return;
  }
  w.header().set("Content-Type", "image/svg+xml");
  if (auto tag = assetETag("favicon.svg")) {
    w.header().set("ETag", *tag);
    w.header().set("Cache-Control", "no-cache");
  }
  w.writeHeader(200);
  if (Error e = w.write(embed::Tree::bytes(*f)); !e.ok()) logger_->warn("write favicon", {kv("err", e)});
}

// Either the request is one that `auth_` lets in without a session, or it carries a session cookie
// that is still valid.
bool Api::portalSession(const http::Request& r) const {
  if (auth_.openFor(r)) return true;
  return r.hasCookie(http::kSessionCookie) && portal_.validSession(r.cookie(http::kSessionCookie));
}

// "embed=1" allows framing by the same origin; any other value, or none, denies framing.
void Api::serveWorkbenchAppAsset(http::ResponseWriter& w, const http::Request& r, std::string_view page) const {
  serveAssetWithFrameGuard(w, r, page, "text/html; charset=utf-8", r.query("embed") != "1");
}

void Api::serveFeaturePage(http::ResponseWriter& w, http::Request& r, std::string_view page, std::string_view message,
                           Framing framing) const {
  // Checked before anything of the page is read, so a request without a session gets just the
  // message.
  if (!portalSession(r)) {
    portalMessage(w, 401, message);
    return;
  }
  if (framing == Framing::SameOriginWhenEmbedded)
    serveWorkbenchAppAsset(w, r, page);
  else
    serveAssetWithFrameGuard(w, r, page, "text/html; charset=utf-8", true);
}

}  // namespace tv::daemon
