// The media factory on the real daemon: the engine status report, voice
// clones from WAV uploads, speech jobs through stand-ins for both engines
// (a fake `edge-tts` on PATH and a fake OmniVoice environment whose
// interpreter writes its WAV with espeak-ng), finished files and the media
// library across a restart.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace tv {
namespace {

using json = nlohmann::json;

// The same sentence reaches the client in two places: as the separate "hint" field when no Python
// environment exists, and appended to the error text when one exists but lacks packages.
const std::string kFactoryHint =
    "Hoặc dùng bản OmniVoice đã dựng sẵn: đặt OMNIVOICE_HOME trỏ tới thư mục có .venv của nó, rồi mở lại "
    "TellVane. Cách này không tải gì thêm.";

// Writes a shell script and marks it executable, so the daemon can start it as it would the real
// program.
void writeStandIn(const std::string& path, const std::string& text) {
  test::writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

// Each run records its arguments (NUL-separated) and environment under `log`
// as <prefix>-<pid>.args / .env.
std::string recordingPrelude(const std::string& log, const std::string& prefix) {
  return "#!/bin/sh\nn=$$\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + log + "/" + prefix +
         "-'$n.args\nenv > '" + log + "/" + prefix + "-'$n.env\n";
}

// edge-tts: writes a small MP3 stand-in at --write-media.
void installFakeEdgeTTS(const std::string& path, const std::string& log) {
  // The loop moves one argument at a time and keeps the value that follows --write-media. The
  // bytes written start with ID3 and are 22 long, which the tests compare with the job's size and
  // with a range reply.
  writeStandIn(path, recordingPrelude(log, "edge") +
                            "out=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --write-media ] && out=\"$2\"; shift; done\n"
                            "printf 'ID3 stand-in mp3 bytes' > \"$out\"\n");
}

// An OmniVoice environment: bin/python answers `-m omnivoice.cli.infer` by
// reading the text with espeak-ng into --output; site-packages holds the
// package folders the readiness check looks for.
void installFakeOmniVoice(const std::string& venv, const std::string& log) {
  // The arguments are recorded before the module check, so a call with anything but `-m
  // omnivoice.cli.infer` still leaves a record and then exits with 3. In the loop a recognised
  // option shifts twice, past its name and its value.
  writeStandIn(venv + "/bin/python",
                  recordingPrelude(log, "py") +
                      "[ \"$1\" = -m ] && [ \"$2\" = omnivoice.cli.infer ] || exit 3\nout=\ntext=\n"
                      "while [ $# -gt 0 ]; do case \"$1\" in --output) out=\"$2\"; shift;; --text) text=\"$2\"; "
                      "shift;; esac; shift; done\nexec espeak-ng -v vi -w \"$out\" \"$text\"\n");
  // Empty folders are enough for the readiness check, so a test can stage a half-finished install
  // by creating or removing just these.
  std::filesystem::create_directories(venv + "/lib/python3.11/site-packages/torch");
  std::filesystem::create_directories(venv + "/lib/python3.11/site-packages/omnivoice");
}

// One recorded run: the arguments in the order given, without the program name, and the raw output
// of `env`, one NAME=value per line.
struct StandInRun {
  std::vector<std::string> args;
  std::string env;
};

// The recorded runs of one stand-in, oldest pid order does not matter here.
std::vector<StandInRun> standInRuns(const std::string& log, const std::string& prefix) {
  std::vector<StandInRun> out;
  for (const auto& e : std::filesystem::directory_iterator(log)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix + "-", 0) != 0 || e.path().extension() != ".args") continue;
    StandInRun r;
    std::string raw = test::readFile(e.path().string());
    // Each argument ends with a NUL, the last one included, so "a\0\0b\0" gives "a", "" and "b":
    // an empty argument is kept. The loop relies on that final NUL to move past the end of the
    // file.
    for (std::size_t at = 0; at < raw.size();) {
      std::size_t end = raw.find('\0', at);
      r.args.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    r.env = test::readFile((e.path().parent_path() / (e.path().stem().string() + ".env")).string());
    out.push_back(std::move(r));
  }
  return out;
}

// One part of a multipart form. `file` decides whether the part carries a filename, which is what
// separates an upload from a plain value here.
struct FormField {
  std::string name;
  std::string value;
  bool file = false;
};

// Builds the form by hand so that tests control each byte. The boundary must match the one in the
// header that addClone sends, and no value may contain the complete boundary line.
std::string multipartBody(const std::vector<FormField>& fields) {
  std::string b;
  for (const FormField& f : fields) {
    b += "--tvBoundary42\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.file) b += "; filename=\"mau.wav\"\r\nContent-Type: audio/wav";
    b += "\r\n\r\n" + f.value + "\r\n";
  }
  return b + "--tvBoundary42--\r\n";
}

class FactoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin.path());
    std::filesystem::create_directories(log.path());
  }
  // OMNIVOICE_HOME is unset so that a value from the developer's own shell can't change the
  // results; tests that need it pass it in `env`. Before a restart the test stops the running
  // daemon itself, because the new one is constructed before the assignment destroys the old. A
  // failed ASSERT here leaves only this function, not the calling test.
  void start(std::vector<std::string> env = {}) {
    test::DaemonOptions o;
    o.home = home.path();
    o.bin_dir = bin.path();
    o.env = std::move(env);
    o.unset = {"OMNIVOICE_HOME"};
    daemon = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }
  // Checks the status without stopping the test and parses without throwing on bad JSON. Pass
  // `want` for routes expected to fail, whose error body is then returned the same way.
  json getJSON(const std::string& path, int want = 200) {
    auto r = daemon->call("GET", path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  test::RawReply addClone(const std::vector<FormField>& fields) {
    return daemon->call("POST", "/factory/clone",
                        test::CallOptions{}
                            .withBody(multipartBody(fields))
                            .withHeaders({"Content-Type: multipart/form-data; boundary=tvBoundary42"}));
  }
  // Uploads a sample that is expected to be accepted and returns the new clone's id, which callers
  // use in "clone:<id>" voices and in paths under voice-clones.
  std::string cloneWith(const std::string& name, const std::string& ref_text, const std::string& wav) {
    auto r = addClone({{"name", name}, {"ref_text", ref_text}, {"sample", wav, true}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // Starts a speech job and waits for it to end; the finished job.
  json speak(const json& body) {
    // Acceptance is separate from the outcome: the request must be answered with 202 even when the
    // job is bound to fail. Callers therefore check the returned state or error themselves. If the
    // job hasn't ended after 60 seconds, the expectation fails and the last state seen is
    // returned.
    auto r = daemon->call("POST", "/factory/speak", body.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    json job = json::parse(r.body, nullptr, false);
    const std::string id = job.value("id", "");
    // As the job stood when the reply was written: a job whose engine is
    // missing may have failed already.
    EXPECT_NE(job.value("state", ""), "done") << r.body;
    // The default of -1 makes a missing percent fail, which a default of 0 would hide.
    EXPECT_EQ(job.value("percent", -1), 0) << r.body;
    json last;
    EXPECT_TRUE(test::eventually(
        [&] {
          last = getJSON("/factory/job/" + id);
          return last.value("state", "") == "done" || last.value("state", "") == "failed";
        },
        std::chrono::seconds(60)))
        << last.dump();
    return last;
  }
  // Members are destroyed in reverse order, so `daemon`, declared after the folders, goes before
  // the folders it was started with.
  test::TempDir home, bin, log, omni;
  std::unique_ptr<test::Daemon> daemon;
};

// Walks one running daemon through each stage of setup: nothing installed, an interpreter alone,
// torch alone, then everything. There is no restart in between, so the status has to follow
// changes on disk.
TEST_F(FactoryE2E, StatusFromNothingToReady) {
  start();
  const std::string h = home.path();
  json s = getJSON("/factory/status");
  // The fix commands are compared word for word because they are meant to be run as shown. They
  // must name this home's voice-env and not a general path.
  EXPECT_EQ(s["voice"], (json{{"ready", false},
                              {"error", "chưa có engine giọng nói trên máy"},
                              {"fix",
                               {"python3 -m venv " + h + "/voice-env",
                                h + "/voice-env/bin/python -m pip install --disable-pip-version-check edge-tts"}}}));
  const json local_fix = {h + "/voice-env/bin/python -m pip install --timeout 120 --retries 10 --index-url "
                              "https://download.pytorch.org/whl/cpu torch",
                          h + "/voice-env/bin/python -m pip install --timeout 120 --retries 10 omnivoice soundfile"};
  EXPECT_EQ(s["local"], (json{{"ready", false},
                              {"error", "chưa có môi trường Python cho engine tại máy"},
                              {"fix", local_fix},
                              {"hint", kFactoryHint}}));
  // Nine voices are built in. Clones are added after them, which is why the end of this test
  // expects 11 entries with the clones at indexes 9 and 10.
  ASSERT_EQ(s["voices"].size(), 9u);
  EXPECT_EQ(s["voices"][0], (json{{"id", "vi-VN-HoaiMyNeural"}, {"name", "Nữ — Hoài My"}, {"engine", "edge"}}));
  EXPECT_EQ(s["clones"], json::array());
  ASSERT_EQ(s["executors"].size(), 3u);
  const char* ids[] = {"opencode", "claude-code", "codex"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s["executors"][i]["id"], ids[i]);
    EXPECT_FALSE(s["executors"][i].value("name", "").empty());
    EXPECT_EQ(s["executors"][i]["ready"], false);
  }

  // Without engines, jobs are still accepted and fail.
  json net = speak({{"text", "xin chào"}, {"voice", "vi-VN-NamMinhNeural"}});
  // A missing engine shows up as a failed job that carries the reason, not as a refused request.
  // For the network voice the reason equals the status report's error text.
  EXPECT_EQ(net["state"], "failed");
  EXPECT_EQ(net["error"], "chưa có engine giọng nói trên máy");
  json loc = speak({{"text", "xin chào"}, {"voice", "vi-female-young"}});
  EXPECT_EQ(loc["error"], "Nữ — trẻ (tại máy) cần engine tại máy, mà máy này chưa cài");

  // An interpreter in voice-env without packages, then with them; edge-tts
  // in voice-env is preferred over one on PATH.
  installFakeOmniVoice(h + "/voice-env", log.path());
  // Removing lib leaves bin/python in place, which gives the stage where the environment exists
  // but holds no packages.
  std::filesystem::remove_all(h + "/voice-env/lib");
  installFakeEdgeTTS(bin.join("edge-tts"), log.path());
  s = getJSON("/factory/status");
  EXPECT_EQ(s["voice"], (json{{"ready", true}, {"path", bin.join("edge-tts")}}));
  EXPECT_EQ(s["local"]["error"], "engine tại máy chưa cài xong: môi trường Python đã dựng nhưng chưa có gói nào (thiếu "
                                 "cả torch và omnivoice). " + kFactoryHint);
  // With torch present and omnivoice absent the message has to change, since this is what an
  // interrupted install leaves behind.
  std::filesystem::create_directories(h + "/voice-env/lib/python3.11/site-packages/torch");
  EXPECT_EQ(getJSON("/factory/status")["local"]["error"],
            "engine tại máy chưa cài xong: đã cài torch nhưng chưa cài omnivoice (lượt cài dừng giữa chừng). " + kFactoryHint);
  installFakeOmniVoice(h + "/voice-env", log.path());
  // The copy on PATH stays where it is, so the new path in the status shows a preference and not
  // just the only choice left.
  installFakeEdgeTTS(h + "/voice-env/bin/edge-tts", log.path());
  s = getJSON("/factory/status");
  EXPECT_EQ(s["voice"], (json{{"ready", true}, {"path", h + "/voice-env/bin/edge-tts"}}));
  // For the local engine "path" holds the engine's name, not a file path as it does for the
  // network voice.
  EXPECT_EQ(s["local"], (json{{"ready", true}, {"path", "OmniVoice"}}));

  const std::string wav = test::pcmWav(8000, std::string(64, '\0'));
  const std::string older = cloneWith("Cũ", "", wav);
  const std::string newer = cloneWith("Mới", "", wav);
  s = getJSON("/factory/status");
  ASSERT_EQ(s["voices"].size(), 11u);
  // The newer clone comes first although it was added last. Clones use the local engine, and the
  // prefix in their id tells a speech request that this is a clone.
  EXPECT_EQ(s["voices"][9], (json{{"id", "clone:" + newer}, {"name", "🎙 Mới (giọng của bạn)"}, {"engine", "local"}}));
  EXPECT_EQ(s["voices"][10]["id"], "clone:" + older);
  ASSERT_EQ(s["clones"].size(), 2u);
  EXPECT_EQ(s["clones"][0]["id"], newer);
}

TEST_F(FactoryE2E, OmniVoiceHomeThatHoldsNoVenv) {
  // The spaces around the value must be trimmed: the messages below quote the bare folder. A set
  // but unusable OMNIVOICE_HOME is reported as an error, with no fallback to voice-env.
  start({"OMNIVOICE_HOME=  " + omni.path() + "  "});
  installFakeOmniVoice(home.join("voice-env"), log.path());  // never used while OMNIVOICE_HOME is set
  json s = getJSON("/factory/status");
  EXPECT_EQ(s["local"]["error"], "OMNIVOICE_HOME trỏ tới \"" + omni.path() + "\" nhưng không thấy " + omni.path() +
                                     "/.venv/bin/python (quy ước: <home>/.venv)");
  EXPECT_EQ(s["local"]["fix"][1], omni.path() + "/.venv/bin/python -m pip install --timeout 120 --retries 10 omnivoice soundfile");
}

TEST_F(FactoryE2E, CloneRefusalsAndRecords) {
  start();
  const std::string fmt8k = test::pcmFormat(8000);
  // This sample is hard to carry through a form: it holds a NUL, a byte that isn't valid UTF-8 and
  // the start of the boundary without its 42. The length is given because a plain literal would
  // stop at the NUL; 19 counts the 18 written bytes and the literal's closing NUL.
  const std::string good = test::pcmWav(8000, std::string("\r\n--tvBoundary\0\xff\r\n", 19));
  struct Row {
    const char* what;
    std::vector<FormField> fields;
    std::string error;
  };
  // The rows reach successive checks. 43 bytes is one short of a standard 44-byte WAV header,
  // while 60 bytes pass the length check and fail on content. The last two are long enough and
  // shaped like WAV, but each lacks one required chunk.
  const std::vector<Row> rows = {
      {"no sample", {{"name", "A"}}, "thiếu tệp mẫu giọng"},
      {"sample as a plain value", {{"name", "A"}, {"sample", good}}, "thiếu tệp mẫu giọng"},
      {"blank name", {{"name", " \t "}, {"sample", good, true}}, "giọng chưa có tên"},
      {"too short", {{"name", "A"}, {"sample", std::string(43, 'x'), true}}, "mẫu giọng quá ngắn để là một tệp WAV"},
      {"not wav", {{"name", "A"}, {"sample", std::string(60, 'x'), true}}, "mẫu giọng phải là tệp WAV (engine đọc wav)"},
      {"fmt only",
       {{"name", "A"}, {"sample", test::wavFile({{"fmt ", 16, fmt8k}, {"LIST", 8, std::string(8, 'l')}}), true}},
       "tệp WAV thiếu khối data"},
      {"no fmt", {{"name", "A"}, {"sample", test::wavFile({{"data", 28, std::string(28, 'd')}}), true}},
       "tệp WAV thiếu khối fmt"},
  };
  for (const Row& r : rows) {
    auto reply = addClone(r.fields);
    EXPECT_EQ(reply.status, 400) << r.what;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), r.error) << r.what << ": " << reply.body;
  }
  auto plain = daemon->call("POST", "/factory/clone", "{}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(json::parse(plain.body)["error"], "đọc mẫu giọng: request Content-Type isn't multipart/form-data");
  // One byte over 24 MiB. Only the start of the message is compared, because what follows the
  // prefix comes from reading the form. The empty list below shows that none of the refused
  // uploads left a clone behind.
  auto huge = addClone({{"name", "A"}, {"sample", std::string((24u << 20) + 1, 'x'), true}});
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(json::parse(huge.body, nullptr, false).value("error", "").rfind("đọc mẫu giọng: ", 0), 0u) << huge.body;
  EXPECT_EQ(getJSON("/factory/clones"), json::array());

  // A name cut at byte 60 inside a character.
  const std::string big = cloneWith("Lớn", "", good);
  const std::string name = std::string(59, 'n') + "ấy";  // "ấ" spans bytes 59..61
  auto r = addClone({{"name", "  " + name + "  "}, {"ref_text", "  lời thoại  "}, {"sample", good, true}});
  ASSERT_EQ(r.status, 200) << r.body;
  json c = json::parse(r.body);
  const std::string id = c["id"];
  EXPECT_EQ(id.rfind("c", 0), 0u);
  // Trimming comes before the cut: with the two leading spaces still there, only 58 of the letters
  // would fit in 60 bytes. Byte 59 is the first of three in "ấ", so the cut leaves a broken
  // character, which is replaced by U+FFFD.
  EXPECT_EQ(c["name"], std::string(59, 'n') + "\xEF\xBF\xBD");
  EXPECT_EQ(c["ref_text"], "lời thoại");
  const std::string dir = home.join("voice-clones/" + id);
  // The stored sample must equal the upload byte for byte, including the NUL and the partial
  // boundary.
  EXPECT_EQ(test::readFile(dir + "/mau.wav"), good);
  const std::string record = test::readFile(dir + "/clone.json");
  // The record is a single line with no newline at its end, keys in a fixed order and the
  // replacement character written as an escape. Comparing raw text catches changes that a JSON
  // parser would accept.
  EXPECT_EQ(record.find('\n'), std::string::npos) << record;
  EXPECT_EQ(record.rfind("{\"id\":\"" + id + "\",\"name\":\"" + std::string(59, 'n') + "\\ufffd\",\"ref_text\":", 0), 0u)
      << record;
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/clone.json").c_str(), &st), 0);
  // Voice samples and their records are private to the user: files are 0600 and the clone's folder
  // is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/mau.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  json list = getJSON("/factory/clones");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["id"], big);

  auto del = daemon->call("DELETE", "/factory/clone/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(json::parse(del.body), (json{{"ok", true}}));
  del = daemon->call("DELETE", "/factory/clone/" + id);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(json::parse(del.body)["error"], "không có giọng clone \"" + id + "\"");
  // An id with a dot is refused as malformed before any lookup, so its error differs from that of
  // a well-formed id that doesn't exist.
  del = daemon->call("DELETE", "/factory/clone/c1.2");
  EXPECT_EQ(json::parse(del.body)["error"], "mã giọng không hợp lệ");
  EXPECT_EQ(getJSON("/factory/clones").size(), 1u);
}

TEST_F(FactoryE2E, SpeechJobsThroughBothEngines) {
  installFakeEdgeTTS(bin.join("edge-tts"), log.path());
  installFakeOmniVoice(omni.join(".venv"), log.path());
  // HF_HUB_DISABLE_SYMLINKS starts at 0 so that a later check can tell whether the daemon replaces
  // an inherited value or merely adds its own.
  start({"OMNIVOICE_HOME=" + omni.path(), "HF_HUB_DISABLE_SYMLINKS=0"});

  struct Refusal {
    std::string body;
    std::string error;
  };
  // The bad voice "nope" in the text rows shows that text is checked before voice. 20001
  // characters is one over the limit, voice ids are case-sensitive, and "clone:" without an id is
  // refused at once.
  const std::vector<Refusal> refusals = {
      {"{\"text\": 5}", "đọc yêu cầu: "},
      {"[", "đọc yêu cầu: "},
      {json{{"text", " \n "}, {"voice", "nope"}}.dump(), "chưa có chữ để đọc"},
      {json{{"text", std::string(20001, 'a')}, {"voice", "nope"}}.dump(), "tối đa 20.000 ký tự một lượt"},
      {json{{"text", "a"}, {"voice", "vi-vn-hoaimyneural"}}.dump(), "giọng không hợp lệ: vi-vn-hoaimyneural"},
      {json{{"text", "a"}, {"voice", "clone:"}}.dump(), "giọng không hợp lệ: clone:"},
  };
  for (const Refusal& r : refusals) {
    auto reply = daemon->call("POST", "/factory/speak", r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", "").rfind(r.error, 0), 0u) << reply.body;
  }
  EXPECT_EQ(getJSON("/factory/jobs"), json::array());

  // The network engine: exactly these arguments, giong.mp3.
  json net = speak({{"title", ""}, {"text", "  Xin chào\nthế giới  "}, {"voice", "vi-VN-HoaiMyNeural"}, {"speed", 1.125},
                    {"origin", "  Media Studio  "}, {"extra", true}});
  ASSERT_EQ(net["state"], "done") << net.dump();
  // An empty title falls back to the text, trimmed and with the newline turned into a space. The
  // engine below still gets the newline, with only the outer spaces removed.
  EXPECT_EQ(net["title"], "Xin chào thế giới");
  EXPECT_EQ(net["file"], "giong.mp3");
  EXPECT_EQ(net["step"], "Xong");
  EXPECT_EQ(net["percent"], 100);
  EXPECT_EQ(net["bytes"], 22);
  const std::string id = net["id"];
  EXPECT_EQ(id.rfind("voice-", 0), 0u);
  const std::string out = home.join("factory/" + id + "/giong.mp3");
  auto edge = standInRuns(log.path(), "edge");
  ASSERT_EQ(edge.size(), 1u);
  // Speed becomes a signed percentage: 1.125 is 12.5% faster, and the tie rounds up to +13%.
  EXPECT_EQ(edge[0].args, (std::vector<std::string>{"--voice", "vi-VN-HoaiMyNeural", "--text", "Xin chào\nthế giới",
                                                    "--rate", "+13%", "--write-media", out}));
  struct stat st {};
  ASSERT_EQ(::stat(home.join("factory/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A built-in local voice passes its description and the HF settings.
  json loc = speak({{"text", "một hai ba"}, {"voice", "vi-male-deep"}, {"speed", 0}});
  ASSERT_EQ(loc["state"], "done") << loc.dump();
  EXPECT_EQ(loc["file"], "giong.wav");
  EXPECT_EQ(loc["title"], "một hai ba");
  auto py = standInRuns(log.path(), "py");
  ASSERT_EQ(py.size(), 1u);
  const std::string wav_out = home.join("factory/" + loc["id"].get<std::string>() + "/giong.wav");
  // Speed 0 counts as not set and becomes 1.00. A built-in local voice is sent as a description
  // through --instruct, where a clone sends --ref_audio.
  EXPECT_EQ(py[0].args, (std::vector<std::string>{"-m", "omnivoice.cli.infer", "--model", "k2-fsa/OmniVoice", "--text",
                                                  "một hai ba", "--output", wav_out, "--language", "Vietnamese",
                                                  "--speed", "1.00", "--instruct", "male, low pitch"}));
  // Each setting is searched with its newline, so the value must match to the end. The check after
  // the loop makes sure that the inherited 0 is gone and not merely joined by a second entry.
  for (const char* kv : {"HF_HUB_DISABLE_SYMLINKS=1\n", "HF_HUB_DISABLE_SYMLINKS_WARNING=1\n",
                         "HF_HUB_DISABLE_PROGRESS_BARS=1\n"})
    EXPECT_NE(py[0].env.find(kv), std::string::npos) << kv;
  EXPECT_EQ(py[0].env.find("HF_HUB_DISABLE_SYMLINKS=0"), std::string::npos);
  EXPECT_EQ(test::readFile(wav_out).substr(0, 4), "RIFF");

  // Clones: the sample and, only when stored, its words.
  const std::string wav = test::pcmWav(8000, std::string(160, '\0'));
  const std::string with_text = cloneWith("Có lời", "  đây là lời  ", wav);
  const std::string without = cloneWith("Không lời", "   ", wav);
  // The log is emptied on each pass so that exactly one recorded run belongs to this job. Words
  // made of spaces alone count as none, so the second clone must send no --ref_text. Speed 3 is
  // held to the maximum of 2.00.
  for (const auto& [clone, ref] : {std::pair{with_text, std::string("đây là lời")}, std::pair{without, std::string()}}) {
    std::filesystem::remove_all(log.path());
    std::filesystem::create_directories(log.path());
    json job = speak({{"text", "bốn"}, {"voice", "clone:" + clone}, {"speed", 3}});
    ASSERT_EQ(job["state"], "done") << job.dump();
    auto calls = standInRuns(log.path(), "py");
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> want = {"-m", "omnivoice.cli.infer", "--model", "k2-fsa/OmniVoice", "--text", "bốn",
                                     "--output", home.join("factory/" + job["id"].get<std::string>() + "/giong.wav"),
                                     "--language", "Vietnamese", "--speed", "2.00", "--ref_audio",
                                     home.join("voice-clones/" + clone + "/mau.wav")};
    if (!ref.empty()) want.insert(want.end(), {"--ref_text", ref});
    EXPECT_EQ(calls[0].args, want);
  }

  // A sample over 15 seconds is refused before the engine runs.
  std::filesystem::remove_all(log.path());
  std::filesystem::create_directories(log.path());
  // The data chunk declares 256000 bytes but holds only 8. At 8000 samples of 2 bytes a second
  // that is 16.0 seconds, so the length is worked out from the declared size, and no large file is
  // needed. The upload itself succeeds; the limit applies when the clone is used.
  const std::string long_clone =
      cloneWith("Dài", "", test::wavFile({{"fmt ", 16, test::pcmFormat(8000)}, {"data", 16000 * 16, std::string(8, 0)}}));
  json refused = speak({{"text", "năm"}, {"voice", "clone:" + long_clone}});
  EXPECT_EQ(refused["state"], "failed");
  EXPECT_EQ(refused["error"].get<std::string>().rfind("đoạn mẫu giọng dài 16.0 giây", 0), 0u) << refused.dump();
  EXPECT_TRUE(standInRuns(log.path(), "py").empty());
  // A well-formed clone id that doesn't exist passes the request check and fails inside the job.
  json unknown = speak({{"text", "sáu"}, {"voice", "clone:c404"}});
  EXPECT_EQ(unknown["error"], "không có giọng clone \"c404\"");

  // Jobs latest change first.
  json jobs = getJSON("/factory/jobs");
  // Two built-in voices, two clones, the long sample and the unknown clone make six. Failed jobs
  // are listed, while requests refused with 400 never became jobs.
  ASSERT_EQ(jobs.size(), 6u);
  EXPECT_EQ(jobs[0]["id"], unknown["id"]);
  EXPECT_EQ(jobs[5]["id"], id);
  EXPECT_EQ(getJSON("/factory/job/voice-1", 404)["error"], "không có lượt việc nào mang mã đó");
}

TEST_F(FactoryE2E, FilesAndLibraryAcrossRestart) {
  installFakeEdgeTTS(bin.join("edge-tts"), log.path());
  installFakeOmniVoice(omni.join(".venv"), log.path());
  start({"OMNIVOICE_HOME=" + omni.path()});
  json mp3 = speak({{"title", "  Bài một  "}, {"text", "một"}, {"voice", "vi-VN-NamMinhNeural"}, {"origin", "Media Studio"}});
  json wav = speak({{"text", "hai"}, {"voice", "vi-child"}});
  ASSERT_EQ(mp3["state"], "done");
  ASSERT_EQ(wav["state"], "done");
  // A title that was given is kept as it is, outer spaces included, unlike one taken from the
  // text.
  EXPECT_EQ(mp3["title"], "  Bài một  ");
  const std::string mp3_id = mp3["id"], wav_id = wav["id"];

  // Reads `daemon` through the fixture at each call, so the same check works on the new process
  // after the restart.
  auto check_served = [&](const std::string& id, const std::string& type, const std::string& path) {
    auto r = daemon->call("GET", "/factory/file/" + id);
    EXPECT_EQ(r.status, 200) << id << r.body;
    EXPECT_EQ(r.header("Content-Type"), type);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, test::readFile(path));
  };
  const std::string mp3_path = home.join("factory/" + mp3_id + "/giong.mp3");
  const std::string wav_path = home.join("factory/" + wav_id + "/giong.wav");
  check_served(mp3_id, "audio/mpeg", mp3_path);
  check_served(wav_id, "audio/wav", wav_path);
  // Both ends of a byte range are included, so 0-2 is the three bytes ID3.
  auto part = daemon->call("GET", "/factory/file/" + mp3_id, test::CallOptions{}.withHeaders({"Range: bytes=0-2"}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ID3");

  json media = getJSON("/factory/media");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0]["id"], wav_id);
  EXPECT_EQ(media[1]["id"], mp3_id);
  EXPECT_EQ(media[1]["title"], "  Bài một  ");
  EXPECT_EQ(media[1]["origin"], "Media Studio");
  EXPECT_EQ(media[1]["relative_file"], mp3_id + "/giong.mp3");
  EXPECT_EQ(media[1]["available"], true);
  // An origin that wasn't sent is left out of the entry, not stored as an empty string.
  EXPECT_FALSE(media[0].contains("origin"));

  // After a restart the jobs are gone, their files are not.
  ASSERT_EQ(daemon->stop(), 0);
  start({"OMNIVOICE_HOME=" + omni.path()});
  EXPECT_EQ(getJSON("/factory/job/" + mp3_id, 404)["error"], "không có lượt việc nào mang mã đó");
  // With no job left in memory, the file has to be found through the media library on disk.
  check_served(mp3_id, "audio/mpeg", mp3_path);
  EXPECT_EQ(getJSON("/factory/media").size(), 2u);

  // A file gone from disk lists unavailable and is not served.
  ASSERT_EQ(::unlink(wav_path.c_str()), 0);
  media = getJSON("/factory/media");
  EXPECT_EQ(media[0]["available"], false);
  EXPECT_EQ(getJSON("/factory/file/" + wav_id, 404)["error"], "chưa có tệp cho lượt việc đó");

  // Deleting an entry removes it from the library only. The file stays on disk, yet the file route
  // answers 404, because it serves what the library lists.
  auto del = daemon->call("DELETE", "/factory/media/" + mp3_id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  del = daemon->call("DELETE", "/factory/media/" + mp3_id);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(json::parse(del.body)["error"], "không có mục media đó");
  EXPECT_TRUE(std::filesystem::exists(mp3_path));
  EXPECT_EQ(getJSON("/factory/file/" + mp3_id, 404)["error"], "chưa có tệp cho lượt việc đó");
}

// A process that exists and has not ended (a zombie counts as ended).
bool processAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads like "123 (sleep) S ...". The name may contain spaces or brackets, so the last
  // closing bracket is used and the state letter sits two places after it. A process that is gone
  // has no file, which ends the function earlier.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(FactoryE2E, EngineDiesWithTheDaemon) {
  // The pid is written to a temporary name and then renamed, so once `pid` exists its content is
  // complete. exec keeps the same pid for sleep, and 600 seconds is far beyond the waits below, so
  // the process can't end by itself during the test.
  writeStandIn(bin.join("edge-tts"), "#!/bin/sh\necho $$ > '" + log.join("pid.tmp") + "'\nmv '" + log.join("pid.tmp") +
                                         "' '" + log.join("pid") + "'\nexec sleep 600\n");
  start();
  // Posts directly and not through speak(), which would wait for a job that isn't going to finish.
  auto r = daemon->call("POST", "/factory/speak", json{{"text", "chờ"}, {"voice", "vi-VN-HoaiMyNeural"}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string id = json::parse(r.body)["id"];
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(log.join("pid")); }, std::chrono::seconds(60)));
  const pid_t engine = static_cast<pid_t>(std::stol(test::readFile(log.join("pid"))));
  EXPECT_TRUE(processAlive(engine));
  EXPECT_EQ(getJSON("/factory/job/" + id)["state"], "running");
  EXPECT_EQ(getJSON("/factory/job/" + id)["step"], "Đang đọc");
  daemon->stop();
  EXPECT_TRUE(test::eventually([&] { return !processAlive(engine); }, std::chrono::seconds(60)));
}

// Writes a library index by hand before the daemon starts, with paths that leave the factory
// folder by "..", by an absolute path or by a link, beside links that stay inside. Only what
// resolves to a place inside may be offered or served.
TEST_F(FactoryE2E, LibraryRecordsThatLeadOutside) {
  const std::string f = home.join("factory");
  test::writeFile(f + "/voice-ok/giong.wav", "RIFFinside");
  test::writeFile(home.join("secret.mp3"), "secret");
  // Through this link "up/secret.mp3" looks like an ordinary relative path but resolves to the
  // file in the home folder, so examining the text of the path is not enough.
  std::filesystem::create_symlink(home.path(), f + "/up");
  std::filesystem::create_symlink(home.join("secret.mp3"), f + "/voice-ok/link.mp3");
  // Links that stay inside the folder: to a file, and to a folder.
  std::filesystem::create_symlink(f + "/voice-ok/giong.wav", f + "/voice-ok/inner.wav");
  std::filesystem::create_symlink("voice-ok", f + "/in");
  json doc = {{"version", 1}, {"records", json::array()}};
  // Each record claims to be available, so an entry listed as unavailable shows that the daemon
  // works this out itself and doesn't repeat the stored value.
  auto rec = [](const std::string& id, const std::string& rel, const std::string& at) {
    return json{{"id", id}, {"kind", "voice"}, {"title", id}, {"finished_at", at}, {"bytes", 1},
                {"relative_file", rel}, {"available", true}};
  };
  // Nine records give seven entries: the blank id is dropped, and so is the second voice-ok. The
  // first one wins even though the second is dated later and would otherwise lead the list. Its
  // backslash is read as a folder separator.
  doc["records"] = {rec("voice-ok", "voice-ok\\giong.wav", "2026-01-05T00:00:00Z"),
                    rec("voice-climb", "../secret.mp3", "2026-01-04T00:00:00Z"),
                    rec("voice-abs", home.join("secret.mp3"), "2026-01-03T00:00:00Z"),
                    rec("voice-up", "up/secret.mp3", "2026-01-02T00:00:00Z"),
                    rec("voice-link", "voice-ok/link.mp3", "2026-01-01T00:00:00Z"),
                    rec("voice-inner", "voice-ok/inner.wav", "2025-12-31T00:00:00Z"),
                    rec("voice-in", "in/giong.wav", "2025-12-30T00:00:00Z"),
                    rec("  ", "voice-ok/giong.wav", "2026-01-06T00:00:00Z"),
                    rec("voice-ok", "voice-ok/other.wav", "2026-01-07T00:00:00Z")};
  test::writeFile(f + "/media.json", doc.dump());
  start();
  json media = getJSON("/factory/media");
  ASSERT_EQ(media.size(), 7u) << media.dump();
  EXPECT_EQ(media[0]["id"], "voice-ok");
  // The listing and the file route agree on every record.
  const std::set<std::string> usable = {"voice-ok", "voice-inner", "voice-in"};
  for (const json& m : media) {
    const std::string id = m["id"];
    const bool listed = m["available"];
    EXPECT_EQ(listed, usable.count(id) == 1) << m.dump();
    auto r = daemon->call("GET", "/factory/file/" + id);
    EXPECT_EQ(r.status, listed ? 200 : 404) << id;
    if (listed) {
      EXPECT_EQ(r.body, "RIFFinside") << id;
    }
    // Checked for refused records too, so the outside file's content can't appear in an error body
    // either.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << id;
  }

  // An index of another version keeps every library route at 500.
  ASSERT_EQ(daemon->stop(), 0);
  // An unknown version must give an error and not an empty library, even for a record whose file
  // is still on disk.
  test::writeFile(f + "/media.json", R"({"version": 2, "records": []})");
  start();
  for (const auto& [method, path] : {std::pair{"GET", "/factory/media"}, std::pair{"DELETE", "/factory/media/voice-ok"},
                                     std::pair{"GET", "/factory/file/voice-ok"}}) {
    auto r = daemon->call(method, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""),
              "mở thư viện media: phiên bản media index không hỗ trợ: 2")
        << path;
  }
}

}  // namespace
}  // namespace tv
