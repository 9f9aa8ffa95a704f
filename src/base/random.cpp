/*
 * Draws bytes from the kernel and renders them as hexadecimal text; a failure at either step is
 * returned as an Error rather than partial output.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace tv {

Error secureRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than requested, so each pass asks only for the remainder.
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return wrap(errnoError(errno), "getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return Error();
}

Result<std::string> randomHex(size_t n, const RandomSource& source) {
  std::vector<unsigned char> buf(n);
  if (Error e = source(buf.data(), n); !e.ok()) return fail(e);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

}  // namespace tv
