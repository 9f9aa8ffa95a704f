// The file viewer and the folder picker on the real daemon: registration,
// serving and listing, all confined to the allowed folders (the user's home,
// registered projects, the temporary folder, live sessions' folders inside
// those, and in the daemon's home only its vault and worktrees); a place
// outside them is refused as such, whether anything is there or not.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void putFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string urlQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A whole 1x1 PNG: libmagic needs the header chunk, not only the signature.
std::string tinyPNG() {
  const std::string hex =
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000c49444154789c6360606000000004"
      "0001f61738550000000049454e44ae426082";
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class ViewsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    user = tmp.join("user");
    home = user + "/.tellvane";
    project = tmp.join("project");
    tmpdir = tmp.join("tmpdir");
    outside = tmp.join("outside");
    for (const std::string& d : {user, home, project, tmpdir, outside, home + "/brain"}) fs::create_directories(d);
    putFile(outside + "/secret", "outside-secret");
    putFile(home + "/brain/note.md", "vault");
    ASSERT_OK(test::seedHome(home, {test::projectRow("demo", project)}, {}));
    test::DaemonOptions o;
    o.home = home;
    o.env = {"HOME=" + user, "TMPDIR=" + tmpdir};
    daemon = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }

  test::RawReply addView(const std::string& path) const {
    return daemon->call("POST", "/view", json{{"path", path}}.dump());
  }
  json mustAdd(const std::string& path) const {
    auto r = addView(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body);
  }
  json list() const { return json::parse(daemon->call("GET", "/view").body); }
  test::RawReply file(const std::string& id, std::vector<std::string> headers = {}) const {
    return daemon->call("GET", "/view/file/" + id,
                        test::CallOptions().withToken(daemon->token()).withHeaders(std::move(headers)));
  }
  test::RawReply dirs(const std::string& query) const { return daemon->call("GET", "/fs/dirs" + query); }
  static std::string errorOf(const test::RawReply& r) { return json::parse(r.body).value("error", ""); }

  test::TempDir tmp;
  std::string user, home, project, tmpdir, outside;
  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(ViewsE2E, RegistrationRefusals) {
  putFile(user + "/ok.txt", "ok");
  fs::create_symlink(outside + "/secret", user + "/link-out");
  ASSERT_EQ(::mkfifo((user + "/pipe").c_str(), 0600), 0);
  fs::create_directories(user + "/folder");
  struct Case {
    std::string path, error;
  };
  const std::string cannot = "không mở được tệp ";
  const std::string roots = ": ngoài các thư mục được phép: " + user + ", " + project + ", " + tmpdir + ", " + home + "/brain";
  const std::vector<Case> cases = {
      {"", "thiếu đường dẫn tệp"},
      {"   ", "thiếu đường dẫn tệp"},
      {"rel/ok.txt", "đường dẫn phải tuyệt đối: rel/ok.txt"},
      {" ./ok.txt ", "đường dẫn phải tuyệt đối: ./ok.txt"},
      {"/etc/hostname", cannot + "\"/etc/hostname\"" + roots},
      {"/etc/no-such-file", cannot + "\"/etc/no-such-file\"" + roots},
      {user + "/../outside/secret", cannot + "\"" + outside + "/secret\"" + roots},
      {user + "/link-out", cannot + "\"" + user + "/link-out\"" + roots},
      {user + "/pipe", cannot + "\"" + user + "/pipe\""},
      {user + "/folder/", cannot + "\"" + user + "/folder\""},
      {user + "/missing", cannot + "\"" + user + "/missing\""},
      {home + "/token", cannot + "\"" + home + "/token\"" + roots},
      {home + "/brain/../token", cannot + "\"" + home + "/token\"" + roots},
      {home + "/tellvane.db", cannot + "\"" + home + "/tellvane.db\"" + roots},
      {home + "/no-such-file", cannot + "\"" + home + "/no-such-file\"" + roots},
  };
  for (const Case& c : cases) {
    auto r = addView(c.path);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.path;
  }
  EXPECT_EQ(list(), json::array());
}

TEST_F(ViewsE2E, RegistrationCleansKindsAndKeepsTwenty) {
  putFile(user + "/a/b.PNG", "png");
  putFile(project + "/Makefile", "all:");
  putFile(tmpdir + "/clip.webm", "v");
  json e = mustAdd("  " + user + "//a/./x/../b.PNG  ");
  EXPECT_EQ(e["path"], user + "/a/b.PNG");
  EXPECT_EQ(e["name"], "b.PNG");
  EXPECT_EQ(e["kind"], "image");
  EXPECT_EQ(e["size"], 3);
  EXPECT_EQ(e["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(mustAdd(project + "/Makefile")["kind"], "text");
  EXPECT_EQ(mustAdd(tmpdir + "/clip.webm")["kind"], "video");
  EXPECT_EQ(mustAdd(home + "/brain/note.md")["kind"], "text");

  // Names differing only in case are two files here.
  putFile(user + "/a.png", "lower");
  putFile(user + "/A.png", "upper");
  json lower = mustAdd(user + "/a.png");
  mustAdd(user + "/A.png");
  json again = mustAdd(user + "/a.png");
  EXPECT_NE(again["id"], lower["id"]);
  json l = list();
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0]["path"], user + "/a.png");
  EXPECT_EQ(l[1]["path"], user + "/A.png");
  auto old = file(lower["id"]);
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(errorOf(old), "không còn tệp này trong trình xem");

  for (int i = 0; i < 21; ++i) {
    std::string p = fmt::format("{}/many/f{:02}.txt", user, i);
    putFile(p, "x");
    mustAdd(p);
  }
  l = list();
  ASSERT_EQ(l.size(), 20u);
  EXPECT_EQ(l[0]["name"], "f20.txt");
  EXPECT_EQ(l[19]["name"], "f01.txt");
}

TEST_F(ViewsE2E, ServingTypesAndHeaders) {
  struct Case {
    std::string name, content, type;
    bool sandboxed;
  };
  const std::vector<Case> cases = {
      {"page.html", "<script>alert(1)</script>", "text/plain; charset=utf-8", true},
      {"data.xml", "<a/>", "text/plain; charset=utf-8", true},
      {"app.mjs", "export {}", "text/plain; charset=utf-8", true},
      {"pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml", true},
      {"doc.pdf", "%PDF-1.4\n", "application/pdf", false},
      {"noext", "<!DOCTYPE html><html><body>x</body></html>", "text/plain; charset=utf-8", true},
      {"image.unknownext", tinyPNG(), "image/png", true},
  };
  for (const Case& c : cases) {
    putFile(user + "/" + c.name, c.content);
    json e = mustAdd(user + "/" + c.name);
    auto r = file(e["id"]);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.content) << c.name;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.header("Content-Security-Policy"), c.sandboxed ? "sandbox" : "") << c.name;
    EXPECT_EQ(r.header("Content-Disposition"), "inline; filename=\"" + c.name + "\"") << c.name;
  }

  putFile(user + "/q\"b\\s.txt", "q");
  EXPECT_EQ(file(mustAdd(user + "/q\"b\\s.txt")["id"]).header("Content-Disposition"),
            "inline; filename=\"q\\\"b\\\\s.txt\"");
  putFile(user + "/line\nbreak.txt", "q");
  EXPECT_EQ(file(mustAdd(user + "/line\nbreak.txt")["id"]).header("Content-Disposition"),
            "inline; filename=\"linebreak.txt\"");
  putFile(user + "/ảnh.txt", "q");
  EXPECT_EQ(file(mustAdd(user + "/ảnh.txt")["id"]).header("Content-Disposition"),
            "inline; filename=\"ảnh.txt\"; filename*=UTF-8''%E1%BA%A3nh.txt");

  // A range, and the current bytes of a file that grew.
  putFile(user + "/grow.txt", "0123456789");
  json g = mustAdd(user + "/grow.txt");
  putFile(user + "/grow.txt", "0123456789abcdef");
  EXPECT_EQ(file(g["id"]).body, "0123456789abcdef");
  auto part = file(g["id"], {"Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(list()[0]["size"], 10);
}

TEST_F(ViewsE2E, ServingRefusesWhatChangedAfterRegistration) {
  putFile(user + "/ok.txt", "fine");
  fs::create_symlink(user + "/ok.txt", user + "/moving");
  json moving = mustAdd(user + "/moving");
  EXPECT_EQ(file(moving["id"]).body, "fine");
  fs::remove(user + "/moving");
  fs::create_symlink(outside + "/secret", user + "/moving");
  auto out = file(moving["id"]);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body.find("outside-secret"), std::string::npos);
  EXPECT_EQ(out.header("Content-Type").rfind("text/plain", 0), 0u);

  putFile(user + "/becomes-pipe", "x");
  json pipe = mustAdd(user + "/becomes-pipe");
  fs::remove(user + "/becomes-pipe");
  ASSERT_EQ(::mkfifo((user + "/becomes-pipe").c_str(), 0600), 0);
  EXPECT_EQ(file(pipe["id"]).status, 403);  // answered at once, no writer needed

  putFile(user + "/gone.txt", "x");
  json gone = mustAdd(user + "/gone.txt");
  fs::remove(user + "/gone.txt");
  auto r = file(gone["id"]);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(list().size(), 3u);  // still listed
}

TEST_F(ViewsE2E, PickerListsOrderTypesAndCuts) {
  for (const char* d : {"b", "C", "a", ".hidden"}) fs::create_directories(user + "/pick/" + d);
  putFile(user + "/pick/file.txt", "12345");
  fs::create_symlink(user + "/pick/a", user + "/pick/dirlink");
  fs::create_symlink(outside, user + "/pick/outlink");
  for (int i = 0; i < 501; ++i) fs::create_directories(fmt::format("{}/big/d{:03}", user, i));
  fs::create_directories(user + "/empty");

  json top = json::parse(dirs("?path=" + urlQuery(user + "/pick") + "&files=1").body);
  std::vector<std::string> names;
  for (const json& d : top["dirs"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "C", "a", "b"}));
  EXPECT_EQ(top["dirs"][1]["path"], user + "/pick/C");
  std::vector<std::string> files;
  for (const json& f : top["files"]) files.push_back(f["name"]);
  EXPECT_EQ(files, (std::vector<std::string>{"dirlink", "file.txt", "outlink"}));
  EXPECT_EQ(top["files"][1]["size"], 5);
  EXPECT_EQ(top["parent"], user);
  EXPECT_EQ(top["path"], user + "/pick");
  EXPECT_FALSE(top.contains("truncated"));
  EXPECT_EQ(top["drives"][0], user);

  json folders_only = json::parse(dirs("?path=" + urlQuery(user + "/pick") + "&files=true").body);
  EXPECT_FALSE(folders_only.contains("files"));

  json big = json::parse(dirs("?path=" + urlQuery(user + "/big")).body);
  EXPECT_EQ(big["dirs"].size(), 500u);
  EXPECT_EQ(big["dirs"][499]["name"], "d499");
  EXPECT_EQ(big["truncated"], true);

  json empty = json::parse(dirs("?path=" + urlQuery(user + "/empty") + "&files=1").body);
  EXPECT_EQ(empty["dirs"], json::array());
  EXPECT_FALSE(empty.contains("files"));

  // The home folder is the start; its parent is outside every root.
  json start = json::parse(dirs("").body);
  EXPECT_EQ(start["path"], user);
  EXPECT_FALSE(start.contains("parent"));
  json proj = json::parse(dirs("?path=" + urlQuery(project)).body);
  EXPECT_FALSE(proj.contains("parent"));
}

TEST_F(ViewsE2E, PickerStaysInsideTheAllowedFolders) {
  putFile(user + "/plain.txt", "x");
  fs::create_symlink(outside, user + "/outlink");
  const std::string roots = ": ngoài các thư mục được phép: " + user + ", " + project + ", " + tmpdir + ", " + home + "/brain";
  struct Case {
    std::string path, shown;  // shown: the cleaned path of an outside refusal, "" for a missing folder
  };
  for (const Case& c : std::vector<Case>{{"/etc", "/etc"},
                                         {"/", "/"},
                                         {"/no-such-folder", "/no-such-folder"},
                                         {outside, outside},
                                         {user + "/../outside", outside},
                                         {user + "/outlink", user + "/outlink"},
                                         {home, home},
                                         {home + "/logs", home + "/logs"},
                                         {user + "/plain.txt", ""},
                                         {user + "/missing", ""}}) {
    auto r = dirs("?path=" + urlQuery(c.path));
    EXPECT_EQ(r.status, c.shown.empty() ? 404 : 403) << c.path << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.shown.empty() ? "không mở được thư mục này"
                                          : "không mở được thư mục \"" + c.shown + "\"" + roots)
        << c.path;
  }
  EXPECT_EQ(dirs("?path=" + urlQuery(home + "/brain")).status, 200);
  json t = json::parse(dirs("?path=" + urlQuery(tmpdir)).body);
  EXPECT_EQ(t["path"], tmpdir);
}

// A live session's folder and the roots: a session started in "/" (or
// anywhere outside the allowed folders) opens nothing new to /view or
// /fs/dirs, which say the path lies outside the allowed folders; a session
// inside a root shows in the picker's roots.
class ViewsSessionRootsE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    user_ = tmp_.join("user");
    tmpdir_ = tmp_.join("tmpdir");
    for (const std::string& d : {user_, tmpdir_, tmp_.join("elsewhere"), work_ + "/sub"}) fs::create_directories(d);
    test::writeFile(tmp_.join("elsewhere/secret.txt"), "secret");
    ASSERT_NO_FATAL_FAILURE(startDaemon({"HOME=" + user_, "TMPDIR=" + tmpdir_}));
  }
  std::string spawnIn(const std::string& cwd) {
    const test::RawReply r = call("POST", "/sessions", json{{"project", "demo"}, {"cwd", cwd}}.dump());
    json s = spawned(r);
    EXPECT_TRUE(s.is_object() && s.contains("id")) << r.status << " " << r.body << "\n" << daemonOutput();
    const std::string sid = s.value("id", "");
    EXPECT_TRUE(test::eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    return sid;
  }
  static std::string errorOf(const test::RawReply& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }

  std::string user_, tmpdir_;
};

TEST_F(ViewsSessionRootsE2E, ASessionOutsideTheRootsOpensNothing) {
  spawnIn("/");
  spawnIn(tmp_.join("elsewhere"));
  spawnIn(work_ + "/sub");
  // The roots: the session inside the project is one of them, "/" and the
  // other folder are not.
  auto listed = call("GET", "/fs/dirs?path=" + work_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> drives = json::parse(listed.body)["drives"];
  ASSERT_GE(drives.size(), 4u) << listed.body;
  EXPECT_EQ(std::vector<std::string>(drives.begin(), drives.begin() + 3),
            (std::vector<std::string>{user_, work_, tmpdir_}));
  EXPECT_EQ(drives.back(), work_ + "/sub");
  EXPECT_EQ(std::count(drives.begin(), drives.end(), "/"), 0);
  EXPECT_EQ(std::count(drives.begin(), drives.end(), tmp_.join("elsewhere")), 0);
  const std::string outside = "ngoài các thư mục được phép: " + joinStrings(drives, ", ");

  struct Case {
    std::string path, error;
  };
  for (const Case& c : std::vector<Case>{
           {"/etc/hostname", "không mở được tệp \"/etc/hostname\": " + outside},
           {"/etc/no-such-file", "không mở được tệp \"/etc/no-such-file\": " + outside},
           {tmp_.join("elsewhere/secret.txt"), "không mở được tệp \"" + tmp_.join("elsewhere/secret.txt") + "\": " + outside},
           {work_ + "/missing.txt", "không mở được tệp \"" + work_ + "/missing.txt\""},
       }) {
    auto r = call("POST", "/view", json{{"path", c.path}}.dump());
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.path;
  }

  for (const std::string& dir : {std::string("/"), std::string("/etc"), tmp_.join("elsewhere")}) {
    auto r = call("GET", "/fs/dirs?path=" + dir);
    EXPECT_EQ(r.status, 403) << dir << ": " << r.body;
    EXPECT_EQ(errorOf(r), "không mở được thư mục \"" + dir + "\": " + outside) << dir;
  }
  auto missing = call("GET", "/fs/dirs?path=" + work_ + "/nope");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(errorOf(missing), "không mở được thư mục này");
}

}  // namespace
}  // namespace tv
