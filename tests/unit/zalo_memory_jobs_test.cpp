// What a closed Zalo batch leaves for the memory journal: the source key
// that makes a batch count once, and the user and bot lines.
#include <openssl/sha.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "zalo/memory_jobs.h"

namespace tv::zalo::memory_jobs_test {
namespace {

ZcaMessage msg(std::string id, std::string text, std::string thread = "g1") {
  ZcaMessage m;
  m.msg_id = std::move(id);
  m.text = std::move(text);
  m.thread_id = std::move(thread);
  m.d_name = "Lan";
  return m;
}

TEST(ZaloMemoryJobs, SourceKeys) {
  // The key of "acc" with two messages, worked out by hand.
  std::string input = std::string("acc") + '\0' + "g1" + '\0' + "m1" + '\0' + "g1" + '\0' + "m2";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  const std::string want = "zmsg-" + hexEncode(std::string_view(reinterpret_cast<const char*>(d), 16));
  struct Case {
    std::string name;
    std::string account;
    std::vector<ZcaMessage> msgs;
    std::string want;
  } cases[] = {
      {"ids", " acc ", {msg("m1", "a"), msg(" m2 ", "b")}, want},
      {"same ids, other text", "acc", {msg("m1", "x"), msg("m2", "y")}, want},
      {"a blank id", " acc ", {msg("m1", "a"), msg(" ", "b")}, "zturn-acc-g1-fb"},
      {"no message", "acc", {}, "zturn-acc--fb"},
  };
  for (const Case& c : cases) EXPECT_EQ(zcaMemorySourceKey(c.account, c.msgs, "fb"), c.want) << c.name;
  EXPECT_EQ(want.size(), 37u);
}

TEST(ZaloMemoryJobs, LinesOfABatch) {
  ZcaMessage photo = msg("m2", "  ");
  photo.media_kind = "chat.photo";
  photo.media_title = " / ";
  ZcaMessage bare = msg("m3", "");
  bare.media_url = "https://x/y";
  ZcaMessage both = msg("m4", " xem ảnh ");
  both.media_kind = "/ chat.photo";
  both.media_title = "Ảnh / ";
  ZcaMessage empty = msg("m5", "   ");
  // Zalo's type of a text message names no media, on text or on nothing.
  ZcaMessage typed = msg("m6", "tin một");
  typed.media_kind = "webchat";
  ZcaMessage typed_empty = msg("m7", "");
  typed_empty.media_kind = " webchat ";
  const auto lines =
      zcaMemoryLines({msg("m1", " giá? "), photo, bare, both, empty, typed, typed_empty}, {" Dạ ", "  "});
  std::vector<std::string> got;
  for (const store::ZaloMemoryLine& l : lines) got.push_back(l.role + "|" + l.who + "|" + l.text);
  const std::vector<std::string> want = {
      "user|Lan|giá?",
      "user|Lan|[khách đã gửi chat.photo]",
      "user|Lan|[khách đã gửi media]",
      "user|Lan|xem ảnh\n[khách đã gửi chat.photo / Ảnh]",
      "user|Lan|tin một",
      "bot||Dạ",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tv::zalo::memory_jobs_test
