// The projects routes on the daemon's real frame: its central object, router,
// authentication and HTTP server on loopback, with a real store on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "projects/feature.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::projects {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kToken = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

// The server runs inside the test process, so tests can prepare and inspect its store through st
// while they talk to it over HTTP.
class ProjectsHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TELLVANE_ZALO_KB_DIRS");
    // Built after the variable is removed, so a value from the developer's shell cannot reach the
    // server.
    server = std::make_unique<tv::test::ApiServer>(home.path(), kToken);
    ASSERT_EQ(server->startError(), "");
    st = &server->store();
  }

  tv::test::RawReply call(const std::string& method, const std::string& path, const std::string& body = "",
                          bool auth = true) {
    return server->call(method, path, body, auth);
  }
  // parse throws on an empty body, so use this on replies that carry JSON, not on a 204.
  static std::string errorOf(const tv::test::RawReply& r) { return json::parse(r.body).value("error", ""); }
  std::string addBody(const std::string& name, const std::string& path) {
    return json{{"name", name}, {"path", path}}.dump();
  }

  tv::test::TempDir home;
  tv::test::TempDir work;
  // Declared after the folders, so it is destroyed before them and the store closes while its
  // directory still exists.
  std::unique_ptr<tv::test::ApiServer> server;
  // Borrowed from the server and valid just as long as it lives.
  store::Store* st = nullptr;
};

TEST_F(ProjectsHTTP, RegisterListAndRefusals) {
  EXPECT_EQ(call("GET", "/projects", "", false).status, 401);
  auto empty = call("GET", "/projects");
  ASSERT_EQ(empty.status, 200);
  // No projects must give an empty array, not null.
  EXPECT_EQ(json::parse(empty.body), json::array());

  auto created = call("POST", "/projects", addBody("site", work.path()));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Content-Type"), "application/json");
  json p = json::parse(created.body);
  EXPECT_EQ(p["name"], "site");
  EXPECT_EQ(p["brain_mode"], "managed");
  EXPECT_EQ(p["id"].get<std::string>().size(), 3u);
  // The starter vault in the project folder itself.
  for (const char* f : {"wiki/sources", "wiki/entities", "wiki/concepts", "wiki/topics", "wiki/analyses", "raw/assets",
                        "reference"})
    EXPECT_TRUE(fs::is_directory(work.join(f))) << f;
  // Exact sizes pin the starter texts to the byte, so a change to their wording has to change
  // these numbers too.
  EXPECT_EQ(fs::file_size(work.join("CLAUDE.md")), 3194u);
  EXPECT_EQ(fs::file_size(work.join("log.md")), 130u);
  EXPECT_EQ(fs::file_size(work.join("wiki/index.md")), 305u);

  // The first case repeats the registered name. The 65 letters are one over the limit of 64, and
  // "zw" carries a character that cannot be seen. An empty error means that only the status is
  // checked.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {addBody("site", work.path()), 409, "project \"site\" already exists"},
      {addBody("x", "relative/dir"), 400, "path must be absolute"},
      {addBody("x", work.join("missing")), 400, "path \"" + work.join("missing") + "\" is not an existing directory"},
      {addBody("a\\b", work.path()), 400,
       "tên dự án không được chứa \"/\" hay \"\\\" — thư mục là ô riêng bên dưới"},
      {addBody(std::string(65, 'n'), work.path()), 400, "tên dự án dài 65 ký tự, tối đa 64"},
      {addBody("zw\u200b", work.path()), 400, "tên dự án chứa ký tự ẩn (U+200B)"},
      {"{\"name\":\"x\",\"path\":\"/\",\"bogus\":1}", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/projects", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
  }

  auto list = call("GET", "/projects");
  ASSERT_EQ(list.status, 200);
  // None of the refused requests may leave a row: the list holds the one project, equal to the
  // reply that created it.
  json all = json::parse(list.body);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], p);
}

TEST_F(ProjectsHTTP, QuickNotesAndCompanyBrain) {
  ASSERT_EQ(call("POST", "/projects", addBody("site", work.path())).status, 201);
  // The spaces around the text are there to be trimmed: the stored body is "remember".
  auto note = call("POST", "/projects/site/notes", "{\"body\":\" remember \"}");
  ASSERT_EQ(note.status, 201) << note.body;
  json n = json::parse(note.body);
  EXPECT_EQ(n["body"], "remember");
  std::string path = fmt::format("/projects/site/notes/{}", n["id"].get<int64_t>());
  EXPECT_EQ(call("PATCH", path, "{\"body\":\"changed\"}").status, 200);
  // An id of 0 is a bad request, unlike an unknown project or note, which is reported as not
  // found.
  EXPECT_EQ(call("PATCH", "/projects/site/notes/0", "{\"body\":\"x\"}").status, 400);
  EXPECT_EQ(errorOf(call("GET", "/projects/nope/notes")), "project \"nope\" not found");
  auto list = call("GET", "/projects/site/notes");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body)[0]["body"], "changed");
  auto del = call("DELETE", path);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // Deleting again is an error, not a silent success.
  EXPECT_EQ(errorOf(call("DELETE", path)), "không thấy ghi chú nhanh");

  auto company = call("GET", "/kb/company");
  ASSERT_EQ(company.status, 200);
  // Before anything is saved, the answer already names a default folder under the server's home.
  EXPECT_EQ(json::parse(company.body)["brain_root"], home.join("shared-memory"));
  // An empty object accepts the defaults, and saving is what puts the starter files on disk.
  auto put = call("PUT", "/kb/company", "{}");
  ASSERT_EQ(put.status, 200);
  EXPECT_TRUE(fs::exists(home.join("shared-memory/wiki/index.md")));
  // A folder without a mode is refused, although leaving out both was accepted just above.
  EXPECT_EQ(errorOf(call("PUT", "/kb/company", json{{"brain_root", work.path()}}.dump())),
            "brain_mode must be \"managed\" or \"external\"");
}

TEST_F(ProjectsHTTP, ChangeCarriesTheRenameAndRemovalWaitsForWhatNamesIt) {
  auto created = call("POST", "/projects", addBody("site", work.path()));
  ASSERT_EQ(created.status, 201) << created.body;
  const json before = json::parse(created.body);
  // Goes straight into the store, as the tests need a session row that names the project, not a
  // running session.
  ASSERT_OK(store::Sessions(*st).AddSession(tv::test::sessionRow("4321", "site", "exited")));
  auto note = call("POST", "/projects/site/notes", "{\"body\":\"keep\"}");
  ASSERT_EQ(note.status, 201) << note.body;
  // The encoded form of "dự án": ự is the bytes E1 BB B1, the space is 20 and á is C3 A1. The path
  // is built now but works only after the rename.
  const std::string notePath =
      fmt::format("/projects/{}/notes/{}", "d%E1%BB%B1%20%C3%A1n", json::parse(note.body)["id"].get<int64_t>());

  EXPECT_EQ(errorOf(call("PATCH", "/projects/nope", addBody("nope", work.path()))), "project \"nope\" not found");
  // Renames and sets a value out of range in one request: 300 is cut to 100, not refused. The id
  // and creation time must survive the rename.
  auto changed =
      call("PATCH", "/projects/site", json{{"name", "dự án"}, {"path", work.path()}, {"remind_every", 300}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  json after = json::parse(changed.body);
  EXPECT_EQ(after["name"], "dự án");
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  EXPECT_EQ(after["remind_every"], 100);
  auto list = call("GET", "/projects");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body), json::array({after}));
  // The session row and the quick note answer to the new name.
  EXPECT_EQ(store::Sessions(*st).Session("4321")->project, "dự án");
  auto notes = call("GET", "/projects/d%E1%BB%B1%20%C3%A1n/notes");
  ASSERT_EQ(notes.status, 200) << notes.body;
  ASSERT_EQ(json::parse(notes.body).size(), 1u);
  EXPECT_EQ(json::parse(notes.body)[0]["project"], "dự án");
  // The old name is gone, with no alias to the new one.
  EXPECT_EQ(call("GET", "/projects/site/notes").status, 404);

  // A session and a note both name the project now. The session is reported first, and the note
  // comes to light once the session is deleted.
  auto refused = call("DELETE", "/projects/d%E1%BB%B1%20%C3%A1n");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorOf(refused), "dự án \"dự án\" còn 1 cuộc chat — xoá chúng trước, nếu không chúng thành mồ côi");
  ASSERT_OK(store::Sessions(*st).DeleteSession("4321"));
  refused = call("DELETE", "/projects/d%E1%BB%B1%20%C3%A1n");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorOf(refused), "dự án \"dự án\" còn 1 ghi chú nhanh — xoá chúng trước");
  // A refused removal changes nothing, so the project is still listed.
  EXPECT_EQ(json::parse(call("GET", "/projects").body).size(), 1u);
  ASSERT_EQ(call("DELETE", notePath).status, 204);

  auto removed = call("DELETE", "/projects/d%E1%BB%B1%20%C3%A1n");
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(json::parse(call("GET", "/projects").body), json::array());
  // Removing a project forgets the row and leaves the user's folder and its files in place.
  EXPECT_TRUE(fs::exists(work.join("wiki/index.md")));
  EXPECT_EQ(errorOf(call("DELETE", "/projects/d%E1%BB%B1%20%C3%A1n")), "project \"dự án\" not found");
}

}  // namespace
}  // namespace tv::projects
