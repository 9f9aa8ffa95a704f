// Editing the knowledge base over HTTP on the real daemon: creating,
// rewriting, deleting and approving pages with exact statuses and bodies,
// the history every rewrite leaves, and writes that never leave their space.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "kb/history.h"
#include "kb_fixture.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

using test::kbErr;
using test::kbPut;
using test::readFile;

// Sends create, rewrite, delete and status requests to the running daemon, then checks both the
// reply and the files on disk, since a refused write must also leave the disk as it was. The
// fixture's send turns a request into a status and a parsed reply; create and history build on it
// and check their own status. Pages reach a state either through these routes or by being written
// straight into the vault with kbPut, which allows headers the routes would refuse. Most tests run
// a table of cases against shared pages, so the order of rows and steps matters. This constant is
// the tail of the refusal for the read-only reference space.
const std::string kReadOnlyNote = " — persona và sổ tay nhận diện sửa ngoài app, có chủ đích: chúng lái mọi câu bot nói";

class KBEditE2E : public test::KBVaultE2E {
 protected:
  void SetUp() override {
    // The base fixture has to finish before its paths are used, and the daemon starts last so that
    // it finds the project's wiki folder and the persona page already in place.
    ASSERT_NO_FATAL_FAILURE(KBVaultE2E::SetUp());
    fs::create_directories(project_ + "/wiki");
    kbPut(home_ + "/brain/reference/persona.md", "---\nname: Persona\n---\nai\n");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }
  // A null body is sent as an empty request body, not as the text "null". An empty reply comes
  // back as null, which lets a table expect nullptr for a 204. In the PUT, DELETE and status paths
  // the callers write the slashes of an id as %2F, so that the id stays one path segment.
  ojson send(const std::string& method, const std::string& path, const ojson& body, int& status) const {
    auto r = call(method, path, body.is_null() ? "" : body.dump());
    status = r.status;
    if (r.body.empty()) return nullptr;
    return ojson::parse(r.body, nullptr, false);
  }
  // Creates a page and answers its id.
  std::string create(const std::string& parent, const std::string& name, const std::string& body,
                     const std::string& query = "") const {
    int st = 0;
    // The check is EXPECT because ASSERT macros can only be used in functions that return void.
    // The query, when given, starts with "?" as it directly follows the path.
    ojson r = send("POST", "/kb/node" + query, {{"parent_id", parent}, {"name", name}, {"body", body}}, st);
    EXPECT_EQ(st, 201) << r.dump();
    return r.value("id", "");
  }
  // The vault argument is appended after the id, so it has to start with "&", as in
  // "&project=demo".
  ojson history(const std::string& id, const std::string& vault = "") const {
    int st = 0;
    ojson r = send("GET", "/kb/history?id=" + id + vault, nullptr, st);
    EXPECT_EQ(st, 200) << r.dump();
    return r["versions"];
  }
};

TEST_F(KBEditE2E, CreateNamesStatusesAndRefusals) {
  int st = 0;
  // Each field is cleaned on the way in. Parent, name and tags are trimmed; the scopes " Team-A "
  // and "team-a" become one "team-a"; the date 2030-01-02 becomes midnight UTC. The name keeps its
  // "/" and "?", but in the file name both turn into "-", giving "Bảng a-b-c.md".
  ojson made = send("POST", "/kb/node",
                    {{"parent_id", " wiki/giá "},
                     {"name", "  Bảng a/b?c "},
                     {"kind", "faq"},
                     {"tags", {" x ", "y"}},
                     {"scopes", {" Team-A ", "team-a"}},
                     {"lifecycle", {{"source", "chat 12"}, {"review_due", "2030-01-02"}}},
                     {"body", "Giá mới"}},
                    st);
  ASSERT_EQ(st, 201) << made.dump();
  // The time of creation cannot be known beforehand, so it is taken from the reply and used for
  // both stamps in the expected page: a new page must have equal created_at and updated_at.
  const std::string stamp = made["lifecycle"]["created_at"];
  EXPECT_TRUE(parseRFC3339(stamp).has_value()) << stamp;
  EXPECT_EQ(made, ojson({{"lifecycle",
                          {{"created_at", stamp},
                           {"updated_at", stamp},
                           {"review_due", "2030-01-02T00:00:00Z"},
                           {"source", "chat 12"}}},
                         {"id", "wiki/giá/Bảng a-b-c.md"},
                         {"parent_id", "wiki/giá"},
                         {"name", "Bảng a/b?c"},
                         {"kind", "faq"},
                         {"body", "Giá mới"},
                         {"tags", {"x", "y"}},
                         {"status", "active"},
                         {"scopes", {"team-a"}},
                         {"bot_reads", true},
                         {"writable", true}}));
  const std::string file = wiki_ + "/giá/Bảng a-b-c.md";
  ASSERT_TRUE(fs::exists(file));
  ojson read = send("GET", "/kb/node?id=wiki/gi%C3%A1/B%E1%BA%A3ng%20a-b-c.md", nullptr, st);
  ASSERT_EQ(st, 200) << read.dump();
  // The stored body ends in a newline that the create reply did not have, so reading a page back
  // does not give exactly the text that was sent.
  EXPECT_EQ(read["body"], "Giá mới\n");
  EXPECT_EQ(read["lifecycle"], made["lifecycle"]);

  // One byte over the limit of 200. The limit counts bytes, so accented names reach it with fewer
  // letters.
  const std::string long_name(201, 'n');
  // The first row collides because names are compared as file names: "Bảng a/b?c" maps to the file
  // made above. Two U+2800 characters look blank and are refused like spaces. The parent "wiki/.."
  // joined with "x.md" folds to "x.md", which is why the message complains about a space of that
  // name. An unknown status is quoted back in lower case.
  struct Case {
    ojson body;
    int status;
    ojson reply;
  } cases[] = {
      {{{"parent_id", "wiki/giá"}, {"name", "Bảng a/b?c"}},
       409,
       kbErr("đã có trang wiki/giá/Bảng a-b-c.md — sửa nó thay vì tạo lại")},
      {{{"parent_id", "wiki"}, {"name", "   "}}, 400, kbErr("thiếu tên: một trang không tên là một hàng trống trong cây")},
      {{{"parent_id", "wiki"}, {"name", "\u2800\u2800"}},
       400,
       kbErr("thiếu tên: một trang không tên là một hàng trống trong cây")},
      {{{"parent_id", "wiki"}, {"name", long_name}}, 400, kbErr("tên dài 201 byte, quá mức 200")},
      {{{"parent_id", "  "}, {"name", "x"}}, 400, kbErr("thiếu parent_id: trang mới phải nằm dưới một nhánh")},
      {{{"parent_id", "wiki"}, {"name", "x"}, {"status", "proposed"}}, 400, kbErr("Đề xuất phải nằm trong hàng chờ")},
      {{{"parent_id", "wiki"}, {"name", "x"}, {"status", "Gone"}},
       400,
       kbErr("status \"gone\" phải là active, draft hoặc archived")},
      {{{"parent_id", "wiki"}, {"name", "x"}, {"lifecycle", {{"reviewed_at", "soon"}}}},
       400,
       kbErr("ngày kiểm tra không hợp lệ: soon")},
      {{{"parent_id", "reference"}, {"name", "x"}}, 403, kbErr("phân hệ này chỉ đọc: reference" + kReadOnlyNote)},
      {{{"parent_id", "wiki/.."}, {"name", "x"}}, 400, kbErr("id không hợp lệ: không có phân hệ \"x.md\"")},
      {{{"parent_id", "wiki"}, {"name", "..."}}, 400, kbErr("tên này không dùng được làm tên tệp")},
  };
  for (const Case& c : cases) {
    ojson got = send("POST", "/kb/node", c.body, st);
    EXPECT_EQ(st, c.status) << c.body.dump() << " " << got.dump();
    EXPECT_EQ(got, c.reply) << c.body.dump();
  }
  // Several refused rows would have created exactly this file, so its absence shows that the
  // checks come before the write.
  EXPECT_FALSE(fs::exists(wiki_ + "/x.md"));

  // ".md" is always added, also to a name that has it; the queue makes
  // every new page a proposal.
  EXPECT_EQ(create("wiki", "notes.md", "n"), "wiki/notes.md.md");
  EXPECT_TRUE(fs::exists(wiki_ + "/notes.md.md"));
  // Ids under _pending live in the kb-pending folder beside the vault. The request asks for
  // "active" and is accepted, but the status is replaced, so creating a page cannot skip approval.
  ojson queued = send("POST", "/kb/node", {{"parent_id", "_pending/wiki"}, {"name", "Mới"}, {"status", "active"}}, st);
  ASSERT_EQ(st, 201) << queued.dump();
  EXPECT_EQ(queued["status"], "proposed");
  EXPECT_EQ(queued["bot_reads"], false);
  // The reply alone is not enough: the status has to be in the file's header, where later reads
  // find it.
  EXPECT_NE(readFile(home_ + "/kb-pending/wiki/Mới.md").find("status: proposed\n"), std::string::npos);
}

TEST_F(KBEditE2E, RewritesCheckRevisionsAndKeepWhatTheyShould) {
  // "owner" is a header line the routes do not know, and the creation stamp lies well in the past,
  // so losing either in a rewrite would show.
  kbPut(wiki_ + "/p.md", "---\nname: P\nscopes: [team-a]\nowner: me\nkb_created_at: \"2025-01-01T00:00:00Z\"\n---\nold\n");
  int st = 0;
  ojson page = send("GET", "/kb/node?id=wiki/p.md", nullptr, st);
  ASSERT_EQ(st, 200) << page.dump();
  const std::string rev = page["revision"];
  const std::string before = readFile(wiki_ + "/p.md");

  ojson stale = send("PUT", "/kb/node/wiki%2Fp.md", {{"name", "P"}, {"body", "new"}, {"revision", "0" + rev.substr(1)}}, st);
  EXPECT_EQ(st, 409);
  EXPECT_EQ(stale, kbErr("Tài liệu đã thay đổi; đọc lại trước khi lưu."));
  // A refused save must leave the file byte for byte as it was.
  EXPECT_EQ(readFile(wiki_ + "/p.md"), before);

  // The right revision, no scopes key: the page's scopes, unknown header
  // lines and creation stamp stay; absent fields are cleared.
  ojson saved = send("PUT", "/kb/node/wiki%2Fp.md", {{"name", " P2 "}, {"body", "new"}, {"revision", rev}}, st);
  ASSERT_EQ(st, 200) << saved.dump();
  EXPECT_EQ(saved["name"], "P2");
  // The scopes survive because the key was absent from the request. An empty list is a different
  // request, covered in the table below.
  EXPECT_EQ(saved["scopes"], ojson::array({"team-a"}));
  EXPECT_EQ(saved["lifecycle"]["created_at"], "2025-01-01T00:00:00Z");
  // The reply carries no revision, so a client has to read the page again before it can make
  // another save guarded by one.
  EXPECT_FALSE(saved.contains("revision"));
  EXPECT_EQ(saved["parent_id"], "wiki");
  const std::string after = readFile(wiki_ + "/p.md");
  EXPECT_NE(after.find("owner: me\n"), std::string::npos) << after;
  // The newlines on both sides make this match a whole line, so "new" inside some other text would
  // not pass.
  EXPECT_NE(after.find("\nnew\n"), std::string::npos) << after;

  // The rows run in order on the same page and send no revision, so a save without one is not
  // checked for conflicts. An empty scopes list resets the page to "shared". The third row sends
  // an empty reviewed_at and the date set by the second row is gone, while created_at stays
  // through both. The last row has 33 tags, one over the limit.
  struct Case {
    ojson body;
    int status;
    std::string key;  // what the reply must hold at this key
    ojson value;
  } cases[] = {
      {{{"name", "P"}, {"scopes", ojson::array()}}, 200, "scopes", {"shared"}},
      {{{"name", "P"}, {"lifecycle", {{"reviewed_at", "2026-03-04"}}}},
       200,
       "lifecycle",
       {{"created_at", "2025-01-01T00:00:00Z"}, {"reviewed_at", "2026-03-04T00:00:00Z"}}},
      {{{"name", "P"}, {"lifecycle", {{"reviewed_at", ""}}}}, 200, "lifecycle", {{"created_at", "2025-01-01T00:00:00Z"}}},
      {{{"name", "P"}, {"status", "proposed"}}, 400, "error", "Không chuyển trang trong kho thành chờ duyệt tại chỗ"},
      {{{"name", "P"}, {"status", " DRAFT "}}, 200, "status", "draft"},
      {{{"name", ""}}, 400, "error", "thiếu tên: một trang không tên là một hàng trống trong cây"},
      {{{"name", "P"}, {"tags", ojson(std::vector<std::string>(33, "t"))}}, 400, "error", "quá 32 thẻ"},
  };
  for (const Case& c : cases) {
    ojson got = send("PUT", "/kb/node/wiki%2Fp.md", c.body, st);
    EXPECT_EQ(st, c.status) << c.body.dump() << " " << got.dump();
    // updated_at depends on when the save ran, so it is taken out before the comparison. The other
    // stamps must match exactly, and one that should have been cleared would fail here.
    if (c.key == "lifecycle") {
      ojson lc = got[c.key];
      lc.erase("updated_at");
      EXPECT_EQ(lc, c.value) << c.body.dump();
    } else {
      // If the key is missing from the reply object, indexing adds it as null, so the row fails
      // with a readable difference instead of throwing.
      EXPECT_EQ(got[c.key], c.value) << c.body.dump();
    }
  }

  // A page written by hand as "proposed" outside the queue is saved only
  // with another status; a proposal in the queue stays one.
  kbPut(wiki_ + "/hand.md", "---\nname: Hand\nstatus: proposed\n---\nh\n");
  // The request names no status, so the page would keep "proposed", and that is refused just as if
  // it had been asked for. The next request passes because it names "active".
  ojson refused = send("PUT", "/kb/node/wiki%2Fhand.md", {{"name", "Hand"}}, st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(refused, kbErr("Không chuyển trang trong kho thành chờ duyệt tại chỗ"));
  send("PUT", "/kb/node/wiki%2Fhand.md", {{"name", "Hand"}, {"status", "active"}}, st);
  EXPECT_EQ(st, 200);
  kbPut(home_ + "/kb-pending/wiki/q.md", "---\nname: Q\nstatus: proposed\n---\nq\n");
  // The save succeeds, but the requested "active" is dropped. A proposal gets published through
  // the status route, not by an ordinary rewrite.
  ojson q = send("PUT", "/kb/node/_pending%2Fwiki%2Fq.md", {{"name", "Q"}, {"status", "active"}}, st);
  ASSERT_EQ(st, 200) << q.dump();
  EXPECT_EQ(q["status"], "proposed");

  // PUT rewrites existing pages and does not create them: an unknown id is a 404 and no file
  // appears.
  send("PUT", "/kb/node/wiki%2Fnone.md", {{"name", "N"}}, st);
  EXPECT_EQ(st, 404);
  EXPECT_FALSE(fs::exists(wiki_ + "/none.md"));
  ojson ro = send("PUT", "/kb/node/reference%2Fpersona.md", {{"name", "N"}}, st);
  EXPECT_EQ(st, 403);
  EXPECT_EQ(ro, kbErr("phân hệ này chỉ đọc: reference" + kReadOnlyNote));
}

TEST_F(KBEditE2E, DeleteRemovesPagesAndEmptyFoldersOnly) {
  kbPut(wiki_ + "/full/a.md", "a\n");
  // One folder with a page in it and one without, as only the empty one may be deleted.
  fs::create_directories(wiki_ + "/empty");
  kbPut(wiki_ + "/gone.md", "g\n");
  // The root of a space is recognized with and without a trailing slash. A folder with content is
  // a conflict (409), so there is no recursive delete. The two successful rows answer 204 with an
  // empty body, which send turns into null.
  struct Case {
    std::string id;
    int status;
    ojson reply;
  } cases[] = {
      {"wiki%2Ffull", 409, kbErr("nhánh còn nội dung — xoá các trang bên trong trước")},
      {"wiki", 400, kbErr("không xoá được gốc phân hệ")},
      {"wiki%2F", 400, kbErr("không xoá được gốc phân hệ")},
      {"reference%2Fpersona.md", 403, kbErr("phân hệ này chỉ đọc: reference" + kReadOnlyNote)},
      {"wiki%2Fnone.md", 404, kbErr("không thấy wiki/none.md")},
      {"nope%2Fx.md", 400, kbErr("id không hợp lệ: không có phân hệ \"nope\"")},
      {"wiki%2Fempty", 204, nullptr},
      {"wiki%2Fgone.md", 204, nullptr},
  };
  for (const Case& c : cases) {
    int st = 0;
    ojson got = send("DELETE", "/kb/node/" + c.id, nullptr, st);
    EXPECT_EQ(st, c.status) << c.id << " " << got.dump();
    EXPECT_EQ(got, c.reply) << c.id;
  }
  // The refused deletions are checked on disk too, since a reply of 409 or 403 would not show a
  // file that was removed anyway.
  EXPECT_TRUE(fs::exists(wiki_ + "/full/a.md"));
  EXPECT_TRUE(fs::exists(home_ + "/brain/reference/persona.md"));
  EXPECT_FALSE(fs::exists(wiki_ + "/empty"));
  EXPECT_FALSE(fs::exists(wiki_ + "/gone.md"));
  EXPECT_EQ(history("wiki/gone.md"), ojson::array());  // deletion is final
}

TEST_F(KBEditE2E, StatusChangesAndApproval) {
  kbPut(wiki_ + "/s.md", "---\nname: S\n---\ns\n");
  int st = 0;
  // Read before the change, to be compared with the revision in the reply of the status request.
  const std::string rev = send("GET", "/kb/node?id=wiki/s.md", nullptr, st)["revision"];
  // The status is trimmed and lowercased before it is looked up, so "ARCHIVED  " is accepted and
  // stored as "archived".
  ojson archived = send("POST", "/kb/node/wiki%2Fs.md/status", {{"status", "ARCHIVED  "}}, st);
  ASSERT_EQ(st, 200) << archived.dump();
  EXPECT_EQ(archived["status"], "archived");
  EXPECT_EQ(archived["revision"], rev);  // the revision read before the change
  EXPECT_TRUE(archived["lifecycle"].contains("updated_at"));
  EXPECT_NE(readFile(wiki_ + "/s.md").find("status: archived\n"), std::string::npos);
  // A status change rewrites the page's header, so it leaves a copy in the history just like an
  // edit.
  ASSERT_EQ(history("wiki/s.md").size(), 1u);
  // The text after the first change, kept to show later that the rows below did not touch the
  // file.
  const std::string now_text = readFile(wiki_ + "/s.md");

  // new.md is a proposal with a free target, taken.md has a running page at its target, and x.md
  // lies directly in the queue without a space above it, so there is nowhere to publish it.
  kbPut(home_ + "/kb-pending/wiki/new.md", "---\nname: New\nstatus: proposed\nowner: bot\n---\nbody\n");
  kbPut(home_ + "/kb-pending/wiki/taken.md", "---\nname: Proposal\nstatus: proposed\n---\nproposal\n");
  kbPut(wiki_ + "/taken.md", "---\nname: Running\n---\nrunning\n");
  kbPut(home_ + "/kb-pending/x.md", "---\nname: X\n---\nx\n");
  // A row with neither error nor want, such as the one for the missing page, checks the code
  // alone. Repeating the current status is a success without effect. In the queue only "proposed"
  // and "active" are allowed, and a page already in the wiki cannot go back to "proposed". The
  // rows leave new.md in the queue, which the approval further down needs.
  struct Case {
    std::string id, status;
    int code;
    std::string error;  // empty: a page with `want` as its status
    std::string want;
  } cases[] = {
      {"wiki%2Fs.md", "archived", 200, "", "archived"},
      {"wiki%2Fs.md", "proposed", 400,
       "trang đã nằm trong wiki nên bot đọc được rồi; hạ về chờ duyệt sẽ là một nhãn sai. Xoá trang nếu muốn nó ra "
       "khỏi kho.",
       ""},
      {"wiki%2Fs.md", "done", 400, "status không hợp lệ", ""},
      {"_pending%2Fwiki%2Fnew.md", "draft", 400, "đề xuất chỉ có thể giữ proposed hoặc duyệt thành active", ""},
      {"_pending%2Fwiki%2Fnew.md", "proposed", 200, "", "proposed"},
      {"_pending%2Fwiki%2Ftaken.md", "active", 409,
       "đã có trang wiki/taken.md — mở nó ra và gộp tay, đừng để bản duyệt đè lên bản đang chạy", ""},
      {"_pending%2Fx.md", "active", 400, "id không hợp lệ: không có phân hệ \"x.md\"", ""},
      {"reference%2Fpersona.md", "draft", 403, "phân hệ này chỉ đọc: reference" + kReadOnlyNote, ""},
      {"wiki%2Fnone.md", "draft", 404, "", ""},
  };
  for (const Case& c : cases) {
    ojson got = send("POST", "/kb/node/" + c.id + "/status", {{"status", c.status}}, st);
    EXPECT_EQ(st, c.code) << c.id << " " << c.status << " " << got.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(got, kbErr(c.error)) << c.id;
    }
    if (!c.want.empty()) {
      EXPECT_EQ(got["status"], c.want) << c.id;
    }
  }
  // Unchanged answers wrote nothing and copied nothing.
  EXPECT_EQ(readFile(wiki_ + "/s.md"), now_text);
  EXPECT_EQ(history("wiki/s.md").size(), 1u);
  // The refused approval must neither overwrite the running page nor lose the proposal, so both
  // files are looked at.
  EXPECT_EQ(readFile(wiki_ + "/taken.md"), "---\nname: Running\n---\nrunning\n");
  EXPECT_TRUE(fs::exists(home_ + "/kb-pending/wiki/taken.md"));

  ojson approved = send("POST", "/kb/node/_pending%2Fwiki%2Fnew.md/status", {{"status", "active"}}, st);
  ASSERT_EQ(st, 200) << approved.dump();
  // Approval moves the page: the _pending prefix falls away from the id, the file appears in the
  // wiki and the one in the queue is gone. A client has to go on with the id from the reply.
  EXPECT_EQ(approved["id"], "wiki/new.md");
  EXPECT_EQ(approved["parent_id"], "wiki");
  EXPECT_EQ(approved["status"], "active");
  EXPECT_EQ(approved["bot_reads"], true);
  EXPECT_EQ(approved["revision"].get<std::string>().size(), 64u);
  // With a default of "", a missing stamp makes the parse check below fail instead of throwing
  // while the value is read.
  const std::string reviewed = approved["lifecycle"].value("reviewed_at", "");
  EXPECT_TRUE(parseRFC3339(reviewed).has_value()) << approved.dump();
  EXPECT_EQ(reviewed.back(), 'Z');
  EXPECT_FALSE(fs::exists(home_ + "/kb-pending/wiki/new.md"));
  const std::string published = readFile(wiki_ + "/new.md");
  EXPECT_NE(published.find("status: active\n"), std::string::npos) << published;
  // The unknown header line from the proposal is carried over into the published page.
  EXPECT_NE(published.find("owner: bot\n"), std::string::npos) << published;
  EXPECT_EQ(history("wiki/new.md"), ojson::array());  // approval makes no copy
}

TEST_F(KBEditE2E, HistoryKeepsTwentyCopiesPerVault) {
  // Every rewrite stores the text it replaces. The 21 rewrites therefore leave copies of v0 to
  // v20, one more than is kept, while the page itself ends at v21.
  create("wiki", "h", "v0");
  for (int i = 1; i <= 21; ++i) {
    int st = 0;
    send("PUT", "/kb/node/wiki%2Fh.md", {{"name", "h"}, {"body", "v" + std::to_string(i)}}, st);
    ASSERT_EQ(st, 200) << i;
  }
  ojson versions = history("wiki/h.md");
  // Must hold before the loop below, which computes 20 - i: index 0 expects v20 and index 19
  // expects v1. With more entries the unsigned subtraction would wrap.
  ASSERT_EQ(versions.size(), 20u);
  // Newest first, the first text gone; rewrites within one second keep
  // their order through the nanoseconds of their names.
  for (size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i]["body"], "v" + std::to_string(20 - i) + "\n") << i;
  // The home vault's root is the brain folder, not the home folder itself. With another root the
  // path below would point at a different history.
  kb::KBVault home_vault;
  home_vault.root = home_ + "/brain";
  size_t files = 0;
  // Counting the files shows that old copies are really deleted, and not just left out of the
  // list.
  for (const auto& e : fs::directory_iterator(kb::kbHistoryDir(home_, "wiki/h.md", home_vault))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 20u);

  // The same id in a project's vault and in the company vault has its own
  // history.
  int st = 0;
  fs::create_directories(work_ + "/cbrain/wiki");
  // The company vault has to be configured before requests with company=1 can reach it. Its wiki
  // folder is made first and is the one published directory.
  ojson company = send("PUT", "/kb/company",
                       {{"brain_root", work_ + "/cbrain"}, {"brain_mode", "external"}, {"published_dirs", {"wiki"}},
                        {"legacy_read_raw", false}},
                       st);
  ASSERT_EQ(st, 200) << company.dump();
  create("wiki", "h", "p0", "?project=demo");
  create("wiki", "h", "c0", "?company=1");
  // Two rewrites of p0 leave the copies p0 and p1, newest first, with p2 as the live page. The
  // company page is rewritten once and has the single copy c0.
  for (const char* body : {"p1", "p2"}) {
    send("PUT", "/kb/node/wiki%2Fh.md?project=demo", {{"name", "h"}, {"body", body}}, st);
    ASSERT_EQ(st, 200);
  }
  send("PUT", "/kb/node/wiki%2Fh.md?company=1", {{"name", "h"}, {"body", "c1"}}, st);
  ASSERT_EQ(st, 200);
  ojson project = history("wiki/h.md", "&project=demo");
  ASSERT_EQ(project.size(), 2u);
  EXPECT_EQ(project[0]["body"], "p1\n");
  ojson comp = history("wiki/h.md", "&company=1");
  ASSERT_EQ(comp.size(), 1u);
  EXPECT_EQ(comp[0]["body"], "c0\n");
  // The rewrites in the other two vaults neither added to the home history nor pushed copies out
  // of it.
  EXPECT_EQ(history("wiki/h.md").size(), 20u);
  EXPECT_NE(readFile(project_ + "/wiki/h.md").find("\np2\n"), std::string::npos);
}

TEST_F(KBEditE2E, LinksLeadingOutAreRefusedForReadingAndWriting) {
  const std::string outside = work_ + "/outside";
  fs::create_directories(outside);
  // On a file system that tells letter case apart this is a second folder beside the wiki space. A
  // check that ignored case would take it for the space itself and let the link through.
  fs::create_directories(home_ + "/brain/Wiki");  // differs from the space only in letter case
  fs::create_directories(wiki_ + "/real");
  // Two links lead out of the space, one to the sibling folder and one outside the vault, and the
  // third stays inside. That one shows that links are judged by where they end, not refused for
  // being links.
  fs::create_symlink(home_ + "/brain/Wiki", wiki_ + "/case");
  fs::create_symlink(outside, wiki_ + "/out");
  fs::create_symlink(wiki_ + "/real", wiki_ + "/inner");
  kbPut(home_ + "/brain/Wiki/x.md", "x\n");
  kbPut(outside + "/x.md", "x\n");
  for (const std::string link : {"case", "out"}) {
    const std::string id = "wiki/" + link + "/x.md";
    // Reading, rewriting and deleting share this one reply, which names the id as it was requested
    // and not the place the link leads to.
    const ojson refused = kbErr("đường dẫn nằm ngoài kho tri thức: " + id + " đi theo liên kết ra ngoài");
    int st = 0;
    // The call sets st while the comparison is evaluated, so the status is checked in a statement
    // of its own afterwards.
    EXPECT_EQ(send("GET", "/kb/node?id=" + id, nullptr, st), refused);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(send("PUT", "/kb/node/wiki%2F" + link + "%2Fx.md", {{"name", "x"}}, st), refused);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(send("DELETE", "/kb/node/wiki%2F" + link + "%2Fx.md", nullptr, st), refused);
    EXPECT_EQ(st, 400);
    const std::string made = "wiki/" + link + "/y.md";
    // y.md does not exist yet, so the check has to follow the link in the parent folder. The
    // message names the page that would have been made.
    EXPECT_EQ(send("POST", "/kb/node", {{"parent_id", "wiki/" + link}, {"name", "y"}}, st),
              kbErr("đường dẫn nằm ngoài kho tri thức: " + made + " đi theo liên kết ra ngoài"));
    EXPECT_EQ(st, 400);
  }
  // The targets outside must keep their old text and gain no new file, whatever the replies said.
  EXPECT_EQ(readFile(outside + "/x.md"), "x\n");
  EXPECT_EQ(readFile(home_ + "/brain/Wiki/x.md"), "x\n");
  EXPECT_FALSE(fs::exists(outside + "/y.md"));
  EXPECT_FALSE(fs::exists(home_ + "/brain/Wiki/y.md"));

  // A link that stays inside the space works both ways.
  EXPECT_EQ(create("wiki/inner", "ok", "in"), "wiki/inner/ok.md");
  // The id keeps the link's name, wiki/inner/ok.md, while the file lands in the real folder.
  // Position 0 means the header is the very start of the file.
  EXPECT_EQ(readFile(wiki_ + "/real/ok.md").find("---\nname: ok\n"), 0u);
  int st = 0;
  send("PUT", "/kb/node/wiki%2Finner%2Fok.md", {{"name", "ok"}, {"body", "again"}}, st);
  EXPECT_EQ(st, 200);
  ojson back = send("GET", "/kb/node?id=wiki/inner/ok.md", nullptr, st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(back["body"], "again\n");
  // Writing through the link must not replace it with a real folder, or the two paths would drift
  // apart.
  EXPECT_TRUE(fs::is_symlink(wiki_ + "/inner"));
}

}  // namespace
}  // namespace tv
