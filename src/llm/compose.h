// Request composition and reply decoding for the three API styles: the
// Anthropic Messages API, the OpenAI Chat Completions API and the Gemini
// generateContent API. Nothing beyond what is listed per style is sent: no
// temperature, no streaming, no tool choice, no stop sequences.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "llm/provider.h"

namespace tv::llm {

using ReplyDecoder = Result<Reply> (*)(std::string_view body);

// One composed call: where it goes, what it carries, how it authenticates
// and how its 2xx body is read.
struct Composed {
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> auth_headers;
  ReplyDecoder decode = nullptr;
};

// The request's defaults (model, output limit) are already filled in.
Result<Composed> composeAnthropic(std::string_view key, const Provider& p, const Request& req);
Result<Composed> composeOpenAI(std::string_view key, const Provider& p, const Request& req);
Result<Composed> composeGoogle(std::string_view key, const Provider& p, const Request& req);

// An empty reply (no text, no tool call) fails with ErrNoText, carrying the
// decoded Reply as its payload (model and token counts); a body of the
// wrong shape fails with the JSON error.
Result<Reply> decodeAnthropic(std::string_view body);
Result<Reply> decodeOpenAI(std::string_view body);
Result<Reply> decodeGoogle(std::string_view body);

// True when a 4xx (not 401, 403, 429) body says the model takes no images.
bool isVisionUnsupportedResponse(long status, std::string_view body);

Result<std::string> imageBase64(std::string_view mime, std::string_view data);
Result<std::string> imageDataURL(std::string_view mime, std::string_view data);

// The error of a refused image request; it matches ErrVisionUnsupported.
Error visionUnsupportedError(std::string_view reason);

// The model id as one path segment: plain ids unchanged, anything that could
// leave the segment escaped; "", "." and ".." are refused.
Result<std::string> modelPathSegment(std::string_view model);

}  // namespace tv::llm
