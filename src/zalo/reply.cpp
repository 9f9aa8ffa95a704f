/*
 * Matches a reply's Authorization header against the batch id.
 */
#include "zalo/reply.h"

#include "http/auth.h"

namespace tv::zalo {

bool zcaReplyBearerValid(std::string_view authorization, std::string_view batch_id) {
  constexpr std::string_view kScheme = "Bearer ";
  // Without the empty check, a bare "Bearer " would match an empty id.
  if (batch_id.empty() || !authorization.starts_with(kScheme)) return false;
  return http::equalConstantTime(authorization.substr(kScheme.size()), batch_id);
}

}  // namespace tv::zalo
