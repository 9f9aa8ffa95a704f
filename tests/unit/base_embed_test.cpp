// Sub-trees of the embedded file index.
#include <gtest/gtest.h>

#include "base/embed.h"

namespace tv::embed {
namespace {

const unsigned char kBytes[] = "abc";
// An all-null entry ends the table. The xterm.js entry starts one byte into kBytes with size 2, so
// its content is "bc".
const EmbeddedFile kIndex[] = {
    {"licenses.md", kBytes, 3, "00"},
    {"static/index.html", kBytes, 3, "11"},
    {"static/vendor/xterm.js", kBytes + 1, 2, "22"},
    {"staticky/other.txt", kBytes, 1, "33"},
    {nullptr, nullptr, 0, nullptr},
};

TEST(EmbedTree, PathsAreRelativeToTheFolder) {
  auto tree = Tree::sub(kIndex, "static");
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_NE(tree->file("index.html"), nullptr);
  EXPECT_EQ(Tree::bytes(*tree->file("vendor/xterm.js")), "bc");
  EXPECT_EQ(tree->file("licenses.md"), nullptr);
  // Once the tree is rooted at "static", that prefix is no longer part of a path, so the full
  // index path finds nothing.
  EXPECT_EQ(tree->file("static/index.html"), nullptr);
  EXPECT_EQ(tree->file("vendor"), nullptr);
  EXPECT_EQ(tree->file("other.txt"), nullptr) << "a folder whose name only starts like it is another";
  EXPECT_TRUE(tree->isDir(""));
  EXPECT_TRUE(tree->isDir("vendor"));
  // A folder must match a whole path component: "vend" is only the start of "vendor".
  EXPECT_FALSE(tree->isDir("vend"));
  EXPECT_FALSE(tree->isDir("index.html"));
}

TEST(EmbedTree, AFolderWithoutFilesIsMissing) {
  auto tree = Tree::sub(kIndex, "apps");
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().message().find("apps"), std::string::npos) << tree.error().message();
  // The span covers just licenses.md, so the search must stop at its length and not reach the
  // static entries behind it.
  EXPECT_FALSE(Tree::sub(std::span<const EmbeddedFile>(kIndex, 1), "static"));
}

}  // namespace
}  // namespace tv::embed
