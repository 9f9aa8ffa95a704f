// multipart/form-data bodies: parts given byte for byte, files told from
// plain values, and the refusals of a Content-Type that is not a form.
#include <gtest/gtest.h>

#include "http/multipart.h"

namespace tv::http {
namespace {

TEST(HttpMultipart, PartsByteForByte) {
  std::string bytes("RIFF\0\r\n--b\r\n\xff\xfe", 15);
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\r\n";
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"sample\"; filename=\"mẫu.wav\"\r\nContent-Type: "
      "audio/wav\r\n\r\n" + bytes + "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nGiọng "
      "tôi\r\n--b0undary\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--b0undary--\r\n";
  auto form = parseMultipartForm("multipart/form-data; boundary=b0undary", body);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  ASSERT_EQ(form->parts.size(), 3u);
  const FormPart* sample = form->file("sample");
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->data, bytes);
  EXPECT_EQ(sample->filename, "mẫu.wav");
  EXPECT_EQ(form->value("name"), "Giọng tôi");
  EXPECT_EQ(form->value("empty"), "");
  EXPECT_EQ(form->file("name"), nullptr);   // a plain value is no file
  EXPECT_EQ(form->value("sample"), "");    // nor a file a plain value
}

TEST(HttpMultipart, Refusals) {
  struct Row {
    const char* type;
    const char* err;
  };
  const Row rows[] = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"application/json", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=x", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=x\r\nX-Evil: 1", "request Content-Type isn't multipart/form-data"},
  };
  for (const Row& r : rows) {
    auto form = parseMultipartForm(r.type, "--x\r\n\r\n--x--\r\n");
    ASSERT_FALSE(form.has_value()) << r.type;
    EXPECT_EQ(form.error().message(), r.err) << r.type;
  }
}

}  // namespace
}  // namespace tv::http
