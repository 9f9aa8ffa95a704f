// The Inbox change hub: bounded subscribers that never hold a publisher up,
// blank conversations that publish nothing, and a stream that leaves the hub
// when its client goes away; a conversation's preview and a row's media line.
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/assert_ok.h"
#include "support/fake_exchange.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "zalo/workbench.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;

// The stream's bytes, read while the handler writes them.
struct StreamExchange : test::FakeExchange {
  // Guards out, which the handler's thread appends to in write while the test's thread polls it
  // through written.
  std::mutex mu;
  std::string out;
  void beginStream(std::string_view) override {}
  Error write(std::string_view d) override {
    std::lock_guard lock(mu);
    out += d;
    return Error();
  }
  Error flush() override { return Error(); }
  // Returns a copy made under the lock, so the caller can compare it while the stream goes on
  // appending.
  std::string written() {
    std::lock_guard lock(mu);
    return out;
  }
};

store::ZaloInboxMessage workbenchTestRow(std::string text, std::string kind, std::string title = "") {
  store::ZaloInboxMessage m;
  m.text = std::move(text);
  m.media_kind = std::move(kind);
  m.media_title = std::move(title);
  return m;
}

// Zalo's type of a text message ("webchat", kept by rows stored before the
// bridge left it out of text) names no media.
TEST(ZaloWorkbenchPreview, OnlyAMediaTypeShowsAsMedia) {
  // Text wins over the generic preview, and a title alone is enough to count as media: "webchat"
  // with "a.pdf" gives the file preview and a marker without the type.
  struct Case {
    store::ZaloInboxMessage row;
    std::string preview, marker;
  } cases[] = {
      {workbenchTestRow("tin một", "webchat"), "tin một", ""},
      {workbenchTestRow("", "webchat"), "Tin nhắn mới", ""},
      {workbenchTestRow("", " webchat "), "Tin nhắn mới", ""},
      {workbenchTestRow("", "chat.sticker"), "Nhãn dán", "[khách đã gửi chat.sticker]"},
      {workbenchTestRow("", "share.file", "a.pdf"), "Tệp đính kèm", "[khách đã gửi share.file / a.pdf]"},
      {workbenchTestRow("", "webchat", "a.pdf"), "Tệp đính kèm", "[khách đã gửi a.pdf]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workbenchZaloConversationPreview(c.row), c.preview) << c.row.media_kind << "|" << c.row.text;
    EXPECT_EQ(workbenchZaloIncomingMediaMarker(c.row), c.marker) << c.row.media_kind << "|" << c.row.text;
  }
}

// Counts what is already queued and empties the queue; the zero timeout ends the loop at the first
// empty pop instead of waiting for later events.
size_t drain(Queue<WorkbenchZaloInboxEvent>& q) {
  size_t n = 0;
  while (q.popFor(background(), 0ms)) ++n;
  return n;
}

TEST(ZaloWorkbenchHub, ASubscriberThatDoesNotReadKeepsEightAndAPromptOneAll) {
  WorkbenchZaloInboxHub hub;
  auto idle = hub.subscribe();
  auto prompt = hub.subscribe();
  size_t heard = 0;
  // Publishing and reading share this thread, so a publish that waited for idle to make room would
  // hang here. prompt is drained each round and never has more than one event waiting.
  for (int i = 0; i < 10; ++i) {
    hub.publish("acc", "t" + std::to_string(i), i % 2 == 0);
    heard += drain(*prompt.events);
  }
  EXPECT_EQ(heard, 10u);
  // Finding t0 at the front shows that a full queue keeps its oldest event and does not push it
  // out for newer ones.
  auto first = idle.events->popFor(background(), 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->threadID, "t0");
  EXPECT_TRUE(first->isGroup);
  // The event popped above plus seven left makes eight; the other two of the ten were dropped.
  EXPECT_EQ(1 + drain(*idle.events), 8u);

  // The queue was emptied just above, so the zero count below can only speak for the publish that
  // follows.
  idle.unsubscribe();
  EXPECT_EQ(hub.subscribers(), 1u);
  hub.publish("acc", "t", false);
  EXPECT_EQ(drain(*idle.events), 0u) << "a subscriber that left hears nothing";
}

TEST(ZaloWorkbenchHub, BlankConversationsPublishNothing) {
  WorkbenchZaloInboxHub hub;
  auto sub = hub.subscribe();
  struct Case {
    std::string account, thread;
    bool heard;
  } cases[] = {{"", "t", false}, {"  ", "t", false}, {"acc", "", false}, {"acc", " \t", false}, {" acc", "t", true}};
  for (const Case& c : cases) {
    store::ZaloInboxMessage m;
    m.account_id = c.account;
    m.thread_id = c.thread;
    publishWorkbenchZaloInboxEvent(hub, m);
    auto ev = sub.events->popFor(background(), 0ms);
    EXPECT_EQ(ev.has_value(), c.heard) << "'" << c.account << "' '" << c.thread << "'";
    if (ev) {
      // Only the " acc" case gets here: blanks decide whether to publish, but the id keeps its
      // leading space.
      EXPECT_EQ(ev->accountID, " acc") << "published as stored";
    }
  }
}

TEST(ZaloWorkbenchHub, AStreamLeavesTheHubWhenItsClientGoesAway) {
  test::TempDir tmp;
  auto st = store::Store::Open(tmp.join("tellvane.db"));
  ASSERT_OK(st);
  ZaloWorkbench wb(ZaloWorkbenchDeps{st->get(), nullptr, {}, {}});
  StreamExchange ex;
  auto [ctx, cancel] = withCancel(background());
  ex.ctx_ = ctx;
  std::thread stream([&] { EXPECT_OK(wb.handleZaloInboxEvents(ex)); });
  // Waiting for the ready event ensures the handler has subscribed; an event published earlier
  // would reach nobody and the next wait would time out.
  ASSERT_TRUE(test::eventually([&] { return ex.written() == "event: ready\ndata: {}\n\n"; }, 30s));
  EXPECT_EQ(wb.hub().subscribers(), 1u);
  wb.hub().publish("acc", "t", true);
  ASSERT_TRUE(test::eventually([&] { return ex.written().ends_with("event: inbox\ndata: {}\n\n"); }, 30s));
  cancel();
  // The handler leaves the hub on its own thread, so the count is settled only after the join.
  stream.join();
  EXPECT_EQ(wb.hub().subscribers(), 0u);
  for (int i = 0; i < 20; ++i) wb.hub().publish("acc", "t", true);  // nobody to wait for
}

}  // namespace
}  // namespace tv::zalo
