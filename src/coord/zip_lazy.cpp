// libzip, opened on first use (platform/dynlib.h): only the ZIP bundle of a
// hand-off version needs it, so the executable does not link it (nor the
// bzip2 library it brings).
#include <zip.h>

#include "platform/dynlib.h"

namespace {

// The function-local static is built on the first call, and the language makes that safe when
// several threads arrive at once. Every forwarder below shares this one object. The 4 in the
// library name is its binary interface number, so the zip.h used to build must describe that same
// interface.
tv::platform::LazyLibrary& zipLibrary() {
  static tv::platform::LazyLibrary lib("libzip.so.4");
  return lib;
}

}  // namespace

// Defines a function with libzip's own name and signature, so callers include zip.h as usual. The
// parameters must agree with the header and the arguments must repeat them in order. The fallback
// stands in when the library cannot be loaded, and follows libzip's own way of failing:
// zip_open_from_source gives nullptr and zip_file_add gives -1, so a caller's normal checks catch
// it. zip_error_init then does nothing, and zip_error_strerror returns a fixed text without
// reading the error object. A new libzip call needs its own line here.
#define TV_ZIP(ret, name, params, args, fallback) TV_LAZY_FORWARD(zipLibrary(), ret, name, params, args, fallback)

// Writing an archive into a buffer.
TV_ZIP(void, zip_error_init, (zip_error_t * e), (e), void())
TV_ZIP(void, zip_error_fini, (zip_error_t * e), (e), void())
TV_ZIP(const char*, zip_error_strerror, (zip_error_t * e), (e), "libzip cannot be loaded")
TV_ZIP(zip_error_t*, zip_get_error, (zip_t * za), (za), nullptr)
TV_ZIP(zip_source_t*, zip_source_buffer_create, (const void* data, zip_uint64_t n, int freep, zip_error_t* e),
       (data, n, freep, e), nullptr)
TV_ZIP(zip_source_t*, zip_source_buffer, (zip_t * za, const void* data, zip_uint64_t n, int freep),
       (za, data, n, freep), nullptr)
TV_ZIP(zip_t*, zip_open_from_source, (zip_source_t * s, int flags, zip_error_t* e), (s, flags, e), nullptr)
TV_ZIP(void, zip_source_keep, (zip_source_t * s), (s), void())
TV_ZIP(void, zip_source_free, (zip_source_t * s), (s), void())
TV_ZIP(zip_int64_t, zip_file_add, (zip_t * za, const char* name, zip_source_t* s, zip_flags_t flags),
       (za, name, s, flags), -1)
TV_ZIP(int, zip_set_file_compression, (zip_t * za, zip_uint64_t i, zip_int32_t method, zip_uint32_t flags),
       (za, i, method, flags), -1)
TV_ZIP(int, zip_file_set_dostime, (zip_t * za, zip_uint64_t i, zip_uint16_t t, zip_uint16_t d, zip_flags_t flags),
       (za, i, t, d, flags), -1)
TV_ZIP(int, zip_close, (zip_t * za), (za), -1)
TV_ZIP(void, zip_discard, (zip_t * za), (za), void())
TV_ZIP(int, zip_source_open, (zip_source_t * s), (s), -1)
TV_ZIP(int, zip_source_close, (zip_source_t * s), (s), -1)
TV_ZIP(int, zip_source_seek, (zip_source_t * s, zip_int64_t off, int whence), (s, off, whence), -1)
TV_ZIP(zip_int64_t, zip_source_tell, (zip_source_t * s), (s), -1)
TV_ZIP(zip_int64_t, zip_source_read, (zip_source_t * s, void* buf, zip_uint64_t n), (s, buf, n), -1)

// Reading one back (the tests and benchmarks check what was written).
TV_ZIP(zip_int64_t, zip_get_num_entries, (zip_t * za, zip_flags_t flags), (za, flags), -1)
TV_ZIP(void, zip_stat_init, (zip_stat_t * st), (st), void())
TV_ZIP(int, zip_stat_index, (zip_t * za, zip_uint64_t i, zip_flags_t flags, zip_stat_t* st), (za, i, flags, st), -1)
TV_ZIP(zip_file_t*, zip_fopen_index, (zip_t * za, zip_uint64_t i, zip_flags_t flags), (za, i, flags), nullptr)
TV_ZIP(zip_int64_t, zip_fread, (zip_file_t * f, void* buf, zip_uint64_t n), (f, buf, n), -1)
TV_ZIP(int, zip_fclose, (zip_file_t * f), (f), -1)
TV_ZIP(zip_int16_t, zip_file_extra_fields_count, (zip_t * za, zip_uint64_t i, zip_flags_t flags), (za, i, flags), -1)
TV_ZIP(const char*, zip_get_archive_comment, (zip_t * za, int* len, zip_flags_t flags), (za, len, flags), nullptr)
