// The collector's tab listing over a scripted list_tabs answer: which tabs
// count as open Facebook groups, and what a bad answer reads as.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/facebook_collector_feature.h"
#include "support/assert_ok.h"

namespace tv::browser {
namespace {

namespace fbtabs {

// Builds a bridge that gives the same reply to each call and ignores the context and the payload.
// The data and error are copied into the lambda, but action is a bare pointer, so its target must
// live as long as the returned function is called.
BridgeInvoke answering(std::string data, Error err = Error(), std::string* action = nullptr) {
  return [data, err, action](const Ctx&, std::string_view a, std::string_view) {
    if (action) *action = std::string(a);
    BridgeReply r;
    r.result.data = data;
    r.error = err;
    return r;
  };
}

}  // namespace fbtabs

// Of the six tabs only 4 and 2 remain. The others fail on an id of 0, a URL that is not a group,
// plain http or the m. host. The result keeps the order 4, 2 and is not sorted by id.
TEST(FacebookCollectorTabs, OnlyOpenGroupsInTheExtensionsOrder) {
  std::string action;
  auto tabs = facebookCollectorTabs(background(), fbtabs::answering(R"({"tabs":[
      {"id":4,"title":"  Nhóm  ","url":" https://www.facebook.com/groups/9/ ","active":true},
      {"id":0,"title":"no id","url":"https://www.facebook.com/groups/9/"},
      {"id":5,"title":"feed","url":"https://www.facebook.com/"},
      {"id":6,"title":"http","url":"http://facebook.com/groups/9/"},
      {"id":7,"title":"other host","url":"https://m.facebook.com/groups/9/"},
      {"id":2,"title":"","url":"https://facebook.com/groups/abc?ref=x"}]})",
                                                                        Error(), &action));
  ASSERT_OK(tabs);
  EXPECT_EQ(action, "list_tabs");
  ASSERT_EQ(tabs->size(), 2u);
  EXPECT_EQ((*tabs)[0].id, 4);
  // Blanks around the title and URL are trimmed. An empty title does not rule a tab out, as tab 2
  // shows.
  EXPECT_EQ((*tabs)[0].title, "Nhóm");
  EXPECT_EQ((*tabs)[0].url, "https://www.facebook.com/groups/9/");
  EXPECT_EQ((*tabs)[1].id, 2);
  EXPECT_EQ((*tabs)[1].url, "https://facebook.com/groups/abc?ref=x");

  // A null list reads as no tabs, not as a decoding error.
  auto none = facebookCollectorTabs(background(), fbtabs::answering(R"({"tabs":null})"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// An empty BridgeInvoke must give an error and not be called. One tab with a text id fails the
// whole listing; it is not skipped like a tab with id 0.
TEST(FacebookCollectorTabs, FailuresKeepTheirTexts) {
  struct Case {
    const char* what;
    BridgeInvoke invoke;
    std::string prefix;
  } cases[] = {
      {"no bridge", BridgeInvoke(), "Browser Bridge is unavailable"},
      {"the bridge's error", fbtabs::answering("", Error("browser bridge is disconnected")),
       "browser bridge is disconnected"},
      {"not JSON", fbtabs::answering("{tabs"), "decode Browser Bridge tabs: "},
      {"a list of the wrong kind", fbtabs::answering(R"({"tabs":{"id":1}})"), "decode Browser Bridge tabs: "},
      {"an id of the wrong type", fbtabs::answering(R"({"tabs":[{"id":"4","url":"https://facebook.com/groups/1"}]})"),
       "decode Browser Bridge tabs: "},
  };
  for (const Case& c : cases) {
    auto r = facebookCollectorTabs(background(), c.invoke);
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 tests only the start of the message, so the decoding errors may go on
    // with details of their own.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace tv::browser
