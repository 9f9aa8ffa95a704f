// Method-and-path routing. A pattern is "[METHOD ]/path" whose segments are
// literals, {name} (one non-empty segment), {$} (end of path, last only) or
// a trailing slash (the path and everything below it). The most specific
// matching pattern wins whatever the registration order; a GET pattern also
// answers HEAD. Matching runs on the raw path, each segment decoded once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace tv::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Fails on a malformed pattern, on one registered twice, and on two
  // patterns that match some request alike with neither more specific.
  // Registration happens before serving; the table is read-only after.
  // With `other_methods` the handler also gets the requests for its path
  // whose method no pattern takes, and answers them itself.
  Error handle(std::string_view pattern, Handler h, bool other_methods = false);

  // Dispatches: cleans the path (301 to the cleaned form), redirects a
  // subtree root without its slash (301), answers 404 and 405 (with Allow)
  // itself, except to a handler that takes the path's other methods;
  // otherwise sets r.pattern and r.path_values and runs the handler.
  void serve(ResponseWriter& w, Request& r) const;

  // The patterns in registration order.
  std::vector<std::string> patterns() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The text with & < > " ' escaped for HTML.
std::string htmlEscape(std::string_view s);

// Redirect reply with Location and the short HTML body browsers show.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Go's path cleaning: one leading slash, no empty or dot segments, a
// trailing slash kept.
std::string cleanPath(std::string_view p);

}  // namespace tv::http
