// Local transcription on the real daemon around a stand-in engine: a
// `python3` first on the daemon's PATH that makes the environment with a
// stand-in interpreter, which records every call and answers the runner's
// command line from the audio file itself ("fail:" + text fails with the
// text, anything else is the transcript). The model cache is a test folder
// named by HF_HUB_CACHE. A scripted extension link sends the chunks.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/ws_peer.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLong = 60s;
const std::string kExtension = "chrome-extension://lggldclahnpkboadflljgjmghfhljpkm";

class TranscriptionE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    fs::create_directories(standin());
    fs::create_directories(hub());
    // The system Python: makes the environment with the stand-in interpreter.
    test::writeScript(binDir() + "/python3", R"(echo "python3 $*" >> "$ASR_STANDIN/calls"
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then mkdir -p "$4/bin" && cp "$ASR_STANDIN/interp" "$4/bin/python"; exit $?; fi
exit 9
)");
    test::writeScript(standin() + "/interp", R"(case "$1" in
-m) echo "python $*" >> "$ASR_STANDIN/calls"
    n=0; while [ -f "$ASR_STANDIN/hold-pip" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
    exit 0 ;;
-c) echo "python $*" >> "$ASR_STANDIN/calls"
    if [ -f "$ASR_STANDIN/no-torch" ]; then echo "Traceback (most recent call last):"; echo "ModuleNotFoundError: No module named 'torch'"; exit 1; fi
    exit 0 ;;
esac
echo "$3" >> "$ASR_STANDIN/recognised"
said=$(cat "$3")
case "$said" in
fail:*) echo "${said#fail:}" >&2; exit 1 ;;
esac
printf '{"text":"  %s ","language":"vi","duration_ms":7}\n' "$said"
)");
    test::writeScript(binDir() + "/ffmpeg", "exit 0\n");
  }

  void start() { ASSERT_NO_FATAL_FAILURE(startDaemon({"ASR_STANDIN=" + standin(), "HF_HUB_CACHE=" + hub()})); }

  std::string standin() const { return tmp_.join("standin"); }
  std::string hub() const { return tmp_.join("hub"); }
  void cacheModel() const {
    const std::string snap = hub() + "/models--openai--whisper-large-v3-turbo/snapshots/0123abc";
    fs::create_directories(snap);
    test::writeFile(snap + "/config.json", "{}");
    test::writeFile(snap + "/model.safetensors", "stub");
  }
  json status() const {
    auto r = call("GET", "/browser-bridge/transcription");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    return json::parse(r.body, nullptr, false);
  }
  // Waits for the running install to end; its final status.
  json installed() const {
    json s;
    EXPECT_TRUE(test::eventually(
        [&] {
          s = status();
          return s.is_object() && !s.value("installing", true);
        },
        kLong));
    return s;
  }
  // Lines of a stand-in's record file.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    const std::string text = test::readFile(standin() + "/" + name);
    for (auto l : split(text, "\n"))
      if (!l.empty()) out.emplace_back(l);
    return out;
  }
  size_t recognitions(const std::string& path) const {
    size_t n = 0;
    for (const std::string& l : lines("recognised")) n += l == path;
    return n;
  }

  json spawnIdle() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    EXPECT_TRUE(test::eventually([&] { return session(s.value("id", "")).value("status", "") == "idle"; }, kLong))
        << daemonOutput();
    return s;
  }
  // The prompts the agent of `sid` took, in order.
  std::vector<std::string> prompts(const std::string& sid) const {
    std::vector<std::string> out;
    for (const json& r : records())
      if (r.contains("prompt") && r.value("sid", "") == sid) out.push_back(r["prompt"]);
    return out;
  }
  bool tookPrompt(const std::string& sid, const std::string& text) const {
    for (const std::string& p : prompts(sid))
      if (p == text) return true;
    return false;
  }

  // The enrolled extension's link.
  std::unique_ptr<test::WsPeer> link() {
    EXPECT_EQ(call("POST", "/browser-bridge/enroll").status, 200);
    test::WsDialOptions opt;
    opt.headers.push_back({"Origin", kExtension});
    auto peer = test::connectWs(port_, "/browser-bridge/connect?enroll=1", opt);
    EXPECT_NE(peer, nullptr);
    if (peer) {
      EXPECT_TRUE(peer->read());  // paired
    }
    return peer;
  }
  static json ask(test::WsPeer& peer, const json& frame) {
    EXPECT_TRUE(peer.write(frame.dump(), false));
    auto r = peer.read();
    EXPECT_TRUE(r) << r.describe();
    return r ? json::parse(r.data) : json();
  }
  static json chunk(test::WsPeer& peer, const std::string& rec, int seq, const std::string& audio) {
    return ask(peer, {{"type", "transcript_chunk"}, {"id", rec}, {"sequence", seq}, {"mime", "audio/webm"},
                      {"chunk", encodeBase64(audio)}});
  }
  // Waits until the recording has nothing queued; its last status frame.
  static json settled(test::WsPeer& peer, const std::string& rec) {
    json s;
    EXPECT_TRUE(test::eventually(
        [&] {
          s = ask(peer, {{"type", "transcript_status"}, {"id", rec}});
          return s.value("queued", -1) == 0;
        },
        kLong));
    return s;
  }
  std::string chunkPath(const std::string& rec, int seq) const {
    return home_ + "/browser-transcripts/" + rec + fmt::format("/{:06d}.webm", seq);
  }
  static std::string header(const std::string& rec, int n) {
    return "[BẢN CHÉP LỜI CỤC BỘ — recording " + rec + ", đoạn " + std::to_string(n) + "]\n";
  }
  void installEngine() {
    cacheModel();
    ASSERT_EQ(call("POST", "/browser-bridge/transcription/install").status, 202);
    json s = installed();
    ASSERT_EQ(s.value("ready", false), true) << s;
  }
};

TEST_F(TranscriptionE2E, StatusBeforeDuringAndAfterAnInstall) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(status(), (json{{"ready", false}, {"detail", "Chưa cài engine phiên âm cục bộ."}, {"installing", false}}));

  test::writeFile(standin() + "/hold-pip", "");
  auto first = call("POST", "/browser-bridge/transcription/install");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"installing\":true}\n");
  ASSERT_TRUE(test::eventually([&] { return lines("calls").size() >= 2; }, kLong)) << daemonOutput();
  auto second = call("POST", "/browser-bridge/transcription/install");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "local transcription installation is already running\n");
  EXPECT_EQ(status().value("installing", false), true);
  fs::remove(standin() + "/hold-pip");

  // No model in the cache: the install ends with that sentence.
  json after = installed();
  EXPECT_EQ(after, (json{{"ready", false},
                         {"detail", "Không tìm thấy model Whisper đã cache cục bộ."},
                         {"installing", false},
                         {"last_error", "Không tìm thấy model Whisper đã cache cục bộ."}}));
  const std::string venv = home_ + "/asr-env";
  EXPECT_EQ(lines("calls"),
            (std::vector<std::string>{
                "python3 -m venv --system-site-packages " + venv,
                "python -m pip install --disable-pip-version-check transformers==4.46.3 tokenizers==0.20.3 "
                "safetensors==0.4.5 huggingface-hub==0.26.2",
                "python -c import torch, transformers, tokenizers, safetensors, huggingface_hub"}));
  EXPECT_TRUE(test::readFile(venv + "/tellvane-transcribe.py").starts_with("#!/usr/bin/env python3\n"));

  // A Python without torch fails at the import check with its own words.
  test::writeFile(standin() + "/no-torch", "");
  ASSERT_EQ(call("POST", "/browser-bridge/transcription/install").status, 202);
  EXPECT_EQ(installed().value("last_error", ""),
            "cài engine phiên âm: Traceback (most recent call last):\nModuleNotFoundError: No module named 'torch'");
  fs::remove(standin() + "/no-torch");

  cacheModel();
  ASSERT_EQ(call("POST", "/browser-bridge/transcription/install").status, 202);
  EXPECT_EQ(installed(), (json{{"ready", true}, {"detail", "Sẵn sàng phiên âm cục bộ."}, {"installing", false}}));

  // Without the daemon's token or a portal session: refused.
  auto bare = test::httpCall(port_, "GET", "/browser-bridge/transcription", test::CallOptions());
  EXPECT_EQ(bare.status, 401);
}

TEST_F(TranscriptionE2E, ChunksBecomePromptsInOrderAfterTheSessionsOwnTurn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(installEngine());
  json s = spawnIdle();
  const std::string sid = s.value("id", "");
  auto peer = link();
  ASSERT_NE(peer, nullptr);
  json listed = ask(*peer, {{"type", "transcript_sessions"}});
  EXPECT_EQ(listed["ready"], true) << listed;
  ASSERT_EQ(ask(*peer, {{"type", "transcript_register"}, {"id", "rec1"}, {"session_id", sid}})["type"],
            "transcript_status");

  // One chunk into an idle session.
  EXPECT_EQ(chunk(*peer, "rec1", 0, "xin chào từ trình duyệt")["queued"], 1);
  ASSERT_TRUE(test::eventually([&] { return tookPrompt(sid, header("rec1", 1) + "xin chào từ trình duyệt"); }, kLong))
      << daemonOutput();
  json done = settled(*peer, "rec1");
  EXPECT_EQ(done.value("failed", -1), 0);
  EXPECT_FALSE(done.contains("last_error") && !done["last_error"].get<std::string>().empty()) << done;
  EXPECT_FALSE(fs::exists(chunkPath("rec1", 0)));

  // Two chunks while the operator's own prompt runs: both wait for it, in
  // order, each recognised once however long they wait.
  ASSERT_TRUE(test::eventually([&] { return session(sid).value("status", "") == "idle"; }, kLong));
  const std::string gate = tmp_.join("gate");
  test::RawConn op(port_);
  op.send(request("POST", "/sessions/" + sid + "/prompt", json{{"text", "::wait-file " + gate + " 90\nviệc riêng"}}.dump()));
  ASSERT_EQ(op.readHeader(kLong).status, 200);
  ASSERT_TRUE(test::eventually([&] { return tookPrompt(sid, "::wait-file " + gate + " 90\nviệc riêng"); }, kLong));
  chunk(*peer, "rec1", 1, "một");
  chunk(*peer, "rec1", 2, "hai");
  ASSERT_TRUE(test::eventually([&] { return recognitions(chunkPath("rec1", 1)) == 1; }, kLong));
  // Long enough for many retries of the waiting chunk.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(recognitions(chunkPath("rec1", 1)), 1u);
  EXPECT_EQ(recognitions(chunkPath("rec1", 2)), 0u);
  EXPECT_EQ(prompts(sid).size(), 2u);
  test::writeFile(gate, "");
  ASSERT_TRUE(test::eventually([&] { return prompts(sid).size() == 4; }, kLong)) << daemonOutput();
  std::vector<std::string> p = prompts(sid);
  EXPECT_EQ(p[2], header("rec1", 2) + "một");
  EXPECT_EQ(p[3], header("rec1", 3) + "hai");
  EXPECT_EQ(recognitions(chunkPath("rec1", 1)), 1u);
  EXPECT_EQ(recognitions(chunkPath("rec1", 2)), 1u);
  EXPECT_EQ(settled(*peer, "rec1").value("failed", -1), 0);

  // A session that waits for its user's answer takes no transcript until it
  // has it.
  ASSERT_TRUE(test::eventually([&] { return session(sid).value("status", "") == "idle"; }, kLong));
  auto q = call("POST", "/sessions/" + sid + "/prompt", json{{"text", "::ask\nproceed?"}}.dump());
  ASSERT_EQ(q.status, 200);
  ASSERT_EQ(session(sid).value("status", ""), "waiting-input");
  chunk(*peer, "rec1", 3, "bốn");
  ASSERT_TRUE(test::eventually([&] { return recognitions(chunkPath("rec1", 3)) == 1; }, kLong));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(prompts(sid).size(), 5u);
  EXPECT_EQ(session(sid).value("status", ""), "waiting-input");
  // The answer; a 409 means it met the waiting chunk's look at the session.
  EXPECT_TRUE(test::eventually(
      [&] { return call("POST", "/sessions/" + sid + "/prompt", json{{"text", "1"}}.dump()).status == 200; }, kLong));
  // The agent keeps the pasted "1" on its input line (Enter answered it), so
  // the transcript follows it there.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto p = prompts(sid);
        return p.size() == 6 && p[5].ends_with(header("rec1", 4) + "bốn");
      },
      kLong))
      << json(prompts(sid)).dump() << "\n" << daemonOutput();
  EXPECT_EQ(recognitions(chunkPath("rec1", 3)), 1u);
}

TEST_F(TranscriptionE2E, FailuresAreCountedOnTheLink) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(installEngine());
  json s = spawnIdle();
  const std::string sid = s.value("id", "");
  auto peer = link();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(ask(*peer, {{"type", "transcript_register"}, {"id", "rec2"}, {"session_id", sid}})["type"],
            "transcript_status");

  // The engine fails: the chunk counts as failed with the engine's words.
  chunk(*peer, "rec2", 0, "fail:CUDA out of memory");
  json f = settled(*peer, "rec2");
  EXPECT_EQ(f.value("failed", -1), 1);
  EXPECT_EQ(f.value("last_error", ""), "local transcription runner failed: CUDA out of memory");
  EXPECT_FALSE(fs::exists(chunkPath("rec2", 0)));

  // The runner script gone while the status still reads ready.
  const std::string script = home_ + "/asr-env/tellvane-transcribe.py";
  ASSERT_EQ(::unlink(script.c_str()), 0);
  EXPECT_EQ(status().value("ready", false), true);
  chunk(*peer, "rec2", 1, "không tới");
  f = settled(*peer, "rec2");
  EXPECT_EQ(f.value("failed", -1), 2);
  EXPECT_EQ(f.value("last_error", ""), "local transcription engine is not installed completely");
  EXPECT_EQ(recognitions(chunkPath("rec2", 1)), 0u);

  // The destination ends: each later chunk fails after its own recognition.
  ASSERT_EQ(call("POST", "/browser-bridge/transcription/install").status, 202);
  ASSERT_EQ(installed().value("ready", false), true);
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status / 100, 2);
  ASSERT_TRUE(test::eventually([&] { return session(sid).value("status", "") != "idle"; }, kLong));
  chunk(*peer, "rec2", 2, "muộn");
  f = settled(*peer, "rec2");
  EXPECT_EQ(f.value("failed", -1), 3);
  EXPECT_EQ(f.value("last_error", ""), "session đích không còn hoạt động");
  EXPECT_EQ(recognitions(chunkPath("rec2", 2)), 1u);
  EXPECT_FALSE(fs::exists(chunkPath("rec2", 2)));
  EXPECT_TRUE(prompts(sid).empty());
}

}  // namespace
}  // namespace tv
