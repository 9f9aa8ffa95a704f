/*
 * Translates a provider-neutral Request into the HTTP call of three chat APIs and their answers
 * back into a Reply. A composer walks the turns, builds the JSON body and returns it with URL,
 * authentication headers and the matching decoder. A decoder parses the body strictly and gathers
 * text, tool calls and token counts. The member readers share one convention: an absent or null
 * member leaves the default, a wrong type fails the reply. Text that must not be reformatted
 * travels as markers until the body is encoded.
 */
#include "llm/compose.h"

#include <random>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace tv::llm {

using nlohmann::ordered_json;

namespace {

// Values that must travel exactly as given (a tool's schema for OpenAI, a
// call's arguments for Gemini) go into the document as unique markers and are
// spliced into the encoded text afterwards. The nonce keeps a marker from
// matching any text a user could have written.
class RawValues {
 public:
  // Two draws, each padded to eight hex digits, form the nonce shared by the markers of one body.
  RawValues() {
    std::random_device rd;
    nonce_ = fmt::format("{:08x}{:08x}", rd(), rd());
  }

  // The text is spliced in later without a check, so the caller must have parsed it first. The
  // number in the marker is the position in raws_, starting at 0.
  ordered_json mark(std::string raw) {
    raws_.push_back(std::move(raw));
    return fmt::format("\x01tv-raw-{}-{}\x01", nonce_, raws_.size() - 1);
  }

  Result<std::string> dump(const ordered_json& doc) const {
    std::string text;
    try {
      // Compact output. Bytes that are not valid UTF-8 are replaced by the replacement character
      // instead of raising an exception, so a damaged text does not stop the request.
      text = doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return fail(errorf("encode request body: {}", e.what()));
    }
    for (size_t i = 0; i < raws_.size(); ++i) {
      std::string marker = fmt::format("\"\\u0001tv-raw-{}-{}\\u0001\"", nonce_, i);
      auto at = text.find(marker);
      if (at == std::string::npos) continue;
      text.replace(at, marker.size(), raws_[i]);
    }
    return text;
  }

 private:
  std::string nonce_;
  std::vector<std::string> raws_;
};

Result<ordered_json> parseRaw(std::string_view raw) { return parseJSONStrict(raw); }

// A role that is neither the model's nor the tool's counts as the user's, so an unexpected name
// still goes out as a user turn.
bool isUserRole(std::string_view role) { return role != kRoleModel && role != kRoleTool; }

// The composers call this at the start of a turn, which is why their model and tool branches need
// not look at images.
Error checkImages(const Turn& t) {
  if (!t.images.empty() && t.role != kRoleUser) return Error("ảnh chỉ được đính ở lượt người dùng");
  return Error();
}

// Trimmed so that a system text of white space alone counts as none and is left out of the body.
std::string trimmedSystem(const Request& req) { return std::string(trimSpace(req.system)); }

// Object members the way the decoders read them: an exact key first, else one
// equal without regard to ASCII case; nullptr when absent.
const ordered_json* member(const ordered_json& obj, std::string_view key) {
  // The pointer refers into `obj`, so the parsed document must outlive it. The same holds for the
  // results of readObject, readArray and firstOf.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFoldASCII(it.key(), key)) return &*it;
  return nullptr;
}

Error shapeError(std::string_view path, std::string_view want, const ordered_json& got) {
  return errorf("json: cannot read {} as {} from a JSON {}", path, want, got.type_name());
}

// Leaves `out` untouched when the member is absent or null, so the caller's default stands. `path`
// serves only to name the member in the error.
Error readString(const ordered_json& obj, std::string_view key, std::string& out, std::string_view path) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return shapeError(path, "string", *v);
  out = v->get<std::string>();
  return Error();
}

Error readInt(const ordered_json& obj, std::string_view key, int64_t& out, std::string_view path) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return Error();
  // A number written with a fraction or exponent is stored as floating point and refused, even
  // 12.0.
  if (v->is_number_integer() || v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Error();
  }
  return shapeError(path, "integer", *v);
}

// An object member that must be an object (or absent / null).
Result<const ordered_json*> readObject(const ordered_json& obj, std::string_view key, std::string_view path) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return static_cast<const ordered_json*>(nullptr);
  if (!v->is_object()) return fail(shapeError(path, "object", *v));
  return v;
}

// Like readObject, this has three outcomes: an error, a null pointer for an absent or null member,
// or the member. Callers test the Result first and then the pointer.
Result<const ordered_json*> readArray(const ordered_json& obj, std::string_view key, std::string_view path) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return static_cast<const ordered_json*>(nullptr);
  if (!v->is_array()) return fail(shapeError(path, "array", *v));
  return v;
}

Result<ordered_json> parseReply(std::string_view body) {
  auto doc = parseJSONStrict(body);
  if (!doc) return fail(doc.error());
  // A body of JSON null passes as an empty reply: member() finds nothing in it, so the decoder
  // reaches finish() and reports that there is no text.
  if (!doc->is_object() && !doc->is_null()) return fail(shapeError("reply", "object", *doc));
  return doc;
}

Result<Reply> finish(Reply r) {
  // The reply rides along (its model and token counts): a turn that ended
  // in an action without words still reports what it cost.
  if (r.text.empty() && r.tool_calls.empty()) return fail(Error::withPayload(ErrNoText.message(), r, ErrNoText));
  return r;
}

// The token counts of a reply: the object `key` with its input and output
// members, all optional.
Error readUsage(const ordered_json& doc, const char* key, const char* in, const char* out, Reply& r) {
  auto usage = readObject(doc, key, key);
  if (!usage) return usage.error();
  // Without a usage object the token counts keep their defaults, and the reply stays valid.
  if (!*usage) return Error();
  if (Error e = readInt(**usage, in, r.input_tokens, in); !e.ok()) return e;
  return readInt(**usage, out, r.output_tokens, out);
}

// A decoded call's arguments as JSON text; "{}" when the member is absent.
std::string argsText(const ordered_json* v) {
  return v ? v->dump(-1, ' ', false, ordered_json::error_handler_t::replace) : "{}";
}

// A call's parts put together; the body is encoded here.
Result<Composed> assemble(const RawValues& raw, const ordered_json& body, std::string url,
                          std::vector<std::pair<std::string, std::string>> auth, ReplyDecoder decode) {
  auto text = raw.dump(body);
  if (!text) return fail(text.error());
  return Composed{std::move(url), std::move(*text), std::move(auth), decode};
}

// The first element of the list `key` (only it is read): an object, or
// nullptr when the list is absent, empty or starts with null.
Result<const ordered_json*> firstOf(const ordered_json& doc, const char* key) {
  auto list = readArray(doc, key, key);
  if (!list) return fail(list.error());
  // The test for an empty list must stand before the index, which is undefined on an empty array.
  if (!*list || (*list)->empty() || (**list)[0].is_null()) return static_cast<const ordered_json*>(nullptr);
  const auto& first = (**list)[0];
  if (!first.is_object()) return fail(shapeError(key, "object", first));
  return &first;
}

// Leaves the calling function with the error as a failed Result, so it fits only functions that
// return one. The do/while makes it a single statement, usable in an if without braces.
#define TV_TRY(expr)                   \
  do {                                 \
    if (Error e_ = (expr); !e_.ok()) { \
      return fail(e_);                 \
    }                                  \
  } while (0)

}  // namespace

// ErrVisionUnsupported stays the cause whatever reason is appended, so callers can test for it
// instead of comparing text.
Error visionUnsupportedError(std::string_view reason) {
  std::string text = ErrVisionUnsupported.message();
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return Error::withCause(std::move(text), ErrVisionUnsupported);
}

// The type must match one of the four exactly, so "image/jpg" and "IMAGE/PNG" are refused. `data`
// is the image's raw bytes; the encoding happens here.
Result<std::string> imageBase64(std::string_view mime, std::string_view data) {
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/gif" && mime != "image/webp")
    return fail(errorf("MIME ảnh không được hỗ trợ: {}", quote(mime)));
  if (data.empty()) return fail(errorf("ảnh {} rỗng", mime));
  return encodeBase64(data);
}

Result<std::string> imageDataURL(std::string_view mime, std::string_view data) {
  auto b = imageBase64(mime, data);
  if (!b) return fail(b.error());
  // The type "image/png" with the three bytes "Man" gives "data:image/png;base64,TWFu".
  return fmt::format("data:{};base64,{}", trimSpace(mime), *b);
}

Result<std::string> modelPathSegment(std::string_view model) {
  // The dot names are refused because URL handling may resolve them as steps in the path instead
  // of a model name.
  if (model.empty() || model == "." || model == "..")
    return fail(errorf("mã model {} không dùng được trong đường dẫn", quote(model)));
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  // unsigned char keeps bytes above 127 from turning negative, which isalnum does not allow. A
  // slash is encoded, so a model cannot add a path segment: "a/b c" becomes "a%2Fb%20c".
  for (unsigned char c : model) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// ---- Anthropic ----

Result<Composed> composeAnthropic(std::string_view key, const Provider& p, const Request& req) {
  // Holds user and assistant entries only; the system text goes into a member of its own further
  // down.
  ordered_json messages = ordered_json::array();
  for (const auto& t : req.turns) {
    TV_TRY(checkImages(t));
    if (t.role == kRoleTool) {
      ordered_json block = {{"type", "tool_result"}, {"tool_use_id", t.tool_call_id}, {"content", t.text}};
      // Results that follow one another are gathered in one user message: two tool turns in a row
      // give one message with two blocks. A user message whose content is a plain string cannot
      // take a block, so a new message is started after it.
      if (!messages.empty() && messages.back()["role"] == "user" && messages.back()["content"].is_array()) {
        messages.back()["content"].push_back(std::move(block));
      } else {
        messages.push_back({{"role", "user"}, {"content", ordered_json::array({std::move(block)})}});
      }
      continue;
    }
    if (t.role == kRoleModel && !t.tool_calls.empty()) {
      ordered_json content = ordered_json::array();
      // A model turn may consist of calls alone; no empty text block is sent then.
      if (!t.text.empty()) content.push_back({{"type", "text"}, {"text", t.text}});
      for (const auto& c : t.tool_calls) {
        // Arguments are kept as JSON text, but this API takes a JSON value, so they are parsed
        // into the document. Text that does not parse fails the whole request before anything is
        // sent.
        auto input = parseRaw(c.args);
        if (!input) return fail(wrap(input.error(), "args tool {} không hợp lệ", quote(c.name)));
        content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", std::move(*input)}});
      }
      messages.push_back({{"role", "assistant"}, {"content", std::move(content)}});
      continue;
    }
    std::string role = t.role == kRoleModel ? "assistant" : "user";
    if (t.images.empty()) {
      messages.push_back({{"role", role}, {"content", t.text}});
      continue;
    }
    ordered_json content = ordered_json::array({{{"type", "text"}, {"text", t.text}}});
    for (const auto& img : t.images) {
      auto data = imageBase64(img.mime, img.data);
      if (!data) return fail(data.error());
      content.push_back(
          {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", img.mime}, {"data", *data}}}});
    }
    messages.push_back({{"role", role}, {"content", std::move(content)}});
  }

  // ordered_json keeps members in the order they are added, so the same request encodes to the
  // same text.
  ordered_json body;
  body["model"] = req.model;
  body["messages"] = std::move(messages);
  if (!req.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& tool : req.tools) {
      // The schema is embedded as parsed JSON: its member order survives, its spacing does not.
      auto schema = parseRaw(tool.schema);
      if (!schema) return fail(wrap(schema.error(), "schema tool {} không hợp lệ", quote(tool.name)));
      tools.push_back({{"name", tool.name}, {"description", tool.desc}, {"input_schema", std::move(*schema)}});
    }
    body["tools"] = std::move(tools);
  }
  // The name of the limit member comes from the provider's record, so providers of one kind can
  // differ in it.
  body[p.max_output_field] = req.max_output;
  if (auto sys = trimmedSystem(req); !sys.empty()) body["system"] = sys;

  // Nothing was marked in this body, so an empty RawValues merely encodes it.
  return assemble(RawValues(), body, p.base_url + "/v1/messages",
                  {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}}, &decodeAnthropic);
}

Result<Reply> decodeAnthropic(std::string_view body) {
  auto doc = parseReply(body);
  if (!doc) return fail(doc.error());
  Reply r;
  TV_TRY(readString(*doc, "model", r.model, "model"));
  auto content = readArray(*doc, "content", "content");
  if (!content) return fail(content.error());
  if (*content) {
    for (const auto& block : **content) {
      // Null blocks are passed over, while another non-object fails the reply. Text blocks are
      // joined in order without a separator: "a", a tool call and "b" give the text "ab" and one
      // call.
      if (block.is_null()) continue;
      if (!block.is_object()) return fail(shapeError("content block", "object", block));
      std::string type, text;
      ToolCall call;
      TV_TRY(readString(block, "type", type, "content.type"));
      TV_TRY(readString(block, "text", text, "content.text"));
      TV_TRY(readString(block, "id", call.id, "content.id"));
      TV_TRY(readString(block, "name", call.name, "content.name"));
      if (type == "text") r.text += text;
      // The id is what a later tool_result refers to and the name selects the tool, so a call
      // lacking either is left out.
      if (type == "tool_use" && !call.id.empty() && !call.name.empty()) {
        call.args = argsText(member(block, "input"));
        r.tool_calls.push_back(std::move(call));
      }
    }
  }
  // Read before finish(), so that a reply without text still carries its token counts in the
  // error.
  TV_TRY(readUsage(*doc, "usage", "input_tokens", "output_tokens", r));
  return finish(std::move(r));
}

// ---- OpenAI ----

Result<Composed> composeOpenAI(std::string_view key, const Provider& p, const Request& req) {
  RawValues raw;
  ordered_json messages = ordered_json::array();
  // In this API the system text is a message and has to come ahead of the turns.
  if (auto sys = trimmedSystem(req); !sys.empty()) messages.push_back({{"role", "system"}, {"content", sys}});
  for (const auto& t : req.turns) {
    TV_TRY(checkImages(t));
    if (t.role == kRoleModel) {
      // content is present even when empty, as in a turn that only calls tools.
      ordered_json m = {{"role", "assistant"}, {"content", t.text}};
      if (!t.tool_calls.empty()) {
        ordered_json calls = ordered_json::array();
        // This API takes the arguments as a string holding JSON, so the text is passed on without
        // parsing it; an empty one becomes "{}".
        for (const auto& c : t.tool_calls)
          calls.push_back({{"id", c.id},
                           {"type", "function"},
                           {"function", {{"name", c.name}, {"arguments", c.args.empty() ? "{}" : c.args}}}});
        m["tool_calls"] = std::move(calls);
      }
      messages.push_back(std::move(m));
      continue;
    }
    if (t.role == kRoleTool) {
      ordered_json m = {{"role", "tool"}, {"content", t.text}};
      // Empty values are left out instead of being sent as empty strings.
      if (!t.tool_call_id.empty()) m["tool_call_id"] = t.tool_call_id;
      if (!t.tool_name.empty()) m["name"] = t.tool_name;
      messages.push_back(std::move(m));
      continue;
    }
    if (t.images.empty()) {
      messages.push_back({{"role", "user"}, {"content", t.text}});
      continue;
    }
    ordered_json content = ordered_json::array({{{"type", "text"}, {"text", t.text}}});
    for (const auto& img : t.images) {
      auto url = imageDataURL(img.mime, img.data);
      if (!url) return fail(url.error());
      content.push_back({{"type", "image_url"}, {"image_url", {{"url", *url}}}});
    }
    messages.push_back({{"role", "user"}, {"content", std::move(content)}});
  }

  ordered_json body;
  body["model"] = req.model;
  body["messages"] = std::move(messages);
  if (!req.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& tool : req.tools) {
      ordered_json params;  // an empty schema goes out as null
      if (!tool.schema.empty()) {
        // Sent as written; only its validity is checked here, since an invalid
        // schema cannot be part of a JSON body.
        if (auto ok = parseRaw(tool.schema); !ok)
          return fail(wrap(ok.error(), "encode request body: schema of tool {}", quote(tool.name)));
        // The marker stands in for the schema until the body is encoded, so its spacing and number
        // formats go out unchanged.
        params = raw.mark(tool.schema);
      }
      tools.push_back(
          {{"type", "function"},
           {"function", {{"name", tool.name}, {"description", tool.desc}, {"parameters", std::move(params)}}}});
    }
    body["tools"] = std::move(tools);
  }
  body[p.max_output_field] = req.max_output;

  // `raw` must be the object that issued the markers; with another one they would stay in the body
  // as strings.
  return assemble(raw, body, p.base_url + "/v1/chat/completions", {{"Authorization", "Bearer " + std::string(key)}},
                  &decodeOpenAI);
}

Result<Reply> decodeOpenAI(std::string_view body) {
  auto doc = parseReply(body);
  if (!doc) return fail(doc.error());
  Reply r;
  TV_TRY(readString(*doc, "model", r.model, "model"));
  auto choice = firstOf(*doc, "choices");
  if (!choice) return fail(choice.error());
  // Without a choice the decoding goes on, so that finish() reports the missing text together with
  // the token counts.
  if (*choice) {
    const auto& first = **choice;
    auto msg = readObject(first, "message", "choices.message");
    if (!msg) return fail(msg.error());
    if (*msg) {
      // content is null in a reply that only calls tools, which leaves the text empty without
      // failing.
      TV_TRY(readString(**msg, "content", r.text, "choices.message.content"));
      auto calls = readArray(**msg, "tool_calls", "choices.message.tool_calls");
      if (!calls) return fail(calls.error());
      if (*calls) {
        for (const auto& c : **calls) {
          if (c.is_null()) continue;
          if (!c.is_object()) return fail(shapeError("tool_calls", "object", c));
          ToolCall call;
          TV_TRY(readString(c, "id", call.id, "tool_calls.id"));
          auto fn = readObject(c, "function", "tool_calls.function");
          if (!fn) return fail(fn.error());
          if (*fn) {
            TV_TRY(readString(**fn, "name", call.name, "tool_calls.function.name"));
            TV_TRY(readString(**fn, "arguments", call.args, "tool_calls.function.arguments"));
          }
          // Blank arguments become an empty object, so the call parses as JSON when it is sent
          // back in a later request.
          if (trimSpace(call.args).empty()) call.args = "{}";
          // A call is kept even when its id or name is empty, so code reading tool_calls has to
          // expect that.
          r.tool_calls.push_back(std::move(call));
        }
      }
    }
  }
  TV_TRY(readUsage(*doc, "usage", "prompt_tokens", "completion_tokens", r));
  return finish(std::move(r));
}

// ---- Gemini ----

Result<Composed> composeGoogle(std::string_view key, const Provider& p, const Request& req) {
  // The model is part of the URL here, not of the body, so it must be usable as one path segment;
  // this is settled before the turns are walked.
  auto segment = modelPathSegment(req.model);
  if (!segment) return fail(segment.error());
  RawValues raw;
  ordered_json contents = ordered_json::array();
  for (const auto& t : req.turns) {
    TV_TRY(checkImages(t));
    if (t.role == kRoleTool) {
      ordered_json part = {
          {"functionResponse", {{"name", t.tool_name}, {"response", {{"result", t.text}}}}}};
      // Neighbouring function responses share one user entry, and the first part tells such an
      // entry from an ordinary user turn. front() is valid because the entries built in this loop
      // hold at least one part.
      if (!contents.empty() && contents.back().value("role", "") == "user" &&
          contents.back()["parts"].front().contains("functionResponse")) {
        contents.back()["parts"].push_back(std::move(part));
      } else {
        contents.push_back({{"role", "user"}, {"parts", ordered_json::array({std::move(part)})}});
      }
      continue;
    }
    if (t.role == kRoleModel && !t.tool_calls.empty()) {
      ordered_json parts = ordered_json::array();
      if (!t.text.empty()) parts.push_back({{"text", t.text}});
      for (const auto& c : t.tool_calls) {
        // Empty arguments stand for a call without parameters. This API takes a JSON value where
        // OpenAI takes a string, so the text has to parse before it may be spliced in.
        std::string args = c.args.empty() ? "{}" : c.args;
        if (!parseRaw(args)) return fail(errorf("args tool {} không hợp lệ", quote(c.name)));
        ordered_json fc = {{"name", c.name}};
        // The parse above is only a check; the marker carries the text as written, so large
        // numbers are not reformatted.
        fc["args"] = raw.mark(std::move(args));
        parts.push_back({{"functionCall", std::move(fc)}});
      }
      contents.push_back({{"role", "model"}, {"parts", std::move(parts)}});
      continue;
    }
    ordered_json first = ordered_json::object();
    // With an empty text the first part stays an empty object, which keeps `parts` from being
    // empty.
    if (!t.text.empty()) first["text"] = t.text;
    ordered_json parts = ordered_json::array({std::move(first)});
    for (const auto& img : t.images) {
      auto data = imageBase64(img.mime, img.data);
      if (!data) return fail(data.error());
      parts.push_back({{"inline_data", {{"mime_type", img.mime}, {"data", *data}}}});
    }
    contents.push_back({{"role", isUserRole(t.role) ? "user" : "model"}, {"parts", std::move(parts)}});
  }

  ordered_json body;
  body["contents"] = std::move(contents);
  // The output limit sits inside generationConfig here, not at the top of the body, again under
  // the name from the provider's record.
  body["generationConfig"] = {{p.max_output_field, req.max_output}};
  if (!req.tools.empty()) {
    ordered_json decls = ordered_json::array();
    for (const auto& tool : req.tools) {
      auto schema = parseRaw(tool.schema);
      if (!schema) return fail(wrap(schema.error(), "schema tool {} không hợp lệ", quote(tool.name)));
      decls.push_back({{"name", tool.name}, {"description", tool.desc}, {"parameters", std::move(*schema)}});
    }
    // The functions are declared together in a single tools entry, not in one entry each.
    body["tools"] = ordered_json::array({{{"functionDeclarations", std::move(decls)}}});
  }
  if (auto sys = trimmedSystem(req); !sys.empty())
    body["systemInstruction"] = {{"parts", ordered_json::array({{{"text", sys}}})}};

  // The key travels in a header, so the URL does not contain it.
  return assemble(raw, body, p.base_url + "/v1beta/models/" + *segment + ":generateContent",
                  {{"x-goog-api-key", std::string(key)}}, &decodeGoogle);
}

Result<Reply> decodeGoogle(std::string_view body) {
  auto doc = parseReply(body);
  if (!doc) return fail(doc.error());
  Reply r;
  TV_TRY(readString(*doc, "modelVersion", r.model, "modelVersion"));
  auto candidate = firstOf(*doc, "candidates");
  if (!candidate) return fail(candidate.error());
  if (*candidate) {
    const auto& first = **candidate;
    auto content = readObject(first, "content", "candidates.content");
    if (!content) return fail(content.error());
    // Stays null when the candidate has no content or no parts; the loop is then skipped and
    // finish() decides.
    const ordered_json* parts = nullptr;
    if (*content) {
      auto p = readArray(**content, "parts", "candidates.content.parts");
      if (!p) return fail(p.error());
      parts = *p;
    }
    int calls = 0;
    if (parts) {
      for (const auto& part : *parts) {
        if (part.is_null()) continue;
        if (!part.is_object()) return fail(shapeError("parts", "object", part));
        std::string text;
        TV_TRY(readString(part, "text", text, "parts.text"));
        // A part may carry text and a call, so the text is taken before the call is looked for.
        r.text += text;
        auto fc = readObject(part, "functionCall", "parts.functionCall");
        if (!fc) return fail(fc.error());
        if (!*fc) continue;
        ToolCall call;
        TV_TRY(readString(**fc, "name", call.name, "parts.functionCall.name"));
        // Skipped before the counter moves, so a nameless call uses up no number.
        if (call.name.empty()) continue;
        // No id is read from this API, so calls are numbered in order: the first is "google-1".
        // Numbering restarts with the next reply, so an id is unique only within one;
        // composeGoogle ties results to calls by name instead.
        call.id = fmt::format("google-{}", ++calls);
        call.args = argsText(member(**fc, "args"));
        r.tool_calls.push_back(std::move(call));
      }
    }
  }
  TV_TRY(readUsage(*doc, "usageMetadata", "promptTokenCount", "candidatesTokenCount", r));
  return finish(std::move(r));
}

bool isVisionUnsupportedResponse(long status, std::string_view body) {
  // Statuses about the key or the quota are ruled out first, so classifyError can give them their
  // own states even if the body mentions images.
  if (status < 400 || status > 499 || status == 401 || status == 403 || status == 429) return false;
  std::string b = toLowerASCII(body);
  auto has = [&](std::string_view w) { return b.find(w) != std::string::npos; };
  // Both a word about images and a refusal are needed: "Image input is not supported" matches,
  // while "image too large" does not, since another image might pass.
  bool about_images = has("image") || has("vision") || has("multimodal");
  bool refusal = has("unsupported") || has("not supported") || has("does not support") || has("cannot accept");
  return about_images && refusal;
}

}  // namespace tv::llm
