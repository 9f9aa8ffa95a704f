/*
 * Reads chat files already saved on disk and gives back either plain text or raw image bytes,
 * within fixed limits. The attachment and batch entry points derive the conversation folder from
 * project, account and thread, check its folder chain, and then use one shared file test that
 * differs only in size bounds and error texts. Attachment bytes go on to a text step, which takes
 * UTF-8 as it is or unpacks chosen XML parts of an Office archive. The single-image reader takes
 * its folder as given, so the caller must have checked the chain first. No state is kept between
 * calls.
 */
#include "zalo/media_read.h"

#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/text.h"
#include "kb/vault.h"
#include "platform/rooted.h"
#include "zalo/attachments.h"
#include "zalo/media_cache.h"
#include "zalo/media_zip.h"

namespace tv::zalo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSheetMIME = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kWordMIME = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kOfficeTooBig = "nội dung Office Zalo vượt giới hạn đọc an toàn";

// Cuts the parameters off before comparing, so "Text/Plain; charset=utf-8" becomes "text/plain".
// Without a ';' the find gives npos, which min turns into the full length.
std::string readerEssence(std::string_view mime) {
  return toLowerASCII(trimSpace(mime.substr(0, std::min(mime.find(';'), mime.size()))));
}

// The texts of one reader of the cached-file test.
struct CachedFileTexts {
  // Both tables below fill these by position, in the order the checks of readCachedFile run. A
  // field added in the middle shifts the texts after it.
  std::string_view unresolved, foreign, size, inspect, irregular, resized, read, changed;
};
constexpr CachedFileTexts kAttachmentTexts{
    "không phân giải được tệp Zalo", "tệp Zalo không thuộc hội thoại hiện tại",
    "tệp Zalo vượt giới hạn đọc an toàn", "không đọc được tệp Zalo",
    "tệp Zalo không phải tệp thường do TellVane tải", "tệp Zalo đã đổi kích cỡ sau khi tải",
    "không đọc được tệp Zalo", "tệp Zalo đã đổi trong lúc đọc"};
constexpr CachedFileTexts kImageTexts{
    "không phân giải được đường dẫn ảnh Zalo", "đường dẫn ảnh Zalo không thuộc lô hiện tại",
    "kích cỡ ảnh Zalo không hợp lệ", "không đọc được ảnh Zalo", "ảnh Zalo không phải tệp thường do TellVane tải",
    "ảnh Zalo đã đổi kích cỡ sau khi tải", "không đọc được ảnh Zalo", "ảnh Zalo đã đổi trong lúc đọc"};

Error textError(std::string_view text) { return Error(std::string(text)); }

// Works on the text of the path: "." and ".." are folded away, but links are not resolved. On
// failure the result is empty and `ec` is set, so callers test `ec` before using it.
std::string cleanAbsolute(const std::string& p, std::error_code& ec) {
  fs::path abs = fs::absolute(p, ec);
  return ec ? std::string() : abs.lexically_normal().string();
}

// The bytes of the cached file of `m` in the conversation folder `dir`,
// when it is still the file recorded at download and its recorded size lies
// in [min_size, max_size].
Result<std::string> readCachedFile(const std::string& dir, const ZcaMessage& m, int64_t min_size, int64_t max_size,
                                   const CachedFileTexts& t) {
  std::error_code ec;
  const std::string path = cleanAbsolute(m.media_path, ec);
  if (ec) return fail(wrap(Error(ec.message()), "{}", t.unresolved));
  const fs::path p(path);
  // The parent is compared as a string, so `dir` must already be absolute and normalized, as
  // zcaVisionMediaDir returns it. For the folder "/m/a/t", the path "/m/a/t/x/f" lies inside but
  // has the parent "/m/a/t/x" and is refused.
  if (!kb::kbInside(dir, path) || p.parent_path().string() != dir || !zcaMediaOwnedName(p.filename().string()))
    return fail(textError(t.foreign));
  // The recorded size is bounded before the disk is touched. Since both callers pass a minimum of
  // 0 or 1, it is also not negative when it is cast to size_t below.
  if (m.media_size < min_size || m.media_size > max_size) return fail(textError(t.size));
  struct stat st {};
  // lstat describes a link itself and not its target, so a link fails the regular file test that
  // follows.
  if (::lstat(path.c_str(), &st) != 0) return fail(wrap(errnoError(), "{}", t.inspect));
  if (!S_ISREG(st.st_mode)) return fail(textError(t.irregular));
  if (st.st_size != m.media_size) return fail(textError(t.resized));
  auto root = platform::Root::open(dir);
  if (!root) return fail(wrap(root.error(), "{}", t.read));
  auto f = root->openRead(p.filename().string());
  if (!f) return fail(wrap(f.error(), "{}", t.read));
  // Asking for one byte more than recorded makes growth visible. With a recorded size of 100 up to
  // 101 bytes are read: a file that grew gives 101, one that shrank gives fewer than 100, and both
  // differ from the record.
  auto data = platform::readUpTo(*f, static_cast<size_t>(m.media_size) + 1);
  if (!data) return fail(wrap(data.error(), "{}", t.read));
  if (static_cast<int64_t>(data->size()) != m.media_size) return fail(textError(t.changed));
  return std::move(*data);
}

// Character data pieces between any two other tokens.
struct XmlTextState {
  // Expat may deliver one run of text in several calls, so the pieces gather in `pending` and are
  // trimmed only at the next token. Trimming each call on its own would lose spaces inside a run.
  XML_Parser parser = nullptr;
  std::string pending;
  std::string out;
  bool refused = false;

  // A piece of white space alone, such as the indentation between elements, adds neither text nor
  // a separator. "<a>one</a> <a>two</a>" therefore gives "one two".
  void flush() {
    std::string_view piece = trimSpace(pending);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out.append(piece);
    }
    pending.clear();
  }
};

XmlTextState& xmlState(void* data) { return *static_cast<XmlTextState*>(data); }

struct XmlParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

bool zcaVisionMIME(std::string_view mime) {
  const std::string t = toLowerASCII(trimSpace(mime));
  return t == "image/gif" || t == "image/png" || t == "image/jpeg" || t == "image/webp";
}

Result<std::string> zcaVisionMediaDir(const std::string& project, std::string_view account_id,
                                      std::string_view thread_id) {
  std::error_code ec;
  const std::string abs = cleanAbsolute(project, ec);
  // After a failed cleanAbsolute the root is built from the path as given only to have a value;
  // the test of `ec` below refuses the call anyway.
  const std::string root = zcaMediaRoot(ec ? project : abs);
  const std::string dir = (fs::path(root) / zcaMediaKey(account_id) / zcaMediaKey(thread_id)).lexically_normal().string();
  // Both sides are normalized before the containment test, and a folder equal to the root is
  // refused too, so no conversation gets the root itself.
  if (ec || !kb::kbInside(root, dir) || dir == root) return fail(Error("thư mục media Zalo không an toàn"));
  return dir;
}

Error zcaVisionMediaDirIsSafe(const std::string& project, const std::string& dir) {
  std::error_code ec;
  const std::string abs = cleanAbsolute(project, ec);
  if (ec) return wrap(Error(ec.message()), "không đọc được thư mục media Zalo");
  const fs::path d(dir);
  // Runs from the outermost folder to the innermost, with d.parent_path() as the account folder.
  // Each is tested with lstat, because a link at one level would redirect the levels below it.
  const fs::path chain[] = {fs::path(abs) / ".tellvane", fs::path(zcaMediaRoot(abs)), d.parent_path(), d};
  for (const fs::path& p : chain) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return wrap(errnoError(), "không đọc được thư mục media Zalo");
    if (!S_ISDIR(st.st_mode)) return Error("thư mục media Zalo không phải thư mục do TellVane quản lý");
  }
  return Error();
}

Result<std::string> zcaXMLText(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, XmlParserFree> p(XML_ParserCreate(nullptr));
  if (!p) return fail(Error("cannot create an XML parser"));
  XmlTextState s;
  s.parser = p.get();
  XML_SetUserData(p.get(), &s);
  // Office parts declare no DTD: any entity declaration, internal or
  // external, is refused, and nothing outside the bytes is ever read.
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Stopping with XML_FALSE cannot be resumed and makes XML_Parse report an error. The `refused`
  // flag tells that case from malformed XML, so the caller gets the right text.
  XML_SetEntityDeclHandler(p.get(), [](void* d, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                       const XML_Char*, const XML_Char*, const XML_Char*) {
    xmlState(d).refused = true;
    XML_StopParser(xmlState(d).parser, XML_FALSE);
  });
  XML_SetExternalEntityRefHandler(p.get(), [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                              const XML_Char*) { return static_cast<int>(XML_STATUS_ERROR); });
  XML_SetCharacterDataHandler(p.get(), [](void* d, const XML_Char* text, int len) {
    xmlState(d).pending.append(text, static_cast<size_t>(len));
  });
  // Start and end tags both close a piece, so a word split over two elements comes out as two:
  // "<t>ab</t><t>cd</t>" gives "ab cd". The CDATA, comment and processing instruction handlers
  // below do the same.
  XML_SetElementHandler(
      p.get(), [](void* d, const XML_Char*, const XML_Char**) { xmlState(d).flush(); },
      [](void* d, const XML_Char*) { xmlState(d).flush(); });
  XML_SetCdataSectionHandler(
      p.get(), [](void* d) { xmlState(d).flush(); }, [](void* d) { xmlState(d).flush(); });
  XML_SetCommentHandler(p.get(), [](void* d, const XML_Char*) { xmlState(d).flush(); });
  XML_SetProcessingInstructionHandler(p.get(),
                                      [](void* d, const XML_Char*, const XML_Char*) { xmlState(d).flush(); });
  // XML_Parse takes its length as an int, so a larger size has to be refused before the cast.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) return fail(Error("XML document too large"));
  if (XML_Parse(p.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    if (s.refused) return fail(Error("XML entity declarations are not allowed"));
    return fail(errorf("XML line {}: {}", XML_GetCurrentLineNumber(p.get()), XML_ErrorString(XML_GetErrorCode(p.get()))));
  }
  s.flush();
  return std::move(s.out);
}

Result<std::string> extractZcaZipXML(std::string_view data, const std::function<bool(std::string_view)>& choose) {
  ZcaZip a = openZcaZip(data);
  if (!a) return fail(Error("tệp Office Zalo không hợp lệ"));
  // One pass in archive order reads every chosen part (each through the
  // limit); the texts are then joined in name order.
  struct Part {
    std::string name;
    // A refused part keeps its error here and the pass goes on. The error finally returned is thus
    // that of the first bad part by name, whatever the archive order.
    Result<std::string> text;
  };
  std::vector<Part> parts;
  size_t gathered = 0;
  archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are the failed and fatal ones; an entry that only carries a warning
    // is still read.
    if (rc < ARCHIVE_WARN) return fail(Error("tệp Office Zalo không hợp lệ"));
    const char* raw = archive_entry_pathname(e);
    if (!raw || !choose(raw)) continue;
    Part part{raw, std::string()};
    // The declared size only allows an early refusal. It may be absent or wrong, so the loop below
    // counts the unpacked bytes itself.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > static_cast<la_int64_t>(kZcaTextMax)) {
      part.text = fail(Error(std::string(kOfficeTooBig)));
    } else {
      std::string bytes;
      char buf[16384];
      bool failed = false;
      // Reads at most one byte past the limit: with kZcaTextMax at 262144 the loop ends at 262145
      // bytes, which marks the part as too big without unpacking the rest.
      while (bytes.size() <= kZcaTextMax) {
        la_ssize_t n = archive_read_data(a.get(), buf, std::min(sizeof buf, kZcaTextMax + 1 - bytes.size()));
        if (n < 0) failed = true;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
      }
      if (failed || bytes.size() > kZcaTextMax) {
        part.text = fail(Error(std::string(kOfficeTooBig)));
      } else if (auto text = zcaXMLText(bytes); !text) {
        part.text = fail(Error("nội dung Office Zalo không hợp lệ"));
      } else {
        // The extra 1 stands for the newline after each text. Texts of 3 and 4 bytes give 9 here
        // while the joined text has 8, hence the comparison with kZcaTextMax + 1 below.
        if (!text->empty()) gathered += text->size() + 1;
        part.text = std::move(*text);
      }
    }
    parts.push_back(std::move(part));
    // Whatever the order, the joined text can no longer fit.
    if (gathered > kZcaTextMax + 1) return fail(Error(std::string(kOfficeTooBig)));
  }
  if (parts.empty()) return fail(Error("tệp Office Zalo không có nội dung đọc được"));
  // Names sort by bytes, so "sheet10.xml" comes before "sheet2.xml". Entries with the same name
  // keep their archive order.
  std::stable_sort(parts.begin(), parts.end(), [](const Part& x, const Part& y) { return x.name < y.name; });
  std::string out;
  for (Part& part : parts) {
    if (!part.text) return fail(part.text.error());
    if (part.text->empty()) continue;
    if (!out.empty()) out += '\n';
    out += *part.text;
    if (out.size() > kZcaTextMax) return fail(Error(std::string(kOfficeTooBig)));
  }
  if (out.empty()) return fail(Error("tệp Office Zalo không có văn bản"));
  return out;
}

Result<std::string> extractZcaAttachmentText(std::string_view mime, std::string_view data) {
  if (zcaTextAttachmentMIME(mime)) {
    if (!validUTF8(data)) return fail(Error("tệp văn bản Zalo không phải UTF-8 hợp lệ"));
    if (data.size() > kZcaTextMax) return fail(Error("tệp văn bản Zalo vượt giới hạn đọc an toàn"));
    return std::string(data);
  }
  const std::string t = readerEssence(mime);
  if (t == kSheetMIME)
    return extractZcaZipXML(data, [](std::string_view n) {
      // The shared strings sort before "xl/worksheets/", so they lead the result. A cell that
      // refers to a shared string shows up in its sheet's text as the index number.
      return n == "xl/sharedStrings.xml" || (n.starts_with("xl/worksheets/") && n.ends_with(".xml"));
    });
  if (t == kWordMIME) return extractZcaZipXML(data, [](std::string_view n) { return n == "word/document.xml"; });
  return fail(Error("loại tệp này chưa hỗ trợ đọc nội dung"));
}

Result<ZcaAttachmentText> readZcaAttachment(const std::string& project, std::string_view account_id,
                                            std::string_view thread_id, const ZcaMessage& m) {
  auto dir = zcaVisionMediaDir(project, account_id, thread_id);
  if (!dir) return fail(dir.error());
  if (Error e = zcaVisionMediaDirIsSafe(project, *dir); !e.ok()) return fail(e);
  // The minimum of 0 lets an empty file through, which for a text type gives an empty text and no
  // error.
  auto data = readCachedFile(*dir, m, 0, kZcaReadFileMax, kAttachmentTexts);
  if (!data) return fail(data.error());
  auto text = extractZcaAttachmentText(m.media_type, *data);
  if (!text) return fail(text.error());
  return ZcaAttachmentText{"text", std::move(*text)};
}

// The minimum of 1 refuses an empty image. The returned size is the recorded one, which
// readCachedFile has matched with the number of bytes read.
Result<ZcaVisionImage> readZcaVisionImage(const std::string& dir, const ZcaMessage& m) {
  auto data = readCachedFile(dir, m, 1, kZcaImageMax, kImageTexts);
  if (!data) return fail(data.error());
  return ZcaVisionImage{toLowerASCII(trimSpace(m.media_type)), std::move(*data), m.media_size};
}

Result<std::vector<ZcaVisionImage>> zcaVisionImagesOfBatch(const std::string& project, const ZcaTurn& batch) {
  // Blank identities are refused before a folder is derived from them.
  if (trimSpace(batch.account_id).empty() || trimSpace(batch.thread_id).empty())
    return fail(Error("lô Zalo không có danh tính account hoặc hội thoại"));
  auto dir = zcaVisionMediaDir(project, batch.account_id, batch.thread_id);
  if (!dir) return fail(dir.error());
  if (Error e = zcaVisionMediaDirIsSafe(project, *dir); !e.ok()) return fail(e);
  std::vector<ZcaVisionImage> images;
  int64_t total = 0;
  for (const ZcaMessage& m : batch.msgs) {
    if (m.media_path.empty() || !zcaVisionMIME(m.media_type)) continue;
    // Tested before the next image is read, so with a limit of 3 a fourth image fails the whole
    // batch and is not silently left out. Messages without a vision image were skipped above and
    // do not count.
    if (images.size() == kZcaImagesPerTicket)
      return fail(errorf("lô Zalo có quá {} ảnh để gửi tới mô hình", kZcaImagesPerTicket));
    auto image = readZcaVisionImage(*dir, m);
    if (!image) return fail(image.error());
    // The total is bounded apart from the single size: images of 5 MiB and 4 MiB each pass alone,
    // but 9 MiB together exceed 8. The shift by 20 turns bytes into MiB for the text.
    if (total + image->size > kZcaImagesTotalMax)
      return fail(errorf("ảnh Zalo vượt tổng giới hạn {} MiB", kZcaImagesTotalMax >> 20));
    total += image->size;
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace tv::zalo
