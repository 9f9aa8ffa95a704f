// libmagic, opened on first use (platform/dynlib.h): only a preview of a
// file of unknown kind needs it, so the executable does not link it.
#include <magic.h>

#include "platform/dynlib.h"

namespace {

tv::platform::LazyLibrary& magicLibrary() {
  static tv::platform::LazyLibrary lib("libmagic.so.1");
  return lib;
}

}  // namespace

#define TV_MAGIC(ret, name, params, args, fallback) TV_LAZY_FORWARD(magicLibrary(), ret, name, params, args, fallback)

TV_MAGIC(magic_t, magic_open, (int flags), (flags), nullptr)
TV_MAGIC(void, magic_close, (magic_t m), (m), void())
TV_MAGIC(int, magic_load, (magic_t m, const char* file), (m, file), -1)
TV_MAGIC(const char*, magic_buffer, (magic_t m, const void* buf, size_t n), (m, buf, n), nullptr)
