// The file viewer and the folder picker on the real daemon: registration,
// serving and listing, all confined to the allowed folders (the user's home,
// registered projects, live sessions' folders, the temporary folder, and in
// the daemon's home only its vault and worktrees).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/http_client.h"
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
  const std::vector<Case> cases = {
      {"", "thiếu đường dẫn tệp"},
      {"   ", "thiếu đường dẫn tệp"},
      {"rel/ok.txt", "đường dẫn phải tuyệt đối: rel/ok.txt"},
      {" ./ok.txt ", "đường dẫn phải tuyệt đối: ./ok.txt"},
      {"/etc/hostname", cannot + "\"/etc/hostname\""},
      {user + "/../outside/secret", cannot + "\"" + outside + "/secret\""},
      {user + "/link-out", cannot + "\"" + user + "/link-out\""},
      {user + "/pipe", cannot + "\"" + user + "/pipe\""},
      {user + "/folder/", cannot + "\"" + user + "/folder\""},
      {user + "/missing", cannot + "\"" + user + "/missing\""},
      {home + "/token", cannot + "\"" + home + "/token\""},
      {home + "/brain/../token", cannot + "\"" + home + "/token\""},
      {home + "/tellvane.db", cannot + "\"" + home + "/tellvane.db\""},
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
  for (const std::string& path :
       {std::string("/etc"), std::string("/"), outside, user + "/../outside", user + "/outlink", home,
        home + "/logs", user + "/plain.txt", user + "/missing"}) {
    auto r = dirs("?path=" + urlQuery(path));
    EXPECT_EQ(r.status, 404) << path << ": " << r.body;
    EXPECT_EQ(errorOf(r), "không mở được thư mục này") << path;
  }
  EXPECT_EQ(dirs("?path=" + urlQuery(home + "/brain")).status, 200);
  json t = json::parse(dirs("?path=" + urlQuery(tmpdir)).body);
  EXPECT_EQ(t["path"], tmpdir);
}

}  // namespace
}  // namespace tv
