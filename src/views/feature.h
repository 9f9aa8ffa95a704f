// The portal's file viewer (files put up by path, served by a short id) and
// the folder picker's listing, both confined to the allowed folders.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "views/allowed.h"
#include "views/wire.h"

namespace tv::views {

// The kind the viewer shows a path as: "image", "audio", "video", "pdf" or
// "text", by the lower-cased extension of its last element.
std::string viewKind(std::string_view path);
// The Content-Disposition value that shows `name` inline: `"` and `\`
// escaped, control characters dropped, and filename*= for a non-ASCII name.
std::string inlineDisposition(std::string_view name);

class ViewsFeature final : public http::Feature {
 public:
  ViewsFeature(AllowedFolders allowed, std::shared_ptr<Logger> log);

  std::string_view name() const override { return "views"; }
  Error routes(http::Routes& routes) override;

  // POST /view.
  Error handleViewAdd(http::Exchange& ex);
  // GET /view: newest first.
  Error handleViewList(http::Exchange& ex);
  // GET /view/file/{id}.
  Error handleViewFile(http::Exchange& ex);
  // GET /fs/dirs.
  Error handleListDirs(http::Exchange& ex);

 private:
  AllowedFolders allowed_;
  std::shared_ptr<Logger> log_;
  // view_mu_ guards views_ (newest first, at most 20, no two equal paths)
  // and rng_; held only to copy or replace, never across disk access.
  std::mutex view_mu_;
  std::vector<ViewEntry> views_;
  std::mt19937_64 rng_;
};

}  // namespace tv::views
