/*
 * Reduces a MIME type to its bare lower-case form and matches that against fixed text and Office
 * document types, the wider check asking the text check first.
 */
#include "zalo/attachments.h"

#include <string>

#include "base/text.h"

namespace tv::zalo {

namespace {

std::string attachmentEssence(std::string_view mime) {
  // Without a ";" the search gives npos and substr keeps the whole string, so "Text/CSV ;
  // charset=utf-8" and "text/csv" both end as "text/csv".
  mime = mime.substr(0, mime.find(';'));
  std::string out(trimSpace(mime));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool zcaTextAttachmentMIME(std::string_view mime) {
  const std::string t = attachmentEssence(mime);
  if (t.size() > 4 && t.starts_with("text/")) return true;
  return t == "application/csv" || t == "application/json" || t == "application/ld+json";
}

bool zcaInspectableAttachmentMIME(std::string_view mime) {
  if (zcaTextAttachmentMIME(mime)) return true;
  const std::string t = attachmentEssence(mime);
  return t == "application/vnd.openxmlformats-officedocument.wordprocessingml.document" ||
         t == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
}

}  // namespace tv::zalo
