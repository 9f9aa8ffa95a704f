// What the bridge's answer to a moderation delete means for the ledger row
// and the agent.
#include <string>

#include <gtest/gtest.h>

#include "zalo/moderation.h"

namespace tv::zalo::moderation_test {
namespace {

// Closes the error text of each unknown outcome below, where nobody can say whether the message is
// gone; the failed outcomes end by saying that it is still there.
const std::string kHush = "ĐỪNG gửi câu giải thích; người trực sẽ đối soát sổ xoá";

// The three states differ in what may be claimed: deleted carries no error, failed says the
// message remains, and unknown leaves both open. An answer that is missing, unreadable or of a
// strange kind must end as unknown, since the delete may have happened all the same.
TEST(ZaloModeration, BridgeAnswers) {
  struct Case {
    std::string name;
    Result<std::string> reply;
    ZcaDeleteAnswer want;
  } cases[] = {
      {"silent", fail(Error("timeout")), {"unknown", 502, "không rõ lệnh xoá đã tới Zalo chưa (timeout); " + kHush}},
      {"not json", std::string("oops\n"),
       {"unknown", 502, "cầu nối trả lời không đọc được (không phải đối tượng JSON); " + kHush}},
      {"no kind", std::string(R"({"code":"x"})"),
       {"unknown", 502, "cầu nối trả lời không đọc được (thiếu trường t); " + kHush}},
      {"deleted", std::string(R"({"t":"deleted","id":"4"})" "\n"), {"deleted", 0, ""}},
      {"not admin", std::string(R"({"t":"delete_error","code":"not_admin","msg":"mã 3"})"),
       {"failed", 403,
        "tài khoản bot không phải trưởng hoặc phó nhóm nên Zalo không cho xoá tin của người khác (mã 3); tin vẫn còn"}},
      {"unconfirmed", std::string(R"({"t":"delete_error","code":"unconfirmed","msg":"status 1"})"),
       {"unknown", 502, "Zalo không xác nhận đã xoá (status 1); " + kHush}},
      {"invalid", std::string(R"({"t":"delete_error","code":"invalid","msg":"thiếu"})"),
       {"failed", 502, "Zalo từ chối xoá tin (thiếu); tin vẫn còn"}},
      {"rejected", std::string(R"({"t":"delete_error","code":"rejected","msg":"x"})"),
       {"failed", 502, "Zalo từ chối xoá tin (x); tin vẫn còn"}},
      {"strange", std::string(R"({"t":"sent\"x"})"), {"unknown", 502, "cầu nối trả lời lạ \"sent\\\"x\"; " + kHush}},
  };
  for (const Case& c : cases) {
    // For the code not_admin with msg "mã 3", the msg lands in the parentheses and the status is
    // 403, while the other error codes give 502. The code unconfirmed is the one delete_error that
    // leads to unknown instead of failed.
    ZcaDeleteAnswer got = zcaDeleteAnswerOf(c.reply);
    EXPECT_EQ(got.state, c.want.state) << c.name;
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
}

// A candidate's message as the agent is shown it: Zalo's type of a text
// message ("webchat", kept by rows stored before the bridge left it out of
// text) is no media.
TEST(ZaloModeration, CandidateSummaries) {
  // The expected text is the message with its runs of spaces folded, then kind and title in
  // brackets, joined by a slash when both are there. The url does not appear, even for the photo
  // that has one.
  struct Case {
    std::string text, kind, title, url, want;
  } cases[] = {
      {"xoá đi", "webchat", "", "", "xoá đi"},
      {"xoá đi", " webchat ", "", "", "xoá đi"},
      {"", "chat.photo", "a.jpg", "https://x/a.jpg", "[chat.photo / a.jpg]"},
      {" xem   ảnh ", "chat.photo", "", "https://x/a.jpg", "xem ảnh [chat.photo]"},
      {"", "webchat", "a.pdf", "", "[a.pdf]"},
  };
  for (const Case& c : cases) {
    store::ZaloInboxMessage m;
    m.text = c.text;
    m.media_kind = c.kind;
    m.media_title = c.title;
    m.media_url = c.url;
    // With "webchat" and the title "a.pdf" only the kind is dropped, so the title still shows as
    // "[a.pdf]".
    EXPECT_EQ(zcaDeleteSummary(m), c.want) << c.kind << "|" << c.text;
  }
}

}  // namespace
}  // namespace tv::zalo::moderation_test
