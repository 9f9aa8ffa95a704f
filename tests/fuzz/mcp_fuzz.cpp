// The MCP endpoint's readers of request bodies: the raw scanner behind the
// id guard and the id echo, the id check itself, and the JSON-RPC server
// over a body (with no tools: the framing alone).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz/fuzz_check.h"
#include "mcp/guard.h"
#include "mcp/rawjson.h"
#include "mcp/server.h"

namespace {

using namespace tv;
using OJ = nlohmann::ordered_json;

// What the parser reads as an array or an object, the scanner splits alike:
// the same elements, and the member "id" as the parser sees it.
void checkScannerAgrees(std::string_view text) {
  auto parsed = parseJSONStrict(text);
  if (!parsed) return;
  if (parsed->is_array()) {
    auto elems = mcp::rawArrayElements(text);
    TV_FUZZ_EXPECT(elems.has_value(), std::string(text));
    TV_FUZZ_EXPECT(elems->size() == parsed->size(), std::string(text));
    for (size_t i = 0; i < elems->size(); ++i) {
      auto one = parseJSONStrict((*elems)[i]);
      TV_FUZZ_EXPECT(one && *one == (*parsed)[i], std::string((*elems)[i]));
    }
  }
  if (parsed->is_object()) {
    auto id = mcp::rawMember(text, "id");
    TV_FUZZ_EXPECT(id.has_value(), std::string(text));
    if (parsed->contains("id")) {
      auto one = parseJSONStrict(*id);
      TV_FUZZ_EXPECT(one && *one == (*parsed)["id"], std::string(*id));
    } else {
      TV_FUZZ_EXPECT(id->empty(), std::string(*id));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkScannerAgrees(text);
  (void)mcp::validateMCPRequestIDs(text);

  static const mcp::Server server({"tellvane", "v0", ""}, {}, nullptr);
  auto reply = server.handleBody(background(), text);
  TV_FUZZ_EXPECT(reply.status == 200 || reply.status == 202 || reply.status == 400, std::to_string(reply.status));
  TV_FUZZ_EXPECT((reply.status == 202) == reply.body.empty(), reply.body);
  if (!reply.body.empty()) TV_FUZZ_EXPECT(parseJSONStrict(reply.body).has_value(), reply.body);
  return 0;
}
