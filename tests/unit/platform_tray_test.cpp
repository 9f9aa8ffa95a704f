// The tray's title cut, its menu through the menu model (no desktop: the
// question is answered by the test) and its start where a library cannot be
// opened (the item itself is tested on a private desktop by the app's
// end-to-end tests).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/tray.h"

namespace tv::platform {
namespace {

TEST(PlatformTray, TitleIsCutToTheFirst127Utf16Units) {
  const std::string prefix = "TellVane ";  // 9 units
  const std::string fill(116, 'x');        // 9 + 116 = 125 units
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two units
  const std::string viet = "\xE1\xBA\xA1";         // U+1EA1: one unit, three bytes
  // The limit counts UTF-16 units, not bytes or characters. With 125 units used by prefix and
  // fill, "abc" makes 128 and loses its c, while the emoji ends exactly on 127 and stays. After
  // one more "a" the emoji would need units 127 and 128, so it goes as a whole and the title ends
  // at 126.
  struct Case {
    std::string name, version, want;
  } cases[] = {
      {"short", "v0.1.0", prefix + "v0.1.0"},
      {"empty", "", prefix},
      {"exactly 127", fill + "ab", prefix + fill + "ab"},
      {"one over", fill + "abc", prefix + fill + "ab"},
      {"three-byte characters count one unit each", fill + viet + viet + viet, prefix + fill + viet + viet},
      {"a surrogate pair ending on unit 127", fill + astral, prefix + fill + astral},
      {"a surrogate pair the cut would split is left out", fill + "a" + astral, prefix + fill + "a"},
      {"invalid bytes become one replacement each", "\xFF", prefix + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trayTitle(c.version), c.want);
  }
}

TEST(PlatformTray, TheMenuOpensThePortalAndQuitsOnlyOnYes) {
  int opened = 0, quit = 0;
  // A question the menu put, kept with its callback so that the test decides when, and with what,
  // it is answered.
  struct Asked {
    std::string question, title;
    std::function<void(bool)> answer;
  };
  std::vector<Asked> asked;
  auto menu = trayMenu({[&] { ++opened; }, [&] { ++quit; }},
                       [&](std::string_view question, std::string_view title, std::function<void(bool)> answer) {
                         // The texts arrive as views and are copied, as they are compared only
                         // after the call has returned. The callback is stored without being run,
                         // which leaves the question open.
                         asked.push_back({std::string(question), std::string(title), std::move(answer)});
                       });
  // Fatal on a mismatch, because the lines below index the items directly.
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Mở TellVane");
  EXPECT_EQ(menu[1].label, "Cập nhật / phiên bản");
  EXPECT_EQ(menu[2].label, "Thoát hoàn toàn");

  menu[0].choose();
  menu[1].choose();
  EXPECT_EQ(opened, 2) << "both open the portal";
  EXPECT_TRUE(asked.empty()) << "opening asks nothing";

  menu[2].choose();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].question, "Thoát TellVane và dừng các phiên agent đang mở?");
  EXPECT_EQ(asked[0].title, "TellVane");
  EXPECT_EQ(quit, 0) << "nothing quits before the answer";
  asked[0].answer(false);
  EXPECT_EQ(quit, 0) << "No keeps TellVane running";
  // Choosing the item again asks again: an earlier No is not remembered, and each question carries
  // its own callback.
  menu[2].choose();
  ASSERT_EQ(asked.size(), 2u);
  asked[1].answer(true);
  EXPECT_EQ(quit, 1);
  EXPECT_EQ(opened, 2);

  // An app that gave no actions: every item does nothing.
  auto bare = trayMenu({}, [&](std::string_view, std::string_view, std::function<void(bool)> answer) { answer(true); });
  // The asker says yes at once, so the quit item gets as far as its missing action. Calling an
  // empty std::function throws, which would fail the test here.
  for (const auto& item : bare) item.choose();
  // Still the 2 opens and 1 quit from above.
  EXPECT_EQ(opened + quit, 3);
}

TEST(PlatformTray, AMissingLibraryFailsTheStartAndItsStopReturnsAtOnce) {
  TrayLibraries missing_gtk{"libtellvane-no-such-gtk.so.0", "libayatana-appindicator3.so.1"};
  TrayLibraries missing_indicator{"libgtk-3.so.0", "libtellvane-no-such-indicator.so.1"};
  // Each round makes one of the two libraries unloadable, so either one missing has to fail the
  // start.
  for (const auto& libs : {missing_gtk, missing_indicator}) {
    bool opened = false, quit = false;
    auto [stop, err] = startAppTray(background(), "v1", {[&] { opened = true; }, [&] { quit = true; }}, libs);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.message().starts_with("load tray library: ")) << err.message();
    // The message must carry the name of the library that failed, not just the fixed prefix.
    EXPECT_NE(err.message().find("libtellvane-no-such-"), std::string::npos) << err.message();
    // The stop function has to be callable even though nothing was started, and a second call must
    // do no harm.
    stop();
    stop();
    // Neither a failed start nor its stop may run the app's actions.
    EXPECT_FALSE(opened || quit);
  }
}

}  // namespace
}  // namespace tv::platform
