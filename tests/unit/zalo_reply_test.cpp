// The reply capability: only "Bearer " and the batch id itself, byte for byte.
#include <gtest/gtest.h>

#include "zalo/reply.h"

namespace tv::zalo {
namespace {

TEST(ZaloReplyBearer, OnlyTheExactForm) {
  const std::string id = "L0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string header;
    bool want;
  };
  const Case cases[] = {
      {"exact", "Bearer " + id, true},
      {"missing", "", false},
      {"lower-case scheme", "bearer " + id, false},
      {"two blanks", "Bearer  " + id, false},
      {"trailing blank", "Bearer " + id + " ", false},
      {"shorter id", "Bearer " + id.substr(1), false},
      {"other id", "Bearer L0123456789abcdef0123456789abcdee", false},
      {"scheme only", "Bearer ", false},
      {"no scheme", id, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zcaReplyBearerValid(c.header, id), c.want) << c.name;
  EXPECT_FALSE(zcaReplyBearerValid("Bearer ", ""));
}

}  // namespace
}  // namespace tv::zalo
