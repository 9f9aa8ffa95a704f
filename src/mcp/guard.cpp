/*
 * Reads a POST body whole, looks up the message ids in its raw text, and then hands the same bytes
 * to the next handler through a body source of its own. The messages are split by rawArrayElements
 * and rawMember, so this step parses the text of an id and not the message around it. A refusal is
 * written here and the next handler is not called.
 */
#include "mcp/guard.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "mcp/rawjson.h"
#include "mcp/shape.h"

namespace tv::mcp {
namespace {

// The bytes already read, served again to the handler behind the guard.
class BytesBody : public http::BodySource {
 public:
  BytesBody(std::string bytes, http::BodySource* original) : bytes_(std::move(bytes)), original_(original) {}

  Result<std::size_t> readSome(std::string& out, std::size_t max) override {
    // Once the bytes are drained, bytes_ is empty and at_ is 0, so a further read appends nothing
    // and returns 0.
    size_t n = std::min(max, bytes_.size() - at_);
    out.append(bytes_, at_, n);
    at_ += n;
    // Read whole: the handler holds its own copy from here on.
    if (at_ == bytes_.size()) {
      std::string().swap(bytes_);
      at_ = 0;
    }
    return n;
  }
  void closeAfterReply() override { original_->closeAfterReply(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
  http::BodySource* original_;
};

}  // namespace

Error validateMCPRequestIDs(std::string_view body) {
  body = trimSpace(body);
  if (body.empty()) return Error();
  std::vector<std::string_view> messages;
  if (body.front() == '[') {
    auto elems = rawArrayElements(body);
    if (!elems) return Error();
    messages = std::move(*elems);
  } else {
    messages.push_back(body);
  }
  for (std::string_view m : messages) {
    auto raw = rawMember(m, "id");
    if (!raw) continue;
    std::string_view id = trimSpace(*raw);
    // rawMember gives "" for an absent id, so a notification passes here like an explicit null.
    if (id.empty() || id == "null") continue;
    auto v = parseJSONStrict(id);
    if (!v) continue;
    if (v->is_number() && id.size() > kMaxNumericID)
      return errorf("JSON-RPC numeric id exceeds {} bytes", kMaxNumericID);
    if (v->is_string() && v->get_ref<const std::string&>().size() > kMaxStringID)
      return errorf("JSON-RPC string id exceeds {} bytes", kMaxStringID);
  }
  return Error();
}

http::Handler guardMCPRequestIDs(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST" || !r.body) {
      next(w, r);
      return;
    }
    auto body = r.readBody(kMaxRequestBody);
    if (!body) {
      if (body.error().is(http::ErrBodyTooLarge)) {
        http::writePlainError(w, 413, fmt::format("request body exceeds {} bytes", kMaxRequestBody));
      } else {
        http::writePlainError(w, 400, "could not read MCP request body");
      }
      return;
    }
    if (Error e = validateMCPRequestIDs(*body); !e.ok()) {
      http::writePlainError(w, 400, e.message());
      return;
    }
    // Set before the move below empties *body, so the header states the length of the bytes that
    // are replayed.
    r.headers.set("Content-Length", std::to_string(body->size()));
    BytesBody again(std::move(*body), r.body);
    http::BodySource* original = r.body;
    r.body = &again;
    next(w, r);
    // `again` ends with this call, so r.body must not be left pointing at it.
    r.body = original;
  };
}

}  // namespace tv::mcp
