/*
 * Decides what a media body is from its bytes and yields the extension and MIME type for it, or an
 * error. detectZcaMediaFormat drives the rest: it turns away empty and executable data, normalises
 * the declared type, takes an extension hint from the URL or title, and hands both to the
 * signature checks. ZIP data goes on to a look at the archive's entry names, and data without a
 * known signature can pass only as text. Declared type and hint pick between variants of one
 * container or admit text, and the detected type must then agree with the declared one.
 */
#include "zalo/media_format.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "base/text.h"
#include "zalo/media_zip.h"

namespace tv::zalo {

namespace {

// The size test comes first, so data too short for the signature gives false and substr is never
// asked for an offset past the end.
bool sigAt(std::string_view data, size_t offset, std::string_view sig) {
  return data.size() >= offset + sig.size() && data.substr(offset, sig.size()) == sig;
}

// The cast matters where char is signed: 0xff would otherwise compare as -1. The caller must have
// checked that i is within the data.
uint8_t byteAt(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimBlankBytes(std::string_view s) {
  while (!s.empty() && isBlankByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlankByte(s.back())) s.remove_suffix(1);
  return s;
}

// Up to 200 bytes of the `index`-th entry (counted from 0), "" when it
// cannot be opened; a read failure keeps what was read.
std::string readMimetypeEntry(std::string_view data, size_t index) {
  // The reader only moves forward, so after the caller's scan the archive is opened afresh and
  // walked to the entry.
  ZcaZip a = openZcaZip(data);
  if (!a) return "";
  archive_entry* e = nullptr;
  for (size_t i = 0; i <= index; ++i)
    if (archive_read_next_header(a.get(), &e) < ARCHIVE_WARN) return "";
  std::string out;
  char buf[200];
  // One read may return less than asked for, hence the loop; asking only for the remaining room
  // keeps the total at 200 bytes or less.
  while (out.size() < sizeof buf) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf - out.size());
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct MediaPair {
  std::string_view key;
  std::string_view value;
};

// The right-hand names are the ones detection reports, so a declared "audio/x-wav" becomes
// "audio/wav" and equals the type found for WAVE data.
constexpr std::array<MediaPair, 8> kMimeAliases = {{{"text/rtf", "application/rtf"},
                                            {"text/xml", "application/xml"},
                                            {"text/yaml", "application/yaml"},
                                            {"text/x-yaml", "application/yaml"},
                                            {"image/jpg", "image/jpeg"},
                                            {"image/pjpeg", "image/jpeg"},
                                            {"audio/x-wav", "audio/wav"},
                                            {"application/x-pdf", "application/pdf"}}};

// Entry k belongs with kOpenXMLExt[k]; both arrays must keep the same order.
constexpr std::array<MediaPair, 3> kOpenXML = {
    {{"word/", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
     {"xl/", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
     {"ppt/", "application/vnd.openxmlformats-officedocument.presentationml.presentation"}}};
constexpr std::array<std::string_view, 3> kOpenXMLExt = {".docx", ".xlsx", ".pptx"};

// The roles differ from kOpenXML: here the key is the MIME type and the value is the extension.
constexpr std::array<MediaPair, 3> kOpenDocument = {{{"application/vnd.oasis.opendocument.text", ".odt"},
                                                 {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
                                                 {"application/vnd.oasis.opendocument.presentation", ".odp"}}};

constexpr std::array<std::string_view, 9> kTextHints = {".txt", ".md",   ".csv", ".tsv", ".json",
                                                        ".xml", ".yaml", ".yml", ".rtf"};

bool mediaOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Expects a type already passed through zcaBaseMIME. With no hint, zcaTextFormatAllowed admits
// just the six types that have a branch here.
std::string textExtFromDeclared(std::string_view declared) {
  if (declared == "text/csv") return ".csv";
  if (declared == "application/json") return ".json";
  if (declared == "application/xml") return ".xml";
  if (declared == "application/yaml") return ".yaml";
  if (declared == "application/rtf") return ".rtf";
  if (declared == "text/plain") return ".txt";
  return "";
}

std::string textMimeFromExt(std::string_view ext) {
  if (ext == ".csv") return "text/csv";
  if (ext == ".json") return "application/json";
  if (ext == ".xml") return "application/xml";
  if (ext == ".yaml" || ext == ".yml") return "application/yaml";
  if (ext == ".rtf") return "application/rtf";
  // Reached for ".txt", ".md" and ".tsv", which have no type of their own here.
  return "text/plain";
}

// The extension of one candidate: from its last "." after its last "/" or
// "\", lower case; "" when there is none.
std::string candidateExt(std::string_view s) {
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return "";
  size_t sep = s.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return "";
  return toLowerASCII(s.substr(dot));
}

// The path of a URL: after the scheme and authority, before query and
// fragment.
std::string_view urlPath(std::string_view url) {
  // When a mark is absent, find gives npos and min keeps the whole string. Cutting the query keeps
  // "/a.jpg?n=b.png" from being read as a PNG.
  url = url.substr(0, std::min(url.find('#'), url.size()));
  url = url.substr(0, std::min(url.find('?'), url.size()));
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    size_t slash = url.find('/');
    // A URL with a host and no path yields nothing, so the end of the host name is not mistaken
    // for an extension.
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return url;
}

}  // namespace

// The archive reads directly from `data`, which must outlive the returned handle. Only the ZIP
// format is enabled; any setup failure gives null.
ZcaZip openZcaZip(std::string_view data) {
  ZcaZip a(archive_read_new());
  if (!a) return nullptr;
  if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK) return nullptr;
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) return nullptr;
  return a;
}

bool zcaExecutable(std::string_view data) {
  // Leading blanks are skipped for "#!" only; the other signatures must start at byte 0. The
  // "\x7f" literal is split from "ELF" because E is a hex digit and would be taken into the
  // escape.
  return trimBlankBytes(data).starts_with("#!") || sigAt(data, 0, "MZ") || sigAt(data, 0, "\x7f" "ELF") ||
         sigAt(data, 0, "\xcf\xfa\xed\xfe") || sigAt(data, 0, "\xfe\xed\xfa\xcf");
}

std::string zcaBaseMIME(std::string_view content_type) {
  // "Image/JPG; q=1" is cut at the semicolon, trimmed and lowered to "image/jpg", then mapped to
  // "image/jpeg".
  std::string base = toLowerASCII(trimBlankBytes(content_type.substr(0, std::min(content_type.find(';'), content_type.size()))));
  for (const MediaPair& a : kMimeAliases)
    if (base == a.key) return std::string(a.value);
  return base;
}

// The arguments are not interchangeable: a vague declared type accepts a more exact detected one,
// not the reverse. An absent or generic binary type accepts everything, a text type accepts the
// text-like formats, and plain ZIP accepts office documents.
bool zcaMIMECompatible(std::string_view declared, std::string_view detected) {
  if (declared.empty() || declared == "application/octet-stream" || declared == "binary/octet-stream") return true;
  if (declared == detected) return true;
  if (declared.starts_with("text/") &&
      (detected.starts_with("text/") ||
       mediaOneOf(detected, {"application/json", "application/xml", "application/yaml", "application/rtf"})))
    return true;
  return declared == "application/zip" && (detected.find("officedocument") != std::string_view::npos ||
                                          detected.find("oasis.opendocument") != std::string_view::npos);
}

std::string zcaMediaExt(std::string_view url, std::string_view title) {
  for (std::string_view candidate : {urlPath(url), title}) {
    std::string ext = candidateExt(candidate);
    // The size includes the dot, so one to seven characters may follow it. An extension outside
    // that range in the URL lets the title have its turn.
    if (ext.size() >= 2 && ext.size() <= 8) return ext;
  }
  return "";
}

// A known text hint is enough without a declared type. An unknown hint refuses the data even when
// it is declared as text, and with no hint the declared type must name a text format; octet-stream
// then does not suffice.
bool zcaTextFormatAllowed(std::string_view hint, std::string_view declared) {
  if (std::find(kTextHints.begin(), kTextHints.end(), hint) != kTextHints.end())
    return declared.empty() || declared.starts_with("text/") ||
           mediaOneOf(declared, {"application/json", "application/xml", "application/yaml", "application/rtf",
                            "application/octet-stream"});
  if (!hint.empty()) return false;
  return mediaOneOf(declared,
               {"text/plain", "text/csv", "application/json", "application/xml", "application/yaml", "application/rtf"});
}

std::optional<ZcaMediaFormat> zcaOfficeFormat(std::string_view data) {
  ZcaZip a = openZcaZip(data);
  if (!a) return std::nullopt;
  std::set<std::string, std::less<>> names;
  std::optional<size_t> mimetype;  // the last entry of that name
  archive_entry* e = nullptr;
  // The index counts nameless entries too, because readMimetypeEntry counts every header when it
  // walks back to the same entry.
  for (size_t i = 0;; ++i) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings still leave a usable entry; anything worse means the archive cannot be trusted to
    // list its contents, so no format is given.
    if (rc < ARCHIVE_WARN) return std::nullopt;
    const char* name = archive_entry_pathname(e);
    if (!name) continue;
    names.insert(name);
    if (std::string_view(name) == "mimetype") mimetype = i;
  }
  // The marker entry alone is not enough: some name must also begin with "word/", "xl/" or "ppt/".
  // If several do, the order of kOpenXML decides.
  if (names.contains("[Content_Types].xml")) {
    for (size_t k = 0; k < kOpenXML.size(); ++k)
      for (const std::string& n : names)
        if (n.starts_with(kOpenXML[k].key)) return ZcaMediaFormat{std::string(kOpenXMLExt[k]), std::string(kOpenXML[k].value)};
  }
  if (!mimetype) return std::nullopt;
  // The match must be exact after trimming, so a type text with anything appended is not accepted.
  std::string text(trimBlankBytes(readMimetypeEntry(data, *mimetype)));
  for (const MediaPair& od : kOpenDocument)
    if (text == od.key) return ZcaMediaFormat{std::string(od.value), text};
  return std::nullopt;
}

// `declared` must be normalised and `hint` lower case with its dot, since both are compared
// literally. The first match returns, so the order of the checks matters.
std::optional<ZcaMediaFormat> zcaMediaFormatByMagic(std::string_view data, std::string_view declared,
                                                    std::string_view hint) {
  auto fmt = [](std::string_view ext, std::string_view mime) {
    return std::optional<ZcaMediaFormat>(ZcaMediaFormat{std::string(ext), std::string(mime)});
  };
  if (sigAt(data, 0, "\xff\xd8\xff")) return fmt(".jpg", "image/jpeg");
  if (sigAt(data, 0, "\x89PNG\r\n\x1a\n")) return fmt(".png", "image/png");
  if (sigAt(data, 0, "GIF87a") || sigAt(data, 0, "GIF89a")) return fmt(".gif", "image/gif");
  // RIFF is shared by several formats; the one in use is named at offset 8, after a four-byte
  // size.
  if (sigAt(data, 0, "RIFF") && sigAt(data, 8, "WEBP")) return fmt(".webp", "image/webp");
  if (sigAt(data, 0, "BM")) return fmt(".bmp", "image/bmp");
  // The explicit length 4 keeps the zero byte in the signature; a plain literal would end at it
  // and match on fewer bytes.
  if (sigAt(data, 0, std::string_view("II*\0", 4)) || sigAt(data, 0, std::string_view("MM\0*", 4)))
    return fmt(".tiff", "image/tiff");
  if (sigAt(data, 0, "%PDF-")) return fmt(".pdf", "application/pdf");
  if (sigAt(data, 0, "fLaC")) return fmt(".flac", "audio/flac");
  if (sigAt(data, 0, "RIFF") && sigAt(data, 8, "WAVE")) return fmt(".wav", "audio/wav");
  if (sigAt(data, 0, "OggS")) {
    if (hint == ".opus" || declared == "audio/opus") return fmt(".opus", "audio/opus");
    return fmt(".ogg", "audio/ogg");
  }
  if (sigAt(data, 0, "ID3")) return fmt(".mp3", "audio/mpeg");
  // These bit patterns are weak evidence, so a hint or declared type must back them. For a second
  // byte of 0xfb, masking with 0xe0 gives 0xe0 and fits MP3; for 0xf1, masking with 0xf6 gives
  // 0xf0 and fits AAC.
  if (data.size() >= 2 && byteAt(data, 0) == 0xff) {
    if ((byteAt(data, 1) & 0xe0) == 0xe0 && hint == ".mp3") return fmt(".mp3", "audio/mpeg");
    if ((byteAt(data, 1) & 0xf6) == 0xf0 && (hint == ".aac" || declared == "audio/aac"))
      return fmt(".aac", "audio/aac");
  }
  if (data.size() >= 12 && sigAt(data, 4, "ftyp")) {
    // The brand is the four bytes after "ftyp". Image brands are tried first, then hint and
    // declared type choose audio or QuickTime, and MP4 is the remainder: declared "audio/mp4"
    // gives ".m4a".
    std::string brand = toLowerASCII(data.substr(8, 4));
    if (brand.starts_with("avi") || (brand == "mif1" && hint == ".avif")) return fmt(".avif", "image/avif");
    if (brand.starts_with("hei") || brand.starts_with("hev")) return fmt(".heic", "image/heic");
    if (hint == ".m4a" || declared.starts_with("audio/")) return fmt(".m4a", "audio/mp4");
    if (hint == ".mov" || declared == "video/quicktime") return fmt(".mov", "video/quicktime");
    return fmt(".mp4", "video/mp4");
  }
  if (sigAt(data, 0, "\x1a\x45\xdf\xa3")) {
    if (hint == ".webm" || declared == "video/webm") return fmt(".webm", "video/webm");
    return fmt(".mkv", "video/x-matroska");
  }
  // Returns whatever the archive check says, so a ZIP that is no office document ends here without
  // a format and is not tried as text.
  if (sigAt(data, 0, "PK\x03\x04")) return zcaOfficeFormat(data);
  // Zero bytes are valid UTF-8, so they need their own test to keep binary data from passing as
  // text.
  if (!zcaTextFormatAllowed(hint, declared) || !validUTF8(data) || data.find('\0') != std::string_view::npos)
    return std::nullopt;
  // The hint outranks the declared type: ".csv" with "text/plain" is reported as "text/csv".
  std::string ext = hint.empty() ? textExtFromDeclared(declared) : std::string(hint);
  if (ext.empty()) return std::nullopt;
  return fmt(ext, textMimeFromExt(ext));
}

Result<ZcaMediaFormat> detectZcaMediaFormat(std::string_view data, std::string_view content_type,
                                            std::string_view url, std::string_view title) {
  if (data.empty()) return fail(Error(std::string(kZcaMediaEmpty)));
  if (zcaExecutable(data)) return fail(Error(std::string(kZcaMediaExecutable)));
  const std::string declared = zcaBaseMIME(content_type);
  const std::string hint = zcaMediaExt(url, title);
  auto found = zcaMediaFormatByMagic(data, declared, hint);
  if (!found) return fail(Error(std::string(kZcaMediaUnsupported)));
  // Compares with the detected type, not the hint: JPEG bytes declared "image/png" are refused,
  // while "image/jpg" passes because it was normalised above.
  if (!zcaMIMECompatible(declared, found->mime)) return fail(Error(std::string(kZcaMediaMismatch)));
  return *found;
}

}  // namespace tv::zalo
