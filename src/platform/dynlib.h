// A shared library opened on first use. The executable does not link the heavy
// libraries that only some of its work needs (libcurl, libarchive, libmagic):
// their functions are defined in our own code as forwarders that open the
// library here the first time one is called, so a command that never calls
// into it never loads it, nor the dozens of libraries it depends on.
#pragma once

#include <mutex>
#include <string>

namespace tv::platform {

class LazyLibrary {
 public:
  // `soname`: the name the loader looks up ("libcurl.so.4").
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of `name` in the library, opening it on the first call;
  // nullptr when the library cannot be opened or lacks the symbol (the
  // loader's reason goes to standard error once).
  void* symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  std::once_flag told_;
};

}  // namespace tv::platform

// Defines the C function `name` as a forwarder to the same function of `lib`:
// `fallback` is returned when the library or the function cannot be had.
// The address is looked up once.
#define TV_LAZY_FORWARD(lib, ret, name, params, args, fallback)                   \
  extern "C" ret(name) params {                                                   \
    using Fn = ret(*) params;                                                     \
    static Fn fn = reinterpret_cast<Fn>((lib).symbol(#name));                     \
    if (!fn) return fallback;                                                     \
    return fn args;                                                               \
  }
