// What a downloaded file is taken for, from its bytes first: the signature
// rows and their hints, Office archives by their entries, text only of an
// allowed kind, executables refused, and a declared type that contradicts
// the bytes refused.
#include <string>

#include <gtest/gtest.h>

#include "zalo/media_format.h"
#include "zalo_media_zip.h"

namespace tv::zalo {
namespace {

// These tests hand byte strings to the detector and compare the extension and type it gives, or
// the refusal message. Rows pair the bytes with a declared type and an address, so each outcome
// shows which of the three decided. The bytes name the family first; a hint or declared type then
// settles members that share a signature, such as .mov and .mp4. Further tests call the hint
// parser and the Office recogniser directly, so a failing table row can be narrowed down to one of
// them.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "JFIF-bytes";
// The explicit length 4 keeps the leading zero bytes, which would otherwise end the string at
// once. The brand lands at offset 8, after the length and the "ftyp" tag. Callers pass four
// characters, so a shorter brand is padded, as in "qt  ".
std::string ftyp(const std::string& brand) { return std::string("\0\0\0\x18", 4) + "ftyp" + brand + "0000"; }

// A refused row leaves both `ext` and `mime` empty and fills only `error`. The table leaves
// `title` empty throughout, so any hint comes from the URL.
struct DetectCase {
  const char* what;
  std::string data;
  std::string content_type, url, title;
  std::string ext, mime;  // expected; ext empty: refused with `error`
  std::string error;
};

TEST(ZaloMediaFormat, DetectionFollowsTheBytesAndChecksTheDeclaredType) {
  const std::string docx = media_kit::makeZip(
      {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<r/>"}, {"word/document.xml", "<w:document/>"}});
  // Neither "[Content_Types].xml" nor "mimetype" is among the entries, so nothing marks this
  // archive as a document and it is refused even when honestly declared as a zip.
  const std::string photos = media_kit::makeZip({{"a.jpg", kJpeg}, {"b.jpg", kJpeg}});
  const std::string odt = media_kit::makeZip(
      {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<office:document/>"}});
  // The last path segment has no dot, so the plain URL gives no hint. Rows that need one append a
  // suffix to it.
  const std::string url = "https://media.example/f";
  // A row built from a bare literal ends at its first zero byte, so data that must carry zeros
  // passes an explicit length, as "ab\0cd" does with 5. The ELF literal is split after \x7f
  // because the E would otherwise be read as another hex digit.
  const std::vector<DetectCase> cases = {
      {"jpeg served as png", kJpeg, "image/png", url, "", "", "", std::string(kZcaMediaMismatch)},
      {"jpeg served as IMAGE/JPG", kJpeg, "IMAGE/JPG", url, "", ".jpg", "image/jpeg", ""},
      {"jpeg with a charset", kJpeg, "image/jpeg; charset=binary", url, "", ".jpg", "image/jpeg", ""},
      {"jpeg as octet-stream", kJpeg, "application/octet-stream", url, "", ".jpg", "image/jpeg", ""},
      {"jpeg without a type", kJpeg, "", url, "", ".jpg", "image/jpeg", ""},
      {"word served as zip", docx, "application/zip", url, "", ".docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ""},
      {"a zip of photos", photos, "application/zip", url, "", "", "", std::string(kZcaMediaUnsupported)},
      {"opendocument by its mimetype entry", odt, "", url, "", ".odt", "application/vnd.oasis.opendocument.text", ""},
      {"ogg named .opus served as ogg", "OggS-data", "audio/ogg", url + ".opus", "", "", "",
       std::string(kZcaMediaMismatch)},
      {"ogg otherwise", "OggS-data", "audio/ogg", url, "", ".ogg", "audio/ogg", ""},
      {"markdown with its hint", "# Tiêu đề\n", "text/markdown", url + ".md", "", ".md", "text/plain", ""},
      {"markdown without a hint", "# Tiêu đề\n", "text/markdown", url, "", "", "", std::string(kZcaMediaUnsupported)},
      {"csv by its declared type", "a,b\n1,2\n", "text/csv", url, "", ".csv", "text/csv", ""},
      {"another hint never allows text", "plain words", "text/plain", url + ".exe", "", "", "",
       std::string(kZcaMediaUnsupported)},
      {"script after blank lines", "\n\n \t#!/bin/sh\necho hi\n", "text/plain", url + ".txt", "", "", "",
       std::string(kZcaMediaExecutable)},
      {"a PE image", "MZ\x90\x00rest", "", url, "", "", "", std::string(kZcaMediaExecutable)},
      {"an ELF image", "\x7f" "ELF\x02\x01", "", url, "", "", "", std::string(kZcaMediaExecutable)},
      {"a Mach-O image", "\xcf\xfa\xed\xfe....", "", url, "", "", "", std::string(kZcaMediaExecutable)},
      {"text with a zero byte", std::string("ab\0cd", 5), "text/plain", url + ".txt", "", "", "",
       std::string(kZcaMediaUnsupported)},
      {"text that is not UTF-8", "ab\xff", "text/plain", url + ".txt", "", "", "", std::string(kZcaMediaUnsupported)},
      {"two bytes BM", "BM", "", url, "", ".bmp", "image/bmp", ""},
      {"MIF1 with hint .avif", ftyp("MIF1"), "", url + ".avif", "", ".avif", "image/avif", ""},
      {"MIF1 without a hint", ftyp("MIF1"), "", url, "", ".mp4", "video/mp4", ""},
      {"avif brand", ftyp("avif"), "", url, "", ".avif", "image/avif", ""},
      {"heic brand", ftyp("heic"), "", url, "", ".heic", "image/heic", ""},
      {"mp4 box as audio", ftyp("isom"), "audio/mp4", url, "", ".m4a", "audio/mp4", ""},
      {"mp4 box by hint .mov", ftyp("qt  "), "", url + ".mov", "", ".mov", "video/quicktime", ""},
      {"mp4 box declared quicktime", ftyp("qt  "), "video/quicktime", url, "", ".mov", "video/quicktime", ""},
      {"FF F1 with hint .mp3", "\xff\xf1\x50\x80", "", url + ".mp3", "", ".mp3", "audio/mpeg", ""},
      {"FF F1 declared aac", "\xff\xf1\x50\x80", "audio/aac", url, "", ".aac", "audio/aac", ""},
      {"bare frames without a hint", "\xff\xf1\x50\x80", "", url, "", "", "", std::string(kZcaMediaUnsupported)},
      {"pdf", "%PDF-1.7", "application/x-pdf", url, "", ".pdf", "application/pdf", ""},
      {"webm by hint", "\x1a\x45\xdf\xa3....", "", url + ".webm", "", ".webm", "video/webm", ""},
      {"matroska otherwise", "\x1a\x45\xdf\xa3....", "", url, "", ".mkv", "video/x-matroska", ""},
      {"RIFF WAVE", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/x-wav", url, "", ".wav", "audio/wav", ""},
      {"nothing at all", "", "image/png", url, "", "", "", std::string(kZcaMediaEmpty)},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = detectZcaMediaFormat(c.data, c.content_type, c.url, c.title);
    if (c.ext.empty()) {
      // The streamed extension is evaluated only when the assertion fails, which is when `got`
      // does hold a value.
      ASSERT_FALSE(got) << got->ext;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ext, c.ext);
      EXPECT_EQ(got->mime, c.mime);
    }
  }
}

// The URL is tried first, and the title counts only when the URL gives no usable extension. The
// result keeps its dot and is lowercase.
TEST(ZaloMediaFormat, HintsComeFromTheURLPathThenTheTitle) {
  struct Case {
    const char* url;
    const char* title;
    const char* hint;
  };
  // In the first row the query is cut off before the search, so ".exe" is never seen and ".JPG"
  // becomes ".jpg". In the fourth the URL ends in a lone dot, so the title is used, and its last
  // dot gives ".gz" rather than ".tar.gz".
  const Case cases[] = {
      {"https://m.example/a/photo.JPG?x=1.exe", "", ".jpg"},
      {"https://m.example/a/file.download", "báo cáo.PDF", ".pdf"},  // 9 characters: too long
      {"https://m.example/a.b/file", "notes.md", ".md"},                // the dot lies before a "/"
      {"https://m.example/file.", "x.tar.gz", ".gz"},                   // "." alone is too short
      {"https://m.example/file", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(zcaMediaExt(c.url, c.title), c.hint) << c.url;
}

// Recognition takes two things together: the package marker and an entry under a known prefix. An
// OpenDocument file is told by the content of its "mimetype" entry instead.
TEST(ZaloMediaFormat, OfficeKindsNeedTheirMarkers) {
  const std::string xlsx =
      media_kit::makeZip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}});
  auto sheet = zcaOfficeFormat(xlsx);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->ext, ".xlsx");
  // Without "[Content_Types].xml" the prefixes decide nothing.
  EXPECT_FALSE(zcaOfficeFormat(media_kit::makeZip({{"word/document.xml", "<w/>"}})));
  // Having a "mimetype" entry is not enough; its content must name a supported document type, and
  // EPUB is not one.
  EXPECT_FALSE(zcaOfficeFormat(media_kit::makeZip({{"mimetype", "application/epub+zip"}})));
  // A broken archive is simply not recognised.
  EXPECT_FALSE(zcaOfficeFormat(std::string("PK\x03\x04", 4) + "garbage that is no archive"));
}

}  // namespace
}  // namespace tv::zalo
