// The JSON reader of request bodies and stored documents: the strict and
// lenient parsers, the Go-compatible encoder, and the record codec over the
// records the HTTP handlers decode bodies into.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "ipc/codec.h"
#include "ipc/records.h"
#include "projects/feature.h"
#include "session/wire.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace {

using namespace tv;

// Parsing what the encoder wrote must give the same text back. One round is
// not always exact: "-0" and "5.0" come back as the integers 0 and 5, so the
// check is that the second round is a fixed point.
void checkEncodingSettles(const nlohmann::ordered_json& v) {
  std::string first = encodeJSON(v);
  TV_FUZZ_EXPECT(validUTF8(first), first);
  auto again = parseJSONStrict(first);
  TV_FUZZ_EXPECT(again.has_value(), first + " -> " + (again ? "" : again.error().message()));
  std::string second = encodeJSON(*again);
  auto third = parseJSONStrict(second);
  TV_FUZZ_EXPECT(third.has_value(), second);
  TV_FUZZ_EXPECT(encodeJSON(*third) == second, first + " -> " + second);

  // The indented form reads back as the compact one does.
  auto indented = parseJSONStrict(encodeJSON(v, 2));
  TV_FUZZ_EXPECT(indented.has_value() && encodeJSON(*indented) == second, first + " -> " + second);
}

// A record decoded from a body the way the handlers read it (strict), then
// encoded and decoded again, encodes the same. `prepared` is the value the
// handler starts from; the second decode starts from a plain record, which
// omitted keys cannot tell apart from a prepared one.
template <class R>
void checkRecord(std::string_view text, const R& prepared) {
  R strict = prepared;
  if (!ipc::decodeTextInto(text, strict, ipc::DecodeMode::kStrict).ok()) return;

  std::string encoded = ipc::encode(strict);
  TV_FUZZ_EXPECT(validUTF8(encoded), encoded);
  R back{};
  Error e = ipc::decodeTextInto(encoded, back, ipc::DecodeMode::kStrict);
  TV_FUZZ_EXPECT(e.ok(), encoded + " -> " + e.message());
  TV_FUZZ_EXPECT(ipc::encode(back) == encoded, encoded + " -> " + ipc::encode(back));

  // Whatever the strict reader takes, the lenient one reads alike.
  R lenient = prepared;
  e = ipc::decodeTextInto(text, lenient, ipc::DecodeMode::kLenient);
  TV_FUZZ_EXPECT(e.ok(), e.message());
  TV_FUZZ_EXPECT(ipc::encode(lenient) == encoded, encoded);
}

// Stored documents are lists read leniently.
template <class R>
void checkRecordList(std::string_view text) {
  auto list = ipc::decodeList<R>(text);
  if (!list) return;
  std::string encoded = ipc::encode(*list);
  auto back = ipc::decodeList<R>(encoded);
  TV_FUZZ_EXPECT(back.has_value(), encoded);
  TV_FUZZ_EXPECT(ipc::encode(*back) == encoded, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = parseJSONStrict(text);
  auto lenient = parseJSONLenient(text);
  if (strict) {
    checkEncodingSettles(*strict);
    // The lenient parser accepts everything the strict one does, as the same value.
    TV_FUZZ_EXPECT(lenient.has_value(), std::string(text));
    TV_FUZZ_EXPECT(encodeJSON(*lenient) == encodeJSON(*strict), std::string(text));
  }
  if (lenient) checkEncodingSettles(*lenient);

  checkRecord(text, session::SpawnRequest{});
  checkRecord(text, session::PromptRequest{});
  checkRecord(text, ipc::ShutdownRequest{});
  checkRecord(text, projects::ProjectNoteRequest{});
  store::Session session;
  session.tuning.smart_remind = true;  // as the session change route starts
  checkRecord(text, session);
  store::Project project;
  project.tuning.smart_remind = true;  // as the project routes start
  checkRecord(text, project);
  checkRecord(text, store::BrainConfig{});
  checkRecordList<store::Project>(text);
  return 0;
}
