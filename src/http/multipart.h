// multipart/form-data request bodies, parsed with GMime (opened on first use,
// platform/dynlib.h, so the executable does not link it). The caller reads the
// body under its route's size cap first; the parts are given whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::http {

struct FormPart {
  std::string name;      // the form field's name (Content-Disposition "name")
  std::string filename;  // "" for a plain value
  bool is_file = false;  // a "filename" parameter was sent
  std::string data;      // the part's bytes, transfer encoding undone
};

struct MultipartForm {
  std::vector<FormPart> parts;  // in body order
  // The first file part named `name`; nullptr when there is none.
  const FormPart* file(std::string_view name) const;
  // The first plain value named `name`; "" when there is none.
  std::string value(std::string_view name) const;
};

// `content_type` is the request's Content-Type header.
Result<MultipartForm> parseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace tv::http
