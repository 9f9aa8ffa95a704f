// The browser bridge hub on a test clock: pairing by grant and by
// enrolment, reconnection, revoke, command delivery across links, pause,
// recordings and transcript chunks.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "browser/hub.h"
#include "session/registry.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::browser {
namespace {

using namespace std::chrono_literals;

// The two origins use the same letters in opposite order and have equal length, so a refusal of
// one in favour of the other can only come from comparing them, not from their form.
constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view kOther = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba";

// A hub on a home folder of its own and a clock the test moves.
struct HubFixture : ::testing::Test {
  test::TempDir home;
  // Guards clock, because the hub's time callback runs on whichever thread calls into the hub, and
  // some tests run Invoke on threads of their own.
  std::mutex clock_mu;
  Time clock = Time::fromUnix(1'800'000'000);
  // Must stay below home, clock_mu and clock: this initializer runs fresh(), which reads home and
  // hands the hub a callback on the other two. Members are destroyed in reverse, so the hub also
  // goes before what it refers to.
  std::unique_ptr<BridgeHub> hub = fresh();

  // Each call builds another hub on the same folder and the same clock, which is how a test plays
  // a restart. In "hub = fresh()" the new hub is built before the old one is destroyed, so it can
  // only know what was already on disk.
  std::unique_ptr<BridgeHub> fresh() {
    return std::make_unique<BridgeHub>(home.path(), [this] {
      std::lock_guard<std::mutex> g(clock_mu);
      return clock;
    });
  }
  // Takes nanoseconds so that a test can land exactly on a deadline or 1ns past it.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(clock_mu);
    clock = clock.add(d);
  }
  std::string pairFile() const { return home.join(std::string(kPairFileName)); }
};

// The text of a refusal, "" when the call succeeded.
template <class R>
std::string refusalOf(const R& r) {
  // An unexpected success gives "", which then fails the comparison with the wanted message and
  // shows up as a normal mismatch.
  return r ? std::string() : r.error().message();
}

// A link that records the commands sent on it and how often it was closed.
struct FakeLink {
  // Guards sent, which the hub's sending thread fills while the test thread polls it in idOf.
  std::mutex mu;
  std::vector<BridgeCommand> sent;
  std::atomic<int> closes{0};
  // Set it before attaching the link: it makes send report an error and record nothing.
  bool fail_send = false;
  // This is what the tests hand to the hub in place of a socket. Its callbacks hold a raw pointer
  // to this FakeLink, so they may run only while it exists.
  BridgeConnectionPtr record = std::make_shared<BridgeConnection>();

  FakeLink() {
    record->send = [this](const BridgeCommand& c) {
      std::lock_guard<std::mutex> g(mu);
      if (fail_send) return Error("socket gone");
      sent.push_back(c);
      return Error();
    };
    record->close = [this] { ++closes; };
  }
  // The id of the n-th command, once it was sent.
  std::string idOf(size_t n) {
    for (int i = 0; i < 6000; ++i) {  // 30 s
      {
        std::lock_guard<std::mutex> g(mu);
        if (sent.size() > n) return sent[n].id;
      }
      // Sleeps outside the locked block; holding mu here would stall the very send being waited
      // for.
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
};

TEST_F(HubFixture, TokensAreUnpaddedBase64OfTheRightLength) {
  auto t = newBridgeToken();
  ASSERT_OK(t);
  // 43 is the unpadded base64 length of 32 bytes: 256 bits at 6 bits a character is 42.7, rounded
  // up. The digest has the same length.
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(t->find_first_of("+/="), std::string::npos);
  EXPECT_EQ(hashBridgeToken(*t).size(), 43u);
  EXPECT_TRUE(sameBridgeTokenHash(hashBridgeToken(*t), *t));
  EXPECT_FALSE(sameBridgeTokenHash(hashBridgeToken(*t), *t + "x"));
  // An empty stored digest must match no token, or a damaged pairing record would let a caller in.
  EXPECT_FALSE(sameBridgeTokenHash("", *t));
  // The random source can be passed in, so its failure can be forced; the error must surface with
  // its cause rather than yield a weak token.
  auto broken = newBridgeToken([](unsigned char*, size_t) { return Error("no entropy"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "browser bridge token entropy unavailable: no entropy");
}

// The expiry instant itself still counts. A 120s grant is redeemed exactly 120s later, while the
// second one is tried at 120s + 1ns and gets the same message as an unknown token.
TEST_F(HubFixture, GrantIsValidAtItsExpiryAndNotOneNanosecondLater) {
  auto g = hub->NewPairGrant(kOrigin, 120s);
  ASSERT_OK(g);
  EXPECT_EQ(g->token.size(), 43u);
  advance(120s);
  auto at = hub->Pair(g->token, kOrigin);
  ASSERT_OK(at);
  EXPECT_EQ(at->origin, kOrigin);
  EXPECT_TRUE(sameBridgeTokenHash(hashBridgeToken(at->token), at->token));

  // Needs a grant of its own, since the first one is spent. Its 120s run from the clock as already
  // moved.
  auto late = hub->NewPairGrant(kOrigin, 120s);
  ASSERT_OK(late);
  advance(120s + 1ns);
  EXPECT_EQ(refusalOf(hub->Pair(late->token, kOrigin)), "browser bridge pairing grant is invalid");
}

TEST_F(HubFixture, GrantRefusalsInOrder) {
  auto g = hub->NewPairGrant(kOrigin, 120s);
  ASSERT_OK(g);
  // All three refusals are tried on one live grant, and none of them may use it up: the redemption
  // below depends on that. The origin message appears only when the token itself is right.
  struct Case {
    const char* what;
    std::string token;
    std::string_view origin;
    std::string want;
  } cases[] = {
      {"wrong token", g->token + "x", kOrigin, "browser bridge pairing grant is invalid"},
      {"empty token", "", kOrigin, "browser bridge pairing grant is invalid"},
      {"other origin", g->token, kOther, "browser bridge pairing grant belongs to another extension"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusalOf(hub->Pair(c.token, c.origin)), c.want) << c.what;
  // Still redeemable by its own extension, once.
  ASSERT_OK(hub->Pair(g->token, kOrigin));
  // A spent grant is still remembered, so a second try is told "already used" and not "invalid".
  EXPECT_EQ(refusalOf(hub->Pair(g->token, kOrigin)), "browser bridge pairing grant already used");
}

TEST_F(HubFixture, PausedRefusesGrantAndEnrolment) {
  auto g = hub->NewPairGrant(kOrigin, 120s);
  ASSERT_OK(g);
  // Both ways in are opened before the pause, so it is the pause that turns them away. Pair names
  // it, while Enroll keeps its general message and gives no reason.
  hub->OpenEnrollment(120s);
  hub->Pause(true);
  EXPECT_EQ(refusalOf(hub->Pair(g->token, kOrigin)), "browser bridge is paused");
  EXPECT_EQ(refusalOf(hub->Enroll(kOrigin)), "browser bridge pairing grant is invalid");
  EXPECT_EQ(hub->Status().detail, "paused");
}

TEST_F(HubFixture, OneWindowAdmitsOneEnrolment) {
  EXPECT_EQ(refusalOf(hub->Enroll(kOrigin)), "browser bridge pairing grant is invalid");
  hub->OpenEnrollment(120s);
  auto first = hub->Enroll(kOrigin);
  ASSERT_OK(first);
  // The clock has not moved since the window opened, so this refusal comes from the window being
  // used up, not from its expiry.
  EXPECT_EQ(refusalOf(hub->Enroll(kOrigin)), "browser bridge pairing grant is invalid");
  // A window that expired admits nobody.
  hub->OpenEnrollment(120s);
  advance(120s + 1ns);
  EXPECT_FALSE(hub->Enroll(kOrigin));
}

TEST_F(HubFixture, PairingFileHoldsOriginAndDigestAndSurvivesARestart) {
  hub->OpenEnrollment(120s);
  auto p = hub->Enroll(kOrigin);
  ASSERT_OK(p);
  auto text = readFileLimited(pairFile(), 4096);
  ASSERT_OK(text);
  // Compares the whole file, so key order and the absence of spaces or a final newline are fixed
  // too. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(*text, fmt::format(R"({{"origin":"{}","token_hash":"{}"}})", kOrigin, hashBridgeToken(p->token)));
  EXPECT_EQ(text->find(p->token), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(pairFile().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the digest.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& entry : std::filesystem::directory_iterator(home.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".browser-bridge-pair-")) << entry.path();

  hub = fresh();
  // A hub that loaded a pairing but has no link says "waiting for extension"; one without a
  // pairing says "not paired".
  EXPECT_EQ(hub->Status().detail, "waiting for extension");
  // Reconnect alone turns the status to "connected", before any link is attached.
  EXPECT_OK(hub->Reconnect(kOrigin, p->token));
  EXPECT_EQ(hub->Status().detail, "connected");
  // A wrong origin and a wrong token get the same message, so the caller cannot tell which of the
  // two failed.
  Error other = hub->Reconnect(kOther, p->token);
  EXPECT_EQ(other.message(), "browser bridge is not paired");
  EXPECT_EQ(hub->Reconnect(kOrigin, p->token + "x").message(), "browser bridge is not paired");
}

TEST_F(HubFixture, PairingFileWithAnEmptyDigestOrALinkIsIgnored) {
  // The unnamed stream closes at the end of the statement, so the text is on disk before fresh()
  // reads it.
  std::ofstream(pairFile()) << R"({"origin":"chrome-extension://abc","token_hash":""})";
  EXPECT_EQ(fresh()->Status().detail, "not paired");

  std::filesystem::remove(pairFile());
  std::string elsewhere = home.join("real.json");
  std::ofstream(elsewhere) << R"({"origin":"chrome-extension://abc","token_hash":"x"})";
  // The target carries a non-empty digest, so the rule tested above does not explain this refusal;
  // what differs is that the pairing path is a symbolic link.
  std::filesystem::create_symlink(elsewhere, pairFile());
  EXPECT_EQ(fresh()->Status().detail, "not paired");
}

TEST_F(HubFixture, RevokeForgetsThePairingTwiceOver) {
  hub->OpenEnrollment(120s);
  auto p = hub->Enroll(kOrigin);
  ASSERT_OK(p);
  FakeLink link;
  hub->attachConnection(link.record);
  EXPECT_OK(hub->Revoke());
  EXPECT_EQ(link.closes.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(pairFile()));
  EXPECT_EQ(hub->Reconnect(kOrigin, p->token).message(), "browser bridge is not paired");
  // Revoking again with the file already gone must succeed, so callers need not check for a
  // pairing first.
  EXPECT_OK(hub->Revoke());
  EXPECT_EQ(hub->Status().detail, "not paired");
}

TEST_F(HubFixture, InvokeWithoutAUsableLinkIsDisconnected) {
  auto ctx = background();
  EXPECT_TRUE(hub->Invoke(ctx, "ping", "").error.is(ErrBridgeDisconnected));
  // A pairing's placeholder counts as connected but carries nothing.
  hub->OpenEnrollment(120s);
  ASSERT_OK(hub->Enroll(kOrigin));
  EXPECT_TRUE(hub->Status().connected);
  EXPECT_TRUE(hub->Invoke(ctx, "ping", "").error.is(ErrBridgeDisconnected));
  FakeLink link;
  // Makes the send itself fail. The caller must see the hub's general disconnected error and not
  // the link's own "socket gone" text.
  link.fail_send = true;
  hub->attachConnection(link.record);
  EXPECT_EQ(hub->Invoke(ctx, "ping", "").error.message(), "browser bridge is disconnected");
}

TEST_F(HubFixture, ResultsAreMatchedByIdAndALateOneIsIgnored) {
  FakeLink link;
  hub->attachConnection(link.record);
  // Invoke blocks until its answer arrives, so it needs a thread while the test plays the
  // extension. Without std::launch::async the call could be deferred until get(), and idOf would
  // wait in vain for a command.
  auto waiter = std::async(std::launch::async, [&] { return hub->Invoke(background(), "ping", R"({"a":1})"); });
  std::string id = link.idOf(0);
  ASSERT_EQ(id.size(), 43u);
  // Reading sent without the lock is fine here: idOf has seen the entry under mu, and no other
  // command is under way.
  EXPECT_EQ(link.sent[0].action, "ping");
  EXPECT_EQ(link.sent[0].args, R"({"a":1})");
  // True means that a waiting caller took the result. The same id then finds nobody and gives
  // false.
  EXPECT_TRUE(hub->resolveResult(id, R"({"pong":true})", ""));
  BridgeReply r = waiter.get();
  EXPECT_OK(r.error);
  EXPECT_EQ(r.result.data, R"({"pong":true})");
  EXPECT_FALSE(hub->resolveResult(id, "{}", ""));  // answered already

  // An action's own failure: the data and exactly its text.
  auto failing = std::async(std::launch::async, [&] { return hub->Invoke(background(), "nope", ""); });
  EXPECT_TRUE(hub->resolveResult(link.idOf(1), R"({"partial":1})", "unsupported browser action: nope"));
  BridgeReply f = failing.get();
  EXPECT_EQ(f.error.message(), "unsupported browser action: nope");
  EXPECT_EQ(f.result.data, R"({"partial":1})");

  // A caller that gives up: its context's error, and its result later is ignored.
  auto [ctx, cancel] = withTimeout(background(), 50ms);
  BridgeReply t = hub->Invoke(ctx, "slow", "");
  EXPECT_TRUE(t.error.is(ErrDeadlineExceeded));
  // The command did go out, as the third on this link, but its caller has left, so the id no
  // longer matches anything.
  EXPECT_FALSE(hub->resolveResult(link.idOf(2), "{}", ""));
  cancel();
}

TEST_F(HubFixture, PauseFailsWaitingCommandsButADroppedLinkKeepsThem) {
  FakeLink first;
  hub->attachConnection(first.record);
  // One after the other, so the first command sent is "one".
  auto a = std::async(std::launch::async, [&] { return hub->Invoke(background(), "one", ""); });
  std::string id_a = first.idOf(0);
  ASSERT_FALSE(id_a.empty());
  auto b = std::async(std::launch::async, [&] { return hub->Invoke(background(), "two", ""); });
  std::string id_b = first.idOf(1);
  ASSERT_FALSE(id_b.empty());

  // The link drops by itself: both wait on, and a newer link delivers.
  hub->detachConnection(first.record);
  // The hub must not call close on a link that reported its own end; it only forgets it.
  EXPECT_EQ(first.closes.load(), 0);
  EXPECT_FALSE(hub->Status().connected);
  FakeLink second;
  hub->attachConnection(second.record);
  // Still pending after the new link came. The result below is matched by command id alone, so it
  // does not matter that the command left on the first link.
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(hub->resolveResult(id_a, R"("late but here")", ""));
  EXPECT_EQ(a.get().result.data, R"("late but here")");

  // A newer link closes the older one and leaves the waiting command alone.
  FakeLink third;
  hub->attachConnection(third.record);
  EXPECT_EQ(second.closes.load(), 1);
  EXPECT_EQ(b.wait_for(50ms), std::future_status::timeout);
  // A stale detach does not clear the current link.
  hub->detachConnection(second.record);
  EXPECT_TRUE(hub->Status().connected);

  auto c = std::async(std::launch::async, [&] { return hub->Invoke(background(), "three", ""); });
  // Waits until a command has gone out on the third link, so that Pause has to fail a waiting call
  // there and not merely refuse a new one.
  ASSERT_FALSE(third.idOf(0).empty());
  BridgeStatus s = hub->Pause(true);
  EXPECT_EQ(third.closes.load(), 1);
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.paused);
  // This command was sent on the first link and outlived two replacements; only the pause ends it.
  EXPECT_TRUE(b.get().error.is(ErrBridgeDisconnected));
  EXPECT_EQ(c.get().error.message(), "browser bridge is disconnected");
  EXPECT_TRUE(hub->Invoke(background(), "four", "").error.is(ErrBridgeDisconnected));
  // Unpausing restores nothing by itself.
  EXPECT_EQ(hub->Pause(false).detail, "not paired");
}

TEST_F(HubFixture, RecordingsAppendPerChunkAndKeepTheFirstType) {
  ASSERT_EQ(hub->AppendRecordingChunk("bad id!", "audio/ogg", "x").message(), "invalid browser recording id");
  // 97 letters are all of an allowed kind, so this one fails on length alone.
  ASSERT_EQ(hub->AppendRecordingChunk(std::string(97, 'a'), "audio/ogg", "x").message(),
            "invalid browser recording id");
  // An empty chunk is accepted and adds nothing: the finished file holds just "ABCD".
  EXPECT_OK(hub->AppendRecordingChunk("rec-1", "audio/ogg", ""));
  EXPECT_OK(hub->AppendRecordingChunk("rec-1", "audio/ogg", "AB"));
  // The differing type is not an error. The file keeps the .ogg ending chosen by the first chunk,
  // and the bytes go on the end of it.
  EXPECT_OK(hub->AppendRecordingChunk("rec-1", "video/webm", "CD"));
  EXPECT_OK(hub->AppendRecordingChunk("rec_2", "video/webm", "EF"));
  std::string dir = home.join(std::string(kRecordingsDirName));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/rec-1.ogg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No descriptor stays open between chunks.
  int open_to_it = 0;
  // On Linux each entry here is a link to what a descriptor has open, so a target under the
  // recordings folder would be a file left open. The error code form tolerates entries that cannot
  // be read.
  for (auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir)) ++open_to_it;
  }
  EXPECT_EQ(open_to_it, 0);

  auto path = hub->FinalizeRecording("rec-1");
  ASSERT_OK(path);
  EXPECT_EQ(*path, dir + "/rec-1.ogg");
  auto bytes = readFileLimited(*path, 100);
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, "ABCD");
  EXPECT_EQ(refusalOf(hub->FinalizeRecording("rec-1")), "browser recording was not found");
  // A recording of a finalised id appends to the file of its name, never truncates.
  EXPECT_OK(hub->AppendRecordingChunk("rec-1", "audio/ogg", "GH"));
  EXPECT_EQ(*readFileLimited(*path, 100), "ABCDGH");
}

TEST_F(HubFixture, TranscriptChunksInSequence) {
  std::vector<TranscriptJob> jobs;
  // Fills a plain vector without a lock, so the callback has to run on the test's thread. The size
  // check further down also needs it to have run before the append returns.
  hub->onTranscriptChunk = [&](const TranscriptJob& j) { jobs.push_back(j); };
  EXPECT_EQ(hub->RegisterTranscript("r/1", "1234").message(), "invalid browser transcript recording id");
  EXPECT_EQ(hub->RegisterTranscript("r1", "").message(), "invalid browser transcript session id");
  EXPECT_EQ(hub->RegisterTranscript("r1", std::string(257, 's')).message(), "invalid browser transcript session id");
  EXPECT_EQ(refusalOf(hub->AppendTranscriptChunk("r1", 0, "audio/webm", "x")), "browser transcript recording was not registered");
  ASSERT_OK(hub->RegisterTranscript("r1", "1234"));
  EXPECT_EQ(hub->RegisterTranscript("r1", "1234").message(), "browser transcript recording is already registered");

  // No refusal may move the expected sequence: the last case still expects 0, and the loop after
  // it starts there.
  struct Refusal {
    int64_t seq;
    const char* mime;
    std::string data;
    std::string want;
  } refusals[] = {
      {-1, "audio/webm", "x", "browser transcript sequence must not be negative"},
      {0, "audio/ogg", "x", "unsupported browser transcript media type"},
      {0, "audio/webm", "", "browser transcript chunk is empty"},
      {1, "audio/webm", "x", "browser transcript sequence 1 is out of order; expected 0"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(refusalOf(hub->AppendTranscriptChunk("r1", r.seq, r.mime, r.data)), r.want);
  std::string dir = home.join(std::string(kTranscriptsDirName)) + "/r1";
  for (int64_t seq = 0; seq < 3; ++seq) {
    // A codecs parameter after the media type is allowed. The file name is the sequence padded to
    // six digits, so 2 becomes 000002.webm.
    auto p = hub->AppendTranscriptChunk("r1", seq, seq ? "audio/webm;codecs=opus" : "audio/webm", "chunk");
    ASSERT_OK(p);
    EXPECT_EQ(*p, fmt::format("{}/{:06d}.webm", dir, seq));
  }
  EXPECT_EQ(refusalOf(hub->AppendTranscriptChunk("r1", 2, "audio/webm", "x")),
            "browser transcript sequence 2 is out of order; expected 3");
  // Three accepted chunks gave three jobs; the refused ones gave none.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[2].session_id, "1234");
  EXPECT_EQ(jobs[2].sequence, 2);
  EXPECT_EQ(jobs[2].path, dir + "/000002.webm");

  // A file already there is never overwritten: the chunk fails and the count stays.
  std::ofstream(dir + "/000003.webm") << "planted";
  auto planted = hub->AppendTranscriptChunk("r1", 3, "audio/webm", "x");
  ASSERT_FALSE(planted);
  // Only the start of the message is checked, since the system's own reason follows it.
  EXPECT_TRUE(planted.error().message().starts_with("open browser transcript chunk: ")) << planted.error().message();
  EXPECT_EQ(*readFileLimited(dir + "/000003.webm", 100), "planted");
  std::filesystem::remove(dir + "/000003.webm");

  // Three chunks are queued at this point. Two completions leave 1, and the one with an error also
  // raises failed to 1. The wrapped session error is recognised and shown as a fixed text.
  hub->CompleteTranscriptChunk("r1", Error());
  hub->CompleteTranscriptChunk("r1", wrap(session::ErrSessionNotLive, "deliver"));
  BridgeTranscriptStatus s = hub->TranscriptStatus("r1");
  EXPECT_EQ(s.next_sequence, 3);
  EXPECT_EQ(s.queued, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.last_error, "session đích không còn hoạt động");
  hub->CompleteTranscriptChunk("r1", Error("asr failed"));
  // The completion before took queued from 1 to 0 and failed to 2. This success finds nothing
  // queued, so the count stays at 0, but it still clears last_error.
  hub->CompleteTranscriptChunk("r1", Error());  // below zero stays at zero
  s = hub->TranscriptStatus("r1");
  EXPECT_EQ(s.queued, 0);
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.last_error, "");
  // An id that was never registered is tolerated by both calls; the status just echoes the id with
  // empty values.
  hub->CompleteTranscriptChunk("unknown", Error("x"));
  BridgeTranscriptStatus unknown = hub->TranscriptStatus("unknown");
  EXPECT_EQ(unknown.recording_id, "unknown");
  EXPECT_EQ(unknown.session_id, "");
  EXPECT_EQ(unknown.next_sequence, 0);
}

TEST_F(HubFixture, TranscriptQueueIsFullAt120) {
  ASSERT_OK(hub->RegisterTranscript("full", "1"));
  for (int64_t seq = 0; seq < kTranscriptQueueLimit; ++seq) ASSERT_OK(hub->AppendTranscriptChunk("full", seq, "audio/webm", "x"));
  // Sequences 0 to limit - 1 fill the queue, so this number is the correct next one and only the
  // full queue can refuse it.
  EXPECT_EQ(refusalOf(hub->AppendTranscriptChunk("full", kTranscriptQueueLimit, "audio/webm", "x")), "browser transcript queue is full");
  hub->CompleteTranscriptChunk("full", Error());
  // One completion frees one place, and the same sequence now passes, which shows that the refusal
  // did not use it up.
  EXPECT_OK(hub->AppendTranscriptChunk("full", kTranscriptQueueLimit, "audio/webm", "x"));
}

}  // namespace
}  // namespace tv::browser
