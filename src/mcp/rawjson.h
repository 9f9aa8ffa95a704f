// The raw texts of JSON values inside a message, for what must be judged
// before decoding (the request guard's id check) or sent back exactly as it
// came (a request id: a number of 20 digits does not fit in 64 bits).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tv::mcp {

// The elements of a JSON array text, each as written (white space trimmed);
// nullopt when the text is not one well-formed array.
std::optional<std::vector<std::string_view>> rawArrayElements(std::string_view text);

// The value of member `key` of a JSON object text as written (white space
// trimmed; "" when the member is absent; the last one when repeated);
// nullopt when the text is not one well-formed object.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);

}  // namespace tv::mcp
