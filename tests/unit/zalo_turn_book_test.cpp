// The turn book: the gate of 20 places per session, one-time claims of
// tickets and handles, the session queue's rows, the ids and their
// fallbacks without random bytes, and closing a batch in the store.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "store/zalo_batches.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"
#include "zalo/attachments.h"
#include "zalo/turn_book.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;

Error noRandomBytes(unsigned char*, size_t) { return Error("getrandom: no entropy"); }

ZcaRule ruleFor(std::string session) {
  ZcaRule r;
  r.id = "fw-1";
  r.session = std::move(session);
  return r;
}

// msg_id is built from text before text is moved away, so the order of these lines matters: "hi"
// gives "m-hi", the id the store test lists in msg_ids. Every message lands in thread t1 unless a
// test overrides it.
ZcaMessage message(std::string name, std::string text) {
  ZcaMessage m;
  m.msg_id = "m-" + text;
  m.thread_id = "t1";
  m.d_name = std::move(name);
  m.text = std::move(text);
  return m;
}

TEST(ZcaTurnBookGate, TwentyPlacesPerSession) {
  ZcaTurnBook book;
  for (int i = 0; i < kZcaGatePlaces; ++i) ASSERT_TRUE(book.admit("1234")) << i;
  EXPECT_FALSE(book.admit("1234"));
  // The slot is free here, since admit takes a place and no slot; the refusal comes from the count
  // alone.
  EXPECT_FALSE(book.enter("1234"));  // a full gate refuses at once
  EXPECT_TRUE(book.admit("5678"));  // another session's gate is its own
  // Gives one place back: 20 drops to 19, and the next admit brings it to 20 again.
  book.discharge("1234");
  EXPECT_TRUE(book.admit("1234"));
  EXPECT_EQ(book.queued("1234"), kZcaGatePlaces);

  // Counts never go below zero.
  book.discharge("9999");
  book.leave("9999");
  EXPECT_EQ(book.queued("9999"), 0);
  EXPECT_TRUE(book.admit("9999"));
  book.leave("9999");  // no slot held: only the count goes down
  EXPECT_EQ(book.queued("9999"), 0);
  EXPECT_TRUE(book.enter("9999"));  // and the slot is still free
  book.leave("9999");
}

TEST(ZcaTurnBookGate, ASecondEnterWaitsForTheFirstToLeave) {
  ZcaTurnBook book;
  ASSERT_TRUE(book.enter("1234"));
  // launch::async forces a real thread. A deferred call would run only inside get(), and the count
  // below would never reach 2.
  auto second = std::async(std::launch::async, [&] { return book.enter("1234"); });
  // queued counts the holder and the waiter, 1 + 1 = 2. Waiting for that shows the second call has
  // its place already, so the timeout checked next means it is blocked on the slot and not merely
  // slow to start.
  ASSERT_TRUE(test::eventually([&] { return book.queued("1234") == 2; }));
  // The first still holds the slot, so the second cannot have it yet.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  book.leave("1234");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(book.queued("1234"), 1);
  book.leave("1234");
  EXPECT_EQ(book.queued("1234"), 0);

  // A wait that its context ends gives its place back.
  ASSERT_TRUE(book.enter("1234"));
  auto [ctx, cancel] = withCancel(background());
  // The init capture copies ctx because a lambda in C++17 cannot capture a structured binding by
  // name.
  auto abandoned = std::async(std::launch::async, [&, ctx = ctx] { return book.enter("1234", ctx); });
  ASSERT_TRUE(test::eventually([&] { return book.queued("1234") == 2; }));
  // Cancelled only after the count has reached 2, so it ends a wait under way. The count then
  // falls back to 1, the place of the holder.
  cancel();
  EXPECT_FALSE(abandoned.get());
  EXPECT_EQ(book.queued("1234"), 1);
  book.leave("1234");
}

TEST(ZcaTurnBookBatches, OpenGetEndAndClose) {
  ZcaTurnBook book;
  auto a = book.begin({message("An", "hi")}, ruleFor("1234"));
  auto b = book.begin({message("Bo", "yo")}, ruleFor("1234"));
  // The whole id is the key, letter included: 16 bytes as 32 hex digits after the L. Looking it up
  // without the L finds nothing.
  EXPECT_TRUE(std::regex_match(a->id, std::regex("L[0-9a-f]{32}"))) << a->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->seq, 1);
  EXPECT_EQ(b->seq, 2);
  EXPECT_EQ(a->thread_id, "t1");
  EXPECT_TRUE(a->slot_id.empty());
  EXPECT_TRUE(std::regex_match(a->memory_fallback, std::regex("[0-9a-f]{24}"))) << a->memory_fallback;
  EXPECT_TRUE(std::regex_match(a->vision_ticket, std::regex("[0-9a-f]{32}"))) << a->vision_ticket;
  EXPECT_EQ(book.get(a->id), a);
  EXPECT_EQ(book.get(a->id.substr(1)), nullptr);

  book.end(a->id);
  // Ending an id the book does not know must change nothing; b is still found afterwards.
  book.end("Lunknown");
  EXPECT_EQ(book.get(a->id), nullptr);
  EXPECT_EQ(book.get(b->id), b);

  // The test's own pointer keeps the batch usable after the book has forgotten it. Closing twice
  // must do no harm.
  a->close();
  a->close();
  EXPECT_TRUE(a->done.isSet());
  EXPECT_FALSE(b->done.isSet());

  EXPECT_TRUE(book.hasOpenForSession("1234"));
  EXPECT_FALSE(book.hasOpenForSession(" 1234"));  // no trimming here
  EXPECT_FALSE(book.hasOpenForSession("5678"));
}

// A handle needs both a saved path and a type the agent may read. The image fails on type, the
// last case on its empty path.
TEST(ZcaTurnBookBatches, AttachmentHandlesForSavedReadableFilesOnly) {
  struct Case {
    std::string path, type;
    bool handle;
  };
  const std::vector<Case> cases = {
      {"/m/a.txt", "text/plain; charset=utf-8", true},
      {"/m/b.jpg", "image/jpeg", false},
      {"/m/c.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
      {"", "text/plain", false},  // not saved
  };
  std::vector<ZcaMessage> msgs;
  for (const auto& c : cases) {
    ZcaMessage m = message("An", c.path);
    m.media_path = c.path;
    m.media_type = c.type;
    msgs.push_back(m);
  }
  ZcaTurnBook book;
  auto t = book.begin(msgs, ruleFor("1234"));
  // Set after begin, yet the claim below returns it, so a claim must not rely on an account copied
  // when the batch was opened.
  t->account_id = "acc";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string h = t->attachmentHandle(i);
    if (cases[i].handle) {
      EXPECT_TRUE(std::regex_match(h, std::regex("A[0-9a-f]{32}"))) << h;
    } else {
      EXPECT_EQ(h, "");
    }
  }
  // Handles go by message index; 5 is past the four messages and gives an empty string, as a
  // message without a handle does.
  EXPECT_EQ(t->attachmentHandle(5), "");
  EXPECT_NE(t->attachmentHandle(0), t->attachmentHandle(2));

  const std::string h = t->attachmentHandle(2);
  // Refused claims must not use the handle up: the same h still succeeds once the right session
  // asks.
  EXPECT_FALSE(book.claimAttachment(h, "5678"));  // another session's
  EXPECT_FALSE(book.claimAttachment("", "1234"));
  EXPECT_FALSE(book.claimAttachment(h, ""));
  auto claim = book.claimAttachment(h, "1234");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->message.media_path, "/m/c.docx");
  EXPECT_EQ(claim->account_id, "acc");
  EXPECT_EQ(claim->thread_id, "t1");
  EXPECT_FALSE(book.claimAttachment(h, "1234"));  // once only
  EXPECT_TRUE(book.claimAttachment(t->attachmentHandle(0), "1234"));
  book.end(t->id);
  EXPECT_FALSE(book.claimAttachment(t->attachmentHandle(0), "1234"));  // gone with its batch
}

TEST(ZcaTurnBookBatches, AVisionTicketIsClaimedOnceByItsSession) {
  ZcaTurnBook book;
  auto t = book.begin({message("An", "photo")}, ruleFor("1234"));
  EXPECT_EQ(book.claimVision("", "1234"), nullptr);
  EXPECT_EQ(book.claimVision(t->vision_ticket, "5678"), nullptr);
  // Sessions are compared exactly here, while queueForSession trims. None of the three refusals
  // spends the ticket, which the next claim still gets.
  EXPECT_EQ(book.claimVision(t->vision_ticket, " 1234"), nullptr);
  EXPECT_EQ(book.claimVision(t->vision_ticket, "1234"), t);
  EXPECT_EQ(book.claimVision(t->vision_ticket, "1234"), nullptr);
}

TEST(ZcaTurnBookBatches, WithoutRandomBytes) {
  ZcaTurnBook book;
  // Replaced before begin, which draws the ids and tickets from it.
  book.random = noRandomBytes;
  ZcaMessage m = message("An", "file");
  m.media_path = "/m/a.txt";
  m.media_type = "text/plain";
  auto a = book.begin({m}, ruleFor("1234"));
  // Same message and rule as a, so only the sequence number, 1 against 2, can make the two ids
  // differ.
  auto b = book.begin({m}, ruleFor("1234"));
  EXPECT_TRUE(std::regex_match(a->id, std::regex("L[0-9a-f]{32}"))) << a->id;
  EXPECT_NE(a->id, b->id);  // the sequence goes into the digest
  EXPECT_EQ(a->vision_ticket, "");
  // This message is saved plain text and would otherwise have a handle; without random bytes it
  // gets none rather than a guessable one.
  EXPECT_EQ(a->attachmentHandle(0), "");
  EXPECT_EQ(a->memory_fallback, "zca-1");
  // Both open batches now carry an empty ticket, so a plain comparison would match them. An empty
  // claim has to be refused before any lookup.
  EXPECT_EQ(book.claimVision("", "1234"), nullptr);

  int calls = 0;
  auto onlyOnce = [&](unsigned char* buf, size_t n) -> Error {
    // The post-increment makes the first call see 0 and fail, and later calls see 1 or more and
    // get real bytes. The fallback then gains 8 hex digits, where the book above, failing each
    // time, stops at "zca-1".
    if (calls++ > 0) return secureRandom(buf, n);
    return Error("no entropy this once");
  };
  EXPECT_TRUE(std::regex_match(newZcaMemoryFallback(onlyOnce), std::regex("zca-1-[0-9a-f]{8}")));
}

TEST(ZcaTurnBookQueue, RowsOfOneSessionInOpeningOrder) {
  ZcaTurnBook book;
  const Time received = Time::fromUnix(1700000000);
  ZcaMessage group = message("  An  ", "in the group");
  group.is_group = true;
  group.group_name = " Nhóm Bán Hàng ";
  group.thread_id = "g1";
  group.received_at = received;
  ZcaMessage second = message("Bo", "later");
  second.media_url = "https://zalo.example/p.jpg";
  second.media_kind = "chat.photo";
  ZcaMessage unnamedGroup = message(" Cu ", "x");
  unnamedGroup.is_group = true;
  ZcaMessage nobody = message(" ", "y");

  auto a = book.begin({group, second}, ruleFor("1234"));
  auto other = book.begin({message("Dan", "z")}, ruleFor("5678"));
  // The padded session still belongs to 1234: the queue trims the rule's session as well as the
  // one asked for.
  auto b = book.begin({unnamedGroup}, ruleFor(" 1234 "));
  auto c = book.begin({nobody}, ruleFor("1234"));
  {
    // sent is changed under the batch's own mutex, and the queue row then shows 2.
    std::lock_guard<std::mutex> g(a->mu);
    a->sent = 2;
  }
  auto rows = book.queueForSession("  1234 ");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].batch_id, a->id);
  EXPECT_EQ(rows[1].batch_id, b->id);
  EXPECT_EQ(rows[2].batch_id, c->id);
  // Titles fall back in steps, trimmed at each: the group name, then the sender's name for a group
  // without one, then a fixed title when the name is blank too.
  EXPECT_EQ(rows[0].title, "Nhóm Bán Hàng");
  EXPECT_EQ(rows[1].title, "Cu");
  EXPECT_EQ(rows[2].title, "Hội thoại Zalo");
  EXPECT_EQ(rows[0].thread_id, "g1");
  EXPECT_TRUE(rows[0].is_group);
  EXPECT_EQ(rows[0].sent, 2);
  EXPECT_EQ(rows[0].created_at, received);
  EXPECT_EQ(rows[1].created_at, b->created_at);  // no receive time: the batch's opening
  ASSERT_EQ(rows[0].messages.size(), 2u);
  EXPECT_EQ(rows[0].messages[0].name, "An");
  EXPECT_EQ(rows[0].messages[0].received_at, received);
  EXPECT_EQ(rows[0].messages[1].received_at, received);  // the row's time stands in
  EXPECT_EQ(rows[0].messages[1].media_kind, "chat.photo");
  EXPECT_TRUE(rows[0].merge_until.isZero());
  EXPECT_FALSE(rows[0].merging);
  EXPECT_TRUE(book.queueForSession("9999").empty());
  (void)other;

  // The queue's JSON: merge_until always there, merging and empty media left out.
  auto j = ipc::toJSON(rows[0]);
  // The zero time is written out as year 1 instead of being dropped.
  EXPECT_EQ(j["merge_until"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("merging"));
  EXPECT_FALSE(j["messages"][0].contains("media_url"));
  EXPECT_EQ(j["messages"][1]["media_url"], "https://zalo.example/p.jpg");
}

TEST(ZcaRecords, TheBridgeMessageAndTheRuleByTheirKeys) {
  auto m = ipc::decode<ZcaMessage>(
      R"({"t":"msg","msg_id":"1","cli_msg_id":"2","from_uid":"u","is_group":true,"thread_id":"g","d_name":"An",)"
      R"("group_name":"G","text":"hi","media_url":"https://x","media_kind":"chat.photo","media_title":"p.jpg",)"
      R"("created_at":"1700000000000"})");
  ASSERT_OK(m);
  EXPECT_EQ(m->cli_msg_id, "2");
  EXPECT_TRUE(m->is_group);
  EXPECT_EQ(m->media_title, "p.jpg");
  // The bridge's created_at key lands in source_at as the raw string, unparsed, and is left out of
  // the JSON when empty.
  EXPECT_EQ(m->source_at, "1700000000000");
  EXPECT_FALSE(ipc::toJSON(ZcaMessage{}).contains("created_at"));

  auto r = ipc::decode<ZcaRule>(
      R"({"id":"fw-1","all_dm":true,"groups":["g1"],"session":"1234","debounce_sec":30,"template":"{nick}: {message}"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->template_text, "{nick}: {message}");
  EXPECT_EQ(r->debounce_sec, 30);
  auto back = ipc::toJSON(*r);
  // Comparing the whole dump pins the key order and shows that unset fields are left out.
  // template_text goes back to the key "template", which is a C++ keyword and cannot name a field.
  EXPECT_EQ(back.dump(),
            R"({"id":"fw-1","all_dm":true,"groups":["g1"],"session":"1234","debounce_sec":30,"template":"{nick}: {message}"})");
}

TEST(ZcaAttachments, WhichTypesTheGatewayAgentMayRead) {
  struct Case {
    std::string type;
    bool text, inspectable;
  };
  // Case, spaces and parameters after the semicolon do not count: " Text/CSV ; charset=utf-8" is
  // judged as text/csv. Whatever is text is inspectable too; the two Office types are inspectable
  // only.
  const std::vector<Case> cases = {
      {"text/plain", true, true},
      {" Text/CSV ; charset=utf-8", true, true},
      {"text/", true, true},
      {"application/json", true, true},
      {"application/ld+json", true, true},
      {"application/csv", true, true},
      {"application/xml", false, false},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false, true},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document; x=1", false, true},
      {"application/pdf", false, false},
      {"image/png", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(zcaTextAttachmentMIME(c.type), c.text);
    EXPECT_EQ(zcaInspectableAttachmentMIME(c.type), c.inspectable);
  }
}

class ZcaTurnEnd : public test::StoreFixture {};

TEST_F(ZcaTurnEnd, EndingABatchClosesItInTheStore) {
  ZcaTurnBook book;
  auto t = book.begin({message("An", "hi")}, ruleFor("1234"));
  store::ZaloBatch row;
  // begin keeps the batch in memory only, so the test writes the row itself, under the same id
  // that endZcaTurn will close.
  row.id = t->id;
  row.sid = "1234";
  row.slot_id = "default";
  row.account_id = "acc";
  row.thread_id = "t1";
  row.msg_ids = {"m-hi"};
  ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(row));

  test::CapturedLog log;
  endZcaTurn(book, store_.get(), *log.logger, *t);
  EXPECT_EQ(book.get(t->id), nullptr);
  auto stored = store::ZaloBatches(*store_).ZaloBatch(t->id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->state, "done");
  EXPECT_FALSE(stored->done_at.isZero());
  EXPECT_FALSE(t->done.isSet());  // the signal is its caller's to close
  EXPECT_EQ(log.text(), "");

  // Without a store only the book forgets it.
  auto u = book.begin({message("An", "again")}, ruleFor("1234"));
  endZcaTurn(book, nullptr, *log.logger, *u);
  EXPECT_EQ(book.get(u->id), nullptr);
}

TEST_F(ZcaTurnEnd, AStoreThatCannotCloseIsLogged) {
  ZcaTurnBook book;
  auto t = book.begin({message("An", "hi")}, ruleFor("1234"));
  // Dropping the table makes the close fail while the store itself stays open.
  exec("DROP TABLE zalo_batch");
  test::CapturedLog log;
  endZcaTurn(book, store_.get(), *log.logger, *t);
  // The book forgets the batch even though the store failed, so a disk error cannot leave it open
  // in the session's queue.
  EXPECT_EQ(book.get(t->id), nullptr);
  const std::string text = log.text();
  EXPECT_NE(text.find("zca: không đóng được lô trên đĩa"), std::string::npos) << text;
  EXPECT_NE(text.find("lo=" + t->id), std::string::npos) << text;
}

}  // namespace
}  // namespace tv::zalo
