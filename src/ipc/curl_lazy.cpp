// libcurl, opened on first use (platform/dynlib.h): the executable does not
// link it, so the command line's calls to the daemon, which never use it
// (ipc/loopback_http.h), start without its 29 libraries. Only the functions
// the daemon calls are forwarded.
#include <curl/curl.h>

#include <cstdarg>

#include "platform/dynlib.h"

namespace {

tv::platform::LazyLibrary& curlLibrary() {
  static tv::platform::LazyLibrary lib("libcurl.so.4");
  return lib;
}

constexpr const char* kCurlMissing = "libcurl cannot be loaded";

}  // namespace

#define TV_CURL(ret, name, params, args, fallback) TV_LAZY_FORWARD(curlLibrary(), ret, name, params, args, fallback)

TV_CURL(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
TV_CURL(CURL*, curl_easy_init, (void), (), nullptr)
TV_CURL(void, curl_easy_cleanup, (CURL * h), (h), void())
TV_CURL(const char*, curl_easy_strerror, (CURLcode c), (c), kCurlMissing)
TV_CURL(curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s), nullptr)
TV_CURL(void, curl_slist_free_all, (curl_slist * l), (l), void())
TV_CURL(void, curl_free, (void* p), (p), void())
TV_CURL(CURLU*, curl_url, (void), (), nullptr)
TV_CURL(void, curl_url_cleanup, (CURLU * u), (u), void())
TV_CURL(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
        (u, what, part, flags), CURLUE_OUT_OF_MEMORY)
TV_CURL(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags), (u, what, part, flags),
        CURLUE_OUT_OF_MEMORY)
TV_CURL(const char*, curl_url_strerror, (CURLUcode c), (c), kCurlMissing)
TV_CURL(CURLM*, curl_multi_init, (void), (), nullptr)
TV_CURL(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
TV_CURL(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
TV_CURL(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_INTERNAL_ERROR)
TV_CURL(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd* fds, unsigned int n, int ms, int* ret),
        (m, fds, n, ms, ret), CURLM_INTERNAL_ERROR)
TV_CURL(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
TV_CURL(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
TV_CURL(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left), nullptr)
TV_CURL(const char*, curl_multi_strerror, (CURLMcode c), (c), kCurlMissing)

// The one variadic function: its third argument's type follows from the
// option's number (curl.h's CURLOPTTYPE_* ranges), so it is read as that type
// and passed on as it came.
extern "C" CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  using Fn = CURLcode (*)(CURL*, CURLoption, ...);
  static Fn fn = reinterpret_cast<Fn>(curlLibrary().symbol("curl_easy_setopt"));
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = fn(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = fn(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}
