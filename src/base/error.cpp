/*
 * Builds errors as trees of shared nodes and searches them. Wrapping and joining link to existing
 * nodes instead of copying them, so a sentinel keeps the address that is() compares. findPayload
 * follows the same links to a typed value. errnoError relies on both: it stores the code as a
 * payload and links in a sentinel for two codes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tv {

namespace {
// message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;

struct ErrnoPayload {
  int code = 0;
};
}  // namespace

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");
const Error ErrClosed = Error::sentinel("closed");
const Error ErrNotExist = Error::sentinel("file does not exist");
const Error ErrExist = Error::sentinel("file already exists");

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = cause.node_;
  return e;
}

Error Error::join(const std::vector<Error>& errs) {
  std::vector<std::shared_ptr<const Node>> parts;
  std::string text;
  for (const auto& e : errs) {
    if (e.ok()) continue;
    if (!text.empty()) text += '\n';
    text += e.message();
    parts.push_back(e.node_);
  }
  // Past this point even a single error gets a new node around it: the result is() that error, but
  // not the reverse.
  if (parts.empty()) return Error();
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->parts = std::move(parts);
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_ ? node_->text : kEmpty; }

bool Error::is(const Error& target) const {
  // Success matches only success.
  if (!node_ || !target.node_) return !node_ && !target.node_;
  // Iterative walk over cause chains and joined parts.
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    if (n->cause) stack.push_back(n->cause.get());
    for (const auto& p : n->parts) stack.push_back(p.get());
  }
  return false;
}

const void* Error::findPayload(std::type_index t) const {
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->payload && n->payload_type == t) return n->payload.get();
    // Parts are pushed in reverse so the first joined error is searched first.
    for (auto it = n->parts.rbegin(); it != n->parts.rend(); ++it) stack.push_back(it->get());
    // Pushed last, so popped first: the cause chain is searched before the joined parts.
    if (n->cause) stack.push_back(n->cause.get());
  }
  return nullptr;
}

Error Error::cause() const {
  if (!node_ || !node_->cause) return Error();
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return wrap(errnoError(err), "{} {}", op, path);
}

// errno must still hold the failure here; a library call made in between may overwrite it.
Error pathError(std::string_view op, std::string_view path) { return pathError(op, path, errno); }

Error errnoError(int err) {
  Error e = Error::withPayload(std::strerror(err), ErrnoPayload{err});
  // The errno sentinels are reachable through the error so callers can test
  // `is(ErrNotExist)` without looking at the code.
  if (err == ENOENT) return Error::withCause(e.message(), Error::join({e, ErrNotExist}));
  // EEXIST yields a node with the system text alone, whose cause joins e and ErrExist. Taking e's
  // message keeps the joined two-line text out, and errnoOf still reaches the code through e.
  if (err == EEXIST) return Error::withCause(e.message(), Error::join({e, ErrExist}));
  return e;
}

Error errnoError() { return errnoError(errno); }

int errnoOf(const Error& e) {
  const auto* p = e.as<ErrnoPayload>();
  return p ? p->code : 0;
}

}  // namespace tv
