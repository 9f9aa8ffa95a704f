/*
 * Runs the project, company brain, prompt injection and quick note handlers against a real store
 * kept in a temporary home folder. A fake exchange carries body, path and query to the handler,
 * and the Error it returns goes through http::answer, so the tests see the status and error text
 * of a finished reply. Many tests then read the store or the disk directly, to show what a request
 * wrote or that a refusal wrote nothing. Whether a project has a live session is decided by a map
 * in the fixture, separate from the session rows in the store.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "projects/feature.h"
#include "store/mem_proposals.h"
#include "store/project_notes.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/fake_exchange.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::projects {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using test::FakeExchange;

class ProjectsFeatureTest : public ::testing::Test {
 protected:
  // The variable is cleared first because a value inherited from the shell running the tests could
  // reach the code under test. A fatal failure in here makes gtest skip the test body, so no test
  // runs with a null st or feature.
  void SetUp() override {
    ::unsetenv("TELLVANE_ZALO_KB_DIRS");
    auto s = store::Store::Open(home.join("tellvane.db"));
    ASSERT_OK(s);
    st = std::move(*s);
    // Stands in for the session registry: the live session of a project.
    feature = std::make_unique<ProjectsFeature>(*st, home.path(), Logger::discard(),
                                                [this](std::string_view project) -> std::optional<std::string> {
                                                  // The map is read at each call, so a test turns a
                                                  // live session on or off by editing live after the
                                                  // feature is built. A project without an entry has
                                                  // no live session.
                                                  auto it = live.find(std::string(project));
                                                  if (it == live.end()) return std::nullopt;
                                                  return it->second;
                                                });
  }

  // The handler and then the frame's answer to what it returned.
  FakeExchange call(Error (ProjectsFeature::*h)(http::Exchange&), json body = nullptr,
                    std::map<std::string, std::string> path = {}, std::map<std::string, std::string> query = {}) {
    // A null body is sent as an empty string, not as the JSON text "null" that dump() would give.
    // The handler runs while the arguments of http::answer are evaluated, so its reply is already
    // in ex when answer turns the returned Error into a status.
    FakeExchange ex;
    ex.body = body.is_null() ? "" : body.dump();
    ex.path = std::move(path);
    ex.query = std::move(query);
    http::answer(ex, (feature.get()->*h)(ex), "test route", *Logger::discard());
    return ex;
  }
  // Keys in extra replace those of the same name, since update() overwrites; all others are added.
  // Name and path are sent exactly as given, so a test can check how the handler trims them.
  FakeExchange add(const std::string& name, const std::string& path, json extra = json::object()) {
    json b = {{"name", name}, {"path", path}};
    b.update(extra);
    return call(&ProjectsFeature::handleProjectAdd, b);
  }

  // Two names are in play: current goes in the path and picks the project, while the name inside
  // body is the one it shall have afterwards. They differ only for a rename.
  FakeExchange change(const std::string& current, json body) {
    return call(&ProjectsFeature::handleProjectUpdate, std::move(body), {{"name", current}});
  }
  FakeExchange remove(const std::string& name) {
    return call(&ProjectsFeature::handleProjectRemove, nullptr, {{"name", name}});
  }
  // Writes the row straight into the store. Even the status "running" does not make the project
  // live for the feature; only an entry in live does that.
  void addSession(const std::string& id, const std::string& project, const std::string& status = "running") {
    ASSERT_OK(store::Sessions(*st).AddSession(test::sessionRow(id, project, status)));
  }
  // A pending topic proposal of the project (live memory); its id.
  int64_t addProposal(const std::string& project) {
    store::MemTopicProposal p;
    p.project = project;
    p.name = "topic";
    p.why = "because";
    auto id = store::MemProposals(*st).AddMemTopicProposal(p);
    // gtest's fatal assertions need a function returning void, so this one uses EXPECT and hands
    // back 0 when the insert failed.
    EXPECT_TRUE(id && *id > 0);
    return id ? *id : 0;
  }

  test::TempDir home;
  test::TempDir work;
  std::unique_ptr<store::Store> st;
  std::map<std::string, std::string> live;
  // Declared last so that it is destroyed first: it was built on *st, and its callback reads live.
  std::unique_ptr<ProjectsFeature> feature;
};

// The request mixes fields the handler must adjust with ones it fills in. Name and prefix come
// back trimmed, remind_every drops from 250 to the cap of 100, and the omitted smart_remind
// becomes true.
TEST_F(ProjectsFeatureTest, RegisterEmptyFolderMakesAManagedBrain) {
  FakeExchange ex = add("  web  ", work.path(), {{"id", "999"}, {"remind_every", 250}, {"prompt_prefix", "  p "}});
  ASSERT_EQ(ex.status, 201) << ex.reply.dump();
  const json& p = ex.reply;
  EXPECT_EQ(p["name"], "web");
  EXPECT_TRUE(RE2::FullMatch(p["id"].get<std::string>(), "[1-9][0-9]{2}"));
  EXPECT_EQ(p["path"], work.path());
  // No brain field was sent, so the folder itself decides. It is empty, which gives a managed
  // brain rooted at the project path with "." as its published folder.
  EXPECT_EQ(p["brain_root"], work.path());
  EXPECT_EQ(p["brain_mode"], "managed");
  EXPECT_EQ(p["published_dirs"], json::array({"."}));
  EXPECT_EQ(p["smart_remind"], true);
  EXPECT_EQ(p["remind_every"], 100);
  EXPECT_EQ(p["prompt_prefix"], "p");
  // ordered_json keeps insertion order, so comparing the key list pins the order of the reply's
  // fields as well as their names. Adding or moving a field means changing this list.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "created_at", "brain_root", "brain_mode",
                                            "published_dirs", "legacy_read_raw", "prompt_prefix", "prompt_prefix_on",
                                            "prompt_suffix", "prompt_suffix_on", "remind_every", "smart_remind"}));
  // Registering a managed brain also seeds the folder. This is what makes the same folder count as
  // non-empty when it is registered again below.
  for (const char* f : {"wiki/sources", "wiki/entities", "wiki/concepts", "wiki/topics", "wiki/analyses", "raw/assets",
                        "reference", "CLAUDE.md", "log.md", "wiki/index.md"})
    EXPECT_TRUE(fs::exists(work.join(f))) << f;

  FakeExchange dup = add("web", work.path());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.error(), "project \"web\" already exists");

  // The same folder again, now with entries: external, nothing written.
  FakeExchange second = add("web2", work.path(), {{"smart_remind", false}});
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(second.reply["brain_mode"], "external");
  EXPECT_EQ(second.reply["smart_remind"], false);

  FakeExchange list = call(&ProjectsFeature::handleProjectList);
  ASSERT_EQ(list.status, 200);
  // The refused duplicate left no row behind. Two projects may share a folder, but not a name.
  ASSERT_EQ(list.reply.size(), 2u);
  EXPECT_EQ(list.reply[0]["name"], "web");
  EXPECT_EQ(list.reply[1]["name"], "web2");
}

TEST_F(ProjectsFeatureTest, RegisterRefusals) {
  // One check covers both calls: if creat fails it returns -1, and close(-1) then fails as well.
  ASSERT_EQ(::close(::creat(work.join("file").c_str(), 0600)), 0);
  const std::string empty = work.join("empty");
  fs::create_directories(empty);
  // The exact error text shows which check refused the body. The last two cases give the same
  // answer because sending any of these brain fields makes a valid brain_mode mandatory: "copy" is
  // no known mode, and published_dirs alone comes with none.
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"name", "x"}, {"path", "rel/dir"}}, "path must be absolute"},
      {{{"name", "x"}, {"path", work.join("none")}}, "path \"" + work.join("none") + "\" is not an existing directory"},
      {{{"name", "x"}, {"path", work.join("file")}}, "path \"" + work.join("file") + "\" is not an existing directory"},
      {{{"name", "a/b"}, {"path", empty}},
       "tên dự án không được chứa \"/\" hay \"\\\" — thư mục là ô riêng bên dưới"},
      {{{"name", ""}, {"path", empty}}, "tên dự án không được để trống"},
      {{{"name", "x"}, {"path", empty}, {"brain_root", empty}, {"brain_mode", "copy"}},
       "brain_mode must be \"managed\" or \"external\""},
      {{{"name", "x"}, {"path", empty}, {"published_dirs", {"raw"}}},
       "brain_mode must be \"managed\" or \"external\""},
  };
  for (const auto& c : cases) {
    FakeExchange ex = call(&ProjectsFeature::handleProjectAdd, c.body);
    EXPECT_EQ(ex.status, 400) << c.body.dump();
    EXPECT_EQ(ex.error(), c.error) << c.body.dump();
  }
  // A field the handler does not know is refused rather than ignored, although name and path are
  // fine.
  FakeExchange unknown = call(&ProjectsFeature::handleProjectAdd, json{{"name", "x"}, {"path", empty}, {"x", 1}});
  EXPECT_EQ(unknown.status, 400);
  // No refusal may leave traces: the list of projects is still empty, and the folder was not
  // seeded, so validation has to finish before anything is written.
  EXPECT_TRUE(store::Projects(*st).List()->empty());
  EXPECT_TRUE(fs::is_empty(empty));
}

// Ids are chosen at registration, so the test reads the first one back and uses it as the second
// project's name. The same text is then a name and an id at once, which shows the order of lookup
// in each resolver.
TEST_F(ProjectsFeatureTest, Resolvers) {
  // A project named like another project's id.
  ASSERT_EQ(add("alpha", work.path()).status, 201);
  std::string alpha_id = store::Projects(*st).Project("alpha")->id;
  ASSERT_EQ(add(alpha_id, work.path()).status, 201);
  std::string other_id = store::Projects(*st).Project(alpha_id)->id;

  // projectByRef tries names before ids, so the ambiguous text finds the project named by it.
  // selectedProject goes by id and finds alpha. With other_id, which no project has as its name,
  // projectByRef falls back to the id.
  EXPECT_EQ(feature->projectByRef(alpha_id)->name, alpha_id);
  EXPECT_EQ(feature->selectedProject(alpha_id)->name, "alpha");
  EXPECT_EQ(feature->projectByRef(other_id)->name, alpha_id);
  EXPECT_TRUE(feature->projectByRef("nope").error().is(store::ErrNotFound));
  EXPECT_EQ(feature->selectedProject("").error().message(), "Chọn dự án đã đăng ký");
  EXPECT_EQ(feature->selectedProject(" alpha").error().message(), "Chọn dự án đã đăng ký");
  // A selection that matches nothing is a different error from the ErrNotFound of projectByRef, so
  // callers can't test for it in the same way.
  EXPECT_FALSE(feature->selectedProject("nope").error().is(store::ErrNotFound));
}

TEST_F(ProjectsFeatureTest, CompanyBrain) {
  FakeExchange get = call(&ProjectsFeature::handleCompanyBrainGet);
  ASSERT_EQ(get.status, 200);
  // With nothing configured the answer is a managed brain in shared-memory, reported even though
  // this test has not created that folder.
  EXPECT_EQ(get.reply, (json{{"brain_root", home.join("shared-memory")},
                             {"brain_mode", "managed"},
                             {"published_dirs", {"."}},
                             {"legacy_read_raw", false}}));
  // The default is worked out on each read and not stored: as soon as company-brain exists it
  // replaces shared-memory, and the published folder changes from "." to "wiki", without any put
  // in between.
  fs::create_directories(home.join("company-brain"));
  get = call(&ProjectsFeature::handleCompanyBrainGet);
  EXPECT_EQ(get.reply["brain_root"], home.join("company-brain"));
  EXPECT_EQ(get.reply["published_dirs"], json::array({"wiki"}));

  // Here too a brain_root alone is not enough; the mode has to be stated.
  FakeExchange nomode = call(&ProjectsFeature::handleCompanyBrainPut, json{{"brain_root", work.path()}});
  EXPECT_EQ(nomode.status, 400);
  EXPECT_EQ(nomode.error(), "brain_mode must be \"managed\" or \"external\"");

  FakeExchange put = call(&ProjectsFeature::handleCompanyBrainPut,
                          json{{"brain_root", work.path() + "/"}, {"brain_mode", "external"}, {"published_dirs", {"."}}});
  ASSERT_EQ(put.status, 200) << put.reply.dump();
  // The trailing slash sent above is gone, so the stored root compares equal to the plain path.
  EXPECT_EQ(put.reply["brain_root"], work.path());
  EXPECT_TRUE(fs::is_empty(work.path()));  // external: never seeded

  auto vault = feature->kbVaultForCompany();
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->origin, "project-external");
  // Pending changes of the company vault are kept under the home folder, not inside the external
  // folder it points to.
  EXPECT_EQ(vault->pending_dir, home.join("kb-pending/company"));

  // The managed company brain seeds beside other entries.
  fs::create_directories(work.join("managed"));
  // This file makes the folder non-empty. A project registered there without brain fields would
  // become external; in this request the stated mode decides, so seeding goes ahead.
  ASSERT_EQ(::close(::creat(work.join("managed/own.txt").c_str(), 0600)), 0);
  put = call(&ProjectsFeature::handleCompanyBrainPut,
             json{{"brain_root", work.join("managed")}, {"brain_mode", "managed"}});
  ASSERT_EQ(put.status, 200);
  EXPECT_TRUE(fs::exists(work.join("managed/wiki/index.md")));

  // An empty object drops the configured brain and the default applies again. It is company-brain
  // rather than shared-memory because that folder was created earlier in the test.
  put = call(&ProjectsFeature::handleCompanyBrainPut, json::object());
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.reply["brain_root"], home.join("company-brain"));
  EXPECT_EQ(*store::Settings(*st).Setting("kb.company_brain", "absent"), "");

  // A stored folder that vanished makes the Company Brain unavailable.
  ASSERT_OK(store::Settings(*st).SetSetting("kb.company_brain", "{\"brain_root\":\"/gone/away\",\"brain_mode\":\"external\"}"));
  // The reply gives only a short general error, while companyBrainConfig names the folder and the
  // reason. The bad value was written straight to the settings because it has to get past the
  // handler.
  EXPECT_EQ(call(&ProjectsFeature::handleCompanyBrainGet).error(), "company brain unavailable");
  EXPECT_EQ(feature->companyBrainConfig().error().message(),
            "invalid company brain: brain_root \"/gone/away\" is not an existing directory");
}

TEST_F(ProjectsFeatureTest, VaultForRequest) {
  ASSERT_EQ(add("web", work.path()).status, 201);
  std::string id = store::Projects(*st).Project("web")->id;
  FakeExchange ex;
  // Both parameters are set on purpose: company "1" wins over a valid project.
  ex.query = {{"company", "1"}, {"project", "web"}};
  auto v = feature->kbVaultForRequest(ex);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pending_dir, home.join("kb-pending/company"));
  // Resolving the vault also seeds its folder. Nothing else in this test has created
  // shared-memory.
  EXPECT_TRUE(fs::exists(home.join("shared-memory/wiki")));

  // Only "1" was seen to select the company; "true" does not, so the project parameter counts. Its
  // value is trimmed and may be an id.
  ex.query = {{"company", "true"}, {"project", " " + id + " "}};
  v = feature->kbVaultForRequest(ex);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->origin, "project-managed");
  EXPECT_EQ(v->root, work.path());
  EXPECT_EQ(v->spaces.front().dir, work.path());

  ex.query = {{"project", "nope"}};
  v = feature->kbVaultForRequest(ex);
  ASSERT_FALSE(v);
  // The resolver only returns the error. Passing it through http::answer shows that a handler
  // returning it unchanged gives a 404 with a text that does not repeat the requested name.
  http::answer(ex, v.error(), "test route", *Logger::discard());
  EXPECT_EQ(ex.status, 404);
  EXPECT_EQ(ex.error(), "project not found");

  // With neither parameter the request falls to the vault in the home folder, which is seeded on
  // the way like the company one.
  ex.query = {};
  v = feature->kbVaultForRequest(ex);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->origin, "home");
  EXPECT_TRUE(fs::exists(home.join("brain/wiki/index.md")));
}

TEST_F(ProjectsFeatureTest, InjectionForSession) {
  ASSERT_EQ(add("web", work.path(), {{"prompt_prefix", "house rules"}, {"prompt_prefix_on", true}}).status, 201);
  // Without a session id the project's own tuning is used.
  PromptInjection inj = feature->injectionForSession("", "web");
  EXPECT_EQ(inj.prefix, "house rules");
  EXPECT_TRUE(inj.smart);
  // An unknown session with a blank project gives an empty injection rather than an error. The
  // next check shows that project names are matched by exact case.
  EXPECT_TRUE(feature->injectionForSession("9999", " ").empty());
  EXPECT_TRUE(feature->injectionForSession("", "Web").empty());

  store::Session own;
  own.id = "1234";
  own.project = "web";
  own.status = "running";
  own.created_at = own.updated_at = Time::now();
  // The prefix is on but blank, and the suffix has text but is off, so this session has nothing to
  // inject although its tuning is in force.
  own.tuning = store::PromptTuning{"", true, "session suffix", false, 4, false};
  ASSERT_OK(store::Sessions(*st).AddSession(own));
  // Its prefix switch is on: its own (empty) tuning wins over the project's.
  inj = feature->injectionForSession(" 1234 ", "web");
  // empty() is still true with remind_every at 4, so it does not take that number into account.
  // Code that skips an empty injection would skip the interval too.
  EXPECT_TRUE(inj.empty());
  EXPECT_EQ(inj.remind_every, 4);
  // With both switches off the session's tuning no longer counts, even though its suffix text and
  // interval are still stored, and the project's prefix comes back.
  ASSERT_OK(store::Sessions(*st).SetSessionPromptTuning("1234", "", false, "session suffix", false, 4, false));
  EXPECT_EQ(feature->injectionForSession("1234", "web").prefix, "house rules");
}

TEST_F(ProjectsFeatureTest, QuickNotes) {
  ASSERT_EQ(add("web", work.path()).status, 201);
  ASSERT_EQ(add("other", work.path()).status, 201);
  using F = ProjectsFeature;
  // The note handlers trim the project name from the path, unlike the update handler, which
  // answers 404 for " web". The note text is trimmed as well, so a body of blanks counts as no
  // text.
  FakeExchange created = call(&F::handleProjectNotesCreate, json{{"body", "  first  "}}, {{"name", " web "}});
  ASSERT_EQ(created.status, 201) << created.reply.dump();
  EXPECT_EQ(created.reply["body"], "first");
  EXPECT_EQ(created.reply["project"], "web");
  std::string id = std::to_string(created.reply["id"].get<int64_t>());

  EXPECT_EQ(call(&F::handleProjectNotesCreate, json{{"body", "   "}}, {{"name", "web"}}).error(),
            "project note requires text");
  EXPECT_EQ(call(&F::handleProjectNotesCreate, json{{"body", "x"}, {"y", 1}}, {{"name", "web"}}).status, 400);
  EXPECT_EQ(call(&F::handleProjectNotesGet, nullptr, {{"name", "  "}}).error(), "tên dự án không hợp lệ");
  FakeExchange missing = call(&F::handleProjectNotesGet, nullptr, {{"name", "nope"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "project \"nope\" not found");

  for (const char* bad : {"0", "-3", "abc", "", "1x"}) {
    // The id is checked before the body, which here is not even JSON.
    FakeExchange ex;
    // The exchange is built by hand because call() serializes a json value and could not send a
    // broken body. If the body were parsed first, the error would be about JSON and not about the
    // id. "1x" shows that the whole text has to be a number.
    ex.path = {{"name", "web"}, {"id", bad}};
    ex.body = "{";
    http::answer(ex, feature->handleProjectNotesUpdate(ex), "test route", *Logger::discard());
    EXPECT_EQ(ex.error(), "id ghi chú không hợp lệ") << bad;
  }
  // The id exists, but under web. Notes are found by project and id together, and the answer is
  // the same as for a note that is gone.
  FakeExchange foreign = call(&F::handleProjectNotesUpdate, json{{"body", "stolen"}}, {{"name", "other"}, {"id", id}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.error(), "không thấy ghi chú nhanh");

  FakeExchange changed = call(&F::handleProjectNotesUpdate, json{{"body", "second"}}, {{"name", "web"}, {"id", " " + id}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.reply["body"], "second");
  FakeExchange list = call(&F::handleProjectNotesGet, nullptr, {{"name", "web"}});
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.reply.size(), 1u);
  EXPECT_EQ(list.reply[0]["body"], "second");
  // A project without notes answers with an empty array, not null or an error. It also shows that
  // the refused update above did not move the note.
  EXPECT_EQ(call(&F::handleProjectNotesGet, nullptr, {{"name", "other"}}).reply, json::array());

  EXPECT_EQ(call(&F::handleProjectNotesDelete, nullptr, {{"name", "web"}, {"id", id}}).status, 204);
  // Deleting is not silent when repeated: the first call answers 204, the second 404.
  FakeExchange again = call(&F::handleProjectNotesDelete, nullptr, {{"name", "web"}, {"id", id}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "không thấy ghi chú nhanh");
}

TEST_F(ProjectsFeatureTest, ChangeKeepsIdentityAndReplacesTheRest) {
  ASSERT_EQ(add("web", work.path(),
                {{"prompt_prefix", "rules"}, {"prompt_prefix_on", true}, {"remind_every", 7}, {"smart_remind", false}})
                .status,
            201);
  // This has to come after the add. Created earlier, the subfolder would make work non-empty, web
  // would be registered as external, and the "managed" check below would fail. The src folder
  // inside makes full itself non-empty, hence external later on.
  const std::string full = work.join("full");
  fs::create_directories(full + "/src");
  store::Project before = *store::Projects(*st).Project("web");

  // Same folder, no brain fields, no tuning: brain kept, tuning cleared.
  FakeExchange same =
      change("web", {{"name", "web"}, {"path", work.path()}, {"id", "555"}, {"created_at", "2001-01-01T00:00:00Z"}});
  ASSERT_EQ(same.status, 200) << same.reply.dump();
  // id and created_at are accepted in the body but have no effect; the stored values stay.
  EXPECT_EQ(same.reply["id"], before.id);
  EXPECT_EQ(same.reply["created_at"], formatRFC3339Nano(before.created_at));
  EXPECT_EQ(same.reply["brain_mode"], "managed");
  // Tuning is replaced as a whole, not merged. Fields left out go to their defaults: remind_every
  // from 7 to 0, smart_remind from false back to true.
  EXPECT_EQ(same.reply["prompt_prefix"], "");
  EXPECT_EQ(same.reply["prompt_prefix_on"], false);
  EXPECT_EQ(same.reply["remind_every"], 0);
  EXPECT_EQ(same.reply["smart_remind"], true);
  EXPECT_EQ(ipc::toJSON(*store::Projects(*st).Project("web")), same.reply);

  // A new folder, no brain fields: the default brain of that folder.
  FakeExchange moved = change("web", {{"name", "web"}, {"path", full}});
  ASSERT_EQ(moved.status, 200) << moved.reply.dump();
  EXPECT_EQ(moved.reply["brain_root"], full);
  EXPECT_EQ(moved.reply["brain_mode"], "external");
  EXPECT_EQ(moved.reply["published_dirs"], json::array({"."}));

  // current is the name in the path and is matched without trimming, so " web" is not found. An
  // empty error means that only the status is compared.
  struct Case {
    std::string current;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"nope", {{"name", "nope"}, {"path", full}}, 404, "project \"nope\" not found"},
      {" web", {{"name", "web"}, {"path", full}}, 404, "project \" web\" not found"},
      {"web", {{"name", " "}, {"path", full}}, 400, "tên dự án không được để trống"},
      {"web", {{"name", "web"}, {"path", "rel"}}, 400, "path must be absolute"},
      {"web",
       {{"name", "web"}, {"path", full + "/none"}},
       400,
       "path \"" + full + "/none\" is not an existing directory"},
      {"web",
       {{"name", "web"}, {"path", full}, {"brain_mode", "copy"}},
       400,
       "brain_mode must be \"managed\" or \"external\""},
      {"web", {{"name", "web"}, {"path", full}, {"extra", 1}}, 400, ""},
  };
  for (const auto& c : cases) {
    FakeExchange ex = change(c.current, c.body);
    EXPECT_EQ(ex.status, c.status) << c.body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(ex.error(), c.error) << c.body.dump();
    }
  }
  // The row still equals the reply of the last successful change, so none of the refused ones
  // wrote part of its fields.
  EXPECT_EQ(ipc::toJSON(*store::Projects(*st).Project("web")), moved.reply);
}

TEST_F(ProjectsFeatureTest, RenameRefusalsAndCarry) {
  ASSERT_EQ(add("web", work.path()).status, 201);
  ASSERT_EQ(add("other", work.path()).status, 201);
  addSession("1234", "web");
  ASSERT_TRUE(store::CreateProjectNote(*st, "web", "note"));
  // "fresh" is never registered. Its proposal is rejected at once, so what remains under that name
  // is only a decided record, yet it blocks the rename below.
  ASSERT_OK(store::MemProposals(*st).RejectMemTopicProposal(addProposal("fresh")));
  const json stored = ipc::toJSON(*store::Projects(*st).Project("web"));

  // Only now does web count as live; the running row added above does not hold up a rename by
  // itself, as the successful one at the end shows.
  live["web"] = "1234";
  FakeExchange busy = change("web", {{"name", "site"}, {"path", work.path()}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "project \"web\" has live session 1234 — stop it first");
  // Moving the folder alone is not held up by the live session.
  FakeExchange moved = change("web", {{"name", "web"}, {"path", home.path()}});
  EXPECT_EQ(moved.status, 200) << moved.reply.dump();
  live.clear();

  FakeExchange taken = change("web", {{"name", "other"}, {"path", work.path()}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), "project \"other\" already exists");
  // A rejected proposal under the new name still counts as orphan memory.
  FakeExchange orphaned = change("web", {{"name", "fresh"}, {"path", work.path()}});
  EXPECT_EQ(orphaned.status, 409);
  EXPECT_EQ(orphaned.error(), "tên dự án \"fresh\" còn bộ nhớ mồ côi — chọn tên khác");
  // The refused renames left the session with its old project.
  EXPECT_EQ(store::Sessions(*st).Session("1234")->project, "web");

  FakeExchange renamed = change("web", {{"name", " site "}, {"path", work.path()}});
  ASSERT_EQ(renamed.status, 200) << renamed.reply.dump();
  EXPECT_EQ(renamed.reply["name"], "site");
  EXPECT_EQ(renamed.reply["id"], stored["id"]);
  EXPECT_TRUE(store::Projects(*st).Project("web").error().is(store::ErrNotFound));
  // A rename carries the rows that refer to the project by name. The notes are moved, not copied:
  // one under the new name, none under the old.
  EXPECT_EQ(store::Sessions(*st).Session("1234")->project, "site");
  EXPECT_EQ(store::ProjectNotes(*st, "site", 100)->size(), 1u);
  EXPECT_EQ(*store::CountProjectNotes(*st, "web"), 0);
}

// All four obstacles are set up at once, so each answer shows which guard runs first: live
// session, stored sessions, memory and proposals, then quick notes. The exited session still
// counts as a stored one.
TEST_F(ProjectsFeatureTest, RemoveGuardsInOrder) {
  ASSERT_EQ(add("web", work.path()).status, 201);
  addSession("1234", "web", "exited");
  const int64_t pid = addProposal("web");
  auto note = store::CreateProjectNote(*st, "web", "note");
  ASSERT_TRUE(note);

  live["web"] = "1234";
  FakeExchange ex = remove("web");
  EXPECT_EQ(ex.status, 409);
  EXPECT_EQ(ex.error(), "project \"web\" has live session 1234 — stop it first");
  live.clear();
  // Each guard in turn, lifted once it has answered.
  ex = remove("web");
  EXPECT_EQ(ex.status, 409);
  EXPECT_EQ(ex.error(), "dự án \"web\" còn 1 cuộc chat — xoá chúng trước, nếu không chúng thành mồ côi");
  ASSERT_OK(store::Sessions(*st).DeleteSession("1234"));
  ex = remove("web");
  EXPECT_EQ(ex.status, 409);
  EXPECT_EQ(ex.error(), "dự án \"web\" còn 1 bản ghi bộ nhớ hoặc đề xuất — xoá chúng trước");
  // Rejecting is enough to lift this guard, since only the pending proposal held up the removal.
  // For a rename target, a rejected proposal still blocks.
  ASSERT_OK(store::MemProposals(*st).RejectMemTopicProposal(pid));
  ex = remove("web");
  EXPECT_EQ(ex.status, 409);
  EXPECT_EQ(ex.error(), "dự án \"web\" còn 1 ghi chú nhanh — xoá chúng trước");
  EXPECT_TRUE(store::Projects(*st).Project("web"));
  ASSERT_OK(store::DeleteProjectNote(*st, "web", note->id));

  ex = remove("web");
  EXPECT_EQ(ex.status, 204) << ex.reply.dump();
  EXPECT_TRUE(store::Projects(*st).Project("web").error().is(store::ErrNotFound));
  // Removing a project deletes its registration only; the seeded files stay in the folder.
  EXPECT_TRUE(fs::exists(work.join("wiki/index.md")));
  ex = remove("web");
  // No rows are left under the name, so the guards pass and the missing project is reported.
  EXPECT_EQ(ex.status, 404);
  EXPECT_EQ(ex.error(), "project \"web\" not found");
  // Stored sessions under a name never registered still answer first.
  addSession("4321", "ghost", "exited");
  EXPECT_EQ(remove("ghost").status, 409);
}

}  // namespace
}  // namespace tv::projects
