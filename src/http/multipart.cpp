// GMime's headers bring glib's macros; this file is compiled on its own
// (outside the unity batches) so they reach no other source.
#include "http/multipart.h"

#include <gmime/gmime.h>

#include <mutex>

#include "platform/dynlib.h"

namespace {

// A function-local static is constructed on the first call, and only once even when threads race
// to it.
tv::platform::LazyLibrary& gmimeLibrary() {
  static tv::platform::LazyLibrary lib("libgmime-3.0.so.0");
  return lib;
}
tv::platform::LazyLibrary& gobjectLibrary() {
  static tv::platform::LazyLibrary lib("libgobject-2.0.so.0");
  return lib;
}

}  // namespace

// Each use defines a function with the library's own name and signature that forwards to the
// loaded library, so the code below reads like ordinary GMime calls. The last argument is the
// value returned when forwarding is impossible.
#define TV_GMIME(ret, name, params, args, fallback) TV_LAZY_FORWARD(gmimeLibrary(), ret, name, params, args, fallback)
#define TV_GOBJECT(ret, name, params, args, fallback) \
  TV_LAZY_FORWARD(gobjectLibrary(), ret, name, params, args, fallback)

// The fallbacks are values the callers already treat as failure: null pointers, type 0, and -1 for
// the stream write, which is tested with < 0.
TV_GMIME(void, g_mime_init, (void), (), void())
TV_GMIME(GType, g_mime_multipart_get_type, (void), (), 0)
TV_GMIME(GType, g_mime_part_get_type, (void), (), 0)
TV_GMIME(GMimeContentType*, g_mime_content_type_parse, (GMimeParserOptions * options, const char* str),
         (options, str), nullptr)
TV_GMIME(const char*, g_mime_content_type_get_media_type, (GMimeContentType * content_type), (content_type), nullptr)
TV_GMIME(const char*, g_mime_content_type_get_media_subtype, (GMimeContentType * content_type), (content_type),
         nullptr)
TV_GMIME(const char*, g_mime_content_type_get_parameter, (GMimeContentType * content_type, const char* name),
         (content_type, name), nullptr)
TV_GMIME(GMimeStream*, g_mime_stream_mem_new, (void), (), nullptr)
TV_GMIME(GMimeStream*, g_mime_stream_mem_new_with_buffer, (const char* buffer, size_t len), (buffer, len), nullptr)
TV_GMIME(GByteArray*, g_mime_stream_mem_get_byte_array, (GMimeStreamMem * mem), (mem), nullptr)
TV_GMIME(GMimeParser*, g_mime_parser_new_with_stream, (GMimeStream * stream), (stream), nullptr)
TV_GMIME(GMimeObject*, g_mime_parser_construct_part, (GMimeParser * parser, GMimeParserOptions* options),
         (parser, options), nullptr)
TV_GMIME(int, g_mime_multipart_get_count, (GMimeMultipart * multipart), (multipart), 0)
TV_GMIME(GMimeObject*, g_mime_multipart_get_part, (GMimeMultipart * multipart, int index), (multipart, index),
         nullptr)
TV_GMIME(GMimeContentDisposition*, g_mime_object_get_content_disposition, (GMimeObject * object), (object), nullptr)
TV_GMIME(const char*, g_mime_content_disposition_get_parameter,
         (GMimeContentDisposition * disposition, const char* name), (disposition, name), nullptr)
TV_GMIME(GMimeDataWrapper*, g_mime_part_get_content, (GMimePart * mime_part), (mime_part), nullptr)
TV_GMIME(ssize_t, g_mime_data_wrapper_write_to_stream, (GMimeDataWrapper * wrapper, GMimeStream* stream),
         (wrapper, stream), -1)
TV_GOBJECT(void, g_object_unref, (gpointer object), (object), void())
TV_GOBJECT(gboolean, g_type_check_instance_is_a, (GTypeInstance * instance, GType iface_type),
           (instance, iface_type), FALSE)

namespace tv::http {

namespace {

// Drops one GObject reference when it goes out of scope.
struct Unref {
  // May be null. The destructor skips it, so a guard can be declared right after the call that
  // yields the object and before the null check.
  void* obj = nullptr;
  ~Unref() {
    if (obj) g_object_unref(obj);
  }
};

bool gmimeReady() {
  // Requests arriving together initialise GMime once, and the others wait for the outcome. A
  // failure is remembered as well: the library is not tried again in this process.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    g_mime_init();
    // The forwarders answer 0 when the library cannot be opened.
    ready = g_mime_multipart_get_type() != 0;
  });
  return ready;
}

// GMime returns null for a missing parameter; here missing and empty become the same "", and the
// callers below rely on that.
std::string textOr(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

const FormPart* MultipartForm::file(std::string_view name) const {
  // The returned pointer refers into `parts`, so it is good only while the form lives and the
  // vector is not changed.
  for (const FormPart& p : parts)
    if (p.is_file && p.name == name) return &p;
  return nullptr;
}

std::string MultipartForm::value(std::string_view name) const {
  // A field sent empty and a field not sent both give ""; callers that need to tell them apart
  // must look through `parts`.
  for (const FormPart& p : parts)
    if (!p.is_file && p.name == name) return p.data;
  return std::string();
}

Result<MultipartForm> parseMultipartForm(std::string_view content_type, std::string_view body) {
  if (!gmimeReady()) return fail(Error("multipart reader unavailable (libgmime-3.0)"));
  // The header goes in front of the body as MIME text: a line break inside
  // it would add headers of the caller's choosing.
  if (content_type.find_first_of("\r\n") != std::string_view::npos || content_type.empty())
    return fail(Error("request Content-Type isn't multipart/form-data"));
  // A string_view need not end in a NUL, which the C parser requires, so the header is copied
  // first.
  const std::string ct(content_type);
  GMimeContentType* type = g_mime_content_type_parse(nullptr, ct.c_str());
  Unref type_ref{type};
  if (type == nullptr || textOr(g_mime_content_type_get_media_type(type)) != "multipart" ||
      textOr(g_mime_content_type_get_media_subtype(type)) != "form-data")
    return fail(Error("request Content-Type isn't multipart/form-data"));
  // Without a boundary the parser could not tell where one part ends and the next begins.
  if (textOr(g_mime_content_type_get_parameter(type, "boundary")).empty())
    return fail(Error("no multipart boundary param in Content-Type"));

  // The parser reads a whole MIME entity, headers first, and learns the boundary from them. The
  // text becomes the Content-Type line, an empty line, then the request body as received.
  std::string whole = "Content-Type: " + ct + "\r\n\r\n";
  whole.append(body);
  // `whole` is declared before the guards, so it is destroyed after the stream and parser that
  // read from it.
  GMimeStream* in = g_mime_stream_mem_new_with_buffer(whole.data(), whole.size());
  Unref in_ref{in};
  // Each step runs only if the one before it gave an object, so the single check of `root` below
  // covers a failure at any of them.
  GMimeParser* parser = in ? g_mime_parser_new_with_stream(in) : nullptr;
  Unref parser_ref{parser};
  GMimeObject* root = parser ? g_mime_parser_construct_part(parser, nullptr) : nullptr;
  // Guards are released in reverse order: the parsed tree first, then the parser, then the stream.
  Unref root_ref{root};
  if (root == nullptr ||
      !g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(root), g_mime_multipart_get_type()))
    return fail(Error("multipart: malformed body"));
  // The type check above is what makes this cast valid, since an instance of GMimeMultipart begins
  // with its GMimeObject.
  auto* multi = reinterpret_cast<GMimeMultipart*>(root);
  MultipartForm form;
  const int n = g_mime_multipart_get_count(multi);
  // A multipart without parts skips the loop and gives an empty form, not an error.
  for (int i = 0; i < n; ++i) {
    // The multipart keeps ownership of the part, so it gets no Unref; releasing it here would drop
    // a reference that is not ours.
    GMimeObject* obj = g_mime_multipart_get_part(multi, i);
    // Children that are not plain parts, such as a nested multipart, are skipped and do not fail
    // the form.
    if (obj == nullptr ||
        !g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(obj), g_mime_part_get_type()))
      continue;
    FormPart part;
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj)) {
      part.name = textOr(g_mime_content_disposition_get_parameter(d, "name"));
      const char* file = g_mime_content_disposition_get_parameter(d, "filename");
      // The parameter's presence decides, not its text, so an upload with an empty filename still
      // counts as a file.
      part.is_file = file != nullptr;
      part.filename = textOr(file);
    }
    // A part without a Content-Disposition, or with one that has no name, cannot be looked up by
    // field and is dropped.
    if (part.name.empty()) continue;
    if (GMimeDataWrapper* content = g_mime_part_get_content(reinterpret_cast<GMimePart*>(obj))) {
      // Writing the content to a memory stream undoes the transfer encoding: a base64 part holding
      // "aGk=" ends up as "hi".
      GMimeStream* out = g_mime_stream_mem_new();
      Unref out_ref{out};
      // One unreadable part fails the whole form, so a caller does not get a form with a part
      // silently cut short.
      if (out == nullptr || g_mime_data_wrapper_write_to_stream(content, out) < 0)
        return fail(errorf("multipart: read part {}", part.name));
      // The array belongs to the stream, so its bytes are copied before out_ref releases it. The
      // explicit length keeps NUL bytes in binary uploads.
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(reinterpret_cast<GMimeStreamMem*>(out));
      if (bytes && bytes->len > 0) part.data.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    form.parts.push_back(std::move(part));
  }
  return form;
}

}  // namespace tv::http
