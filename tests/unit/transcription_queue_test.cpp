// The transcript queue with a scripted engine and a scripted destination:
// order within a recording, the busy retry that keeps its text, completion
// and its files, ignored jobs, the stop; the prompt's text and the hub's
// failure text.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/hub.h"
#include "session/registry.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "transcription/queue.h"

namespace tv::transcription {
namespace {

using namespace std::chrono_literals;

// Recognises a file as its content; a content starting "fail:" fails with
// the rest. Counts every recognition per file.
class ContentASR final : public TranscriptASR {
 public:
  // The file is read at the time of the call, so the queue must keep a chunk on disk until its
  // recognition is done.
  Result<RunnerResult> Transcribe(const Ctx&, const std::string& audio) override {
    std::string text = test::readFile(audio);
    {
      // The queue calls this from its own thread while a test reads the counts. The count goes up
      // before the "fail:" check, so failed recognitions are counted too.
      std::lock_guard g(mu);
      ++calls[audio];
    }
    if (text.starts_with("fail:")) return fail(Error(text.substr(5)));
    return RunnerResult{text, "vi", 1};
  }
  // Looking up an unknown file inserts a zero, so a chunk that was never recognised reads as 0.
  int callsFor(const std::string& audio) {
    std::lock_guard g(mu);
    return calls[audio];
  }
  std::mutex mu;
  std::map<std::string, int> calls;
};

// A destination that refuses while `busy` is set and records what it took.
struct Destination {
  // Guards the lists and the counter, which the queue's thread fills while the test reads them.
  // `busy` is atomic because tests flip it without the lock in the middle of deliveries; `refuse`
  // is set only once every queued chunk has settled.
  std::mutex mu;
  std::atomic<bool> busy{false};
  Error refuse;  // when set, every delivery fails with it
  std::vector<std::pair<std::string, std::string>> typed;
  std::vector<std::pair<std::string, std::string>> reports;
  int busy_answers = 0;

  // `busy` is looked at first and has its own error value, which the queue takes as "try again
  // later". Any other error ends the chunk.
  Error deliver(const std::string& sid, const std::string& prompt) {
    std::lock_guard g(mu);
    if (busy) {
      ++busy_answers;
      return errTranscriptDestinationBusy;
    }
    if (!refuse.ok()) return refuse;
    typed.push_back({sid, prompt});
    return Error();
  }
  // The number of chunks that are finished, delivered or failed. It takes the lock itself, so a
  // caller must not already hold `mu`.
  size_t settled() {
    std::lock_guard g(mu);
    return reports.size();
  }
};

// The queue is declared last and so destroyed first, while the destination its callbacks use and
// the folder with the chunk files still exist.
struct Rig {
  test::TempDir tmp;
  std::shared_ptr<ContentASR> asr = std::make_shared<ContentASR>();
  Destination dest;
  std::unique_ptr<TranscriptQueue> queue;

  Rig() {
    queue = std::make_unique<TranscriptQueue>(
        asr, [this](const Ctx&, const std::string& sid, const std::string& p) { return dest.deliver(sid, p); });
    // The pause is shortened so a test sees many retries quickly. Like `report`, it is set before
    // the first job is queued, so no chunk settles without being recorded.
    queue->busy_pause = 5ms;
    queue->report = [this](const std::string& rec, const Error& e) {
      std::lock_guard g(dest.mu);
      dest.reports.push_back({rec, e.ok() ? "" : browser::transcriptFailureText(e)});
    };
  }
  // A stored chunk with `content`.
  TranscriptJob chunk(const std::string& rec, int64_t seq, const std::string& content, const std::string& sid = "0001") {
    // The recording and the sequence number make the path unique ("r1-0.webm"), so a count per
    // file is a count per chunk.
    const std::string path = tmp.join(rec + "-" + std::to_string(seq) + ".webm");
    test::writeFile(path, content);
    return {rec, sid, path, seq};
  }
};

TEST(TranscriptQueue, ChunksOfARecordingArriveInOrderEachRecognisedOnceWhileBusy) {
  Rig rig;
  // Set before anything is queued, so the first delivery already meets a busy session.
  rig.dest.busy = true;
  std::vector<TranscriptJob> jobs{rig.chunk("r1", 0, "một"), rig.chunk("r1", 1, "hai"), rig.chunk("r1", 2, "ba")};
  for (const TranscriptJob& j : jobs) rig.queue->Enqueue(j);
  // Ten refusals prove that the queue keeps retrying. The guard ends with the lambda, which leaves
  // the mutex free for settled() below.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard g(rig.dest.mu);
    return rig.dest.busy_answers >= 10;
  }));
  // A busy answer is not a failure: nothing is reported while the chunk waits.
  EXPECT_EQ(rig.dest.settled(), 0u);
  EXPECT_EQ(rig.asr->callsFor(jobs[0].path), 1);  // the waiting chunk kept its text
  EXPECT_EQ(rig.asr->callsFor(jobs[1].path), 0);  // nothing overtakes it
  rig.dest.busy = false;
  ASSERT_TRUE(test::eventually([&] { return rig.dest.settled() == 3; }));
  std::lock_guard g(rig.dest.mu);
  ASSERT_EQ(rig.dest.typed.size(), 3u);
  // The prompt counts from one: sequence 0 becomes "đoạn 1".
  EXPECT_EQ(rig.dest.typed[0].second, "[BẢN CHÉP LỜI CỤC BỘ — recording r1, đoạn 1]\nmột");
  EXPECT_EQ(rig.dest.typed[1].second, "[BẢN CHÉP LỜI CỤC BỘ — recording r1, đoạn 2]\nhai");
  EXPECT_EQ(rig.dest.typed[2].second, "[BẢN CHÉP LỜI CỤC BỘ — recording r1, đoạn 3]\nba");
  // Still one recognition each after all the retries. The files are checked without waiting, so
  // the queue has to remove a chunk's file before it reports the chunk.
  for (const TranscriptJob& j : jobs) {
    EXPECT_EQ(rig.asr->callsFor(j.path), 1) << j.path;
    EXPECT_FALSE(std::filesystem::exists(j.path)) << j.path;
  }
  for (const auto& [rec, failure] : rig.dest.reports) EXPECT_EQ(failure, "");
}

TEST(TranscriptQueue, FailuresAreReportedAndTheWorkerGoesOn) {
  Rig rig;
  // What follows "fail:" becomes the engine's error, and it must reach the report word for word.
  TranscriptJob bad = rig.chunk("r2", 0, "fail:local transcription timed out: context deadline exceeded");
  TranscriptJob good = rig.chunk("r2", 1, "sau lỗi");
  rig.queue->Enqueue(bad);
  rig.queue->Enqueue(good);
  ASSERT_TRUE(test::eventually([&] { return rig.dest.settled() == 2; }));
  {
    std::lock_guard g(rig.dest.mu);
    EXPECT_EQ(rig.dest.reports[0].second, "local transcription timed out: context deadline exceeded");
    EXPECT_EQ(rig.dest.reports[1].second, "");
    ASSERT_EQ(rig.dest.typed.size(), 1u);
    EXPECT_EQ(rig.dest.typed[0].second, "[BẢN CHÉP LỜI CỤC BỘ — recording r2, đoạn 2]\nsau lỗi");
  }
  // A failed recognition also removes its file; the chunk is not kept for another try.
  EXPECT_FALSE(std::filesystem::exists(bad.path));

  // A destination that is gone fails each chunk after its own recognition.
  rig.dest.refuse = Error::withCause("session 0009: session is not live", session::ErrSessionNotLive);
  TranscriptJob a = rig.chunk("r3", 0, "a", "0009"), b = rig.chunk("r3", 1, "b", "0009");
  rig.queue->Enqueue(a);
  rig.queue->Enqueue(b);
  // Two reports from the first half and two from here, so the new ones are at index 2 and 3.
  ASSERT_TRUE(test::eventually([&] { return rig.dest.settled() == 4; }));
  std::lock_guard g(rig.dest.mu);
  EXPECT_EQ(rig.dest.reports[2], (std::pair<std::string, std::string>{"r3", "session đích không còn hoạt động"}));
  EXPECT_EQ(rig.dest.reports[3], (std::pair<std::string, std::string>{"r3", "session đích không còn hoạt động"}));
  EXPECT_EQ(rig.asr->callsFor(a.path), 1);
  EXPECT_EQ(rig.asr->callsFor(b.path), 1);
  EXPECT_FALSE(std::filesystem::exists(b.path));
}

TEST(TranscriptQueue, IgnoredJobsAndTheStop) {
  Rig rig;
  // This job is valid but never queued itself. Three of the four broken copies share its path, so
  // its count and its file show whether any of them was taken up.
  TranscriptJob base = rig.chunk("r4", 0, "x");
  TranscriptJob no_path = base, no_session = base, no_recording = base, negative = base;
  no_path.path.clear();
  no_session.session_id.clear();
  no_recording.recording_id.clear();
  negative.sequence = -1;
  for (const TranscriptJob& j : {no_path, no_session, no_recording, negative}) rig.queue->Enqueue(j);
  // Another recording goes through, so the ignored ones had their chance.
  rig.queue->Enqueue(rig.chunk("r5", 0, "y"));
  // The only report is the one for r5: an ignored job is dropped without a word.
  ASSERT_TRUE(test::eventually([&] { return rig.dest.settled() == 1; }));
  EXPECT_EQ(rig.asr->callsFor(base.path), 0);
  // The file of an ignored job is left alone, unlike that of a failed chunk.
  EXPECT_TRUE(std::filesystem::exists(base.path));

  // Stopped while its chunk waits for a busy session: no report, the file stays.
  rig.dest.busy = true;
  TranscriptJob waiting = rig.chunk("r6", 0, "z");
  rig.queue->Enqueue(waiting);
  // Waiting for the recognition makes sure the stop comes after the chunk was taken up, not while
  // it is still in the queue.
  ASSERT_TRUE(test::eventually([&] { return rig.asr->callsFor(waiting.path) == 1; }));
  rig.queue->stop();
  EXPECT_EQ(rig.dest.settled(), 1u);
  EXPECT_TRUE(std::filesystem::exists(waiting.path));
  rig.queue->Enqueue(rig.chunk("r7", 0, "after"));  // nothing starts any more
  EXPECT_EQ(rig.dest.settled(), 1u);
}

TEST(TranscriptQueue, PromptAndFailureTexts) {
  // The text is trimmed at both ends before it goes under the heading, and sequence 4 is shown as
  // 5.
  EXPECT_EQ(transcriptPrompt("R", 4, "  xin chào\n "), "[BẢN CHÉP LỜI CỤC BỘ — recording R, đoạn 5]\nxin chào");
  EXPECT_EQ(transcriptPrompt("abc_1", 0, "x"), "[BẢN CHÉP LỜI CỤC BỘ — recording abc_1, đoạn 1]\nx");
  // The dead session is recognised by its error value, whether it was attached as a cause or
  // wrapped with more words. Other errors keep their own message, and no error gives an empty
  // text.
  struct Case {
    Error e;
    std::string want;
  } cases[] = {
      {Error(), ""},
      {Error::withCause("session 0001: session is not live", session::ErrSessionNotLive),
       "session đích không còn hoạt động"},
      {wrap(session::ErrSessionNotLive, "deliver"), "session đích không còn hoạt động"},
      {Error("Không tìm thấy model Whisper đã cache cục bộ."), "Không tìm thấy model Whisper đã cache cục bộ."},
  };
  for (const Case& c : cases) EXPECT_EQ(browser::transcriptFailureText(c.e), c.want) << c.e.message();
}

}  // namespace
}  // namespace tv::transcription
