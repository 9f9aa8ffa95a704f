// The agents' proposal hook on the real daemon, with a fake Claude Code
// session of project "demo" whose hook capability comes from its
// environment: authentication, evidence checked against an operation seeded
// in the store, where the proposal lies in the queue, and the refusal to
// replace a proposal already waiting.
#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kb_fixture.h"
#include "store/operations.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using test::kbErr;

// The replies are compared as whole strings. kNotOurs answers both an unknown batch and one of
// another chat, so the reply does not tell a session which of the two it met.
const std::string kQueued = "đã vào hàng chờ, CHƯA vào kho — cần người duyệt trong app Knowledge Base";
const std::string kBadEvidence = "Evidence phải là đoạn nguyên văn 20–4000 byte trong lô nguồn";
const std::string kNotOurs = "Lô nguồn không thuộc cuộc chat này";

// Unlike the learn tests, SetUp starts the daemon and leaves one idle session in sid_. Each
// propose() then speaks as that session with its capability, while seedOperation() writes batches
// straight into the database for the evidence checks, and queued() reads back what was filed.
class KBProposeE2E : public test::KBVaultE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KBVaultE2E::SetUp());
    fs::create_directories(project_ + "/wiki");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ojson s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    sid_ = s.value("id", "");
    ASSERT_FALSE(sid_.empty());
    ASSERT_TRUE(test::eventually([&] { return session(sid_).value("status", "") == "idle"; })) << daemonOutput();
    // propose() reads the capability at each call. Without this wait an early call could send an
    // empty one and get 401 for a reason the test did not intend.
    ASSERT_TRUE(test::eventually([&] { return !hookCapability(sid_).empty(); }));
  }
  // An empty sid means the fixture's own session, and no auth means its capability. An auth
  // holding an empty string is different: it sends the header with nothing after the colon. The
  // default capability belongs to sid_ even when another session is addressed.
  test::RawReply propose(const ojson& body, const std::string& sid = "",
                         std::optional<std::string> auth = std::nullopt) const {
    const std::string who = sid.empty() ? sid_ : sid;
    test::CallOptions o;
    o.body = body.dump();
    o.headers = {"Authorization: " + auth.value_or("Bearer " + hookCapability(sid_))};
    return test::httpCall(port_, "POST", "/hooks/kb/propose/" + who, o);
  }
  // An operation of `sid` with `input`, the events given (kind, detail) in order.
  std::string seedOperation(const std::string& batch, const std::string& sid, const std::string& input,
                            const std::vector<std::pair<std::string, std::string>>& events) const {
    // A second handle on the daemon's database, opened while the daemon runs; it closes when the
    // function returns.
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st.has_value());
    store::Operations ops(**st);
    store::Operation op;
    op.id = "zalo_batch:" + batch;
    op.source_kind = "zalo_batch";
    op.source_id = batch;
    op.sid = sid;
    op.project = "demo";
    op.input = input;
    auto made = ops.EnsureOperation(op);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (!made) return "";
    for (const auto& [kind, detail] : events) EXPECT_OK(ops.AddOperationEvent(made->id, kind, detail, Time::now()));
    return made->id;
  }
  // The queued page of `target`, as the browsing API reads it.
  ojson queued(const std::string& target) const {
    auto r = call("GET", "/kb/node?project=demo&id=" + percentEncode("_pending/" + target, [](unsigned char c) { return c < 0x80 && (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-'); }));
    // Null stands for "no such page", so a caller can test for presence before it looks at the
    // fields.
    if (r.status != 200) return nullptr;
    return ojson::parse(r.body, nullptr, false);
  }
  std::string sid_;
};

TEST_F(KBProposeE2E, AuthenticatesTheSessionFirst) {
  const ojson page = {{"name", "Giá"}, {"body", "x"}};
  // The unknown session is addressed with a valid capability of sid_ and still gets 404, so the
  // session is looked up before the capability is compared. The two 401 rows address the existing
  // session.
  struct Case {
    std::string sid;
    std::optional<std::string> auth;
    int status;
    std::string error;
  } cases[] = {
      {"nope", std::nullopt, 404, "session not found"},
      {"", std::string("Bearer wrong"), 401, "invalid kb propose hook capability"},
      {"", std::string(""), 401, "invalid kb propose hook capability"},
  };
  for (const Case& c : cases) {
    auto r = propose(page, c.sid, c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ojson::parse(r.body, nullptr, false), kbErr(c.error)) << r.body;
  }
  // A refused call must leave nothing on disk, not even the empty queue folder.
  EXPECT_FALSE(fs::exists(home_ + "/kb-pending"));
}

TEST_F(KBProposeE2E, EvidenceIsCheckedAgainstTheBatch) {
  // The ledger keeps at most 1200 code points of each text: three-byte
  // letters make the material long enough for 4000 bytes of evidence.
  std::string input(20, 'a');
  // 20 one-byte and 1000 three-byte letters make 3020 bytes in 1020 code points, inside the
  // ledger's limit. With the joining line feed, 979 bytes of the reply bring the evidence to
  // exactly 4000, and 980 to 4001.
  for (int i = 0; i < 1000; ++i) input += "ế";
  const std::string reply = "Giá combo mới là 120k, áp dụng từ thứ hai" + std::string(1000, 'b');
  const std::string op = seedOperation("b1", sid_, input, {{"kb_block", "bí mật của sự kiện khác 123456"},
                                                           {"reply_sent", reply}});
  const std::string foreign = seedOperation("b2", "someone-else", input, {});
  // Across the joining line feed: the end of the input, then the reply.
  const std::string across = input.substr(input.size() - 9) + "\n" + reply.substr(0, 20);
  // The foreign row quotes text that really is in that batch and still gets 403, so ownership
  // decides before the evidence does. The "other event" row quotes a stored event that is neither
  // input nor sent reply, and "folded case" shows that the comparison is exact.
  struct Case {
    std::string label, operation, evidence;
    int status;
    std::string error;
  } cases[] = {
      {"unknown", "zalo_batch:none", across, 403, kNotOurs},
      {"foreign", foreign, input.substr(0, 29), 403, kNotOurs},
      {"19 bytes", op, input.substr(0, 19), 400, kBadEvidence},
      {"4001 bytes", op, input + "\n" + reply.substr(0, 980), 400, kBadEvidence},
      {"other event", op, "bí mật của sự kiện khác", 400, kBadEvidence},
      {"folded case", op, "GIÁ COMBO MỚI LÀ 120K", 400, kBadEvidence},
      {"20 bytes", op, input.substr(0, 20), 201, ""},
      {"4000 bytes", op, input + "\n" + reply.substr(0, 979), 201, ""},
      {"across", op, across, 201, ""},
  };
  // Gives each case its own page name, so an accepted proposal cannot make a later one fail with
  // the 409 for a name already waiting.
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "Trang " + std::to_string(n++);
    auto r = propose({{"operation_id", c.operation}, {"evidence", c.evidence}, {"name", name}}, "");
    ASSERT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (c.status != 201) {
      EXPECT_EQ(ojson::parse(r.body, nullptr, false), kbErr(c.error)) << c.label;
      continue;
    }
    // An empty body: the evidence section is the body.
    std::string quoted = "> ";
    // Works byte by byte, since a line feed byte does not occur inside a multi-byte UTF-8 letter.
    // "a\nb" becomes "> a\n> b".
    for (char ch : c.evidence) quoted += ch == '\n' ? std::string("\n> ") : std::string(1, ch);
    const ojson page = queued("wiki/" + name + ".md");
    ASSERT_FALSE(page.is_null()) << c.label;
    // The empty body leaves the two line feeds at the start. The label here is the batch id alone,
    // whereas a learned page also gives the creation time.
    EXPECT_EQ(page.value("body", ""), "\n\n## Nguồn đối chiếu\n\nLô " + op + "\n\n" + quoted + "\n") << c.label;
    EXPECT_EQ(page["lifecycle"].value("source", ""), "Lô " + op + " · chứng cứ nguyên văn đã đối chiếu với nhật ký lô");
    EXPECT_EQ(page["lifecycle"].value("operation_id", ""), op);
    EXPECT_EQ(page["lifecycle"].value("sid", ""), sid_);
  }
}

TEST_F(KBProposeE2E, PlacesTheProposalAndNeverReplacesOne) {
  // Evidence without an operation_id is neither checked nor quoted: the filed body below is only
  // the given text with a line feed added. The blanks around name and short are there to be
  // trimmed.
  auto r = propose({{"evidence", "không có lô thì bỏ qua đoạn này"},
                    {"name", " Bảng giá "},
                    {"kind", "Topics"},
                    {"short", " tóm tắt "},
                    {"body", "Giá mới"},
                    {"tags", {"giá"}}});
  ASSERT_EQ(r.status, 201) << r.body;
  // Keys in alphabetical order, exactly.
  EXPECT_EQ(r.body, ojson({{"id", "_pending/wiki/topics/Bảng giá.md"},
                           {"note", kQueued},
                           {"target", "wiki/topics/Bảng giá.md"}})
                        .dump() + "\n");
  const ojson page = queued("wiki/topics/Bảng giá.md");
  ASSERT_FALSE(page.is_null());
  EXPECT_EQ(page.value("name", ""), "Bảng giá");
  // The kind keeps its capital although the folder is the lower-case topics.
  EXPECT_EQ(page.value("kind", ""), "Topics");
  EXPECT_EQ(page.value("short", ""), "tóm tắt");
  EXPECT_EQ(page.value("status", ""), "proposed");
  EXPECT_EQ(page.value("body", ""), "Giá mới\n");
  EXPECT_EQ(page["lifecycle"].value("source", ""), "Đề xuất từ Agent · cuộc chat #" + sid_ +
                                                       " (Agent cung cấp nội dung; chưa đối chiếu chứng cứ tự động)");
  EXPECT_EQ(page["lifecycle"].value("sid", ""), sid_);
  EXPECT_FALSE(page["lifecycle"].contains("operation_id")) << page.dump();

  // Another name mapping to the same file waits behind the first.
  auto again = propose({{"name", "Bảng giá"}, {"kind", "topics"}, {"body", "khác"}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(ojson::parse(again.body, nullptr, false),
            kbErr("đã có đề xuất cùng tên trong hàng chờ: wiki/topics/Bảng giá.md — không ghi đè"));
  // An equal revision shows that the waiting page was left as it was, which the 409 alone would
  // not prove.
  EXPECT_EQ(queued("wiki/topics/Bảng giá.md").value("revision", ""), page.value("revision", ""));

  // The first body holds a space, a line feed and U+2800, a character that shows as blank, and it
  // counts as empty. A name made only of dots is refused separately from an empty name.
  struct Case {
    ojson body;
    int status;
    std::string error;
  } refused[] = {
      {{{"name", "Rỗng"}, {"body", " \n\u2800 "}}, 400,
       "thiếu body: một trang chỉ có tên thì người duyệt phải mở ra mới biết là rỗng"},
      {{{"name", ""}, {"body", "x"}}, 400, "thiếu tên: một trang không tên là một hàng trống trong cây"},
      {{{"name", "..."}, {"body", "x"}}, 400, "tên này không dùng được làm tên tệp"},
  };
  for (const Case& c : refused) {
    auto rr = propose(c.body);
    EXPECT_EQ(rr.status, c.status) << c.body.dump() << ": " << rr.body;
    EXPECT_EQ(ojson::parse(rr.body, nullptr, false), kbErr(c.error)) << c.body.dump();
  }
  // An unknown field is the reader's refusal.
  auto odd = propose({{"name", "X"}, {"body", "x"}, {"extra", 1}});
  EXPECT_EQ(odd.status, 400) << odd.body;
  // Any other kind lies at the space root.
  auto faq = propose({{"name", "Hỏi đáp"}, {"kind", "faq"}, {"body", "x"}});
  ASSERT_EQ(faq.status, 201) << faq.body;
  // Looks for the page directly under wiki: "faq" creates no folder of its own.
  EXPECT_FALSE(queued("wiki/Hỏi đáp.md").is_null());
}

}  // namespace
}  // namespace tv
