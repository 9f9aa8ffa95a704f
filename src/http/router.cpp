/*
 * Registers patterns such as "GET /a/{id}" and sends a request to the handler of the most specific
 * one that matches. handle() parses a pattern, compares it with the routes held so far, refuses it
 * on a conflict and otherwise adds it to a tree of path segments kept per method. serve() cleans
 * the path, walks those trees and answers with a redirect, the handler, 405 or 404. The walk
 * relies on the conflict check to take its first match as the best one. handle() takes no lock, so
 * registration must be over before other threads serve requests.
 */
#include "http/router.h"

#include <map>
#include <set>

#include "base/text.h"

namespace tv::http {

namespace {

// Wild takes one non-empty segment. Multi takes the rest of a path after a slash, even an empty
// rest, so "/a/" matches "/a/" and "/a/b/c" but not "/a".
enum class SegKind { Literal, Wild, Multi };

struct Segment {
  SegKind kind = SegKind::Literal;
  std::string text;  // literal (decoded; "/" for {$}) or wildcard name
};

struct Pattern {
  std::string text;
  std::string method;  // "" matches every method
  std::vector<Segment> segs;
};

struct Route {
  Pattern pat;
  Handler handler;
  bool other_methods = false;  // also answers the path's methods no pattern takes
};

// One step of a path in a method's tree. leaf points to a route owned by Router::Impl and is null
// where patterns only pass through: after "/a/b" alone, the node of "a" has none. A Multi segment
// ends its pattern, so a multi node has its leaf set.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
  const Route* leaf = nullptr;
};

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!(c >= 'A' && c <= 'Z')) return false;
  return true;
}

// A malformed escape leaves the text as it stands, so the path is still matched instead of
// refused; '+' stays a plus.
std::string unescapeSegment(std::string_view s) {
  auto d = percentDecode(s, false);
  return d ? *d : std::string(s);
}

// "GET /a/{id}/" gives the method "GET" and the segments Literal "a", Wild "id" and Multi. Each
// way out of the loop has added a segment, so segs is never empty and the back() calls below can
// rely on it.
Result<Pattern> parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view path = text;
  if (size_t sp = text.find(' '); sp != std::string_view::npos) {
    p.method = std::string(text.substr(0, sp));
    path = text.substr(sp + 1);
    // An empty method fails here too, so " /a" is refused and "" stays reserved for patterns
    // without a method.
    if (!validMethod(p.method)) return fail(errorf("invalid method {}", quote(p.method)));
  }
  if (path.empty() || path[0] != '/') return fail(errorf("pattern {}: path must begin with /", quote(text)));
  std::string_view rest = path.substr(1);
  std::set<std::string> names;
  while (true) {
    if (rest.empty()) {
      // The path ended in a slash: a subtree.
      p.segs.push_back({SegKind::Multi, ""});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) return fail(errorf("pattern {}: empty segment", quote(text)));
    if (seg.front() == '{') {
      if (seg.back() != '}') return fail(errorf("pattern {}: bad wildcard segment", quote(text)));
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return fail(errorf("pattern {}: {{$}} not at end", quote(text)));
        p.segs.push_back({SegKind::Literal, "/"});
        break;
      }
      if (name.empty() || name.ends_with("...")) return fail(errorf("pattern {}: unsupported wildcard", quote(text)));
      for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
          return fail(errorf("pattern {}: bad wildcard name {}", quote(text), quote(name)));
      if (!names.insert(std::string(name)).second)
        return fail(errorf("pattern {}: duplicate wildcard name {}", quote(text), quote(name)));
      p.segs.push_back({SegKind::Wild, std::string(name)});
    } else {
      if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos)
        return fail(errorf("pattern {}: bad wildcard segment", quote(text)));
      p.segs.push_back({SegKind::Literal, unescapeSegment(seg)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

// How the sets of requests two patterns match relate.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relation found so far with that of the next part. Opposite directions give Overlaps:
// for "/a/{x}" and "/{y}/b" the segments give MoreSpecific, then MoreGeneral, as both match "/a/b"
// and neither covers the other. One Disjoint part makes the whole Disjoint.
Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::Equivalent: return b;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (b == Rel::Equivalent) return a;
      if (b == inverse(a)) return Rel::Overlaps;
      return b;
  }
  return Rel::Disjoint;
}

Rel compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  // GET patterns also serve HEAD, as Impl::match falls back to them, so GET covers HEAD on the
  // same path.
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == SegKind::Multi && b.kind == SegKind::Multi) return Rel::Equivalent;
  if (a.kind == SegKind::Multi) return Rel::MoreGeneral;
  if (b.kind == SegKind::Multi) return Rel::MoreSpecific;
  if (a.kind == SegKind::Wild && b.kind == SegKind::Wild) return Rel::Equivalent;
  // A single wildcard never matches the end-of-path marker.
  if (a.kind == SegKind::Wild) return b.text == "/" ? Rel::Disjoint : Rel::MoreGeneral;
  if (b.kind == SegKind::Wild) return a.text == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Pattern& a, const Pattern& b) {
  bool a_multi = a.segs.back().kind == SegKind::Multi;
  bool b_multi = b.segs.back().kind == SegKind::Multi;
  if (a.segs.size() != b.segs.size() && !a_multi && !b_multi) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < a.segs.size() && i < b.segs.size(); ++i) {
    rel = combine(rel, compareSegments(a.segs[i], b.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == a.segs.size() && i == b.segs.size()) return rel;
  // What remains of the longer pattern lies inside the shorter one's subtree: "/a/" covers
  // "/a/b/c". A shorter pattern without a subtree is Disjoint, as "/a" is from "/a/".
  if (a.segs.size() < b.segs.size() && a_multi) return combine(rel, Rel::MoreGeneral);
  if (b.segs.size() < a.segs.size() && b_multi) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

// Splits the first segment off a non-empty path: "/" alone is the
// end-of-path marker.
std::pair<std::string_view, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) return {path, ""};
  return {path.substr(0, i), path.substr(i)};
}

// Walks one segment per call and collects the decoded wildcard segments in order. A branch that
// fails is backed out of: with "/a/b" and "/{x}/c", the path "/a/c" first goes down the literal
// "a", finds no "c", then matches through {x}. Splitting comes before decoding, so "a%2Fb" stays
// one segment and gives the value "a/b".
const Route* matchPath(const Node* n, std::string_view path, std::vector<std::string>& values) {
  if (!n) return nullptr;
  if (path.empty()) return n->leaf;
  auto [raw, rest] = firstSegment(path);
  std::string seg = raw == "/" ? std::string("/") : unescapeSegment(raw);
  // Literals first, then a wildcard, then a subtree: each is less specific
  // than the one before, so the first full match is the most specific.
  if (auto it = n->literal.find(seg); it != n->literal.end()) {
    if (const Route* r = matchPath(it->second.get(), rest, values)) return r;
  }
  if (n->wild && raw != "/" && !raw.empty()) {
    values.push_back(seg);
    if (const Route* r = matchPath(n->wild.get(), rest, values)) return r;
    // A failed branch must leave no value behind, since serve() pairs values with wildcards by
    // position.
    values.pop_back();
  }
  if (n->multi) return n->multi->leaf;
  return nullptr;
}

// For the pattern "/a/" the path "/a/" is exact, with one segment counted and "/" left, while
// "/a/b" counts two and is not. serve() needs the difference: a route for "/" also matches "/a",
// and must not keep it from being redirected to "/a/".
bool exactMatch(const Route* r, std::string_view path) {
  if (!r) return false;
  if (r->pat.segs.back().kind != SegKind::Multi) return true;
  // A subtree pattern matches exactly only its own root.
  size_t literal_segs = r->pat.segs.size() - 1;
  size_t count = 0;
  std::string_view p = path;
  while (!p.empty() && p != "/") {
    auto [seg, rest] = firstSegment(p);
    (void)seg;
    ++count;
    p = rest;
  }
  return count == literal_segs && (p == "/" || literal_segs == 0);
}

std::string statusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
  }
  return "";
}

}  // namespace

struct Router::Impl {
  // Held by pointer so that the leaves in the trees stay valid when the vector grows.
  std::vector<std::unique_ptr<Route>> routes;
  std::map<std::string, Node, std::less<>> trees;  // by method; "" = any method

  const Route* match(std::string_view method, std::string_view path, std::vector<std::string>& values) const {
    auto find = [&](std::string_view m) -> const Route* {
      auto it = trees.find(m);
      if (it == trees.end()) return nullptr;
      values.clear();
      return matchPath(&it->second, path, values);
    };
    // The method's own tree can go first without comparing paths: handle() refuses pairs such as
    // "GET /" and "/a", so where both trees match, the route without a method is not the more
    // specific one.
    if (const Route* r = find(method)) return r;
    if (method == "HEAD")
      if (const Route* r = find("GET")) return r;
    return find("");
  }

  // The route of `path` under some method whose handler takes the path's
  // other methods, or nullptr.
  const Route* takingOtherMethods(std::string_view path, std::vector<std::string>& values) const {
    for (const auto& [m, tree] : trees) {
      if (m.empty()) continue;
      values.clear();
      const Route* r = matchPath(&tree, path, values);
      if (r && r->other_methods && exactMatch(r, path)) return r;
    }
    return nullptr;
  }

  std::vector<std::string> allowed(std::string_view path) const {
    std::set<std::string> ms;
    std::vector<std::string> scratch;
    auto collect = [&](std::string_view p) {
      for (const auto& [m, tree] : trees) {
        if (m.empty()) continue;
        scratch.clear();
        if (matchPath(&tree, p, scratch)) ms.insert(m);
      }
    };
    collect(path);
    // With only "POST /a/" registered, GET "/a" thus gets 405 with "Allow: POST" instead of 404.
    if (!path.ends_with("/")) collect(std::string(path) + "/");
    if (ms.count("GET")) ms.insert("HEAD");
    return {ms.begin(), ms.end()};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

Error Router::handle(std::string_view text, Handler h, bool other_methods) {
  auto p = parsePattern(text);
  if (!p) return wrap(p.error(), "parse pattern {}", quote(text));
  // The checks come before any change to the trees, so a refused pattern leaves the router as it
  // was. All routes are compared, since a conflict can lie in another method's tree.
  for (const auto& r : impl_->routes) {
    Rel rel = combine(compareMethods(*p, r->pat), comparePaths(*p, r->pat));
    if (rel == Rel::Equivalent)
      return errorf("pattern {} conflicts with pattern {}: they match the same requests", quote(text),
                    quote(r->pat.text));
    if (rel == Rel::Overlaps)
      return errorf("pattern {} conflicts with pattern {}: neither is more specific", quote(text),
                    quote(r->pat.text));
  }
  auto route = std::make_unique<Route>(Route{std::move(*p), std::move(h), other_methods});
  Node* n = &impl_->trees[route->pat.method];
  for (const Segment& s : route->pat.segs) {
    std::unique_ptr<Node>* next = nullptr;
    switch (s.kind) {
      case SegKind::Literal: next = &n->literal[s.text]; break;
      case SegKind::Wild: next = &n->wild; break;
      case SegKind::Multi: next = &n->multi; break;
    }
    // Patterns with a common prefix share nodes, whatever their wildcards are called; the names
    // stay in each route's own segs.
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  n->leaf = route.get();
  impl_->routes.push_back(std::move(route));
  return Error();
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->routes) out.push_back(r->pat.text);
  return out;
}

namespace {

// The Location of a path-cleaning redirect. Browsers read a backslash as a
// slash, so "/\\evil.example/" would leave the site: it goes out encoded.
std::string localLocation(std::string_view path, std::string_view query) {
  std::string loc;
  for (char c : path) {
    if (c == '\\')
      loc += "%5C";
    else
      loc += c;
  }
  if (!query.empty()) {
    loc += '?';
    loc += query;
  }
  return loc;
}

}  // namespace

void Router::serve(ResponseWriter& w, Request& r) const {
  std::string path = cleanPath(r.raw_path);
  std::vector<std::string> values;
  const Route* route = impl_->match(r.method, path, values);
  // Comes before the comparison with raw_path so that "/x/../a" reaches "/a/" in one redirect, not
  // two. A route that matches "/a" exactly keeps the request.
  if (!exactMatch(route, path) && !path.ends_with("/")) {
    std::vector<std::string> v2;
    std::string slashed = path + "/";
    const Route* r2 = impl_->match(r.method, slashed, v2);
    if (r2 && exactMatch(r2, slashed)) {
      redirect(w, r, localLocation(slashed, r.raw_query), 301);
      return;
    }
  }
  if (path != r.raw_path) {
    redirect(w, r, localLocation(path, r.raw_query), 301);
    return;
  }
  // Tried only when no pattern takes the request's own method, so a route registered for that
  // method goes first.
  if (!route) route = impl_->takingOtherMethods(path, values);
  if (!route) {
    auto allow = impl_->allowed(path);
    if (!allow.empty()) {
      w.header().set("Allow", joinStrings(allow, ", "));
      writePlainError(w, 405, "Method Not Allowed");
      return;
    }
    writePlainError(w, 404, "404 page not found");
    return;
  }
  r.pattern = route->pat.text;
  r.path_values.clear();
  size_t vi = 0;
  // Values and wildcards are both in path order, which pairs them. What a subtree matched is not
  // recorded.
  for (const Segment& s : route->pat.segs)
    if (s.kind == SegKind::Wild && vi < values.size()) r.path_values[s.text] = values[vi++];
  route->handler(w, r);
}

// Works in one pass, so the '&' of an entity just written is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only GET gets the short HTML body; HEAD gets its Content-Type without it. The URL from serve()
// repeats text of the request, so it is escaped before it goes into the markup.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  w.header().set("Location", url);
  if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (r.method == "GET") (void)w.write("<a href=\"" + htmlEscape(url) + "\">" + statusText(status) + "</a>.\n\n");
}

// Drops empty and "." segments and lets ".." remove the one before it, or nothing at the root:
// "/a/./b//../c/" gives "/a/c/" and "/../a" gives "/a". The text is not percent-decoded here.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  for (std::string_view seg : split(in, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  // The trailing slash is kept because "/a" and "/a/" match different patterns; the root already
  // ends in one.
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace tv::http
