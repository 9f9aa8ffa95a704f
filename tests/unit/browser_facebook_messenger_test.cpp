// The Facebook Messenger tool: the history rows, the choice of a chat, the
// auto reply's prompts and the tool's checks as tables; then its calls over
// a real hub whose link is a stand-in extension that plays one Messenger tab
// (a left bar, conversations by path, a composer that Enter sends), so that
// two sends at once, a chat link crafted to leave its string, the run's
// cycles and the daemon's shutdown can be watched action by action.
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "browser/facebook_messenger.h"
#include "browser/hub.h"
#include "support/assert_ok.h"
#include "support/scripted_extension.h"
#include "support/temp_dir.h"

namespace tv::browser {
namespace messenger_test {

using nlohmann::json;

// Seven lines go in and four rows come out. A row needs a time between "sent" and "by", so the
// last line is dropped like the unrelated "Tin khác", while the indented second line still counts.
TEST(MessengerHistory, RowsAreParsedInPageOrder) {
  const std::string text =
      "Enter, Message sent 10:01 by Lan: Chào anh\n"
      "  Enter, Message sent 10:02 by You: Chào em  \n"
      "Enter, Message sent Yesterday at 9:00 by Lan\n"
      // Trimmed, a colon with nothing after it is no row.
      "Enter, Message sent 10:03 by Lan:    \n"
      "Enter, Message sent 10:04 by Trần Văn A: giá: 5 triệu\n"
      "Tin khác\n"
      "Enter, Message sent by Lan: thiếu giờ\n";
  // "You" is stored as "me". A line with no colon after the author is kept with a placeholder
  // text, whereas a colon followed by blanks drops the row. The text starts after the first colon
  // behind the author, so "giá: 5 triệu" keeps its own colon, and the colons inside the times
  // don't split anything.
  const std::vector<MessengerMessage> want = {
      {"10:01", "Lan", "Chào anh"},           {"10:02", "me", "Chào em"},
      {"Yesterday at 9:00", "Lan", "[ảnh/tệp]"},
      {"10:04", "Trần Văn A", "giá: 5 triệu"},
  };
  auto got = parseMessengerHistory(text);
  // The count has to stop the test on a mismatch, because the loop below indexes got by the size
  // of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].at, want[i].at) << i;
    EXPECT_EQ(got[i].from, want[i].from) << i;
    EXPECT_EQ(got[i].text, want[i].text) << i;
  }
  EXPECT_TRUE(parseMessengerHistory("").empty());
}

TEST(MessengerResolve, LinksNamesAndTheirErrors) {
  // "Lan" is also part of "Lan Anh", which makes a search for "lan" hit two chats. The exact name
  // gets no preference, since the wrong recipient would be worse than an error that lists both
  // links.
  const std::vector<MessengerChat> chats = {
      {"/messages/t/1/", "Lan Anh", "Hi", "", true},
      {"/messages/t/2/", "Lan", "You: ok", "", false},
      {"/messages/t/3/", "Đức Minh", "", "", true},
  };
  // An empty error marks a case that must resolve to href. The cases show three rules: a link is
  // trimmed and accepted even when the list lacks it, a name matches on any part ("anh" finds only
  // "Lan Anh"), and case is folded beyond ASCII ("ĐỨC" finds "Đức Minh").
  struct Case {
    std::string target, href, error;
  } cases[] = {
      {"  /messages/t/99/ ", "/messages/t/99/", ""},
      {"minh", "/messages/t/3/", ""},
      {"ĐỨC", "/messages/t/3/", ""},
      {"anh", "/messages/t/1/", ""},
      {" lan ", "", "trùng tên \"lan\"; dùng href cụ thể: Lan Anh /messages/t/1/; Lan /messages/t/2/"},
      {"Bình", "", "không thấy chat \"Bình\" ở thanh trái Messenger"},
  };
  for (const Case& c : cases) {
    auto got = resolveMessengerChat(chats, c.target);
    if (c.error.empty()) {
      ASSERT_OK(got) << c.target;
      EXPECT_EQ(got->href, c.href) << c.target;
    } else {
      // The result must be a failure before error() is read from it.
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // With an empty list a link still resolves. The link doubles as the name, and from_them stays
  // false because no preview tells who spoke last.
  auto link = resolveMessengerChat({}, "/messages/t/99/");
  ASSERT_OK(link);
  EXPECT_EQ(link->name, "/messages/t/99/");
  EXPECT_FALSE(link->from_them);
  EXPECT_EQ(link->preview, "");
}

// Rows 0 to 13 alternate between Lan (even) and me (odd), so the last twelve start at row 2, from
// Lan, and end at row 13, from me. The lone quote in each text shows that the history is escaped
// as JSON and not pasted in.
TEST(MessengerPrompt, TheLastTwelveRowsAndTheAddress) {
  std::vector<MessengerMessage> rows;
  for (int i = 0; i < 14; ++i) rows.push_back({std::to_string(i), i % 2 ? "me" : "Lan", "tin \"" + std::to_string(i)});
  auto [system, question] = messengerAutoPrompt({"/messages/t/1/", "Lan", "chị"}, rows);
  EXPECT_EQ(system,
            "Bạn đang soạn DUY NHẤT một tin nhắn Facebook Messenger thay mặt chủ tài khoản. Chỉ trả về nội dung tin "
            "nhắn, không markdown, không nhắc đến hệ thống hay tự động hoá. Không hứa hẹn, thanh toán, chia sẻ dữ liệu "
            "nhạy cảm hoặc hành động bên ngoài khi chưa có chỉ dẫn rõ ràng. Nếu thiếu thông tin, hỏi ngắn gọn để làm rõ.");
  const std::string head = "Người nhận: Lan (xưng hô: chị). Lịch sử 12 tin gần nhất JSON: [{\"at\":\"2\",\"from\":\"Lan\",\"text\":\"tin \\\"2\"},";
  EXPECT_TRUE(question.starts_with(head)) << question;
  EXPECT_TRUE(question.ends_with(
      "{\"at\":\"13\",\"from\":\"me\",\"text\":\"tin \\\"13\"}]. Soạn câu trả lời tiếp theo bằng tiếng Việt."))
      << question;
  // One row is enough for a prompt. The "12" in the sentence is fixed wording and does not follow
  // the number of rows.
  auto [_, few] = messengerAutoPrompt({"/messages/t/1/", "Lan", "Lan"}, {{"1", "Lan", "a"}});
  EXPECT_EQ(few, "Người nhận: Lan (xưng hô: Lan). Lịch sử 12 tin gần nhất JSON: [{\"at\":\"1\",\"from\":\"Lan\",\"text\":\"a\"}]. "
                 "Soạn câu trả lời tiếp theo bằng tiếng Việt.");
}

// One Messenger tab as the stand-in extension plays it.
struct Conversation {
  std::string name, preview;
  std::vector<std::string> rows;  // "Enter, Message sent ..." lines
};

// Members are destroyed in reverse order, so tool, declared last, goes before the ask callback,
// the page state and the extension that its work reaches. Keep it last when adding members.
struct MessengerTab : ::testing::Test {
  test::TempDir home;
  std::shared_ptr<BridgeHub> hub = std::make_shared<BridgeHub>(home.path());
  test::ScriptedExtension ext{*hub};
  std::mutex mu;  // guards the page below
  std::map<std::string, Conversation> chats;  // by href, in href order
  bool tab_open = true;
  // The path the tab currently shows, which is also the key into chats. "/messages/" is no key, so
  // at the start no conversation is open and Enter sends nothing.
  std::string path = "/messages/";
  std::string composer;
  std::vector<std::string> opened_wants;  // the href each opening check was written for
  // Atomic because tests poll it from their own thread while a run reads the list in its task. It
  // is how they tell that cycles are going by.
  std::atomic<int> list_reads{0};
  // Plays the model that writes replies. It has no lock, so a test sets it before starting a run.
  std::function<Result<std::string>(std::string_view, std::string_view, std::string_view)> ask;
  std::unique_ptr<FacebookMessenger> tool;

  // Drops at most one trailing slash, so "/messages/t/1/" and "/messages/t/1" compare equal.
  static std::string strip(std::string s) {
    if (s.ends_with("/")) s.pop_back();
    return s;
  }

  void SetUp() override {
    // The two chats differ in who spoke last: Lan is waiting for an answer, while in Bình's chat
    // the last row is the owner's. An auto run should therefore answer the first and leave the
    // second alone.
    chats["/messages/t/1/"] = {"Lan", "Anh ơi", {"Enter, Message sent 10:01 by Lan: Anh ơi"}};
    chats["/messages/t/2/"] = {"Bình", "You: Dạ", {"Enter, Message sent 9:00 by Bình: Hỏi", "Enter, Message sent 9:01 by You: Dạ"}};
    ext.answer = [this](const std::string& action, const json& a) -> BridgeResult {
      // The lock covers one action and is released before the next. Two sends that are not kept
      // apart by the tool can thus interleave here as they would in a real tab.
      std::lock_guard<std::mutex> g(mu);
      if (action == "list_tabs") {
        // An unrelated tab comes first in the list, so the tool has to pick its tab by url and
        // can't take the first one.
        json tabs = json::array({{{"id", 3}, {"url", "https://example.org/"}}});
        if (tab_open) tabs.push_back({{"id", 7}, {"url", "https://www.facebook.com" + path}});
        return {json{{"tabs", tabs}}.dump(), ""};
      }
      if (action == "tab_new") {
        tab_open = true;
        return {R"({"tab":{"id":7}})", ""};
      }
      if (action == "open_url") {
        path = a.value("url", "").substr(std::string("https://www.facebook.com").size());
        // Navigating loses the draft. If another send moved the tab between typing and Enter, the
        // first text would vanish and its test would notice.
        composer.clear();
        return {"{}", ""};
      }
      if (action == "real_type") {
        // Text is appended, so typing from two mixed-up sends would end up in one message.
        composer += a.value("text", "");
        return {"{}", ""};
      }
      if (action == "real_key") {
        // The key is not looked at: any real_key counts as Enter. The message goes to the chat
        // open at this moment, whichever chat it was typed for, and an empty composer sends
        // nothing.
        auto it = chats.find(path);
        if (it != chats.end() && !composer.empty()) {
          it->second.rows.push_back("Enter, Message sent now by You: " + composer);
          // The new preview turns from_them to false at the next list read. Without this a run
          // would see Lan as still waiting and would answer again.
          it->second.preview = "You: " + composer;
        }
        composer.clear();
        return {"{}", ""};
      }
      if (action != "js") return {"", "unknown action " + action};
      const std::string src = a.value("source", "");
      // A script is recognised by a fragment of its source, and the first match wins, so the order
      // of these branches matters. A script that matches none gets null.
      json value;
      if (src.find("JSON.stringify(out)") != std::string::npos) {
        ++list_reads;
        json list = json::array();
        for (const auto& [href, c] : chats)
          list.push_back({{"href", href}, {"name", c.name}, {"preview", c.preview}, {"meta", ""},
                          {"from_them", !c.preview.starts_with("You")}});
        // The list is dumped to a string and then wrapped in the JSON reply below, just as a page
        // script ending in JSON.stringify returns a string.
        value = list.dump();
      } else if (src.find("location.pathname") != std::string::npos) {
        // The href is read back from the literal the tool wrote into the code.
        const auto from = src.find("const want = ") + 13;
        const auto to = src.find("; const strip");
        // Parsing throws unless the slice is exactly one JSON value, so a link that broke out of
        // its string would not get through here.
        json want = json::parse(src.substr(from, to - from));
        opened_wants.push_back(want.get<std::string>());
        value = strip(path) == strip(want.get<std::string>());
      } else if (src.find("Enter, ") != std::string::npos) {
        auto it = chats.find(path);
        std::string text;
        if (it != chats.end())
          for (const auto& r : it->second.rows) text += (text.empty() ? "" : "\n") + r;
        // With no conversation open the answer is an empty string and not null.
        value = text;
      } else if (src.find("scrollTop") != std::string::npos) {
        // The scroll script is told false and no older rows appear, so a history is just what
        // chats holds.
        value = false;
      }
      return {json{{"tab_id", a.value("tab_id", 0)}, {"value", value}}.dump(), ""};
    };
    make(background());
  }
  // Builds the tool around a base context. Calling it again replaces the tool from SetUp, which a
  // test needs in order to supply a context it can cancel.
  void make(const Ctx& base) {
    MessengerPacing pacing;
    pacing.open_tick = pacing.verify_tick = pacing.scroll_pause = std::chrono::milliseconds(5);
    // Seconds and minutes are scaled apart on purpose. With interval_seconds 5 the pause is 5 × 10
    // ms = 50 ms, so many cycles fit in a test, while a one-minute run lasts ten real minutes and
    // can't expire within the 60 second deadlines.
    pacing.second = std::chrono::milliseconds(10);
    pacing.minute = std::chrono::milliseconds(600000);
    tool = std::make_unique<FacebookMessenger>(MessengerDeps{
        hub, base,
        [this](const Ctx&, std::string_view sid, std::string_view system, std::string_view question) {
          // ask is looked up at each question, so a test may set it after the tool was built. Left
          // empty, it gives an error and not a call on an empty function.
          return ask ? ask(sid, system, question) : Result<std::string>(fail(Error("no ask")));
        },
        pacing});
  }
  // Arguments go in as JSON text, so the tool's own parsing is tested too. The session id matters
  // because a run belongs to the session that started it.
  Result<std::string> call(const json& args, std::string_view sid = "s1") {
    return tool->tool(background(), sid, args.dump());
  }
  std::vector<std::string> rowsOf(const std::string& href) {
    std::lock_guard<std::mutex> g(mu);
    // Returns a copy made under the lock, so the caller may read it while a run adds rows. An
    // unknown href would add an empty chat to the page, so pass only known ones.
    return chats[href].rows;
  }
  // A success is turned into text as well, so one comparison covers both outcomes and an
  // unexpected success prints its result.
  static std::string errorOf(const Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }
};

TEST_F(MessengerTab, ChecksBeforeAnyBrowserWork) {
  // Each case breaks one rule and keeps clear of the checks that come earlier. The read case has
  // no target either, which shows that the timeout is checked first. Numbers sit just outside
  // their limits: 9 and 121 for 10 to 120, 0.09 and 480.5 for 0.1 to 480, 51 for a maximum of 50.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"action", "List"}}, "facebook_messenger action phải là list, read, send, auto, stop_auto hoặc auto_status"},
      {{{"action", "send"}, {"target", "Lan"}, {"text", "x"}},
       "facebook_messenger chỉ gửi sau xác nhận trực tiếp của người dùng: confirm_send=true"},
      {{{"action", "auto"}, {"threads", {{{"target", "Lan"}}}}, {"minutes", 1}},
       "facebook_messenger auto chỉ chạy sau xác nhận trực tiếp của người dùng: confirm_auto=true"},
      {{{"action", "list"}, {"limit", "5"}},
       "tham số facebook_messenger không đọc được: json: cannot unmarshal string into field limit of type int"},
      {{{"action", "list"}, {"timeout_seconds", 9}}, "timeout_seconds phải từ 10 đến 120"},
      {{{"action", "read"}, {"timeout_seconds", 121}}, "timeout_seconds phải từ 10 đến 120"},
      {{{"action", "auto"}, {"confirm_auto", true}, {"minutes", 1}}, "facebook_messenger auto cần ít nhất một thread"},
      {{{"action", "auto"}, {"confirm_auto", true}, {"threads", {{{"target", "Lan"}}}}, {"minutes", 0.09}},
       "facebook_messenger auto minutes phải từ 0.1 đến 480"},
      {{{"action", "auto"}, {"confirm_auto", true}, {"threads", {{{"target", "Lan"}}}}, {"minutes", 480.5}},
       "facebook_messenger auto minutes phải từ 0.1 đến 480"},
      {{{"action", "auto"}, {"confirm_auto", true}, {"threads", {{{"target", "Lan"}}}}, {"minutes", 1}, {"max", 51}},
       "facebook_messenger auto max tối đa 50"},
      {{{"action", "auto"}, {"confirm_auto", true}, {"threads", {{{"target", "Lan"}}}}, {"minutes", 1},
        {"interval_seconds", 4}},
       "facebook_messenger auto interval_seconds phải từ 5 đến 3600"},
      {{{"action", "auto"}, {"confirm_auto", true}, {"threads", {{{"target", "Lan"}}}}, {"minutes", 1},
        {"interval_seconds", 3601}},
       "facebook_messenger auto interval_seconds phải từ 5 đến 3600"},
      {{{"action", "auto"}, {"confirm_auto", true}, {"threads", {{{"target", 5}}}}, {"minutes", 1}},
       "tham số facebook_messenger không đọc được: json: cannot unmarshal number into field target of type string"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(call(c.args)), c.error) << c.args.dump();
  // All refusals, including the missing confirmations, came before the extension was asked for
  // anything.
  EXPECT_TRUE(ext.calls().empty());
  // Both actions are valid without a run. The status then carries the zero time and a null thread
  // list, not an empty array.
  EXPECT_EQ(errorOf(call({{"action", "stop_auto"}})), "<ok: {\"stopped\":false}>");
  EXPECT_EQ(errorOf(call({{"action", "auto_status"}})),
            "<ok: {\"running\":false,\"started_at\":\"0001-01-01T00:00:00Z\",\"threads\":null}>");
}

TEST_F(MessengerTab, ListReadAndSendInTheOneTab) {
  tab_open = false;
  // A limit of 0 does not mean no chats: both come back. As the tab is closed, this call also has
  // to open it.
  auto all = call({{"action", "list"}, {"limit", 0}});
  ASSERT_OK(all);
  EXPECT_EQ(*all, R"({"chats":[{"href":"/messages/t/1/","name":"Lan","preview":"Anh ơi","meta":"","from_them":true},)"
                  R"({"href":"/messages/t/2/","name":"Bình","preview":"You: Dạ","meta":"","from_them":false}],"tab_id":7})");
  // The first action lists the tabs and the second opens one. active is false, so the user's
  // current tab stays in front.
  EXPECT_EQ(ext.calls().at(1).second, (json{{"url", "https://www.facebook.com/messages/"}, {"active", false}}));
  auto fresh = call({{"action", "list"}, {"new_only", true}});
  ASSERT_OK(fresh);
  // Only Lan is left, because Bình's preview starts with "You".
  EXPECT_EQ(json::parse(*fresh)["chats"].size(), 1u);

  // Of Bình's two rows a limit of 1 keeps the newest, not the first.
  auto read = call({{"action", "read"}, {"target", "bình"}, {"limit", 1}});
  ASSERT_OK(read);
  EXPECT_EQ(json::parse(*read)["messages"], json::parse(R"([{"at":"9:01","from":"me","text":"Dạ"}])"));
  EXPECT_EQ(errorOf(call({{"action", "read"}, {"target", "  "}})), "facebook_messenger read cần target");

  // The blanks are deliberate. A row read back from the history is trimmed, so it can't equal the
  // typed text exactly, yet the send must still be reported as done.
  auto sent = call({{"action", "send"}, {"target", "Lan"}, {"text", "  Dạ   em \t nghe "}, {"confirm_send", true}});
  ASSERT_OK(sent);
  EXPECT_EQ(json::parse(*sent)["sent"], true);
  // The page received the text as given, with its tab and double spaces.
  EXPECT_EQ(rowsOf("/messages/t/1/").back(), "Enter, Message sent now by You:   Dạ   em \t nghe ");
}

TEST_F(MessengerTab, TwoSendsAtOnceEachLandInTheirOwnChat) {
  // Several rounds give a bad interleaving more chances, and the round number in each text keeps
  // an earlier round's row from passing for this one's.
  for (int round = 0; round < 3; ++round) {
    Result<std::string> a, b;
    std::thread one([&] { a = call({{"action", "send"}, {"target", "/messages/t/1/"}, {"text", "cho Lan " + std::to_string(round)}, {"confirm_send", true}}); });
    // The second send comes from another session. Both share one tab, so they must take turns
    // across sessions, from opening the chat to pressing Enter.
    std::thread two([&] { b = call({{"action", "send"}, {"target", "/messages/t/2/"}, {"text", "cho Bình " + std::to_string(round)}, {"confirm_send", true}}, "s2"); });
    one.join();
    two.join();
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(rowsOf("/messages/t/1/").back(), "Enter, Message sent now by You: cho Lan " + std::to_string(round));
    EXPECT_EQ(rowsOf("/messages/t/2/").back(), "Enter, Message sent now by You: cho Bình " + std::to_string(round));
  }
  // No row of one chat went to the other.
  for (const auto& r : rowsOf("/messages/t/1/")) EXPECT_EQ(r.find("Bình"), std::string::npos) << r;
  for (const auto& r : rowsOf("/messages/t/2/")) EXPECT_EQ(r.find("cho Lan"), std::string::npos) << r;
}

TEST_F(MessengerTab, AChatLinkIsWrittenIntoPageCodeAsJSON) {
  // The link tries to close its string and the call around it, and adds a line break, a script end
  // tag and U+2028, which older JavaScript treats as a line end inside a string.
  const std::string crafted = "/messages/t/x\"); window.__owned = 1; (\"\n</script>\u2028";
  // The link enters through the chat list, and the target below names the chat, so the tool takes
  // the href from the page and not from its caller.
  chats[crafted] = {"Kẻ lạ", "Hi", {"Enter, Message sent 1:00 by Kẻ lạ: Hi"}};
  auto r = call({{"action", "read"}, {"target", "kẻ"}, {"timeout_seconds", 10}});
  ASSERT_OK(r);
  ASSERT_FALSE(opened_wants.empty());
  // Equality after parsing shows that the escaping loses nothing: the page compares its path with
  // the very same link.
  EXPECT_EQ(opened_wants.back(), crafted);
  for (const auto& [action, args] : ext.calls()) {
    if (action != "js") continue;
    const std::string src = args.value("source", "");
    EXPECT_EQ(src.find("</script>"), std::string::npos);
    // No raw line break may follow the literal's start. In a script without "const want" the inner
    // find gives npos, and a search from there finds nothing, so the check passes.
    EXPECT_EQ(src.find('\n', src.find("const want")), std::string::npos) << src;
  }
}

TEST_F(MessengerTab, ARunAnswersOnlyTheChatWhoseOtherSideSpokeLastAndOnlyOnce) {
  // Atomic, as ask runs in the run's task. question is a plain string and is read only after the
  // reply has shown up in the chat, which comes after ask returned.
  std::atomic<int> asked{0};
  std::string question;
  ask = [&](std::string_view sid, std::string_view, std::string_view q) -> Result<std::string> {
    EXPECT_EQ(sid, "s1");
    ++asked;
    question = std::string(q);
    return std::string("  Dạ chị chờ em nhé ");
  };
  // "lan" is resolved to its link when the run starts. The address is trimmed, and where none is
  // given the chat's name serves, as for Bình.
  auto started = call({{"action", "auto"}, {"confirm_auto", true}, {"minutes", 1}, {"interval_seconds", 5},
                       {"threads", {{{"target", "lan"}, {"address", " chị "}}, {{"target", "Bình"}}}}});
  ASSERT_OK(started);
  json s = json::parse(*started);
  EXPECT_EQ(s["threads"], json::parse(R"([{"href":"/messages/t/1/","name":"Lan","address":"chị"},)"
                                      R"({"href":"/messages/t/2/","name":"Bình","address":"Bình"}])"));
  // max was left out, so this is the default, equal to the highest value allowed.
  EXPECT_EQ(s["max"], 50);
  EXPECT_EQ(s["interval_seconds"], 5);

  // A session has one run at a time. A second start is refused and leaves the first as it was.
  auto again = call({{"action", "auto"}, {"confirm_auto", true}, {"minutes", 1}, {"threads", {{{"target", "Lan"}}}}});
  EXPECT_EQ(errorOf(again), "Messenger auto đã chạy trong phiên này; dùng action=stop_auto trước");

  // Wait for the reply, then for several more cycles.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rowsOf("/messages/t/1/").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Counting from here, eight more list reads mean that further cycles have passed since the
  // reply, each a chance for a wrong second answer.
  const int reads = list_reads.load();
  while (list_reads.load() < reads + 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(rowsOf("/messages/t/1/"),
            (std::vector<std::string>{"Enter, Message sent 10:01 by Lan: Anh ơi", "Enter, Message sent now by You:   Dạ chị chờ em nhé "}));
  // Bình's two original rows are unchanged: his chat was in the run but not waiting for an answer.
  EXPECT_EQ(rowsOf("/messages/t/2/").size(), 2u);
  EXPECT_TRUE(question.starts_with("Người nhận: Lan (xưng hô: chị)")) << question;

  auto status = call({{"action", "auto_status"}});
  ASSERT_OK(status);
  // One reply does not end the run; it goes on watching until it is stopped, expires or reaches
  // its maximum.
  EXPECT_EQ(json::parse(*status)["running"], true);
  EXPECT_EQ(json::parse(*status)["threads"], s["threads"]);
  EXPECT_EQ(errorOf(call({{"action", "stop_auto"}})), "<ok: {\"stopped\":true}>");
  EXPECT_EQ(json::parse(*call({{"action", "auto_status"}}))["running"], false);
  tool->stop();  // the ask above captures this test's locals
}

TEST_F(MessengerTab, ARunWhoseAskFailsKeepsCyclingWithoutSending) {
  ask = [](std::string_view, std::string_view, std::string_view) -> Result<std::string> {
    return fail(Error("session is not live"));
  };
  ASSERT_OK(call({{"action", "auto"}, {"confirm_auto", true}, {"minutes", 1}, {"interval_seconds", 5},
                  {"threads", {{{"target", "Lan"}}}}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Six list reads are more than starting the run and a single cycle would need, so the run has
  // survived at least one failed ask.
  while (list_reads.load() < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(list_reads.load(), 6);
  EXPECT_EQ(rowsOf("/messages/t/1/").size(), 1u);
  // Nothing was even typed, so a failed ask leaves no draft in the composer.
  for (const auto& [action, _] : ext.calls()) EXPECT_NE(action, "real_type");
  EXPECT_EQ(json::parse(*call({{"action", "auto_status"}}))["running"], true);
}

TEST_F(MessengerTab, TheDaemonsShutdownEndsARunAndJoinsItsTask) {
  auto [daemon_ctx, shutdown] = withCancel(background());
  // The calls themselves use background(), so cancelling daemon_ctx can reach the run only through
  // the base context handed over here.
  make(daemon_ctx);
  ask = [](std::string_view, std::string_view, std::string_view) -> Result<std::string> { return fail(Error("x")); };
  // An hour between cycles: only the shutdown can end the pause.
  ASSERT_OK(call({{"action", "auto"}, {"confirm_auto", true}, {"minutes", 480}, {"interval_seconds", 3600},
                  {"threads", {{{"target", "Lan"}}}}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (list_reads.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Shows that the run is still there before the shutdown, so that its absence afterwards means
  // something.
  ASSERT_TRUE(tool->snapshot("s1").has_value());
  shutdown();
  tool->stop();  // returns once the run's task has been joined
  EXPECT_FALSE(tool->snapshot("s1").has_value());
  // The count is taken after the join. 50 ms is ten of the 5 ms ticks, long enough for a task left
  // behind to show itself by another action.
  const size_t seen = ext.calls().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ext.calls().size(), seen);
}

// The threads are compared by the link they resolve to, not by what was written: "Lan" and
// "/messages/t/1/" are the same chat. The whole start is refused, so no run exists afterwards, not
// even one with the first thread.
TEST_F(MessengerTab, TwoThreadsNamingOneChatAreRefused) {
  auto r = call({{"action", "auto"}, {"confirm_auto", true}, {"minutes", 1},
                 {"threads", {{{"target", "Lan"}}, {{"target", "/messages/t/1/"}}}}});
  EXPECT_EQ(errorOf(r), "facebook_messenger auto có thread trùng \"/messages/t/1/\"");
  EXPECT_FALSE(tool->snapshot("s1").has_value());
}

}  // namespace messenger_test
}  // namespace tv::browser
