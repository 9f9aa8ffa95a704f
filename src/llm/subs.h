// The pure rules about subscription accounts and images: the ledger ids of
// subscription candidates, the choice of a provider's or an account's models
// from the proxy's catalogue, which models read images, the image ticket that
// travels at the end of a prompt, and the login link in the proxy's output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace tv::llm {

// One model of the proxy's catalogue (its models list: {"data": [...]}).
struct ModelCPA {
  std::string id;        // JSON "id"; an account's models carry "<prefix>/"
  std::string provider;  // JSON "owned_by"
};

// "sub:" and the code, trimmed and lower-cased.
std::string newSubID(std::string_view code);
// "sub:<code>#" and 16 hex digits of SHA-256(code, a zero byte, the trimmed
// file name).
std::string newSubAccountID(std::string_view code, std::string_view file_name);
// The code as written, when `id` is "sub:" and something without "#".
bool parseSubID(std::string_view id, std::string& code);
// "sub:", a non-empty code, "#" and exactly 16 hex digits (either case).
bool parseSubAccountID(std::string_view id, std::string& code, std::string& hash);

// The provider's text models, best first (priority names when the catalogue
// is empty).
std::vector<std::string> subModelChoices(const std::vector<ModelCPA>& catalogue, const SubProvider& sub);
// One account's text models, best first, without its prefix.
std::vector<std::string> subAccountModelChoices(std::string_view prefix, const std::vector<ModelCPA>& catalogue,
                                                const SubProvider& sub);
std::string pickSubModel(const std::vector<ModelCPA>& catalogue, bool strong, const SubProvider& sub);
std::string pickSubAccountModel(std::string_view prefix, const std::vector<ModelCPA>& catalogue, bool strong,
                                const SubProvider& sub);

// True when the lower-case name contains "image".
bool looksLikeImageModel(std::string_view model);
bool modelSupportsVision(std::string_view model);
// The preferred model, then the list: trimmed, vision models only, each name
// once without regard to case, in its first spelling.
std::vector<std::string> visionModelChoices(std::string_view preferred, const std::vector<std::string>& models);

inline constexpr std::string_view kZcaVisionMarkerOpen = "[[tellvane:zalo-vision:";
// The marker of a valid ticket (32 hex digits), else empty.
std::string zcaVisionTicketMarker(std::string_view ticket);
struct VisionTicketSplit {
  std::string prompt;
  std::string ticket;  // empty: the prompt carried none
};
// Splits a marker off the very end of the prompt.
VisionTicketSplit takeZcaVisionTicket(std::string_view prompt);

// The first value of `name` in a raw URL query ("+" a space); pairs that do
// not decode, or that hold a ";", are skipped. Empty when none.
std::string firstQueryValue(std::string_view query, std::string_view name);

// Picks the login link and user code out of the proxy's login output, fed one
// line at a time by the one reader of that output.
class LinkFilter {
 public:
  // True when this line yielded a login link (url() and userCode() are then
  // the new pair).
  bool feed(std::string_view line);
  const std::string& url() const { return url_; }
  const std::string& userCode() const { return user_code_; }

 private:
  bool armed_ = false;
  std::string url_;
  std::string user_code_;
};

}  // namespace tv::llm
