// The system agent's pinned-release installer: the choice of archive, the
// digest check, extraction of the executable from tar.gz and zip archives
// made here, the PATH helpers, and whole installs over a scripted client.
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agentsetup/assetpin.h"
#include "agentsetup/release.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::agentsetup {
namespace {

// One member of a test archive.
struct Member {
  std::string name;
  std::string content;
  // Holds libarchive's file-type constants, which makeArchive hands on unchanged. A regular file
  // is the default, so an ordinary member needs just a name and content.
  unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK, AE_IFCHR ...
  std::string link;          // the target of a symbolic or hard link
  // Takes precedence over type: makeArchive then writes a regular entry that carries link as its
  // hard-link target, with neither size nor data.
  bool hard = false;
};
Member file(std::string name, std::string content) { return Member{std::move(name), std::move(content), AE_IFREG, "", false}; }
Member dir(std::string name) { return Member{std::move(name), "", AE_IFDIR, "", false}; }
Member special(std::string name, unsigned type) { return Member{std::move(name), "", type, "", false}; }
Member symlink(std::string name, std::string to) { return Member{std::move(name), "", AE_IFLNK, std::move(to), false}; }
// Tar marks a hard link by its link name and not by a file type, so the type stays AE_IFREG and
// the flag alone tells this member from an ordinary file.
Member hardlink(std::string name, std::string to) { return Member{std::move(name), "", AE_IFREG, std::move(to), true}; }

// Builds the archive in memory and returns its bytes: zip, or pax-restricted tar behind a gzip
// filter. Members are written in the order given, which the first-match cases of the extraction
// test depend on.
std::string makeArchive(bool zip, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // A fixed 4 MiB output area, since libarchive's memory writer does not grow its buffer. A test
  // archive has to fit in it after compression.
  std::vector<char> buf(4 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    // Members are stored as 0644, without an execute bit. The 0755 that the extraction test
    // expects must therefore come from the extractor and not from the archive.
    archive_entry_set_perm(e, 0644);
    if (m.hard) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.link.c_str());
    } else {
      archive_entry_set_filetype(e, m.type);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
      // The size must be set before the header is written, because a tar header carries it ahead
      // of the data and libarchive limits the data that follows to that size.
      if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << ": " << archive_error_string(a);
    if (m.type == AE_IFREG && !m.hard && !m.content.empty())
      archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive records and flushes the compressor, so used has its final
  // value after this call. Copying the buffer earlier would give a cut-off archive.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A file that cannot be opened reads as an empty string, so in the comparisons below a missing
// file shows up as a content mismatch and not as a separate error.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes a release listing from bare names, keeping their order. The URL is derived from the name
// and the size is a fixed 10; the PickAsset cases look at neither of them.
std::vector<ReleaseAsset> assets(std::initializer_list<const char*> names) {
  std::vector<ReleaseAsset> out;
  for (const char* n : names) out.push_back({n, std::string("https://host/") + n, 10});
  return out;
}

TEST(PinnedRelease, PickAsset) {
  // Linux and Windows x64 have a plain and a baseline build, arm64 has one build per system, and
  // there is no x64 build for darwin. That gap drives the missing-asset case below.
  const auto both = assets({"opencode-linux-x64.tar.gz", "opencode-linux-x64-baseline.tar.gz",
                            "opencode-linux-arm64.tar.gz", "opencode-windows-x64.zip",
                            "opencode-windows-x64-baseline.zip", "opencode-darwin-arm64.zip"});
  struct Case {
    std::vector<ReleaseAsset> from;
    std::string os, arch;
    bool baseline;
    std::string want;  // an asset name, or the error
  };
  // The architecture amd64 appears as x64 in asset names, and the system decides the suffix:
  // tar.gz for linux, zip for windows and darwin. So linux/amd64 with baseline looks for
  // opencode-linux-x64-baseline.tar.gz.
  for (const auto& c : std::vector<Case>{
           {both, "linux", "amd64", false, "opencode-linux-x64.tar.gz"},
           {both, "linux", "amd64", true, "opencode-linux-x64-baseline.tar.gz"},
           {both, "windows", "amd64", true, "opencode-windows-x64-baseline.zip"},
           {both, "windows", "amd64", false, "opencode-windows-x64.zip"},
           // Only the other build published: that one.
           {assets({"opencode-linux-x64-baseline.tar.gz"}), "linux", "amd64", false,
            "opencode-linux-x64-baseline.tar.gz"},
           {assets({"opencode-linux-x64.tar.gz"}), "linux", "amd64", true, "opencode-linux-x64.tar.gz"},
           // No baseline build for arm64: the plain one.
           {both, "linux", "arm64", true, "opencode-linux-arm64.tar.gz"},
           {both, "darwin", "arm64", false, "opencode-darwin-arm64.zip"},
           // The preferred name wins over a fallback listed before it.
           {assets({"opencode-linux-x64-baseline.tar.gz", "opencode-linux-x64.tar.gz"}), "linux", "amd64", false,
            "opencode-linux-x64.tar.gz"},
           {both, "freebsd", "amd64", false, "tự cài chưa hỗ trợ freebsd"},
           {both, "linux", "386", false, "tự cài chưa hỗ trợ kiến trúc 386"},
           {both, "darwin", "amd64", false, "không thấy asset opencode-darwin-x64.zip trong bản phát hành"},
           {{}, "linux", "arm64", false, "không thấy asset opencode-linux-arm64.tar.gz trong bản phát hành"},
       }) {
    auto got = PickAsset(c.from, c.os, c.arch, c.baseline);
    // One string serves both outcomes: the name on success, the message on failure. A pick where
    // an error was due, or the reverse, fails as a plain mismatch that prints both texts.
    EXPECT_EQ(got ? got->Name : got.error().message(), c.want) << c.os << "/" << c.arch << " " << c.baseline;
  }
  // A later fallback replaces an earlier one.
  std::vector<ReleaseAsset> twice = {{"opencode-linux-x64-baseline.tar.gz", "https://a", 1},
                                     {"opencode-linux-x64-baseline.tar.gz", "https://b", 2}};
  // The plain build is wanted but two baseline entries with the same name are listed. The search
  // has to run to the end of the list, so the URL ending in b is expected.
  auto got = PickAsset(twice, "linux", "amd64", false);
  ASSERT_OK(got);
  EXPECT_EQ(got->URL, "https://b");
}

TEST(PinnedRelease, VerifyRefusesWithoutAMatchingPin) {
  const std::string bytes = "archive bytes";
  const std::string sum = sha256Hex(bytes);
  // One row matches, one is empty, one is a full-length digest of something else, and one is the
  // right digest short of its last character. The std::less<> comparator permits lookup by
  // string_view without building a key.
  const std::map<std::string, std::string, std::less<>> sums = {
      {"opencode-linux-x64.tar.gz", sum},
      {"opencode-linux-arm64.tar.gz", ""},
      {"opencode-darwin-arm64.zip", std::string(64, '0')},
      {"opencode-windows-x64.zip", sum.substr(0, 63)},
  };
  EXPECT_OK(verifyAssetAgainst(sums, "opencode-linux-x64.tar.gz", bytes));
  // An empty pin and an absent name share this text. It spells out the release version, as does
  // the mismatch message below, so moving the pin to another release means changing both here.
  const std::string unpinned =
      " không có trong bảng băm đã ghim của v1.18.18 — bản phát hành đã đổi so với lúc ghim, hoặc bảng băm thiếu "
      "nền tảng này; kiểm lại rồi cập nhật assetSums trong src/agentsetup/assetpin.cpp, đừng bỏ qua";
  // An empty pin is no pin: refused, never skipped.
  EXPECT_EQ(verifyAssetAgainst(sums, "opencode-linux-arm64.tar.gz", bytes).message(),
            "asset \"opencode-linux-arm64.tar.gz\"" + unpinned);
  EXPECT_EQ(verifyAssetAgainst(sums, "opencode-linux-x64-baseline.tar.gz", bytes).message(),
            "asset \"opencode-linux-x64-baseline.tar.gz\"" + unpinned);
  // The mismatch message gives the received digest first and the expected one second, so a swap of
  // the two would fail here.
  EXPECT_EQ(verifyAssetAgainst(sums, "opencode-darwin-arm64.zip", bytes).message(),
            "asset \"opencode-darwin-arm64.zip\" tải về KHÔNG khớp băm đã ghim (nhận " + sum + ", chờ " +
                std::string(64, '0') +
                "): tệp trên bản phát hành v1.18.18 đã bị thay sau khi ghim. KHÔNG cài. Kiểm lại nguồn trước khi đổi "
                "con số trong src/agentsetup/assetpin.cpp");
  // A 63-character prefix of the right digest must not match, which rules out a comparison that
  // stops at the shorter of the two strings.
  EXPECT_FALSE(verifyAssetAgainst(sums, "opencode-windows-x64.zip", bytes).ok());
  // The right digest under a name the table lacks is still refused.
  EXPECT_FALSE(verifyAssetAgainst(sums, "opencode-linux-x64.zip", bytes).ok());
  // Every row the program carries is a full digest.
  for (const auto& [name, pin] : assetSums()) {
    // Checks the shape of the built-in table's rows: 64 characters, lowercase hexadecimal. A
    // digest pasted in uppercase or with a stray space fails here, under the name of its row.
    EXPECT_EQ(pin.size(), 64u) << name;
    EXPECT_EQ(pin.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
}

TEST(PinnedRelease, ExtractTakesTheFirstRegularMember) {
  struct Case {
    std::string label;
    bool zip;
    std::vector<Member> members;
    std::string want;  // the placed content, or the error
  };
  const std::string exe = "#!/bin/sh\necho opencode\n";
  // The first member whose last path component is exactly opencode decides the outcome. If it is a
  // folder, link, device or pipe the archive is refused, even when a regular file with that name
  // follows, as in the two folder cases.
  for (const auto& c : std::vector<Case>{
           {"tar, top level", false, {file("README", "x"), file("opencode", exe)}, exe},
           {"tar, in a folder", false, {dir("opencode-linux-x64/"), file("opencode-linux-x64/opencode", exe)}, exe},
           {"zip, in a folder", true, {file("opencode-windows-x64/opencode", exe)}, exe},
           {"tar, two members: the first", false, {file("a/opencode", "first"), file("b/opencode", "second")}, "first"},
           {"zip, two members: the first", true, {file("a/opencode", "first"), file("b/opencode", "second")}, "first"},
           {"tar, a folder named like it first", false, {dir("opencode/"), file("opencode/opencode", exe)},
            "opencode trong tar không phải tệp thường"},
           {"zip, a folder named like it first", true, {dir("x/opencode/"), file("x/opencode/opencode", exe)},
            "opencode trong zip không phải tệp thường"},
           {"tar, a symbolic link", false, {symlink("opencode", "/bin/sh")}, "opencode trong tar không phải tệp thường"},
           {"zip, a symbolic link", true, {symlink("opencode", "/bin/sh")}, "opencode trong zip không phải tệp thường"},
           {"tar, a hard link", false, {file("other", exe), hardlink("opencode", "other")},
            "opencode trong tar không phải tệp thường"},
           {"tar, a device", false, {special("opencode", AE_IFCHR)}, "opencode trong tar không phải tệp thường"},
           {"tar, a pipe", false, {special("opencode", AE_IFIFO)}, "opencode trong tar không phải tệp thường"},
           {"tar, a longer name only", false, {file("opencode.exe", exe), file("opencode-cli", exe)}, "không thấy opencode trong tar"},
           {"zip without it", true, {file("bin/other", exe)}, "không thấy opencode trong zip"},
       }) {
    test::TempDir tmp;
    // The folders above the target do not exist in this fresh directory, so the extractor has to
    // create them itself on success.
    const std::string target = tmp.join("home/.opencode/bin/opencode");
    // The suffix of the asset name selects the reader, so it has to agree with the format
    // makeArchive just produced.
    const std::string name = c.zip ? "opencode-linux-x64.zip" : "opencode-linux-x64.tar.gz";
    auto got = extractExecutable(makeArchive(c.zip, c.members), name, target);
    // The branch follows the actual result, not the expected one. A refusal case that wrongly
    // succeeds still fails, because the placed content is then compared with the error text.
    if (got) {
      EXPECT_EQ(*got, target) << c.label;
      EXPECT_EQ(readFile(target), c.want) << c.label;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
      // 0755 with none of them set.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.label;
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.label;
      EXPECT_FALSE(std::filesystem::exists(target)) << c.label;
    }
    // No temporary file is left behind either way.
    std::error_code ec;
    // The error_code overload yields an empty range when the folder was not created, as may happen
    // after a refusal. Without it the iterator would throw and end the test.
    for (const auto& f : std::filesystem::directory_iterator(tmp.join("home/.opencode/bin"), ec))
      EXPECT_EQ(f.path().filename(), "opencode") << c.label;
  }
}

TEST(PinnedRelease, ExtractRefusesWhatIsNoArchive) {
  test::TempDir tmp;
  const std::string target = tmp.join("bin/opencode");
  struct Case {
    std::string bytes, name, want_prefix;
  };
  // The first row is turned down because of its suffix, whatever its bytes. The other two have an
  // accepted suffix, and fail once the content is read. Prefixes are compared because the rest of
  // the message can come from the archive library.
  for (const auto& c : std::vector<Case>{
           {"whatever", "opencode-linux-x64.tar.xz", "định dạng archive không hỗ trợ: opencode-linux-x64.tar.xz"},
           {"not gzip at all", "opencode-linux-x64.tar.gz", "đọc "},
           {"not a zip either", "opencode-linux-x64.zip", "đọc zip: "},
       }) {
    auto got = extractExecutable(c.bytes, c.name, target);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << got.error().message();
  }
  // A refusal leaves not even the target's parent folder behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.join("bin")));
}

TEST(PinnedRelease, ExtractReplacesAnOlderExecutable) {
  test::TempDir tmp;
  const std::string target = tmp.join("bin/opencode");
  // The name a.tar.gz names neither system nor architecture: extraction depends on the suffix
  // alone, and choosing the right platform is left to PickAsset.
  ASSERT_OK(extractExecutable(makeArchive(false, {file("opencode", "old")}), "a.tar.gz", target));
  ASSERT_OK(extractExecutable(makeArchive(false, {file("opencode", "new")}), "a.tar.gz", target));
  EXPECT_EQ(readFile(target), "new");
  // A failed one leaves it untouched.
  EXPECT_FALSE(extractExecutable(makeArchive(false, {symlink("opencode", "/x")}), "a.tar.gz", target));
  // The refused archive held a symbolic link under the wanted name. The earlier executable must
  // keep its content, so the old file may not be removed or truncated before the new member is
  // accepted.
  EXPECT_EQ(readFile(target), "new");
}

TEST(PinnedRelease, PathEntries) {
  struct Same {
    std::string a, b;
    bool want;
  };
  // The comparison works on the text of the paths: trailing and doubled slashes, dot and dot-dot
  // parts are folded first. This test creates none of these folders, and an empty entry does not
  // equal the wanted one.
  for (const auto& c : std::vector<Same>{
           {"/home/u/.opencode/bin", "/home/u/.opencode/bin", true},
           {"/home/u/.opencode/bin/", "/home/u/.opencode/bin", true},
           {"/home/u//.opencode/./bin", "/home/u/.opencode/bin", true},
           {"/home/u/x/../.opencode/bin", "/home/u/.opencode/bin", true},
           {"/home/U/.opencode/bin", "/home/u/.opencode/bin", false},  // Linux names differ by case
           {"/home/u/.opencode", "/home/u/.opencode/bin", false},
           {"", "/home/u/.opencode/bin", false},
       })
    EXPECT_EQ(samePathEntry(c.a, c.b), c.want) << c.a << " vs " << c.b;

  const std::string dir = "/home/u/.opencode/bin";
  struct With {
    std::string value, folder, want;
  };
  // The folder goes to the end unless an equal entry is present, which then stays as written,
  // trailing slash included. An empty PATH entry means the current directory, so an empty value
  // gains no leading colon and an existing double colon is kept.
  for (const auto& c : std::vector<With>{
           {"/usr/bin:/bin", dir, "/usr/bin:/bin:" + dir},
           {"", dir, dir},
           {"/usr/bin:" + dir + "/", dir, "/usr/bin:" + dir + "/"},
           {dir + ":/usr/bin", dir, dir + ":/usr/bin"},
           {"/usr/bin::/bin", dir, "/usr/bin::/bin:" + dir},
           {"/usr/bin", "", "/usr/bin"},
       })
    EXPECT_EQ(PathWith(c.value, c.folder), c.want) << c.value;
  // Applied twice: once.
  EXPECT_EQ(PathWith(PathWith("/bin", dir), dir), "/bin:" + dir);
}

TEST(PinnedRelease, BodyCapFollowsTheDeclaredSize) {
  // The cap is the declared size plus the margin, limited by the ceiling. A size of zero or less
  // counts as undeclared and gets the ceiling; the last row lands exactly on it.
  EXPECT_EQ(assetBodyCap(1000), 1000 + kAssetSizeMargin);
  EXPECT_EQ(assetBodyCap(0), kAssetCeiling);
  EXPECT_EQ(assetBodyCap(-5), kAssetCeiling);
  EXPECT_EQ(assetBodyCap(kAssetCeiling * 2), kAssetCeiling);
  EXPECT_EQ(assetBodyCap(kAssetCeiling - kAssetSizeMargin), kAssetCeiling);
}

// A scripted code host: each URL has a reply, every request is recorded.
struct FakeHost {
  struct Reply {
    long status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, Reply> replies;
  std::vector<ipc::HttpRequest> seen;
  // Runs parallel to seen: the entry at an index is the body cap passed with the request at that
  // index.
  std::vector<size_t> caps;

  // The returned function captures this, so it stays bound to this one object. The host must
  // outlive the client, and copying an Installer does not give the copy a host of its own.
  Installer::HttpClient client() {
    return [this](const Ctx&, const ipc::HttpRequest& req, const ipc::HttpLimits& lim) -> Result<ipc::HttpReply> {
      // Recorded before the lookup, so requests for unknown URLs, answered with 404, count as
      // well.
      seen.push_back(req);
      caps.push_back(lim.body_cap);
      auto it = replies.find(req.url);
      ipc::HttpReply r;
      if (it == replies.end()) {
        r.status = 404;
        return r;
      }
      r.status = it->second.status;
      r.headers = it->second.headers;
      r.body = it->second.body;
      // Imitates a client that enforces its cap: the body is cut and flagged while the status
      // stays as scripted. A body of exactly the cap passes unflagged, so the installer can tell
      // the two apart.
      if (r.body.size() > lim.body_cap) {
        r.body.resize(lim.body_cap);
        r.body_truncated = true;
      }
      return r;
    };
  }
};

// The doubled braces around the asset make assets an array holding one object. The size is passed
// separately from the body, so a test can declare one that does not match what is served.
std::string releaseJSON(const std::string& asset, const std::string& url, int64_t size) {
  return nlohmann::json{{"tag_name", "v1.18.18"},
                        {"draft", false},
                        {"assets", {{{"name", asset}, {"browser_download_url", url}, {"size", size}, {"id", 7}}}}}
      .dump();
}

// Gives each test an Installer for linux/amd64 with a scripted host, a temporary home and a pin
// for the archive built here. The host starts without replies, so a test calls publish or scripts
// them itself.
class InstallFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    in.Client = host.client();
    in.ReleaseURL = "https://api.test/repos/o/opencode/releases/tags/v1.18.18";
    in.Home = tmp.join("home");
    in.Platform = {"linux", "amd64"};
    in.Progress = [this](const std::string& l) { progress.push_back(l); };
    archive = makeArchive(false, {file("opencode-linux-x64/opencode", "#!/bin/sh\n")});
    const std::string sum = sha256Hex(archive);
    // Stands in for the built-in table, whose pins cannot match an archive made by the test. The
    // digest is captured by value, so copies of the Installer keep it and later changes to a
    // served body do not move the pin.
    in.Verify = [sum](std::string_view name, std::string_view bytes) {
      return verifyAssetAgainst({{"opencode-linux-x64.tar.gz", sum}}, name, bytes);
    };
  }
  void publish(int64_t declared) {
    host.replies[in.ReleaseURL] = {200, releaseJSON("opencode-linux-x64.tar.gz", "https://dl.test/a", declared), {}};
    host.replies["https://dl.test/a"] = {200, archive, {}};
  }
  // Looks for the .opencode folder itself, so even an empty folder left by a failed install counts
  // as written.
  bool nothingWritten() const { return !std::filesystem::exists(tmp.join("home/.opencode")); }

  test::TempDir tmp;
  // Declared before the Installer and so destroyed after it, because the Installer's client points
  // into this object.
  FakeHost host;
  Installer in;
  std::string archive;
  std::vector<std::string> progress;
};

TEST_F(InstallFlow, PlacesTheCheckedExecutable) {
  publish(static_cast<int64_t>(archive.size()));
  auto got = in.Install(background());
  ASSERT_OK(got);
  EXPECT_EQ(*got, tmp.join("home/.opencode/bin/opencode"));
  EXPECT_EQ(in.TargetPath(), *got);
  EXPECT_EQ(readFile(*got), "#!/bin/sh\n");
  EXPECT_EQ(progress, (std::vector<std::string>{"Đang tải opencode v1.18.18 (opencode-linux-x64.tar.gz)…",
                                                "Cài opencode xong"}));
  // Exactly two requests: the release description, then the archive. The size is asserted fatally
  // because the lines below index into the list.
  ASSERT_EQ(host.seen.size(), 2u);
  EXPECT_EQ(host.seen[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/vnd.github+json"}}));
  // The Accept header belongs to the release request and must not be carried over to the download.
  EXPECT_TRUE(host.seen[1].headers.empty());
  // Ties the download limit to the size declared in the release JSON; the test archive is far too
  // small for the ceiling to matter.
  EXPECT_EQ(host.caps[1], archive.size() + kAssetSizeMargin);
}

TEST_F(InstallFlow, FollowsTheFileStoreRedirect) {
  publish(static_cast<int64_t>(archive.size()));
  // Replaces the archive reply that publish has just set, so this has to come after it.
  host.replies["https://dl.test/a"] = {302, "", {{"Location", "https://store.test/blob"}}};
  host.replies["https://store.test/blob"] = {200, archive, {}};
  ASSERT_OK(in.Install(background()));
  // The redirect takes a request of its own, which shows that the installer follows Location
  // itself and does not leave it to the client.
  ASSERT_EQ(host.seen.size(), 3u);
  EXPECT_EQ(host.seen[2].url, "https://store.test/blob");
}

TEST_F(InstallFlow, Refusals) {
  struct Case {
    std::string label;
    // Runs after a complete, working release has been scripted, so it has to break just one thing.
    // The digest case flips a single bit and keeps the length, which leaves the digest check as
    // the one that must catch it.
    std::function<void(FakeHost&, Installer&)> arrange;
    std::string want;
  };
  const int64_t size = static_cast<int64_t>(archive.size());
  for (const auto& c : std::vector<Case>{
           {"release 404", [](FakeHost&, Installer&) {}, "đọc bản phát hành: HTTP 404"},
           {"release not JSON",
            [](FakeHost& h, Installer& i) { h.replies[i.ReleaseURL] = {200, "[1,2]", {}}; },
            "giải mã bản phát hành: không phải một đối tượng JSON"},
           {"asset 500",
            [](FakeHost& h, Installer&) { h.replies["https://dl.test/a"] = {500, "", {}}; },
            "tải asset: HTTP 500"},
           {"redirect down to http",
            [](FakeHost& h, Installer&) {
              h.replies["https://dl.test/a"] = {302, "", {{"Location", "http://store.test/blob"}}};
            },
            "tải asset: chuyển hướng rời https tới \"http://store.test/blob\""},
           {"body larger than declared",
            [](FakeHost& h, Installer& i) {
              // The body becomes the declared size plus the margin plus one byte, one more than
              // the cap. The fake client cuts it and sets the truncation flag, which has to end
              // the install before the digest is considered.
              h.replies["https://dl.test/a"].body += std::string(kAssetSizeMargin + 1, 'x');
              (void)i;
            },
            "tải asset: opencode-linux-x64.tar.gz lớn hơn " + std::to_string(size + kAssetSizeMargin) +
                " byte (bản phát hành khai " + std::to_string(size) + " byte)"},
           {"digest mismatch",
            [](FakeHost& h, Installer&) { h.replies["https://dl.test/a"].body[0] ^= 1; }, "KHÔNG khớp băm đã ghim"},
           {"not pinned at all",
            [](FakeHost&, Installer& i) { i.Verify = nullptr; },
            "không có trong bảng băm đã ghim"},
       }) {
    FakeHost h;
    Installer i = in;
    // The copied client still points to the fixture's host, so it is replaced by one bound to this
    // case's own host.
    i.Client = h.client();
    if (c.label != "release 404") {
      h.replies[i.ReleaseURL] = {200, releaseJSON("opencode-linux-x64.tar.gz", "https://dl.test/a", size), {}};
      h.replies["https://dl.test/a"] = {200, archive, {}};
    }
    // Comes after the default replies, since some cases edit the body already stored there.
    c.arrange(h, i);
    auto got = i.Install(background());
    ASSERT_FALSE(got) << c.label;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.label << ": " << got.error().message();
    // The cases share one home folder, so a case that wrote something would make the later ones
    // fail here too; the first label reported is the one to look at.
    EXPECT_TRUE(nothingWritten()) << c.label;
  }
}

}  // namespace
}  // namespace tv::agentsetup
