// The project-file routes on the real daemon over HTTP: listing, reading,
// downloads, actions with the trash, and the read-only Git view, on
// temporary project folders. Nothing outside a project is ever touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The reply text for a path that goes through a symlink. It also shows up as the tail of
// kActionFailed, when a rename destination or the trash folder turns out to be a link.
constexpr const char* kLinkRefused = "Không thao tác qua symlink";
// Only the fixed front part of the message: the daemon puts the cause after the colon. Tests
// compare prefix plus cause where the cause is the daemon's own text, and otherwise check just the
// prefix.
constexpr const char* kActionFailed =
    "Không hoàn tất thao tác; đích có thể đã tồn tại, đang bị khóa hoặc ổ đĩa không hỗ trợ: ";

// Runs git through the shell. The folder is wrapped in single quotes, so it must not contain one
// itself, while args is left bare so that the shell splits it into words. The identity comes from
// -c options, so commits work on a machine with no git user configured. A failed ASSERT leaves
// only this helper; the calling test goes on.
void git(const std::string& dir, const std::string& args) {
  std::string cmd = fmt::format("git -C '{}' -c user.email=t@example.com -c user.name=t {} >/dev/null 2>&1", dir, args);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Creates missing parent folders and replaces what the file held. The stream is a temporary, so it
// is flushed and closed by the end of the statement and the next line can already rely on the
// file.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Percent-encodes a path for use in a query, byte by byte, keeping slashes readable: "b?" becomes
// "b%3F" and "*" becomes "%2A". The loop variable is unsigned because isalnum is undefined for
// negative values, and so that bytes from 0x80 up print as two hex digits.
std::string q(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// SetUp only prepares folders and the seeded home; a test lays out its files first and then calls
// start() itself. That leaves room to shape the project tree, the git configuration and the
// daemon's environment before the daemon runs.
class ProjectFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.join("home");
    work = tmp.join("work");
    repo = tmp.join("repo");
    outside = tmp.join("outside");
    // The nested folder is needed because it is registered below as a project of its own, one that
    // lies inside a repository without being its top.
    for (const std::string& d : {home, work, repo + "/sub", outside}) fs::create_directories(d);
    put(outside + "/secret", "outside");
    // The demo row also carries the id 101, and the listing test reaches the same folder by either
    // value.
    ASSERT_OK(test::seedHome(home,
                             {test::projectRow("demo", work, Time::now(), "101"), test::projectRow("repo", repo),
                              test::projectRow("sub", repo + "/sub")},
                             {}));
  }

  // Must run before any request helper, since they all go through the daemon pointer. The entries
  // in env are handed to the daemon process; on failure the message joins the start error with the
  // daemon's output.
  void start(std::vector<std::string> env = {}) {
    test::DaemonOptions o;
    o.home = home;
    o.env = std::move(env);
    daemon = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }

  test::RawReply get(const std::string& path, std::vector<std::string> headers = {}) const {
    return daemon->call("GET", path, test::CallOptions().withToken(daemon->token()).withHeaders(std::move(headers)));
  }
  // Uses EXPECT because the ASSERT macros need a function that returns void. A wrong status is
  // therefore recorded and parsing still goes on; a body that is not JSON throws, which gtest
  // reports as a failure of the test.
  json getJSON(const std::string& path, int want = 200) const {
    auto r = get(path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body);
  }
  // The project goes into the URL as it is, so it has to be a plain name; the body is sent as
  // serialized JSON.
  test::RawReply action(const json& body, const std::string& project = "demo") const {
    return daemon->call("POST", "/project-files/action?project=" + project, body.dump());
  }
  // A reply without an error field gives an empty string, so a comparison with an expected message
  // fails instead of throwing.
  static std::string errorOf(const test::RawReply& r) { return json::parse(r.body).value("error", ""); }
  // Asks the reading route, so it works only for files that route accepts: UTF-8 text of at most 1
  // MiB. The value describes the file at the time of the call and goes stale with the next save.
  std::string revisionOf(const std::string& path) const {
    return getJSON("/project-file?project=demo&path=" + q(path))["revision"];
  }
  json trash() const { return getJSON("/project-files?project=demo&trash=1"); }

  // Declared before the daemon on purpose of order: members are destroyed in reverse, so the
  // daemon object goes first and the folder it works in is removed after it.
  test::TempDir tmp;
  std::string home, work, repo, outside;
  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(ProjectFilesE2E, ListingOrderCapsAndWhatIsNeverListed) {
  // Each file holds its own name, which is why "b" is expected to have size 1 further down.
  for (const char* f : {"b", "A", "c"}) put(work + "/" + f, f);
  fs::create_directories(work + "/z");
  // From here to the pipe come the things that must stay out of the listing: internal folders, a
  // leftover edit draft, links to a folder and to a file, and a FIFO. The capital T in one name
  // shows that internal names are matched without regard to case.
  fs::create_directories(work + "/.git");
  fs::create_directories(work + "/.tellvane-file-trash");
  fs::create_directories(work + "/.Tellvane");
  put(work + "/.tellvane-edit-0123", "draft");
  fs::create_symlink(outside, work + "/lnk");
  fs::create_symlink("b", work + "/blink");
  ASSERT_EQ(::mkfifo((work + "/pipe").c_str(), 0600), 0);
  fs::create_directories(work + "/empty");
  // One folder is a single entry over the cap of 2000 and the next is exactly at it. Only the
  // first may be marked truncated, so reaching the cap alone must not set the flag.
  for (int i = 0; i < 2001; ++i) put(fmt::format("{}/many/f{:04}", work, i), "");
  for (int i = 0; i < 2000; ++i) put(fmt::format("{}/full/f{:04}", work, i), "");
  start();

  // Four ways to name the project root: no path, an empty path, a dot, and an explicit trash=0.
  // They must give the same listing.
  for (std::string path : {"/project-files?project=demo", "/project-files?project=demo&path=",
                                  "/project-files?project=101&path=.", "/project-files?project=demo&trash=0"}) {
    json top = getJSON(path);
    EXPECT_EQ(top["path"], ".") << path;
    std::vector<std::string> names;
    for (const json& e : top["entries"]) names.push_back(e["name"]);
    // Folders come before files, each group sorted by name.
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "full", "many", "z", "A", "b", "c"})) << path;
    EXPECT_EQ(top["truncated"], false);
    EXPECT_EQ(top["ignore_available"], false);  // not a repository
  }
  // Index 5 follows from the order just checked: four folders at 0 to 3, "A" at 4, then "b".
  json b = getJSON("/project-files?project=demo")["entries"][5];
  EXPECT_EQ(b["path"], "b");
  EXPECT_EQ(b["directory"], false);
  EXPECT_EQ(b["size"], 1);
  EXPECT_FALSE(b.contains("ignored"));
  // The listing and the reading route must agree on the revision, so a client can act on a file
  // straight from a listing without opening it first.
  EXPECT_EQ(b["revision"], revisionOf("b"));
  auto modified = parseRFC3339(b["modified"].get<std::string>());
  ASSERT_OK(modified);
  struct stat st {};
  ASSERT_EQ(::stat((work + "/b").c_str(), &st), 0);
  // Compared down to the nanosecond, so a timestamp cut to whole seconds or milliseconds would
  // fail here.
  EXPECT_EQ(modified->unixNano(), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);

  json many = getJSON("/project-files?project=demo&path=many");
  EXPECT_EQ(many["path"], "many");
  EXPECT_EQ(many["truncated"], true);
  EXPECT_EQ(many["entries"].size(), 2000u);
  // Entry paths are relative to the project, not to the listed folder. The name is taken from the
  // reply because the test does not fix which 2000 of the 2001 files are returned.
  EXPECT_EQ(many["entries"][0]["path"], "many/" + many["entries"][0]["name"].get<std::string>());
  json full = getJSON("/project-files?project=demo&path=full");
  EXPECT_EQ(full["truncated"], false);
  EXPECT_EQ(full["entries"].size(), 2000u);
  json empty = getJSON("/project-files?project=demo&path=empty");
  // An empty folder must give an empty array, not null. It also reports ignore marks as available,
  // unlike the root listing of the same project, which is no repository.
  EXPECT_EQ(empty["entries"], json::array());
  EXPECT_EQ(empty["ignore_available"], true);

  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"project=nope", 400, "Chọn dự án đã đăng ký"},
      {"path=lnk", 400, kLinkRefused},
      {"path=lnk/x", 400, kLinkRefused},
      {"path=missing", 404, "Không mở được thư mục"},
      {"path=b", 400, "Đường dẫn không phải thư mục đọc được"},
      {"path=.git", 400, "Không truy cập thư mục nội bộ hoặc đường dẫn vượt dự án"},
      {"path=../outside", 400, "Đường dẫn phải nằm trong dự án"},
  };
  for (const Case& c : cases) {
    // Rows that choose their own project are used as they stand; the others get demo put in front.
    std::string path = "/project-files?" + (c.query.starts_with("project=") ? c.query : "project=demo&" + c.query);
    auto r = get(path);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(errorOf(r), c.error) << c.query;
    // Error replies must forbid caching too, or a client could go on showing a refusal after the
    // folder has changed.
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.query;
  }
}

TEST_F(ProjectFilesE2E, ReadingTextImagesAndDownloads) {
  // Exactly 1,048,576 bytes. The limit is inclusive: this size is readable, and one byte more
  // gives 413.
  const std::string mib(1024 * 1024, 'a');
  put(work + "/exact.txt", mib);
  put(work + "/over.txt", mib + "a");
  // The explicit length keeps the NUL and the byte after it; built from the bare literal, the
  // string would end after "a".
  put(work + "/zero.txt", std::string("a\0b", 3));
  // A lone 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that never follows,
  // so the file is invalid as UTF-8 even without a NUL.
  put(work + "/latin1.txt", "caf\xe9");
  put(work + "/empty.txt", "");
  put(work + "/vi.md", "Xin chào\n");
  put(work + "/icon.svg", "<svg/>");
  put(work + "/digits.bin", "0123456789abcdefghij");
  fs::create_directories(work + "/dir");
  // Opening a FIFO for reading normally blocks until a writer appears, so the row for it also
  // shows that the route answers instead of hanging.
  ASSERT_EQ(::mkfifo((work + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(outside + "/secret", work + "/slink");
  {
    // Growing an empty file with resize_file fills it with zeros without writing 20 MiB of data.
    // The photo is exactly at the image limit and the other file one byte over. The upper-case
    // extension checks that the type is found regardless of case, and the zero content that it
    // comes from the name.
    std::ofstream(work + "/photo.JPG").close();
    fs::resize_file(work + "/photo.JPG", 20 * 1024 * 1024);
    std::ofstream(work + "/big.png").close();
    fs::resize_file(work + "/big.png", 20 * 1024 * 1024 + 1);
  }
  start();

  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"exact.txt", 200, ""},
      {"over.txt", 413, "File lớn hơn 1 MiB; dùng tải xuống"},
      {"zero.txt", 415, "File nhị phân hoặc không phải UTF-8; dùng tải xuống"},
      {"latin1.txt", 415, "File nhị phân hoặc không phải UTF-8; dùng tải xuống"},
      {"empty.txt", 200, ""},
      {".", 400, "Chọn file, không chọn thư mục gốc"},
      {"slink", 400, kLinkRefused},
      {"missing.txt", 404, "Không mở được file"},
      {"dir", 400, "Chọn file thường"},
      {"pipe", 400, "Chọn file thường"},
  };
  for (const Case& c : cases) {
    auto r = get("/project-file?project=demo&path=" + q(c.path));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.path;
    }
  }
  json vi = getJSON("/project-file?project=demo&path=vi.md");
  EXPECT_EQ(vi["path"], "vi.md");
  EXPECT_EQ(vi["content"], "Xin chào\n");
  // Size counts bytes, not characters: nine characters including the newline, with "à" taking two
  // bytes, make 10.
  EXPECT_EQ(vi["size"], 10);
  EXPECT_EQ(getJSON("/project-file?project=demo&path=empty.txt")["content"], "");
  EXPECT_EQ(getJSON("/project-file?project=demo&path=exact.txt")["content"].get<std::string>().size(), mib.size());

  // Images: the table's types up to 20 MiB; a range keeps the transfer short.
  auto photo = get("/project-file?project=demo&path=photo.JPG&image=1", {"Range: bytes=0-3"});
  EXPECT_EQ(photo.status, 206);
  EXPECT_EQ(photo.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(photo.header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(photo.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(photo.header("Cache-Control"), "no-store");
  // The file is all zeros, so bytes 0 to 3 come back as four NULs.
  EXPECT_EQ(photo.body, std::string(4, '\0'));
  // One refusal for each reason: a vector format, a raster type one byte over the limit, and a
  // file that is no image. They share one message.
  for (const char* refused : {"icon.svg", "big.png", "vi.md"}) {
    auto r = get(fmt::format("/project-file?project=demo&path={}&image=1", refused));
    EXPECT_EQ(r.status, 400) << refused;
    EXPECT_EQ(errorOf(r), "Chỉ xem ảnh raster tối đa 20 MiB") << refused;
  }

  // Downloads: whole, one range, an unsatisfiable range, download before image.
  auto whole = get("/project-file?project=demo&path=digits.bin&download=1&image=1");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=digits.bin");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(whole.header("Last-Modified").empty());
  // Range ends are inclusive, so 0-9 is ten bytes out of the 20.
  auto part = get("/project-file?project=demo&path=digits.bin&download=1", {"Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/20");
  // The start lies past the end of the 20-byte file, so nothing can be sent; the reply gives the
  // real length so that a client can ask again.
  auto bad = get("/project-file?project=demo&path=digits.bin&download=1", {"Range: bytes=100-200"});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("Content-Range"), "bytes */20");
  // Sends back the date from the first download. The file has not changed since, so the answer is
  // 304.
  auto fresh = get("/project-file?project=demo&path=digits.bin&download=1",
                   {"If-Modified-Since: " + whole.header("Last-Modified")});
  EXPECT_EQ(fresh.status, 304);
  EXPECT_EQ(get("/project-file?project=demo&path=vi.md&download=1").header("Content-Disposition"),
            "attachment; filename=vi.md");
}

TEST_F(ProjectFilesE2E, SaveCreateMkdirAndRename) {
  put(work + "/a.txt", "one");
  // A mode other than the 0644 given to new files, so that a save which lost the old permissions
  // would be noticed.
  fs::permissions(work + "/a.txt", static_cast<fs::perms>(0640));
  put(work + "/b.txt", "bee");
  fs::create_directories(work + "/d");
  start();

  std::string rev = revisionOf("a.txt");
  auto saved = action({{"action", "save"}, {"path", "a.txt"}, {"content", "two"}, {"revision", rev}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body), (json{{"ok", true}, {"path", "a.txt"}}));
  EXPECT_EQ(saved.header("Cache-Control"), "no-store");
  EXPECT_EQ(test::readFile(work + "/a.txt"), "two");
  EXPECT_EQ(fs::status(work + "/a.txt").permissions(), static_cast<fs::perms>(0640));
  // The revision from before the save no longer fits, and an empty one must not count as
  // permission to skip the check. Both have to leave "two" on disk.
  for (const std::string& stale : {rev, std::string()}) {
    auto again = action({{"action", "save"}, {"path", "a.txt"}, {"content", "three"}, {"revision", stale}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(errorOf(again), "File đã thay đổi; đọc lại trước khi thao tác");
  }
  EXPECT_EQ(test::readFile(work + "/a.txt"), "two");
  // Neither the successful save nor the two refused ones may leave a draft behind in the folder.
  for (const auto& e : fs::directory_iterator(work))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tellvane-edit-")) << e.path();

  // An empty error means the full text is not compared: for a 409 the loop still checks the fixed
  // prefix, for a 400 only the status. The revisions of a.txt are read while the table is built
  // and stay valid, since no row is allowed to change the file; the rename rows therefore fail
  // because of their destination and not because of a stale revision.
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"action", "create"}, {"path", "b.txt"}, {"content", "new"}}, 409, ""},
      {{{"action", "mkdir"}, {"path", "x/y"}}, 409, ""},
      {{{"action", "mkdir"}, {"path", "d"}}, 409, ""},
      {{{"action", "rename"}, {"path", "a.txt"}, {"destination", "b.txt"}, {"revision", revisionOf("a.txt")}}, 409, ""},
      {{{"action", "rename"}, {"path", "a.txt"}, {"destination", "../x"}, {"revision", revisionOf("a.txt")}}, 409,
       std::string(kActionFailed) + "Đường dẫn phải nằm trong dự án"},
      {{{"action", "delete"}, {"path", "d"}, {"revision", "x"}}, 400,
       "Chỉ thao tác với file thường; thư mục không được xóa/đổi tên"},
      {{{"action", "save"}, {"path", "missing"}, {"revision", "x"}}, 400,
       "Chỉ thao tác với file thường; thư mục không được xóa/đổi tên"},
      {{{"action", "chmod"}, {"path", "a.txt"}}, 400, "Thao tác file không hợp lệ"},
      {{{"action", "create"}, {"path", "n.txt"}, {"content", std::string("a\0b", 3)}}, 413,
       "Nội dung phải là UTF-8, tối đa 1 MiB"},
      {{{"action", "create"}, {"path", "n.txt"}, {"content", std::string(1024 * 1024 + 1, 'a')}}, 413,
       "Nội dung phải là UTF-8, tối đa 1 MiB"},
      {{{"action", "create"}, {"path", ".git/x"}}, 400, "Không truy cập thư mục nội bộ hoặc đường dẫn vượt dự án"},
      {{{"action", "create"}, {"path", "n.txt"}, {"bogus", 1}}, 400, ""},
  };
  for (const Case& c : cases) {
    auto r = action(c.body);
    // One row carries more than 1 MiB of content, so a failure prints only the start of the body.
    EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 200) << ": " << r.body.substr(0, 300);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.body.dump().substr(0, 200);
    } else if (c.status == 409) {
      EXPECT_TRUE(errorOf(r).starts_with(kActionFailed)) << errorOf(r);
    }
  }
  // After all the refusals the two files must be as before, and none of the rejected creates may
  // have left n.txt behind.
  EXPECT_EQ(test::readFile(work + "/a.txt"), "two");
  EXPECT_EQ(test::readFile(work + "/b.txt"), "bee");
  EXPECT_FALSE(fs::exists(work + "/n.txt"));

  ASSERT_EQ(action({{"action", "create"}, {"path", "d/new.txt"}, {"content", ""}}).status, 200);
  EXPECT_EQ(test::readFile(work + "/d/new.txt"), "");
  EXPECT_EQ(fs::status(work + "/d/new.txt").permissions(), static_cast<fs::perms>(0644));
  ASSERT_EQ(action({{"action", "mkdir"}, {"path", "d/sub"}}).status, 200);
  EXPECT_EQ(fs::status(work + "/d/sub").permissions(), static_cast<fs::perms>(0755));
  auto moved = action({{"action", "rename"}, {"path", "a.txt"}, {"destination", "d/sub/a2.txt"},
                       {"revision", revisionOf("a.txt")}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The reply names the source path, not the destination.
  EXPECT_EQ(json::parse(moved.body)["path"], "a.txt");
  EXPECT_FALSE(fs::exists(work + "/a.txt"));
  EXPECT_EQ(test::readFile(work + "/d/sub/a2.txt"), "two");
}

TEST_F(ProjectFilesE2E, TrashDeleteListAndRestore) {
  put(work + "/keep/one.txt", "1");
  put(work + "/two.txt", "2");
  start();

  // The order of the two deletes matters: the later one, two.txt, must come first in the trash
  // listing.
  ASSERT_EQ(action({{"action", "delete"}, {"path", "keep/one.txt"}, {"revision", revisionOf("keep/one.txt")}}).status,
            200);
  ASSERT_EQ(action({{"action", "delete"}, {"path", "two.txt"}, {"revision", revisionOf("two.txt")}}).status, 200);
  EXPECT_FALSE(fs::exists(work + "/two.txt"));
  EXPECT_EQ(fs::status(work + "/.tellvane-file-trash").permissions(), static_cast<fs::perms>(0700));

  // A half-made entry (a failed delete) and stray names are never listed.
  const std::string half = "0123456789abcdef0123456789abcdef";
  put(work + "/.tellvane-file-trash/" + half + "/meta.json",
      json{{"id", half}, {"path", "half.txt"}, {"at", "2030-01-01T00:00:00Z"}}.dump());
  fs::create_directories(work + "/.tellvane-file-trash/ffffffffffffffffffffffffffffffff");
  put(work + "/.tellvane-file-trash/stray", "x");

  json t = trash();
  ASSERT_EQ(t["entries"].size(), 2u) << t.dump();
  EXPECT_EQ(t["truncated"], false);
  EXPECT_EQ(t["entries"][0]["path"], "two.txt");  // newest first
  EXPECT_EQ(t["entries"][1]["path"], "keep/one.txt");
  // Taking the ids by position is sound only because the order was checked just above.
  std::string two_id = t["entries"][0]["id"], one_id = t["entries"][1]["id"];
  std::string entry = work + "/.tellvane-file-trash/" + two_id;
  EXPECT_EQ(test::readFile(entry + "/content"), "2");
  EXPECT_EQ(json::parse(test::readFile(entry + "/meta.json"))["id"], two_id);
  EXPECT_EQ(fs::status(entry + "/meta.json").permissions(), static_cast<fs::perms>(0600));
  // The trash is never reachable through the ordinary paths.
  EXPECT_EQ(get("/project-file?project=demo&path=.tellvane-file-trash/" + two_id + "/content").status, 400);

  // Restore onto a new file at the recorded path: refused, the entry kept.
  put(work + "/two.txt", "new");
  // The entry was recorded for two.txt, which exists again, so a restore would have to overwrite
  // it.
  auto onto = action({{"action", "restore"}, {"id", two_id}});
  EXPECT_EQ(onto.status, 409);
  EXPECT_EQ(errorOf(onto), "Không khôi phục: file đích đã tồn tại hoặc thư mục gốc đã đổi; không ghi đè");
  EXPECT_EQ(test::readFile(work + "/two.txt"), "new");
  EXPECT_EQ(trash()["entries"].size(), 2u);
  // Its folder gone: refused too, no folder made.
  fs::remove_all(work + "/keep");
  EXPECT_EQ(action({{"action", "restore"}, {"id", one_id}}).status, 409);
  EXPECT_FALSE(fs::exists(work + "/keep"));

  // With the path free again the same id works, which shows that the refused attempt did not use
  // up the entry.
  fs::remove(work + "/two.txt");
  auto back = action({{"action", "restore"}, {"id", two_id}});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body), (json{{"ok", true}, {"path", "two.txt"}}));
  EXPECT_EQ(test::readFile(work + "/two.txt"), "2");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(trash()["entries"].size(), 1u);

  // Four bad ids: one character short, well formed but without content, the right length but not
  // hex, and one where "../" replaces the first three characters so that the length still fits.
  // They share one reply, so the caller cannot tell the cases apart.
  for (const std::string& bad : {one_id.substr(1), half, std::string(32, 'g'), std::string("../") + one_id.substr(3)}) {
    auto r = action({{"action", "restore"}, {"id", bad}});
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(errorOf(r), "Không tìm thấy file đã xóa hợp lệ") << bad;
  }
  // meta.json naming another id.
  std::string other = "abcdefabcdefabcdefabcdefabcdefab";
  // This entry is complete and its folder name well formed; only the id inside the metadata
  // disagrees. It must be neither restored nor listed, so the count stays at one.
  fs::create_directories(work + "/.tellvane-file-trash/" + other);
  put(work + "/.tellvane-file-trash/" + other + "/content", "c");
  put(work + "/.tellvane-file-trash/" + other + "/meta.json",
      json{{"id", one_id}, {"path", "c.txt"}, {"at", "2030-01-01T00:00:00Z"}}.dump());
  EXPECT_EQ(action({{"action", "restore"}, {"id", other}}).status, 404);
  EXPECT_EQ(trash()["entries"].size(), 1u);
}

// Names Windows keeps for devices are ordinary names on this system: they are
// listed, read, saved, renamed and trashed like any other file.
TEST_F(ProjectFilesE2E, WindowsDeviceNamesAreOrdinaryFiles) {
  const std::vector<std::string> names = {"nul.txt", "AUX.c", "con.h", "com1.log", "lpt9", "PRN"};
  for (const std::string& n : names) put(work + "/" + n, "old " + n);
  // Here the reserved name is a folder, so it is also tested as a parent in a path.
  put(work + "/nul/inner.txt", "in");
  start();

  std::vector<std::string> listed;
  const json top = getJSON("/project-files?project=demo");
  for (const json& e : top["entries"]) listed.push_back(e["name"]);
  // Shows that sorting ignores case: in plain byte order "PRN" would come right after "AUX.c",
  // before the lower-case names.
  EXPECT_EQ(listed, (std::vector<std::string>{"nul", "AUX.c", "com1.log", "con.h", "lpt9", "nul.txt", "PRN"}));
  EXPECT_EQ(getJSON("/project-files?project=demo&path=nul")["entries"][0]["path"], "nul/inner.txt");

  for (const std::string& n : names) {
    // Adds the file name to any failure inside the loop, since the checks themselves do not print
    // it.
    SCOPED_TRACE(n);
    EXPECT_EQ(getJSON("/project-file?project=demo&path=" + q(n))["content"], "old " + n);
    auto saved = action({{"action", "save"}, {"path", n}, {"content", "new " + n}, {"revision", revisionOf(n)}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(test::readFile(work + "/" + n), "new " + n);
  }
  auto made = action({{"action", "create"}, {"path", "nul/com2.txt"}, {"content", "made"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(test::readFile(work + "/nul/com2.txt"), "made");

  auto renamed =
      action({{"action", "rename"}, {"path", "AUX.c"}, {"destination", "con.c"}, {"revision", revisionOf("AUX.c")}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_FALSE(fs::exists(work + "/AUX.c"));
  // The content is the text saved in the loop above, so the rename moved the current file.
  EXPECT_EQ(test::readFile(work + "/con.c"), "new AUX.c");

  auto trashed = action({{"action", "delete"}, {"path", "con.h"}, {"revision", revisionOf("con.h")}});
  ASSERT_EQ(trashed.status, 200) << trashed.body;
  EXPECT_FALSE(fs::exists(work + "/con.h"));
  json t = trash();
  ASSERT_EQ(t["entries"].size(), 1u) << t.dump();
  EXPECT_EQ(t["entries"][0]["path"], "con.h");
  ASSERT_EQ(action({{"action", "restore"}, {"id", t["entries"][0]["id"]}}).status, 200);
  EXPECT_EQ(test::readFile(work + "/con.h"), "new con.h");

  // The rules that do hold here keep holding for such names.
  EXPECT_EQ(errorOf(get("/project-file?project=demo&path=" + q("nul.txt:x"))), "Đường dẫn phải nằm trong dự án");
  EXPECT_EQ(errorOf(get("/project-file?project=demo&path=" + q("nul/../con.h"))),
            "Không truy cập thư mục nội bộ hoặc đường dẫn vượt dự án");
}

TEST_F(ProjectFilesE2E, NothingOutsideIsTouchedThroughLinks) {
  put(work + "/in/f.txt", "inside");
  fs::create_symlink(outside, work + "/lnk");
  start();
  // Taken before the first action and compared at the very end, so it covers the table, the
  // restore and the trash cases together.
  const auto before = test::treeSnapshot(outside);
  // A current revision of a file inside the project. In the last row of the table both source and
  // revision are therefore good and only the destination crosses the link, which gives 409 with
  // the prefix; a link in the source path gives a plain 400.
  std::string rev = revisionOf("in/f.txt");
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"action", "save"}, {"path", "lnk/secret"}, {"content", "x"}, {"revision", rev}}, 400, kLinkRefused},
      {{{"action", "create"}, {"path", "lnk/new"}, {"content", "x"}}, 400, kLinkRefused},
      {{{"action", "mkdir"}, {"path", "lnk/d"}}, 400, kLinkRefused},
      {{{"action", "delete"}, {"path", "lnk/secret"}, {"revision", rev}}, 400, kLinkRefused},
      {{{"action", "rename"}, {"path", "lnk/secret"}, {"destination", "in/got"}, {"revision", rev}}, 400, kLinkRefused},
      {{{"action", "rename"}, {"path", "in/f.txt"}, {"destination", "lnk/put"}, {"revision", rev}}, 409,
       std::string(kActionFailed) + kLinkRefused},
  };
  for (const Case& c : cases) {
    auto r = action(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(errorOf(r), c.error) << c.body.dump();
  }

  // A trash entry whose recorded folder became a link: restore refuses.
  put(work + "/sub/g.txt", "g");
  ASSERT_EQ(action({{"action", "delete"}, {"path", "sub/g.txt"}, {"revision", revisionOf("sub/g.txt")}}).status, 200);
  std::string id = trash()["entries"][0]["id"];
  // The real folder has to go before a link can take its name.
  fs::remove_all(work + "/sub");
  fs::create_symlink(outside, work + "/sub");
  EXPECT_EQ(action({{"action", "restore"}, {"id", id}}).status, 409);

  // The trash folder itself a link: no delete goes into it, no listing reads it.
  fs::rename(work + "/.tellvane-file-trash", work + "/old-trash");
  fs::create_symlink(outside, work + "/.tellvane-file-trash");
  // The file and its revision are fine, so the linked trash folder is the only thing left to
  // refuse the delete. The listing of the trash answers with its own message and status.
  auto del = action({{"action", "delete"}, {"path", "in/f.txt"}, {"revision", revisionOf("in/f.txt")}});
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(errorOf(del), std::string(kActionFailed) + kLinkRefused);
  auto listed = get("/project-files?project=demo&trash=1");
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(errorOf(listed), "Thùng rác không được là symlink");

  EXPECT_EQ(test::treeSnapshot(outside), before);
  EXPECT_EQ(test::readFile(work + "/in/f.txt"), "inside");
}

TEST_F(ProjectFilesE2E, GitStatusDiffsAndIgnoreMarks) {
  // Both folders match an ignore pattern, but the one file in keep is added by force below. The
  // ignore marks must tell the two apart.
  put(repo + "/.gitignore", "build/\nkeep/\n");
  put(repo + "/staged.txt", "a\n");
  put(repo + "/changed.txt", "a\n");
  put(repo + "/keep/tracked.txt", "t\n");
  put(repo + "/build/out.o", "o");
  put(repo + "/sub/x.txt", "x\n");
  git(repo, "init -q -b main");
  git(repo, "add .gitignore staged.txt changed.txt sub/x.txt");
  git(repo, "add -f keep/tracked.txt");
  git(repo, "commit -q -m init");
  // From here the tree differs from the commit in distinct ways: staged.txt changed and added to
  // the index, changed.txt changed only on disk, the rest new.
  put(repo + "/staged.txt", "b\n");
  git(repo, "add staged.txt");
  put(repo + "/changed.txt", "c\n");
  put(repo + "/new.txt", "hello new\n");
  put(repo + "/blob.bin", std::string("a\0b", 3));
  // 200 KiB is over the 128 KiB up to which the content of a new file is shown.
  put(repo + "/huge.txt", std::string(200 * 1024, 'h'));
  put(repo + "/.tellvane/cache.txt", "c");
  // A configuration that would start programs of its own: a clean filter on
  // every file, an external diff, a pager, a textconv. Each leaves a marker.
  const std::string marker = tmp.join("marker");
  // Must come after the last git() call on this repository, because that git would run the
  // configured programs itself and leave the markers. The {0} repeats the one marker path, and
  // each program adds its own suffix.
  std::string config = fmt::format(
      "[filter \"evil\"]\n\tclean = touch {0}-clean; cat\n\tprocess = touch {0}-process\n\trequired = true\n"
      "[diff]\n\texternal = touch {0}-extdiff\n[core]\n\tpager = touch {0}-pager\n\tfsmonitor = touch {0}-fsmonitor\n"
      "[diff \"evil\"]\n\ttextconv = touch {0}-textconv\n",
      marker);
  std::ofstream(repo + "/.git/config", std::ios::app) << config;
  // Attributes in .git/info apply to the whole tree without adding a file that would show up in
  // the status.
  put(repo + "/.git/info/attributes", "* filter=evil diff=evil\n");
  // The daemon's own GIT_ variables point elsewhere; none may reach git.
  test::TempDir decoy;
  // The decoy sits on a branch of its own name, so if GIT_DIR reached git the reply would say
  // "decoy" where "main" is expected.
  git(decoy.path(), "init -q -b decoy");
  start({"GIT_DIR=" + decoy.path() + "/.git", "git_work_tree=" + decoy.path(), "GIT_INDEX_FILE=/nonexistent/index"});

  json status = getJSON("/project-git?project=repo");
  EXPECT_EQ(status["branch"], "main");
  EXPECT_EQ(status["truncated"], false);
  EXPECT_TRUE(status["note"].get<std::string>().starts_with("So với index và HEAD;"));
  // Keyed by path so that the checks do not depend on the order of the entries. A missing path
  // gives null, which fails the comparison.
  std::map<std::string, json> by_path;
  for (const json& e : status["entries"]) by_path[e["path"]] = e;
  // The first letter compares the index with HEAD, the second the disk with the index; a blank
  // means no difference. New files carry "?" in both.
  EXPECT_EQ(by_path["staged.txt"], (json{{"path", "staged.txt"}, {"staged", "M"}, {"unstaged", " "}, {"untracked", false}}));
  EXPECT_EQ(by_path["changed.txt"], (json{{"path", "changed.txt"}, {"staged", " "}, {"unstaged", "M"}, {"untracked", false}}));
  EXPECT_EQ(by_path["new.txt"], (json{{"path", "new.txt"}, {"staged", "?"}, {"unstaged", "?"}, {"untracked", true}}));
  EXPECT_FALSE(by_path.contains(".tellvane/cache.txt"));
  EXPECT_FALSE(by_path.contains("build/out.o"));

  json staged = getJSON("/project-git?project=repo&path=staged.txt");
  EXPECT_EQ(staged["path"], "staged.txt");
  // Only the added line is looked for, so the check does not depend on the header or context lines
  // of the diff.
  EXPECT_NE(staged["staged"].get<std::string>().find("+b"), std::string::npos) << staged.dump();
  EXPECT_EQ(staged["unstaged"], "");
  EXPECT_EQ(staged["staged_truncated"], false);
  EXPECT_FALSE(staged.contains("untracked"));
  json changed = getJSON("/project-git?project=repo&path=changed.txt");
  EXPECT_EQ(changed["staged"], "");
  EXPECT_NE(changed["unstaged"].get<std::string>().find("+c"), std::string::npos) << changed.dump();
  // An untracked file has nothing to be compared with, so both diffs are empty and its text comes
  // in a field of its own. That field is absent for tracked files.
  json fresh = getJSON("/project-git?project=repo&path=new.txt");
  EXPECT_EQ(fresh["untracked"], "hello new\n");
  EXPECT_EQ(fresh["staged"], "");
  EXPECT_EQ(fresh["unstaged"], "");
  EXPECT_EQ(fresh["note"], status["note"]);
  // When the content cannot be shown, the reason is added to the usual note; the request itself
  // still succeeds.
  EXPECT_EQ(getJSON("/project-git?project=repo&path=blob.bin")["note"],
            status["note"].get<std::string>() + " File mới là dữ liệu nhị phân; không hiển thị nội dung");
  EXPECT_EQ(getJSON("/project-git?project=repo&path=huge.txt")["note"],
            status["note"].get<std::string>() + " File mới quá 128 KiB hoặc không phải file thường");

  // Checked after the status and diff requests, which are the ones that could have set off these
  // programs.
  for (const char* kind : {"clean", "process", "extdiff", "pager", "fsmonitor", "textconv"})
    EXPECT_FALSE(fs::exists(marker + "-" + kind)) << kind;

  // The ignore marks of a listing: build is ignored, keep holds a tracked file.
  json top = getJSON("/project-files?project=repo");
  EXPECT_EQ(top["ignore_available"], true);
  std::map<std::string, bool> ignored;
  // An entry without the field counts as not ignored.
  for (const json& e : top["entries"]) ignored[e["name"]] = e.value("ignored", false);
  EXPECT_TRUE(ignored["build"]);
  EXPECT_FALSE(ignored["keep"]);
  EXPECT_FALSE(ignored["new.txt"]);

  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"project=sub", "Dự án phải đăng ký đúng thư mục gốc repo Git"},
      {"project=demo", "Thư mục chưa phải repo Git có thể đọc"},
      {"project=nope", "Chọn dự án đã đăng ký"},
      {"project=repo&path=../x", "Đường dẫn phải nằm trong dự án"},
      {"project=repo&path=.git/config", "Không truy cập thư mục nội bộ hoặc đường dẫn vượt dự án"},
  };
  for (const Case& c : cases) {
    auto r = get("/project-git?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(errorOf(r), c.error) << c.query;
  }
}

// A path names one file: `*` is the file named so, never a pattern.
TEST_F(ProjectFilesE2E, GitPathIsOneLiteralFile) {
  // Two of the names contain wildcard characters. Taken as a pattern, "*" would match all three
  // files.
  for (const char* f : {"*", "a.txt", "b?"}) put(repo + "/" + f, "old\n");
  git(repo, "init -q -b main");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  put(repo + "/*", "star\n");
  put(repo + "/a.txt", "ay\n");
  put(repo + "/b?", "bee\n");
  // Staged and then changed again, a.txt has both a staged and an unstaged diff. If "*" were read
  // as a pattern, the first would turn up in a reply whose staged part must be empty, and the
  // second in its unstaged part.
  git(repo, "add a.txt");
  put(repo + "/a.txt", "ay again\n");
  start();

  json star = getJSON("/project-git?project=repo&path=" + q("*"));
  EXPECT_EQ(star["staged"], "") << star.dump();
  const std::string unstaged = star["unstaged"];
  EXPECT_NE(unstaged.find("+star"), std::string::npos) << unstaged;
  for (const char* other : {"a.txt", "+ay", "b?", "+bee"}) EXPECT_EQ(unstaged.find(other), std::string::npos) << unstaged;
  json q1 = getJSON("/project-git?project=repo&path=" + q("b?"));
  EXPECT_EQ(q1["staged"], "") << q1.dump();
  EXPECT_NE(q1["unstaged"].get<std::string>().find("+bee"), std::string::npos) << q1.dump();
  EXPECT_EQ(q1["unstaged"].get<std::string>().find("+star"), std::string::npos) << q1.dump();
}

TEST_F(ProjectFilesE2E, DetachedHeadAndCappedStatus) {
  put(repo + "/a.txt", "a");
  git(repo, "init -q -b main");
  git(repo, "add a.txt");
  git(repo, "commit -q -m one");
  // HEAD now points at the commit itself and not at a branch, so there is no branch name to
  // report.
  git(repo, "checkout -q --detach");
  // All untracked and in one folder. The 2000 entries expected below show that files are listed
  // one by one, as the folder given as a single line would make just one entry; a.txt is unchanged
  // and adds none.
  for (int i = 0; i < 2500; ++i) put(fmt::format("{}/many/f{:04}", repo, i), "");
  start();
  json status = getJSON("/project-git?project=repo");
  EXPECT_EQ(status["branch"], "Detached HEAD");
  EXPECT_EQ(status["entries"].size(), 2000u);
  EXPECT_EQ(status["truncated"], true);
}

}  // namespace
}  // namespace tv
