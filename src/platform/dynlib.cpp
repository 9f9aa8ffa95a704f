/*
 * Opens a shared library on the first symbol lookup and resolves names in it; a failed open is not
 * retried, so later lookups also give nullptr.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cstdio>

namespace tv::platform {

void* LazyLibrary::symbol(const char* name) {
  std::call_once(opened_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
  void* sym = handle_ ? ::dlsym(handle_, name) : nullptr;
  if (!sym) {
    const char* why = ::dlerror();
    std::call_once(told_, [&] {
      std::fprintf(stderr, "tellvane: cannot use %s (%s): %s\n", soname_, name, why ? why : "not found");
    });
  }
  return sym;
}

}  // namespace tv::platform
