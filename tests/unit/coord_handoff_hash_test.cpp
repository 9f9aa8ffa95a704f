// The digest a report binding keeps of its answer sentence: taken over the
// sentence as Zalo would carry it, so spaces at its ends and Markdown marks
// do not change it, while any change of the words does.
#include <string>

#include <gtest/gtest.h>

#include "coord/handoffs.h"
#include "zalo/chat_text.h"

namespace tv {
namespace coord_handoff_hash {

std::string hashOf(std::string_view s) { return coord::handoffMessageHash(s, zalo::normalizeZaloMarkdown); }

TEST(HandoffMessageHash, IsTheSHA256OfTheSentText) {
  EXPECT_EQ(hashOf("Chào anh, giá 5 triệu"), "37af81da4a083dae9a1e04c64454f52ceeb5ca3387e9667ae4545c2bb62d31f7");
}

TEST(HandoffMessageHash, SameAsSentOrNot) {
  const std::string base = hashOf("Chào anh, giá 5 triệu");
  struct Case {
    std::string sentence;
    bool same;
  } cases[] = {
      {"  Chào anh, giá 5 triệu  ", true},
      {"\n\nChào anh, giá 5 triệu\r\n", true},
      {"\tChào anh, giá 5 triệu\n \n", true},
      {"**Chào anh**, giá 5 triệu", true},
      {"Chào anh, giá *5* triệu", true},
      {"Chào anh, giá `5` triệu", true},
      {"Chào anh, giá 5 triệu.", false},
      {"Chào anh,  giá 5 triệu", false},
      {"Chào anh, giá 6 triệu", false},
      {"chào anh, giá 5 triệu", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hashOf(c.sentence) == base, c.same) << c.sentence;
}

TEST(HandoffMessageHash, UsesTheNormalisationItIsGiven) {
  auto upper = [](std::string_view s) { return std::string(s) + "!"; };
  EXPECT_NE(coord::handoffMessageHash("x", upper), hashOf("x"));
  EXPECT_EQ(coord::handoffMessageHash("x", upper), hashOf("x!"));
}

}  // namespace coord_handoff_hash
}  // namespace tv
