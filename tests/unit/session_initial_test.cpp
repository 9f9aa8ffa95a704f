// The OpenCode control server: probe rounds, failures, and the peer check
// of the control port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "platform/process.h"
#include "session/initial_prompt.h"
#include "session_attach_fixture.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv::session {
namespace {

using namespace std::chrono_literals;

// A control server of our own in a separate python process: GET /doc answers
// 200; POSTs answer `post_status`; the POST count is written to `count_file`.
const char* kControlScript = R"PY(
import sys, http.server
port, status, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
n = [0]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"{}")
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        n[0] += 1
        open(count, "w").write(str(n[0]))
        self.send_response(status); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"{}")
print("control (fake)\r", flush=True)
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

TEST(ControlPortPeer, TheListenerMustBeASessionProcesssSocket) {
  auto [fd, port] = test::listenLoopback(1);
  ASSERT_GE(fd, 0);

  EXPECT_OK(checkControlPortPeer(port, ::getpid(), "1234"));
  platform::SpawnSpec spec;
  spec.argv = {"sleep", "30"};
  spec.env = platform::currentEnviron();
  auto other = platform::spawnProcess(spec);
  ASSERT_TRUE(other);
  Error e = checkControlPortPeer(port, *other, "1234");
  EXPECT_EQ(e.message(), fmt::format("cổng điều khiển {} không thuộc tiến trình nào của session 1234; không gửi prompt",
                                     port));
  ::close(fd);
  EXPECT_EQ(checkControlPortPeer(port, ::getpid(), "1234").message(),
            fmt::format("không có chương trình nào nghe ở cổng điều khiển {}", port));
  (void)platform::killProcessTree(*other);
  (void)platform::waitPid(*other);
}

TEST(WaitForScreen, FindsATextSplitAcrossChunks) {
  auto chunk = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  ChunkQueue q(8);
  q.tryPush(chunk("noise tellv"));
  q.tryPush(chunk("\x1b[1mane probe"));
  auto seen = waitForScreen(background(), q, "tellvaneprobe", 5s);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);

  ChunkQueue quiet(8);
  seen = waitForScreen(background(), quiet, "tellvaneprobe", 200ms);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen);
  quiet.close();
  EXPECT_FALSE(*waitForScreen(background(), quiet, "tellvaneprobe", 5s));

  ChunkQueue open(8);
  auto [ctx, cancel] = withCancel(background());
  cancel();
  EXPECT_FALSE(waitForScreen(ctx, open, "x", 5s));
}

class InitialPrompt : public testing::FakeLiveSession {
 protected:
  // A python control server on `port` outside the session, or as the
  // session's own agent.
  std::vector<std::string> controlArgv(int port, int status) {
    std::ofstream(dir_ + "/control.py") << kControlScript;
    return {test::python3(), dir_ + "/control.py", std::to_string(port), std::to_string(status), dir_ + "/posts"};
  }
  void launchControlAgent(int port, int status) {
    auto argv = controlArgv(port, status);
    std::string path = dir_ + "/bin/badcontrol";
    test::writeScript(path, "exec " + argv[0] + " " + argv[1] + " " + argv[2] + " " + argv[3] + " " + argv[4] + "\n");
    agent::Profile p = testing::quickProfile("opencode");
    p.Binary = "badcontrol";
    launch(p, {}, "running", port);
  }
  std::string posts() {
    std::ifstream f(dir_ + "/posts");
    std::string n;
    f >> n;
    return n.empty() ? "0" : n;
  }
};

TEST_F(InitialPrompt, OpenCodeGetsItThroughItsControlServerWhileStillRunning) {
  auto port = freePort();
  ASSERT_OK(port);
  launch(testing::quickProfile("opencode"), {"--port", std::to_string(*port)}, "running", *port);
  Error e = deliverViaControlPort(background(), *live_, *port, "build the thing");
  EXPECT_OK(e);
  EXPECT_TRUE(testing::eventually([&] { return live_->tailCopy().find("fake reply: build the thing") != std::string::npos; }))
      << live_->tailCopy();
  EXPECT_EQ(storedStatus(), "running");  // the control path stores nothing
}

TEST_F(InitialPrompt, AForeignControlServerGetsNothing) {
  auto port = freePort();
  ASSERT_TRUE(port);
  platform::SpawnSpec spec;
  spec.argv = controlArgv(*port, 200);
  spec.env = platform::currentEnviron();
  auto foreign = platform::spawnProcess(spec);
  ASSERT_TRUE(foreign);
  // The session's own agent listens nowhere; something else holds the port.
  launch(testing::quickProfile("opencode"), {}, "running", *port);
  ASSERT_OK(ControlClient(*port).waitReady(background(), 30s));
  Error e = deliverViaControlPort(background(), *live_, *port, "secret prompt");
  EXPECT_NE(e.message().find("không thuộc tiến trình nào của session 1234"), std::string::npos) << e.message();
  EXPECT_EQ(posts(), "0");
  (void)platform::killProcessTree(*foreign);
  (void)platform::waitPid(*foreign);
}

TEST_F(InitialPrompt, ControlServerFailuresAfterTwelveRounds) {
  auto port = freePort();
  ASSERT_TRUE(port);
  launchControlAgent(*port, 500);
  Error e = deliverViaControlPort(background(), *live_, *port, "x");
  EXPECT_EQ(e.message(), "kênh điều khiển không nhận lệnh sau 12 lần thử: /tui/append-prompt trả 500 Internal Server Error");
  EXPECT_EQ(posts(), "12");
}

TEST_F(InitialPrompt, AProbeThatNeverShowsFailsAfterTwelveRounds) {
  auto port = freePort();
  ASSERT_TRUE(port);
  launchControlAgent(*port, 200);  // accepts every POST, prints nothing
  Error e = deliverViaControlPort(background(), *live_, *port, "x");
  EXPECT_EQ(e.message(), "kênh điều khiển không nhận lệnh sau 12 lần thử: chữ thăm dò không hiện lên màn hình");
  EXPECT_EQ(posts(), "12");
}

}  // namespace
}  // namespace tv::session
