// libarchive, opened on first use (platform/dynlib.h): only unpacking a
// downloaded agent release needs it, so the executable does not link it (nor
// the ICU and libxml2 it brings).
#include <archive.h>
#include <archive_entry.h>

#include "platform/dynlib.h"

namespace {

// Every forward below goes through this one object, so a handle made by one libarchive function is
// passed on to the same loaded library.
tv::platform::LazyLibrary& archiveLibrary() {
  static tv::platform::LazyLibrary lib("libarchive.so.13");
  return lib;
}

}  // namespace

// Defines a function under libarchive's own name, so callers use archive.h as if the library were
// linked. The return type and params have to match the header's declaration, and args repeats the
// parameter names for the forwarded call.
#define TV_ARCHIVE(ret, name, params, args, fallback) \
  TV_LAZY_FORWARD(archiveLibrary(), ret, name, params, args, fallback)

// The fallbacks look like libarchive's own failures: a null handle here, ARCHIVE_FATAL (a negative
// number, also for archive_read_data's byte count) from the other read calls, and null or 0 from
// the entry getters.
TV_ARCHIVE(archive*, archive_read_new, (void), (), nullptr)
TV_ARCHIVE(int, archive_read_support_filter_gzip, (archive * a), (a), ARCHIVE_FATAL)
TV_ARCHIVE(int, archive_read_support_format_tar, (archive * a), (a), ARCHIVE_FATAL)
TV_ARCHIVE(int, archive_read_support_format_zip, (archive * a), (a), ARCHIVE_FATAL)
TV_ARCHIVE(int, archive_read_support_format_zip_seekable, (archive * a), (a), ARCHIVE_FATAL)
TV_ARCHIVE(int, archive_read_open_memory, (archive * a, const void* buf, size_t n), (a, buf, n), ARCHIVE_FATAL)
TV_ARCHIVE(int, archive_read_next_header, (archive * a, archive_entry** e), (a, e), ARCHIVE_FATAL)
TV_ARCHIVE(la_ssize_t, archive_read_data, (archive * a, void* buf, size_t n), (a, buf, n), ARCHIVE_FATAL)
TV_ARCHIVE(int, archive_read_free, (archive * a), (a), ARCHIVE_FATAL)
TV_ARCHIVE(const char*, archive_error_string, (archive * a), (a), "libarchive cannot be loaded")
TV_ARCHIVE(__LA_MODE_T, archive_entry_filetype, (archive_entry * e), (e), 0)
TV_ARCHIVE(const char*, archive_entry_hardlink, (archive_entry * e), (e), nullptr)
TV_ARCHIVE(const char*, archive_entry_pathname, (archive_entry * e), (e), nullptr)
TV_ARCHIVE(const char*, archive_entry_symlink, (archive_entry * e), (e), nullptr)
TV_ARCHIVE(la_int64_t, archive_entry_size, (archive_entry * e), (e), 0)
TV_ARCHIVE(int, archive_entry_size_is_set, (archive_entry * e), (e), 0)
