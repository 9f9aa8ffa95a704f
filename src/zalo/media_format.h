// What a downloaded chat media file is, decided from its own bytes: the
// cached file's extension and the MIME type the rest of the daemon sees. The
// server's declared type, the URL and the sender's title are only hints
// between formats whose bytes look alike, and a cross-check: a declared type
// that contradicts the bytes is refused, and so are executables, scripts and
// anything outside the known binary formats, Office documents and UTF-8 text.
// Pure functions of their inputs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::zalo {

struct ZcaMediaFormat {
  std::string ext;   // with its leading dot, lower case
  std::string mime;
};

// The four refusals, as texts of the message's media error.
inline constexpr std::string_view kZcaMediaEmpty = "media rỗng";
inline constexpr std::string_view kZcaMediaExecutable = "từ chối tệp thực thi hoặc script";
inline constexpr std::string_view kZcaMediaUnsupported = "định dạng media không được hỗ trợ hoặc không khớp nội dung";
inline constexpr std::string_view kZcaMediaMismatch = "MIME media không khớp nội dung";

// The file's format, or one of the four refusals.
Result<ZcaMediaFormat> detectZcaMediaFormat(std::string_view data, std::string_view content_type,
                                            std::string_view url, std::string_view title);
// The first signature row that applies; nullopt when none does.
std::optional<ZcaMediaFormat> zcaMediaFormatByMagic(std::string_view data, std::string_view declared,
                                                    std::string_view hint);
// A ZIP archive read from its central directory: Office Open XML by its entry
// prefixes, OpenDocument by its "mimetype" entry.
std::optional<ZcaMediaFormat> zcaOfficeFormat(std::string_view data);
// Scripts ("#!" after white space), PE ("MZ"), ELF and 64-bit Mach-O.
bool zcaExecutable(std::string_view data);
// The Content-Type's type/subtype, lower case, aliases replaced.
std::string zcaBaseMIME(std::string_view content_type);
bool zcaMIMECompatible(std::string_view declared, std::string_view detected);
// The extension (dot included, 2 to 8 characters, lower case) of the URL's
// path, else of the title; "" when neither has one.
std::string zcaMediaExt(std::string_view url, std::string_view title);
bool zcaTextFormatAllowed(std::string_view hint, std::string_view declared);

}  // namespace tv::zalo
