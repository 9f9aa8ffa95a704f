// The test kit's own promises that other tests lean on: a failed ASSERT_OK
// shows the error's text, and a call's request carries one body type and the
// right length.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "support/http_client.h"

namespace tv::test {
namespace {

Result<int> failedNumber() { return fail(Error("disk on fire")); }

TEST(SupportKit, OkAssertionsNameTheExpressionAndTheErrorText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(wrap(Error("disk on fire"), "save {}", "a.txt")),
                          "wrap(Error(\"disk on fire\"), \"save {}\", \"a.txt\") failed: save a.txt: disk on fire");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failedNumber()), "failedNumber() failed: disk on fire");
  EXPECT_FATAL_FAILURE(ASSERT_OK(failedNumber()), "disk on fire");
  EXPECT_OK(Error());
  EXPECT_OK(Result<int>(7));
}

TEST(SupportKit, RequestTextCarriesOneBodyTypeAndItsLength) {
  struct Case {
    std::string name, method;
    CallOptions opt;
    std::string want;
  };
  const std::string head = "Host: 127.0.0.1:9\r\nConnection: close\r\n";
  std::vector<Case> cases = {
      {"plain GET", "GET", {}, "GET /p HTTP/1.1\r\n" + head + "\r\n"},
      {"POST without a body still says its length", "POST", {},
       "POST /p HTTP/1.1\r\n" + head + "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"token and body", "PATCH", CallOptions().withBody("{}").withToken("t0k"),
       "PATCH /p HTTP/1.1\r\n" + head +
           "Authorization: Bearer t0k\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"a given type replaces the JSON one", "POST", CallOptions().withBody("a=1").withHeaders({"content-type: text/plain"}),
       "POST /p HTTP/1.1\r\n" + head + "content-type: text/plain\r\nContent-Length: 3\r\n\r\na=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestText(9, c.method, "/p", c.opt), c.want) << c.name;
}

}  // namespace
}  // namespace tv::test
