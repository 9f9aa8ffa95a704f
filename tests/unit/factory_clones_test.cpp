// The checks of a voice sample: the WAV chunk walk, its duration and the
// local engine's length limit; and the media library's path rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "factory/clones.h"
#include "factory/library.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace tv::factory {
namespace {

using test::pcmFormat;
using test::wavFile;

// Each row goes through both checkWAV and wavSeconds, because a file can be accepted and still
// have no known duration.
TEST(FactoryWav, ChunkWalk) {
  struct Row {
    const char* what;
    std::string bytes;
    std::string err;  // "" accepted
    double seconds;
  };
  // At this rate a declared data size of 32,000 gives 2.0 seconds and 240,000 gives 15.0.
  const std::string fmt8k = pcmFormat(8000);  // byte rate 16,000
  // The smallest accepted file is 44 bytes: 12 of RIFF header, 24 of fmt chunk and 8 of data
  // header. The LIST chunks lift their files over that length so that the missing chunk is what
  // gets reported. In the unpadded row the walk skips 4 bytes for a 3-byte chunk, lands one byte
  // inside the fmt header and never recognises it. In the huge row the body starts at offset 20,
  // and 20 + 0xFFFFFFF3 plus the pad byte would wrap to 8 in 32 bits.
  const Row rows[] = {
      {"43 bytes", std::string(43, 'x'), "mẫu giọng quá ngắn để là một tệp WAV", 0},
      {"no RIFF", "RIFX" + std::string(40, '\0'), "mẫu giọng phải là tệp WAV (engine đọc wav)", 0},
      {"no WAVE", "RIFF" + std::string(4, '\0') + "AVI " + std::string(32, '\0'),
       "mẫu giọng phải là tệp WAV (engine đọc wav)", 0},
      {"canonical empty", wavFile({{"fmt ", 16, fmt8k}, {"data", 0, ""}}), "", 0},
      {"one second", wavFile({{"fmt ", 16, fmt8k}, {"data", 16000, std::string(16000, '\0')}}), "", 1.0},
      {"fmt only", wavFile({{"fmt ", 16, fmt8k}, {"LIST", 8, std::string(8, 'l')}}), "tệp WAV thiếu khối data", 0},
      {"no fmt", wavFile({{"data", 4, "abcd"}, {"LIST", 16, std::string(16, 'l')}}), "tệp WAV thiếu khối fmt", 0},
      // data first: accepted, but no byte rate is known when data is met.
      {"data before fmt", wavFile({{"data", 4, "abcd"}, {"fmt ", 16, fmt8k}, {"pad!", 8, std::string(8, 'p')}}), "",
       0},
      // An odd chunk is followed by one pad byte before the next header.
      {"odd chunk padded", wavFile({{"junk", 3, std::string("abc\0", 4)}, {"fmt ", 16, fmt8k}, {"data", 32000, ""}}) + std::string(8, 0),
       "", 2.0},
      {"odd chunk not padded", wavFile({{"junk", 3, "abc"}, {"fmt ", 16, fmt8k}, {"data", 32000, ""}}) + std::string(8, 0),
       "tệp WAV thiếu khối fmt", 0},
      // Declared sizes larger than the file are not checked.
      {"data larger than file", wavFile({{"fmt ", 16, fmt8k}, {"data", 240000, std::string(4, 0)}}), "", 15.0},
      // A size near 4 GiB must not wrap the walk back into the file.
      {"huge chunk", wavFile({{"junk", 0xFFFFFFF3u, ""}, {"fmt ", 16, fmt8k}, {"data", 4, "abcd"}}),
       "tệp WAV thiếu khối fmt", 0},
  };
  for (const Row& r : rows) {
    Error e = checkWAV(r.bytes);
    EXPECT_EQ(e.ok() ? "" : e.message(), r.err) << r.what;
    // Refused files are measured too and must give 0.
    EXPECT_DOUBLE_EQ(wavSeconds(r.bytes), r.seconds) << r.what;
  }
}

TEST(FactoryWav, RefAudioTooLong) {
  test::TempDir dir;
  struct Row {
    uint32_t data_bytes;  // at 16,000 bytes a second
    bool refused;
  };
  // 240,000 / 16,000 is exactly 15.0 seconds and still passes, 240,640 is 15.04 and is refused. An
  // empty data chunk lasts 0 seconds and passes.
  const Row rows[] = {{240000, false}, {240640, true}, {16000 * 93, true}, {0, false}};
  for (const Row& r : rows) {
    const std::string path = dir.join("s" + std::to_string(r.data_bytes) + ".wav");
    // Only four bytes of sound are written. The duration comes from the declared size, so a
    // 93-second sample needs no large file.
    test::writeFile(path, wavFile({{"fmt ", 16, pcmFormat(8000)}, {"data", r.data_bytes, std::string(4, 0)}}));
    const std::string got = RefAudioTooLong(path);
    EXPECT_EQ(!got.empty(), r.refused) << r.data_bytes << ": " << got;
  }
  // Uses the file the loop wrote for the second row. Its 15.04 seconds are printed with one
  // decimal, hence "15.0" in a refusal.
  const std::string at1504 = RefAudioTooLong(dir.join("s240640.wav"));
  EXPECT_EQ(at1504,
            "đoạn mẫu giọng dài 15.0 giây, quá dài cho engine tại máy (đo được: mẫu 93 giây làm engine chết hẳn, mẫu "
            "15 giây thì không). Cắt đoạn mẫu còn dưới 15 giây rồi thêm lại giọng.");
  // A file that can't be read yields no complaint about length; reporting it is left to the
  // caller.
  EXPECT_EQ(RefAudioTooLong(dir.join("missing.wav")), "");
}

TEST(FactoryClones, FolderLeftByFailedAddIsRemovable) {
  test::TempDir home;
  // A clone folder without its clone.json, as an interrupted add leaves it. It must stay out of
  // the list yet remain removable.
  ASSERT_OK(ensureDir(home.join("voice-clones/c42"), 0700));
  auto list = ListClones(home.path());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_OK(RemoveClone(home.path(), "c42"));
  EXPECT_EQ(::access(home.join("voice-clones/c42").c_str(), F_OK), -1);
  // The id names a folder, so separators and dots are refused as malformed. A well-formed id with
  // no folder, such as c7 below, gets the "no such clone" message instead.
  for (const char* bad : {"", "c1.2", "..", "a/b", "a\\b"})
    EXPECT_EQ(RemoveClone(home.path(), bad).message(), "mã giọng không hợp lệ") << bad;
  EXPECT_EQ(RemoveClone(home.path(), "c7").message(), "không có giọng clone \"c7\"");
  // Lookup, unlike removal, answers a malformed id the same way as an unknown one.
  EXPECT_EQ(FindClone(home.path(), "../x").error().message(), "không có giọng clone \"../x\"");
  // A record that exists but doesn't parse is reported as broken, not as missing.
  test::writeFile(home.join("voice-clones/c9/clone.json"), "{not json");
  EXPECT_EQ(FindClone(home.path(), "c9").error().message(), "bản ghi giọng \"c9\" hỏng");
}

TEST(FactoryClones, SampleSizeCap) {
  test::TempDir home;
  // The 44-byte header counts towards the cap, so the payload is that much smaller and the file
  // lands exactly on it.
  const std::string twenty = test::pcmWav(8000, std::string(kCloneSampleMax - 44, 'd'));
  ASSERT_EQ(twenty.size(), kCloneSampleMax);
  auto ok = AddClone(home.path(), "Lớn", "", twenty);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(test::readFile(CloneSamplePath(home.path(), ok->id)), twenty);
  // One byte past the cap is refused. The message gives whole megabytes, which is why size and cap
  // both read 20 MB.
  auto over = AddClone(home.path(), "Lớn", "", twenty + "d");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "mẫu giọng nặng 20 MB, vượt trần 20 MB");
}

TEST(FactoryLibrary, PathWithinFactory) {
  struct Row {
    const char* rel;
    bool ok;
  };
  // The path is judged after its dot segments are resolved, with the backslash as a separator too.
  // "a/../b" becomes b and passes, "a/../.." climbs out and fails, and "a/.." fails because it
  // names the factory folder itself. "..." is an ordinary name.
  const Row rows[] = {
      {"", false},          {"/etc/passwd", false},      {".", false},        {"..", false},
      {"../x", false},      {"a/../..", false},          {"a/../../x", false}, {"..\\x", false},
      {"a/../b", true},     {"./a/b.mp3", true},         {"a//b", true},      {"voice-1\\giong.wav", true},
      {"...", true},        {"a/..", false},
  };
  for (const Row& r : rows) EXPECT_EQ(pathWithinFactory(r.rel), r.ok) << r.rel;
}

// What the file route serves is opened beneath the factory folder without
// following links: a link at the file or on the way is refused even when it
// was swapped in after the record's own check.
TEST(FactoryLibrary, OpenBeneathRefusesLinks) {
  test::TempDir root;
  const std::string factory = root.join("factory");
  test::writeFile(factory + "/voice-1/giong.mp3", "inside");
  test::writeFile(root.join("outside/secret.mp3"), "secret");
  ASSERT_EQ(::symlink(root.join("outside/secret.mp3").c_str(), (factory + "/voice-1/link.mp3").c_str()), 0);
  ASSERT_EQ(::symlink(root.join("outside").c_str(), (factory + "/out").c_str()), 0);
  // This target lies inside the factory, and the link is still refused: the rule is about links,
  // not about where they lead.
  ASSERT_EQ(::symlink((factory + "/voice-1/giong.mp3").c_str(), (factory + "/voice-1/inner.mp3").c_str()), 0);
  ::mkdir((factory + "/voice-1/dir.mp3").c_str(), 0700);

  auto ok = openBeneathFactory(factory, "voice-1/giong.mp3");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size, 6u);
  EXPECT_TRUE(openBeneathFactory(factory, "voice-1\\giong.mp3").has_value());
  // In order: a link as the file, a link as a folder on the way, a link to an inside file, a
  // directory, a climb out of the root and a missing file.
  for (const char* rel : {"voice-1/link.mp3", "out/secret.mp3", "voice-1/inner.mp3", "voice-1/dir.mp3",
                          "../outside/secret.mp3", "voice-1/none.mp3"})
    EXPECT_FALSE(openBeneathFactory(factory, rel).has_value()) << rel;
}

TEST(FactoryLibrary, OpenSaveAndVersion) {
  test::TempDir root;
  const std::string factory = root.join("factory");
  auto lib = FactoryMediaLibrary::open(factory);
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  EXPECT_TRUE((*lib)->list().empty());
  // Opening an empty library must not write an index; the first save does.
  EXPECT_EQ(::access((factory + "/media.json").c_str(), F_OK), -1);

  test::writeFile(factory + "/voice-1/giong.mp3", "abc");
  FactoryJob job;
  job.id = "voice-1";
  job.kind = "script";
  // The path is valid here, so the refusal comes from the job kind alone.
  EXPECT_EQ((*lib)->saveCompleted(job, factory + "/voice-1/giong.mp3", "").error().message(),
            "loại job không có media: script");
  job.kind = "voice";
  EXPECT_EQ((*lib)->saveCompleted(job, root.join("elsewhere.mp3"), "").error().message(),
            "tệp output không nằm an toàn trong thư mục Factory");
  auto rec = (*lib)->saveCompleted(job, factory + "/voice-1/giong.mp3", "  Media Studio ");
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  // The record keeps the path relative to the factory, takes the size from the file itself and
  // trims the origin.
  EXPECT_EQ(rec->relative_file, "voice-1/giong.mp3");
  EXPECT_EQ(rec->bytes, 3);
  EXPECT_EQ(rec->origin, "Media Studio");
  // The raw text is checked because parsing would hide the layout: two-space indent, a final
  // newline, and an empty warn left out altogether.
  const std::string text = test::readFile(factory + "/media.json");
  EXPECT_NE(text.find("\n  \"version\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"available\": false"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"warn\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat((factory + "/media.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Row {
    const char* doc;
    const char* err;
  };
  // A document without a version reads as version 0 and is refused like an unknown one, so open()
  // never treats it as an empty library.
  const Row rows[] = {
      {R"({"version":2,"records":[]})", "phiên bản media index không hỗ trợ: 2"},
      {R"({"records":[]})", "phiên bản media index không hỗ trợ: 0"},
  };
  for (const Row& r : rows) {
    test::writeFile(factory + "/media.json", r.doc);
    auto bad = FactoryMediaLibrary::open(factory);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), r.err);
  }
}

}  // namespace
}  // namespace tv::factory
