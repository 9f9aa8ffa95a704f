// The hand-off version digest and bundle manifest byte for byte, the ZIP
// bundle read back, and the clean-up that touches only names it could have
// made.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agentsetup/release.h"
#include "coord/handoff_versions.h"
#include "store/projects.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::coord::handoff_versions_test {
namespace {

namespace fs = std::filesystem;

// Pins the exact output of the hand-off code and the limits of its clean-up. The first two tests
// compare a digest and a manifest, built from literal values, with fixed strings. The bundle tests
// snapshot project files through HandoffArtifacts, pack the resulting version and read the ZIP
// both from its raw records and through libzip. Copies on disk lie under handoff-artifacts by
// version id and file id; the later tests alter, remove or plant files there between calls to see
// what is refused and what is deleted.
TEST(HandoffVersionHash, DigestsTheEscapedCompactText) {
  // {"Result":"Giá \u003ccombo\u003e \u0026 quà","Files":[{"id":..,"path":"báo cáo/a\u0026b.pdf",..}]}
  HandoffArtifact a{"0123456789abcdef0123456789abcdef", "báo cáo/a&b.pdf", 12, std::string(64, 'a')};
  // Gives the artifact a 64-character value abab..., 32 of each letter. No file stands behind it:
  // the digest is worked out from the listed values alone.
  for (size_t i = 1; i < a.sha256.size(); i += 2) a.sha256[i] = 'b';
  // The expected digest is a literal, so a change of key order, spacing or escaping in the
  // digested text fails here instead of changing both sides together.
  EXPECT_EQ(handoffVersionHash("Giá <combo> & quà", {a}),
            "9c1e7fd07b7c0c2065c4d0dbd3b73875437b92061dfc97f203b37d9465430452");
  // {"Result":"chỉ chữ","Files":[]}
  EXPECT_EQ(handoffVersionHash("chỉ chữ", {}), "cb064fe805eeadf8d9d8b6813d7c93198b0f1b865a6d1ee099d3349ce4cf2aa1");
}

HandoffArtifact handoffFixtureArtifact() {
  HandoffArtifact a{"0123456789abcdef0123456789abcdef", "báo cáo/a&b.pdf", 12, std::string(64, 'a')};
  for (size_t i = 1; i < a.sha256.size(); i += 2) a.sha256[i] = 'b';
  return a;
}

// The outer keys stand in alphabetical order, but a file's own keys keep the order id, path, size,
// sha256. An empty file list is written as [] on one line, and the text ends at the closing brace.
TEST(HandoffBundleManifest, SortedIndentedEscapedWithoutFinalBreak) {
  const std::string ab = handoffFixtureArtifact().sha256;
  struct Case {
    const char* name;
    std::vector<HandoffArtifact> files;
    std::string want;
  } cases[] = {
      {"with a file",
       {handoffFixtureArtifact()},
       "{\n  \"files\": [\n    {\n      \"id\": \"0123456789abcdef0123456789abcdef\",\n      \"path\": "
       "\"báo cáo/a\\u0026b.pdf\",\n      \"size\": 12,\n      \"sha256\": \"" +
           ab +
           "\"\n    }\n  ],\n  \"number\": 2,\n  \"version\": \"" + std::string(32, 'e') +
           "\",\n  \"version_hash\": \"\\u003chash\\u003e\"\n}"},
      {"text only", {},
       "{\n  \"files\": [],\n  \"number\": 2,\n  \"version\": \"" + std::string(32, 'e') +
           "\",\n  \"version_hash\": \"\\u003chash\\u003e\"\n}"},
  };
  for (const Case& c : cases) {
    // Neither the result text nor "operator" appears in the wanted manifest. "<hash>" is no real
    // digest, which shows that the stored value is written out, escaped, and not computed again.
    HandoffVersion v{std::string(32, 'e'), 2, {}, "operator", "Giá <combo> & quà", "<hash>", c.files};
    EXPECT_EQ(handoffBundleManifest(v), c.want) << c.name;
  }
}

// The ZIP's own records, read straight from the bytes: every entry's local
// and central header carries DOS time and date 0, Deflate, no extra field
// and no comment, and the archive has no comment.
void handoffExpectPlainZipRecords(const std::string& zip, size_t entries) {
  // ZIP numbers are little-endian. The cast to unsigned char matters where char is signed: a byte
  // from 0x80 up would otherwise spread its sign into the high bits. Bytes 0x2E 0x01 give 46 + 256
  // = 302.
  auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(zip[at]) |
                                                            static_cast<unsigned char>(zip[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  ASSERT_GE(zip.size(), 22u);
  // The end record takes 22 bytes when it has no comment, so its signature is found at this offset
  // only if nothing follows it.
  const size_t end = zip.size() - 22;
  ASSERT_EQ(zip.compare(end, 4, "PK\x05\x06"), 0) << "the archive ends in a comment";
  EXPECT_EQ(u16(end + 20), 0u);
  ASSERT_EQ(u16(end + 10), entries);
  // The end record gives the offset of the first central header; the loop walks those headers and
  // jumps from each to its local header.
  size_t at = u32(end + 16);
  for (size_t i = 0; i < entries; ++i) {
    ASSERT_EQ(zip.compare(at, 4, "PK\x01\x02"), 0) << i;
    EXPECT_EQ(u16(at + 10), 8u) << i;                   // Deflate
    // A clock value here could make two bundles of one version differ. The OR is 0 just when both
    // fields are 0.
    EXPECT_EQ(u16(at + 12) | u16(at + 14), 0u) << i;    // time and date
    EXPECT_EQ(u16(at + 30), 0u) << i;                   // extra field
    EXPECT_EQ(u16(at + 32), 0u) << i;                   // comment
    const size_t local = u32(at + 42);
    ASSERT_EQ(zip.compare(local, 4, "PK\x03\x04"), 0) << i;
    EXPECT_EQ(u16(local + 8), 8u) << i;
    EXPECT_EQ(u16(local + 10) | u16(local + 12), 0u) << i;
    EXPECT_EQ(u16(local + 28), 0u) << i;
    // A central header is 46 fixed bytes plus its name, extra field and comment. For
    // "files/empty.txt" that is 46 + 15 + 0 + 0 = 61 bytes to the next header.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
}

struct HandoffZipEntry {
  std::string name;
  std::string data;
};

// The entries as libzip reads them back.
std::vector<HandoffZipEntry> handoffUnzip(const std::string& zip) {
  std::vector<HandoffZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It is not copied either, so zip must outlive the
  // archive opened over it.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  zip_error_fini(&err);
  if (!za) {
    // A successful open takes over the source; after a failed one it still belongs to the caller
    // and has to be freed here.
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a readable ZIP";
    return out;
  }
  // Starting from -1 means that the 0 checked below was written by libzip.
  int comment = -1;
  zip_get_archive_comment(za, &comment, 0);
  EXPECT_EQ(comment, 0);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(zip_file_extra_fields_count(za, i, ZIP_FL_CENTRAL | ZIP_FL_LOCAL), 0);
    // st.name points into memory of the archive, so the name is copied before the archive is
    // discarded. The data buffer is sized first and the read has to fill it exactly; for an empty
    // entry that is 0 bytes.
    HandoffZipEntry e{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size()));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

class HandoffBundleTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because dir_ and store_ are used right after it.
    StoreFixture::SetUp();
    project_ = dir_.join("project");
    ASSERT_OK(store::Projects(*store_).AddProject({"001", "demo", project_, Time::now().utc(), {}, {}}));
    put(project_ + "/reports/ket qua.pdf", "%PDF <&> báo giá");
    // 300001 bytes of almost one letter deflate to very little, which lets a test tell a
    // compressed entry from a stored one by the bundle's size.
    put(project_ + "/bảng giá.csv", std::string(300000, 'g') + "\n");
    put(project_ + "/empty.txt", "");
  }
  static void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A copy is named by the file's id, not by its project path, so tests can reach it without
  // knowing where the original lies.
  std::string copyOf(const HandoffVersion& v, size_t i) const {
    return dir_.join("handoff-artifacts/" + v.id + "/" + v.files[i].id);
  }
  std::string project_;
};

TEST_F(HandoffBundleTest, TheSameVersionGivesTheSameBytes) {
  HandoffArtifacts store(*store_, dir_.path());
  HandoffTask task;
  task.project = "demo";
  auto v = store.snapshotHandoffResult("Kết quả", {"reports/ket qua.pdf", "bảng giá.csv", "empty.txt"}, "operator", task);
  ASSERT_OK(v);
  auto first = store.handoffOutputBundle(*v);
  ASSERT_OK(first);
  // The digest covers the finished ZIP bytes, not the files inside it.
  EXPECT_EQ(first->sha256, agentsetup::sha256Hex(first->zip));
  auto second = store.handoffOutputBundle(*v);
  ASSERT_OK(second);
  EXPECT_EQ(second->zip, first->zip);
  EXPECT_EQ(second->sha256, first->sha256);
  // The deflated copy of the large file is much smaller than its bytes.
  EXPECT_LT(first->zip.size(), 10000u);

  handoffExpectPlainZipRecords(first->zip, 4);
  const std::vector<HandoffZipEntry> got = handoffUnzip(first->zip);
  ASSERT_EQ(got.size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"files/reports/ket qua.pdf", "%PDF <&> báo giá"},
      {"files/bảng giá.csv", std::string(300000, 'g') + "\n"},
      {"files/empty.txt", ""},
      {"tellvane-manifest.json", handoffBundleManifest(*v)},
  };
  // The size check above keeps want[i] within its four entries. Entries follow the order of the
  // paths given to the snapshot, with the manifest last.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first) << i;
    EXPECT_EQ(got[i].data, want[i].second) << want[i].first;
  }
}

TEST_F(HandoffBundleTest, AChangedOrMissingCopyEndsTheBundle) {
  HandoffArtifacts store(*store_, dir_.path());
  HandoffTask task;
  task.project = "demo";
  auto v = store.snapshotHandoffResult("Kết quả", {"reports/ket qua.pdf", "empty.txt"}, "operator", task);
  ASSERT_OK(v);
  // Same size, other bytes.
  put(copyOf(*v, 1), "");
  put(copyOf(*v, 0), "%PDF >&> báo giá");
  auto b = store.handoffOutputBundle(*v);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Snapshot không khớp SHA-256; không gửi");
  fs::remove(copyOf(*v, 0));
  EXPECT_FALSE(store.handoffOutputBundle(*v));
  // A version whose ledger entry names another size.
  put(copyOf(*v, 0), "%PDF <&> báo giá");
  // Putting the right bytes back makes the same version bundle again, so an earlier refusal leaves
  // nothing behind that blocks it.
  ASSERT_OK(store.handoffOutputBundle(*v));
  HandoffVersion longer = *v;
  longer.files[0].size += 1;
  b = store.handoffOutputBundle(longer);
  ASSERT_FALSE(b);
  // The bytes still match their SHA-256 here; a size that is off by one is refused with the same
  // message.
  EXPECT_EQ(b.error().message(), "Snapshot không khớp SHA-256; không gửi");
}

class HandoffCleanupTest : public test::StoreFixture {
 protected:
  std::string home() const { return dir_.path(); }
  std::string put(const std::string& rel) {
    const std::string p = home() + "/handoff-artifacts/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
    return p;
  }
};

TEST_F(HandoffCleanupTest, RemovesOnlyIdsOfThirtyTwoHexDigits) {
  const std::string vid(32, 'a'), fid(32, 'b');
  // One digit short of an id, this name must survive although the version lists it as a file.
  const std::string kept = put(vid + "/" + std::string(31, 'c'));
  const std::string copy = put(vid + "/" + fid);
  const std::string outside = put("other/" + fid);
  HandoffArtifacts store(*store_, home());
  // The third id is exactly 32 characters long, 9 from "../other/" and 23 from fid, so its length
  // alone does not tell it from a real id.
  HandoffVersion v{vid, 1, {}, "operator", "", "", {{fid, "a", 1, ""}, {std::string(31, 'c'), "b", 1, ""},
                                                    {"../other/" + fid.substr(9), "c", 1, ""}}};
  store.cleanupHandoffVersion(v);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(home() + "/handoff-artifacts/" + vid));  // not empty yet

  // A version id that is not 32 hex digits is left alone entirely.
  for (const std::string& bad : {std::string("../handoff-artifacts/") + vid.substr(21), std::string(32, 'g'),
                                 std::string(33, 'a'), std::string()}) {
    // The first bad id is 21 + 11 = 32 characters but holds dots and slashes, the second has the
    // right length but no hex digits, the third is one too long and the last is empty.
    HandoffVersion w{bad, 1, {}, "operator", "", "", {{std::string(31, 'c'), "b", 1, ""}}};
    store.cleanupHandoffVersion(w);
    EXPECT_TRUE(fs::exists(kept)) << bad;
  }
  fs::remove(kept);
  // The second call finds the copy already gone and still removes the version's directory, which
  // is now empty.
  store.cleanupHandoffVersion(v);
  EXPECT_FALSE(fs::exists(home() + "/handoff-artifacts/" + vid));
}

}  // namespace
}  // namespace tv::coord::handoff_versions_test
