// Error values. An empty Error means success; a non-empty one carries a text,
// an optional cause (the error it wraps), joined parts, and an optional typed
// payload. Sentinels are compared by identity through any wrapping or joining.
// Success is tested with ok(): an Error has no bool conversion, because `if (r)`
// on a Result means success while the same test on an Error would mean failure.
// Error and Result are [[nodiscard]]: a dropped error is a compile error under
// -Werror, and `(void)` marks the rare call whose failure really does not matter.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tv {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with the given text (no cause). Each call makes a distinct
  // identity, so a sentinel is simply a named Error made once.
  explicit Error(std::string text);

  // A sentinel: an error defined once and compared by identity (`err.is(kX)`).
  static Error sentinel(std::string text) { return Error(std::move(text)); }

  // An error whose text is exactly `text` and which wraps `cause` for identity
  // checks and payload lookup. For the rare text that must not end with the
  // cause's text; wrap() is the usual way. Unlike wrap(), a success cause still
  // gives an error.
  static Error withCause(std::string text, const Error& cause);

  // All non-empty errors joined; texts print one per line. Empty when none are.
  static Error join(const std::vector<Error>& errs);

  // An error carrying a typed value, read back with as<T>().
  template <class T>
  static Error withPayload(std::string text, T value) {
    Error e(std::move(text));
    e.node_->payload = std::make_shared<T>(std::move(value));
    e.node_->payload_type = std::type_index(typeid(T));
    return e;
  }
  // The same, also wrapping `cause` (identity checks and payloads reach it).
  template <class T>
  static Error withPayload(std::string text, T value, const Error& cause) {
    Error e = withPayload(std::move(text), std::move(value));
    e.node_->cause = cause.node_;
    return e;
  }

  bool ok() const { return node_ == nullptr; }

  // Full text ("" on success).
  const std::string& message() const;
  // Same as message(); reads naturally in fmt calls.
  const std::string& what() const { return message(); }

  // True when this error is `target`, or wraps or joins it at any depth.
  bool is(const Error& target) const;

  // The first payload of type T found in this error's tree, or nullptr.
  template <class T>
  const T* as() const {
    const void* p = findPayload(std::type_index(typeid(T)));
    return static_cast<const T*>(p);
  }

  // The directly wrapped error (empty when none).
  Error cause() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> parts;  // joined errors
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  const void* findPayload(std::type_index t) const;

  std::shared_ptr<Node> node_;
};

// std::expected<T, Error> in all but name: a thin subclass only because an alias
// cannot carry [[nodiscard]] and libstdc++ 12 does not mark std::expected so.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// New error with formatted text and no cause.
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// "<formatted text>: <cause text>", wrapping `cause` for identity and payload.
// Wrapping success yields success, so `return wrap(step(), "...")` is fine.
template <class... A>
Error wrap(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  if (cause.ok()) return Error();
  std::string text = fmt::format(f, std::forward<A>(args)...);
  text += ": ";
  text += cause.message();
  return Error::withCause(std::move(text), cause);
}

// An error from errno (or an explicit errno value), with the system's text.
Error errnoError(int err);
Error errnoError();
// errno (or an explicit value) as an error whose text reads "<op> <path>: <system text>".
Error pathError(std::string_view op, std::string_view path, int err);
Error pathError(std::string_view op, std::string_view path);
// The errno value an errnoError carries, or 0.
int errnoOf(const Error& e);

// Shared sentinels of the base kit.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrClosed;            // "closed"
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrExist;             // "file already exists"

}  // namespace tv

template <>
struct fmt::formatter<tv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
