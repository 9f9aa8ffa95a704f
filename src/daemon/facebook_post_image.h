// The pictures of a Facebook post: each downloaded from a public address
// through the gateway's public-address fetcher (the address and every
// redirect target checked, the connection pinned to a checked address), at
// most 3 redirects, 12 s and 15 MiB, and only the picture types Facebook
// takes, into a new file of the temporary folder that only its owner reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/facebook_post.h"
#include "llm/fetch_url.h"

namespace tv::daemon {

inline constexpr size_t kFacebookPostImageCap = 15u << 20;

// The file extension for a reply's Content-Type.
Result<std::string> facebookPostImageExtension(std::string_view content_type);

// Downloads one picture. `fetcher` absent: a fresh one with the system
// resolver and real connections. `temp_dir` empty: the system's temporary
// folder. On failure nothing is left behind.
Result<browser::FacebookPostImage> downloadFacebookPostImage(const Ctx& ctx, const llm::PublicUrlFetcher* fetcher,
                                                             std::string_view raw_url, const std::string& temp_dir = "");

}  // namespace tv::daemon
