// The gateway agent's client against a scripted daemon: what its three calls
// send and how it reads each reply, the headless and chat outputs, the slash
// commands and their views, the login follow, and the banner's layout.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "cli/yarrow_markdown.h"
#include "cli/yarrowgate.h"
#include "support/mini_server.h"

namespace tv::cli {
namespace yarrowgate_test {

using json = nlohmann::json;
using test::MiniServer;

// Drives the client over real local HTTP and compares what it prints and what it sends. A test
// queues replies by route word, calls the agent, and then reads the captured text with take() and
// the recorded requests from the daemon. Replies are consumed in order, so the order of on() calls
// and agent calls is part of each test. The fixture builds a new daemon and output stream for
// every test, so scripts and requests don't carry over. The banner tests need no daemon and call
// the layout functions directly.
const std::string R = "\x1b[0m", G = "\x1b[90m", GR = "\x1b[32m";

// A daemon whose answers the test scripts per route word ("ask", "chat",
// "command:<lenh>"): a status and a body, taken in turn (the last repeats).
class ScriptedDaemon {
 public:
  ScriptedDaemon()
      : server_([this](int fd, const test::SeenRequest& req) {
          // "/hooks/llm/ask/1234" becomes "ask/1234" and then "ask", so the session id plays no
          // part in choosing the script.
          std::string word = req.target.substr(std::string("/hooks/llm/").size());
          word = word.substr(0, word.find('/'));
          // All commands share one route, so the body's lenh separates their scripts:
          // {"lenh":"nha"} looks up "command:nha".
          if (word == "command") word += ":" + json::parse(req.body, nullptr, false).value("lenh", "");
          // A word without a script gets this 404, so an unexpected call shows up as an error text
          // in the output.
          Scripted r{404, R"({"error":"no script"})"};
          {
            std::lock_guard lk(mu_);
            auto& q = script_[word];
            if (!q.empty()) {
              // Marked before the copy and the erase, because on() later needs to know whether the
              // remaining answer was used. With A and B queued, the calls get A, B, B and so on.
              q.front().served = true;
              r = q.front();
              if (q.size() > 1) q.erase(q.begin());
            }
          }
          // Written after the lock is released, so a slow socket doesn't hold up on() or another
          // request.
          MiniServer::writeAll(fd, MiniServer::reply(r.status, "X", r.body));
        }) {}
  // Queues an answer; a last answer that was already served gives way.
  void on(const std::string& word, int status, const std::string& body) {
    std::lock_guard lk(mu_);
    auto& q = script_[word];
    // Without this, a repeating answer would be given once more before the new one. An answer not
    // yet served keeps its place, which lets tests queue several in a row.
    if (q.size() == 1 && q.front().served) q.clear();
    q.push_back({status, body});
  }
  std::vector<test::SeenRequest> requests() { return server_.requests(); }
  std::string base() const { return server_.base(); }

 private:
  struct Scripted {
    int status;
    std::string body;
    bool served = false;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<Scripted>> script_;
  // Declared last, so it is built after the mutex and the script its handler uses, and destroyed
  // before them.
  MiniServer server_;
};

class YarrowClient : public ::testing::Test {
 protected:
  YarrowAgent agent() {
    YarrowAgent a(background(), out_);
    a.host_url = daemon_.base();
    a.sid = "1234";
    a.token = "cap";
    // Returns success at once, so following a login polls without real waiting.
    a.console.sleep = [](std::chrono::milliseconds) { return Error(); };
    return a;
  }
  // Empties the stream as well, so each expectation sees only what was printed since the previous
  // take().
  std::string take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  ScriptedDaemon daemon_;
  std::ostringstream out_;
};

TEST_F(YarrowClient, CredentialsAreNamedInOrder) {
  YarrowAgent a(background(), out_);
  // Blanks count as missing, so all three variables are named, in a fixed order.
  a.sid = "  ";
  EXPECT_EQ(a.checkCredentials().message(),
            "thiếu TELLVANE_HOST_URL, TELLVANE_SESSION_ID, TELLVANE_STOP_HOOK_TOKEN trong môi trường — lệnh này chạy "
            "như một agent do tellvane mở, không chạy tay được");
  // The sid is still blank, so it alone is named now.
  a.host_url = "http://x";
  a.token = "t";
  EXPECT_EQ(a.checkCredentials().message(),
            "thiếu TELLVANE_SESSION_ID trong môi trường — lệnh này chạy như một agent do tellvane mở, không chạy tay "
            "được");
}

TEST_F(YarrowClient, AskSendsItsBodyAndReadsEveryKindOfReply) {
  // The four answers match the first four ask() calls in order; the last one also serves the
  // short-marker call further down.
  daemon_.on("ask", 200, R"({"chu":"<ok> & done","nha":"p","model":"m","vao_tok":3,"ra_tok":4})");
  daemon_.on("ask", 500, R"({"error":""})");
  daemon_.on("ask", 400, R"({"error":"thiếu trường hoi"})");
  daemon_.on("ask", 200, R"({"chu":5})");
  YarrowAgent a = agent();
  a.system_prompt = "he";
  a.task = "traloi";
  a.max_out = 7;
  // Exactly 32 characters make the marker a ticket. It then leaves the question, together with the
  // blank before it, and travels as anh_ticket.
  const std::string ticket(32, 'a');
  auto got = a.ask("xem ảnh [[tellvane:zalo-vision:" + ticket + "]]");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "<ok> & done");
  EXPECT_EQ(a.last_reply.model, "m");
  EXPECT_EQ(a.last_reply.output_tokens, 4);
  auto seen = daemon_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/hooks/llm/ask/1234");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer cap");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // Compared as parsed JSON, so key order doesn't matter, but an extra or missing field fails.
  EXPECT_EQ(json::parse(seen[0].body),
            json({{"he", "he"}, {"hoi", "xem ảnh"}, {"viec", "traloi"}, {"tran_ra", 7}, {"anh_ticket", ticket}}));

  // An empty error text falls back to the status code, while a filled one is passed on unchanged.
  EXPECT_EQ(a.ask("x").error().message(), "daemon trả HTTP 500");
  EXPECT_EQ(a.ask("x").error().message(), "thiếu trường hoi");
  // A 200 whose chu is a number is still a failure. Only the prefix is compared, leaving the
  // parser's own wording open.
  EXPECT_TRUE(a.ask("x").error().message().starts_with("thân trả về không đọc được: "));

  // 31 digits: no ticket, the question whole.
  const std::string short_marker = "q [[tellvane:zalo-vision:" + std::string(31, 'b') + "]]";
  (void)a.ask(short_marker);
  // That reply is unreadable too, which is why its result is ignored: only the request matters
  // here.
  json last = json::parse(daemon_.requests().back().body);
  EXPECT_EQ(last["hoi"], short_marker);
  EXPECT_FALSE(last.contains("anh_ticket"));

  // No daemon at all.
  YarrowAgent gone(background(), out_);
  // Relies on nothing listening on loopback port 1, so the connection itself fails rather than a
  // reply.
  gone.host_url = "http://127.0.0.1:1";
  gone.sid = "1";
  gone.token = "t";
  EXPECT_TRUE(gone.ask("x").error().message().starts_with("không gọi được daemon: "));
}

TEST_F(YarrowClient, HeadlessOutputs) {
  // The doubled backslash puts a JSON escape in the body, so the client decodes a real control
  // character from it.
  daemon_.on("ask", 200, "{\"chu\":\"**<b>** & \\u0001 x\"}");
  YarrowAgent a = agent();
  ASSERT_TRUE(a.runOnce("q").ok());
  EXPECT_EQ(take(), "**<b>** & \x01 x\n");  // text form: the raw answer
  a.stream_json = true;
  ASSERT_TRUE(a.runOnce("q").ok());
  // The JSON form escapes the control character again, and <, > and & as well. Keys come out
  // sorted, text before type.
  EXPECT_EQ(take(), "{\"text\":\"**\\u003cb\\u003e** \\u0026 \\u0001 x\",\"type\":\"assistant\"}\n");
  daemon_.on("ask", 400, R"({"error":"thiếu trường hoi"})");
  EXPECT_EQ(a.runOnce("").message(), "thiếu trường hoi");
  // In this mode a failure is both returned and printed as a line, so a reader of the stream sees
  // it too.
  EXPECT_EQ(take(), "{\"error\":\"thiếu trường hoi\",\"type\":\"error\"}\n");
  // Invalid UTF-8 in an answer still gives a line.
  a.printLine(json{{"text", std::string("a\xff")}, {"type", "assistant"}});
  // The stray byte becomes an escaped replacement character, while the valid Vietnamese letters
  // above are written as they are.
  EXPECT_EQ(take(), "{\"text\":\"a\\ufffd\",\"type\":\"assistant\"}\n");
}

TEST_F(YarrowClient, LineLoopAsksCommandsAndEnds) {
  daemon_.on("ask", 200, R"({"chu":"**hi**","nha":"p","model":"m"})");
  daemon_.on("ask", 502, R"({"error":"không nhà nào trả lời: x"})");
  YarrowAgent a = agent();
  // The blank line asks nothing. "/he" is not completed here and counts as unknown, while "/GIUP"
  // matches an alias in any case. The line after /exit must stay unread.
  std::istringstream in("  \nq1\nq2\n/he\n/GIUP\n/exit\nnever\n");
  ASSERT_TRUE(a.runChatLines(in).ok());
  std::string out = take();
  // Each answer, given or not, ends with the mark the session's daemon reads.
  EXPECT_NE(out.find(GR + "● yarrowgate:" + R + " \x1b[1mhi" + R + "\n\x1b]133;D;0\x07"), std::string::npos) << out;
  EXPECT_NE(out.find("✕ không nhà nào trả lời: x\n\x1b]133;D;1\x07"), std::string::npos);
  EXPECT_NE(out.find("lệnh lạ — gõ / rồi chọn, hoặc /help\n"), std::string::npos);
  EXPECT_NE(out.find("/keys"), std::string::npos);  // the command book
  EXPECT_EQ(daemon_.requests().size(), 2u);          // nothing asked after /exit
  EXPECT_EQ(out.find("never"), std::string::npos);

  // The end of input ends silently; a line over 1 MiB is a read failure.
  std::istringstream empty("");
  ASSERT_TRUE(a.runChatLines(empty).ok());
  // Just the prompt: the end of input adds no message.
  EXPECT_EQ(take(), "\n› ");
  // 1,048,576 + 10 bytes without a line break. The loop reports this as printed text and still
  // returns success.
  std::istringstream big(std::string((1u << 20) + 10, 'a'));
  ASSERT_TRUE(a.runChatLines(big).ok());
  EXPECT_NE(take().find("✕ không đọc được bàn phím: "), std::string::npos);
}

TEST_F(YarrowClient, RawChatPrintsModelAnswerFooterAndQuitLines) {
  daemon_.on("ask", 200, R"({"chu":"`x`","nha":"p","model":"m","vao_tok":1,"ra_tok":2})");
  YarrowAgent a = agent();
  std::vector<std::string> frames;
  // Sends the editor's drawing elsewhere, so take() holds only the chat's own lines.
  a.console.write_frame = [&](std::string_view f) { frames.emplace_back(f); };
  // Each call returns a reader with its own copy of the bytes and its own position. Once they are
  // used up it returns 0, which the editor takes as the end of input.
  auto feed = [](std::string bytes) {
    return [bytes, pos = size_t(0)](char* buf, size_t cap) mutable -> Result<size_t> {
      size_t n = std::min(cap, bytes.size() - pos);
      bytes.copy(buf, n, pos);
      pos += n;
      return n;
    };
  };
  // The first Ctrl-C meets an empty line and arms the quit, and the second one quits.
  ASSERT_TRUE(a.runChatRaw(feed("q\r\x03\x03")).ok());
  // The footer's 1/2 is vao_tok over ra_tok. The closing mark carries 0 for an answer and 1 for a
  // failure, as the next run shows.
  EXPECT_EQ(take(), "\n" + G + "⇄ dùng model m" + R + "\n" + GR + "● yarrowgate:" + R + " \x1b[36mx" + R + "\n" + G +
                        "  p · m · 1/2 tok" + R + "\n\x1b]133;D;0\x07\n\n" + G + "⊙ thoát (Ctrl-C)" + R + "\n");
  // Replaces the served 200, which would otherwise repeat for the second question.
  daemon_.on("ask", 503, R"({"error":"chưa có khoá"})");
  ASSERT_TRUE(a.runChatRaw(feed("q\r\x03\x03")).ok());
  EXPECT_EQ(take(), "\n✕ chưa có khoá\n\x1b]133;D;1\x07\n\n" + G + "⊙ thoát (Ctrl-C)" + R + "\n");
  ASSERT_TRUE(a.runChatRaw(feed("")).ok());
  EXPECT_EQ(take(), "\n\n" + G + "⊙ đầu vào đã đóng — phiên kết thúc" + R + "\n");
  ASSERT_TRUE(a.runChatRaw(feed("/exit\r")).ok());
  EXPECT_EQ(take(), "\n");  // no quit line
  // The same end code has different texts depending on the read error: none means Ctrl-D, a real
  // error is quoted, and an exhausted input, as in the empty feed above, counts as closed.
  EXPECT_EQ(quitReason(LineEnd::kEnd, Error()), "thoát (Ctrl-D)");
  EXPECT_EQ(quitReason(LineEnd::kEnd, Error("boom")), "không đọc được bàn phím nữa: boom");
}

TEST_F(YarrowClient, StatusProfilesAndForgetViews) {
  daemon_.on("command:nha",
             200, R"({"tong":2,"che_do":"can_bang","cach_xoay":"sticky",
               "nha_sub":[{"ma":"claude","ten":"Claude"},{"ma":"codex","ten":"Codex"}],
               "sub":{"claude":[{"ten":"a@x","tat":false},{"ten":"b@x","tat":true}]},
               "khoa":[{"nha":"openai","bam":"ab12","trang":"sẵn"}]})");
  // Taken by /kho, after /status has used up the first answer. A tong of 0 means an empty store
  // even though a provider is listed.
  daemon_.on("command:nha", 200, R"({"tong":0,"sub":{"claude":[]},"nha_sub":[{"ma":"claude","ten":"Claude"}]})");
  daemon_.on("command:nep", 200, R"({"nep":"quality"})");
  daemon_.on("command:nep", 400, R"({"error":"không có nếp zz — gõ /profile để xem danh sách"})");
  daemon_.on("command:quen", 200, R"({"ok":true})");
  YarrowAgent a = agent();
  // Words after a command that takes none are ignored.
  a.handleSlashCommand("/status extra words");
  // Names are padded to 34 cells, so "a@x" gets 31 blanks, and tat picks the wording at the end of
  // the row. Codex is listed as a provider but has no accounts in sub, so it gets no row.
  EXPECT_EQ(take(), "\x1b[36m▤" + R + G + " Kho tài khoản — mọi thứ yarrowgate có thể gọi tới." + R + "\n" + "  " + GR +
                        "◆" + R + " \x1b[36mClaude" + R + " " + G + "(gói sub · 2 tài khoản)" + R + "\n" + "      " +
                        G + padRight("a@x", 34) + R + "  " + GR + "đang dùng" + R + "\n" + "      " + G +
                        padRight("b@x", 34) + R + "  " + G + "đã tắt" + R + "\n" + "  \x1b[33m◆" + R +
                        " \x1b[36mopenai" + R + " " + G + "ab12" + R + "  sẵn\n" + "  \x1b[36m⇄" + R + " " + G +
                        "xoay:" + R + " sticky   \x1b[35m⚙" + R + " " + G + "nếp:" + R + " can_bang\n");
  // Where this portal takes keys: its top bar's "LLM" button and the dialog's two sections.
  const std::string place =
      "mở portal, bấm nút LLM trên thanh trên cùng: dán khoá ở mục API key (Thêm khoá) hoặc đăng nhập ở mục Gói sub";
  a.handleSlashCommand("/kho");
  EXPECT_NE(take().find(" chưa có gì — " + place + R + "\n"), std::string::npos);
  a.handleSlashCommand("/keys");
  std::string keys = take();
  EXPECT_NE(keys.find("2." + R + " nút LLM trên thanh trên cùng\n"), std::string::npos) << keys;
  EXPECT_EQ(keys.find("Quản lý gói"), std::string::npos) << keys;

  // The script answers quality to a request for speed, which shows that the confirmation prints
  // the daemon's reply and not the typed word.
  a.handleSlashCommand("/profile speed");
  EXPECT_EQ(take(), GR + "⊙ đã set nếp chạy = quality — áp ngay từ lượt sau" + R + "\n");
  EXPECT_EQ(json::parse(daemon_.requests().back().body), json({{"lenh", "nep"}, {"nep", "speed"}}));
  a.handleSlashCommand("/yarrowgate zz");
  EXPECT_EQ(take(), "✕ không có nếp zz — gõ /profile để xem danh sách\n");
  daemon_.on("command:nep", 200, R"({"nep":"tools"})");
  // Without an argument the command lists the profiles and marks the one the daemon reports, here
  // tools.
  a.handleSlashCommand("/YARROWGATE");
  std::string book = take();
  EXPECT_NE(book.find(GR + "● \x1b[36mtools     " + R + " \x1b[36m⚒  " + R + "Khả năng gọi tool   " + G +
                      "nhớ 12 lượt · tool ≤6 bước · 300s" + R + "\n"),
            std::string::npos)
      << book;
  // A profile that isn't current has two blanks in place of the mark. Its label is padded to 18
  // cells, 7 + 11 for "Chi phí", so the descriptions line up.
  EXPECT_NE(book.find("  " + G + "cost      " + R + " \x1b[32m₫  " + R + "Chi phí" + std::string(11, ' ') + "  " + G +
                      "không nhớ · không tool · 60s" + R + "\n"),
            std::string::npos)
      << book;
  a.handleSlashCommand("/quen");
  EXPECT_EQ(take(), GR + "⊙ đã quên hội thoại — lượt sau bắt đầu lại từ đầu" + R + "\n");
  // False keeps the chat going. A shortened name isn't completed here, unlike in the editor's
  // palette.
  EXPECT_FALSE(a.handleSlashCommand("/he"));
  EXPECT_EQ(take(), "lệnh lạ — gõ / rồi chọn, hoặc /help\n");
  // True ends the chat. The leading blank, the capital and the extra word don't matter.
  EXPECT_TRUE(a.handleSlashCommand(" /Quit now"));
}

TEST_F(YarrowClient, LoginOpensFollowsPastesAndCancels) {
  YarrowAgent a = agent();
  // With no login open, these three calls are answered locally, without a request.
  a.handleLogin({"/login", "dan"});
  EXPECT_EQ(take(), "thiếu link: /login dan <link callback>\n");
  a.handleLogin({"/login", "PASTE", "a", "b"});
  EXPECT_EQ(take(), "chưa có phiên đăng nhập nào đang mở — gõ /login <tên> trước\n");
  a.handleLogin({"/login", "huy"});
  EXPECT_EQ(take(), "không có phiên đăng nhập nào đang mở\n");

  daemon_.on("command:dangnhap", 409, R"({"error":"đang có phiên đăng nhập"})");
  a.handleLogin({"/login", "claude"});
  EXPECT_EQ(take(), "✕ đang có phiên đăng nhập\n");
  // A refused start must leave no job id, or later paste and cancel calls would act on a login
  // that never began.
  EXPECT_EQ(a.login_job_id, "");

  // The start reply gives the job id, and three polls follow. The first brings the link, the
  // second repeats it and prints nothing, and the 404 ends the follow and clears the id.
  daemon_.on("command:dangnhap", 200, R"({"job":"j1","state":"queued"})");
  daemon_.on("command:dangnhap-hoi", 200, R"({"job":"j1","state":"cho_dan","url":"https://l/1"})");
  daemon_.on("command:dangnhap-hoi", 200, R"({"job":"j1","state":"cho_dan","url":"https://l/1"})");
  daemon_.on("command:dangnhap-hoi", 404, R"({"error":"phiên đăng nhập không còn — nó hết hạn sau 10 phút"})");
  a.handleLogin({"/login", "Claude"});
  EXPECT_EQ(take(), GR + "⊙ đang mở phiên đăng nhập Claude…" + R + "\n" + G + "Mở link này để đăng nhập:" + R +
                        "\n  \x1b[36mhttps://l/1" + R + "\n" + G +
                        "  (nếu trình duyệt không tự quay về: /login dan <link callback>)" + R + "\n" +
                        "✕ phiên đăng nhập không còn — nó hết hạn sau 10 phút\n");
  EXPECT_EQ(a.login_job_id, "");
  // Index 1, because the 409 attempt was the first request. This also confirms that the three
  // local refusals sent nothing.
  EXPECT_EQ(json::parse(daemon_.requests()[1].body), json({{"lenh", "dangnhap"}, {"nha", "Claude"}}));

  // Set by hand in place of opening a login first.
  a.login_job_id = "j2";
  daemon_.on("command:dangnhap-dan", 200, R"({"ok":true})");
  daemon_.on("command:dangnhap-hoi", 200, R"({"state":"done"})");
  // Everything after the subcommand is joined with single blanks into one url, so a link split by
  // a blank still arrives whole.
  a.handleLogin({"/login", "paste", "http://cb?x=1", "y"});
  EXPECT_EQ(take(), GR + "⊙ đã chuyển link — đang đổi token…" + R + "\n" + GR +
                        "✓ đã thêm tài khoản — gõ /status để xem kho" + R + "\n");
  EXPECT_EQ(a.login_job_id, "");
  auto seen = daemon_.requests();
  // The last request is the poll that follows the paste, so the paste is the one before it.
  EXPECT_EQ(json::parse(seen[seen.size() - 2].body),
            json({{"lenh", "dangnhap-dan"}, {"job", "j2"}, {"url", "http://cb?x=1 y"}}));

  a.login_job_id = "j3";
  daemon_.on("command:dangnhap-huy", 200, R"({"ok":true})");
  a.handleLogin({"/login", "cancel"});
  EXPECT_EQ(take(), G + "đã bỏ phiên đăng nhập" + R + "\n");
  EXPECT_EQ(a.login_job_id, "");

  daemon_.on("command:dangnhap", 200, R"({"state":"queued"})");
  a.handleLogin({"/login", "kimi"});
  // A success without a job id is treated as a failure, since there is nothing to poll for.
  EXPECT_EQ(take(), "✕ daemon không trả mã phiên đăng nhập\n");

  daemon_.on("command:sub", 200, R"({"sub":{"kimi":[{"ten":"k"}]}})");
  a.handleLogin({"/login"});
  std::string list = take();
  // The account count is added only for a provider with accounts in the reply; the claude row
  // below has none.
  EXPECT_NE(list.find(GR + "● \x1b[36mkimi          " + R + "  " + G + "Kimi · duyệt trên trang, tự xong" + R + GR +
                      " · 1 tài khoản" + R + "\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("  " + G + "claude        " + R + "  " + G + "Claude (gói Pro/Max) · dán link callback" + R + "\n"),
            std::string::npos)
      << list;
}

TEST_F(YarrowClient, OpeningShowsTheModeWarnsOfAnEmptyStoreAndReplays) {
  // che_do supplies the banner's mode label, and a tong of 0 brings the warning.
  daemon_.on("command:nha", 200, R"({"tong":0,"che_do":"tiet_kiem"})");
  daemon_.on("chat", 200, R"({"luot":[{"vai":"user","chu":"hỏi"},{"vai":"tool","chu":"x"},{"vai":"assistant","chu":"**đáp**"}]})");
  YarrowAgent a = agent();
  a.openChat();
  std::string out = take();
  EXPECT_NE(out.find("Tiết kiệm"), std::string::npos) << out;
  EXPECT_NE(out.find("  \x1b[33m⚠" + R + " Kho khoá đang rỗng — hỏi gì cũng sẽ hỏng.\n" +
                     "    Thêm khoá hoặc đăng nhập gói sub: mở portal, bấm nút LLM trên thanh trên cùng: dán khoá ở "
                     "mục API key (Thêm khoá) hoặc đăng nhập ở mục Gói sub.\n"),
            std::string::npos)
      << out;
  // The replay comes last and leaves out the tool turn, whose "x" would otherwise stand between
  // the two lines.
  EXPECT_TRUE(out.ends_with("\n" + G + "›" + R + " hỏi\n" + GR + "● yarrowgate:" + R + " \x1b[1mđáp" + R + "\n")) << out;
  EXPECT_EQ(daemon_.requests().back().headers["authorization"], "Bearer cap");

  // A daemon that answers nothing: no mode, no warning, no replay.
  YarrowAgent gone(background(), out_);
  gone.host_url = "http://127.0.0.1:1";
  gone.sid = "1";
  gone.token = "t";
  gone.openChat();
  // Failed calls at opening print no error; the banner with the session id still appears.
  out = take();
  EXPECT_EQ(out.find("Nếp chạy"), std::string::npos);
  EXPECT_EQ(out.find("Kho khoá"), std::string::npos);
  EXPECT_NE(out.find("phiên 1"), std::string::npos);
}

TEST(YarrowBanner, PicturesFitTheConsole) {
  const auto& pics = bannerPictures();
  ASSERT_EQ(pics.size(), 3u);
  const int widths[] = {20, 16, 12};
  const size_t heights[] = {12, 10, 7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pics[i].width, widths[i]);
    ASSERT_EQ(pics[i].lines.size(), heights[i]);
    for (const std::string& l : pics[i].lines) {
      // Colour sequences take no cells, so they are stripped before measuring. An uneven row would
      // push the text beside it out of line.
      EXPECT_EQ(cellWidth(stripSGR(l)), widths[i]);
      // The reset keeps a row's colour from running into the text on its right.
      EXPECT_TRUE(l.ends_with("\x1b[0m"));
      EXPECT_NE(l.find("38;2;"), std::string::npos);
    }
  }
  EXPECT_EQ(artWidth(smallBannerPicture().lines), 18);
  EXPECT_EQ(smallBannerPicture().lines.size(), 3u);

  const std::vector<std::string> text50 = {std::string(50, 'x')};
  EXPECT_EQ(pickBannerArt(37, text50).width, 0);  // 40 columns: no picture
  EXPECT_EQ(pickBannerArt(0, text50).width, 18);  // no console: the small one
  // A picture needs its width, the text's width and 5 more columns: two of indent and three of
  // gap. 65 columns just fit the 20-wide one, 64 drop to 16, 58 to 12, and 56 leave none, shown as
  // width 0.
  EXPECT_EQ(pickBannerArt(40 + 20 + 5, {std::string(40, 'x')}).width, 20);
  EXPECT_EQ(pickBannerArt(40 + 19 + 5, {std::string(40, 'x')}).width, 16);
  EXPECT_EQ(pickBannerArt(40 + 13 + 5, {std::string(40, 'x')}).width, 12);
  EXPECT_EQ(pickBannerArt(40 + 11 + 5, {std::string(40, 'x')}).width, 0);

  // Eight text lines beside the twelve-line picture start on the third row.
  std::string b = bannerText("123456789", "chat_luong", 200);
  std::vector<std::string> rows;
  std::istringstream in(b);
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 14u);  // blank, 12 rows, blank
  EXPECT_EQ(rows[0], "");
  // (12 - 8) / 2 = 2 picture rows come before the text, so this row ends in the blank gap and the
  // name stands on the next.
  EXPECT_EQ(rows[2].substr(rows[2].size() - 3), "   ");
  EXPECT_NE(rows[3].find("yarrowgate"), std::string::npos);
  // The session id is cut to eight characters; the reset directly after the 8 proves that the 9 is
  // gone.
  EXPECT_NE(rows[4].find("phiên 12345678" + std::string("\x1b[0m")), std::string::npos);
  EXPECT_NE(rows[10].find("Chất lượng"), std::string::npos);
  EXPECT_EQ(modeLabel("tiet_kiem"), "Tiết kiệm");
  // An unknown mode is shown as it came.
  EXPECT_EQ(modeLabel("x"), "x");
  // Without a console: the small green picture, padded, and six text lines.
  std::string plain = bannerText("1", "", 0);
  // The drawn row is 17 cells wide, so one blank fills the picture's 18 before the gap of three.
  EXPECT_NE(plain.find("  " + GR + " ▐█    ▄▀▀▄    █▌" + R + " " + "   "), std::string::npos) << plain;
  EXPECT_EQ(keyRow("Enter", "", "↵", GR, "gửi"), "Enter      " + R + GR + "↵  " + R + G + "gửi" + R);
}

}  // namespace
}  // namespace tv::cli
