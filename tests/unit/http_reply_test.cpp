/*
 * Checks how routes write and read JSON: writeJSON and writeErr against a Recorder, readJSON
 * against a body held in memory. Reading needs a record description, so Probe gets its own
 * describe specialization, declared before the tests and defined after them. readInto wraps each
 * body in a fresh request, while the caller keeps the record, so a test can read into the same one
 * twice.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "ipc/codec.h"
#include "support/assert_ok.h"
#include "support/http_doubles.h"

namespace tv::http {
// A request record with a text, a flag and a number, as routes have them.
struct Probe {
  bool force = false;
  // Not the type's empty value, like the 7 below, so a member left alone can be told from one that
  // was reset.
  std::string name = "preset";
  int64_t n = 7;
};
}

namespace tv::ipc {
// An explicit specialization must be declared before the first use that would instantiate the
// template; the readJSON call below may be that use.
template <>
const RecordDesc& describe<http::Probe>();
}

namespace tv::http {
namespace {

using tv::test::Recorder;
using tv::test::StringBody;
using ojson = nlohmann::ordered_json;


Error readInto(std::string body, Probe& rec, bool* closed = nullptr) {
  StringBody src(std::move(body));
  Request r;
  r.body = &src;
  Error e = readJSON(r, rec);
  if (closed) *closed = src.close_after;
  return e;
}

TEST(HttpReply, WritesCompactEscapedJSONWithOneLineFeed) {
  Recorder w;
  w.headers.set("Allow", "GET");
  ojson v = ojson::object();
  // The last three bytes are U+2028, which must leave as an escape, as must <, > and &; the single
  // quotes stay. The key "b" is set before "a" and must stay first, hence the ordered type.
  v["b"] = "<a href='x'>&</a>\xE2\x80\xA8";
  v["a"] = 1;
  // The byte 0xff is not valid UTF-8; it is replaced by U+FFFD instead of failing the reply.
  v["bad"] = std::string("x\xff");
  writeJSON(w, 201, v, nullptr);
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "{\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\\u2028\",\"a\":1,\"bad\":\"x\\ufffd\"}\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.get("Allow"), "GET");

  Recorder e;
  writeErr(e, 400, "", nullptr);
  EXPECT_EQ(e.body, "{\"error\":\"\"}\n");

  // NaN has no JSON form: the status still goes out, with an empty body rather than the null that
  // nlohmann's dump would give.
  Recorder nan;
  writeJSON(nan, 200, ojson(std::nan("")), nullptr);
  EXPECT_EQ(nan.code, 200);
  EXPECT_EQ(nan.body, "");
}

TEST(HttpReply, ReadsExactlyOneValueIntoTheRecord) {
  struct Case {
    std::string body;
    std::string err;  // "" = accepted
  };
  std::vector<Case> cases = {
      {"{\"force\":true}", ""},
      {"{\"force\":true}\n", ""},
      {"  {\"FORCE\":true} \t\r\n", ""},
      {"null", ""},
      {"", "invalid JSON body: EOF"},
      {"  \n", "invalid JSON body: EOF"},
      {"{\"force\":true", "invalid JSON body: unexpected EOF"},
      {"{\"name\":\"cut", "invalid JSON body: unexpected EOF"},
      {"{\"force\":true}{}", "invalid JSON body: only one JSON value is allowed"},
      {"{\"force\":true} 5", "invalid JSON body: only one JSON value is allowed"},
      {"{\"force\":true,\"extra\":1}", "invalid JSON body: json: unknown field \"extra\""},
      {"{\"fo\\\"rce\":1}", "invalid JSON body: json: unknown field \"fo\\\"rce\""},
      {"\xEF\xBB\xBF{}", "invalid JSON body: "},
      {"{\"force\":\"yes\"}", "invalid JSON body: json: cannot unmarshal string"},
      {"{\"n\":1.5}", "invalid JSON body: json: cannot unmarshal number"},
      {"[]", "invalid JSON body: json: cannot unmarshal array"},
      {"{\"name\":\"caf\xE9\"}", "invalid JSON body: body must be UTF-8"},
  };
  // Errors are compared by their start, so the row with a byte order mark pins down no more than
  // the common prefix.
  for (const auto& c : cases) {
    Probe rec;
    Error e = readInto(c.body, rec);
    if (c.err.empty()) {
      EXPECT_OK(e) << c.body;
    } else {
      EXPECT_TRUE(e.message().starts_with(c.err)) << c.body << ": " << e.message();
    }
  }
  Probe rec;
  // A repeated key is accepted and its last value wins.
  ASSERT_OK(readInto("{\"force\":true,\"name\":\"a\",\"name\":\"b\"}", rec));
  EXPECT_TRUE(rec.force);
  EXPECT_EQ(rec.name, "b");
  EXPECT_EQ(rec.n, 7);  // untouched members keep the handler's defaults
  Probe kept;
  // A null leaves what it stands for untouched, be it the whole record or one member.
  ASSERT_OK(readInto("null", kept));
  EXPECT_EQ(kept.name, "preset");
  ASSERT_OK(readInto("{\"name\":null}", kept));
  EXPECT_EQ(kept.name, "preset");
}

TEST(HttpReply, HoldsTheBodyLimitForEveryByte) {
  // The 11 is the JSON around the text: nine characters up to the opening quote of the value and
  // two to close it.
  std::string exact = "{\"name\":\"" + std::string(kMaxJSONBody - 11, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxJSONBody);
  Probe rec;
  bool closed = false;
  EXPECT_OK(readInto(exact, rec, &closed));
  EXPECT_FALSE(closed);

  // One space more is too much, though the value before it is complete. Trailing space counts
  // towards the limit, as the short {} with its long tail shows too.
  Error over = readInto(exact + " ", rec, &closed);
  EXPECT_EQ(over.message(), "invalid JSON body: http: request body too large");
  EXPECT_TRUE(closed);
  EXPECT_EQ(readInto("{}" + std::string(kMaxJSONBody, ' '), rec).message(),
            "invalid JSON body: http: request body too large");
}

}  // namespace
}  // namespace tv::http

namespace tv::ipc {
template <>
const RecordDesc& describe<http::Probe>() {
  using R = http::Probe;
  static const RecordDesc d("Probe", {field<&R::force>("force"), field<&R::name>("name"), field<&R::n>("n")});
  return d;
}
}  // namespace tv::ipc
