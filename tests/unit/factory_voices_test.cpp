// The factory's voice catalogue, the engines' speed texts and the small text
// helpers of its jobs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <filesystem>

#include "factory/clones.h"
#include "factory/feature.h"
#include "factory/voices.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace tv::factory {
namespace {

// Pins the built-in voices row by row, in order: the two `edge` ones first, then the seven `local`
// ones. Only the local ones carry an `instruct` text.
TEST(FactoryVoices, CatalogueInOrder) {
  struct Row {
    const char* id;
    const char* name;
    const char* engine;
    const char* instruct;
  };
  const Row want[] = {
      {"vi-VN-HoaiMyNeural", "Nữ — Hoài My", "edge", ""},
      {"vi-VN-NamMinhNeural", "Nam — Nam Minh", "edge", ""},
      {"vi-female-young", "Nữ — trẻ (tại máy)", "local", "female, young adult, moderate pitch"},
      {"vi-female-soft", "Nữ — cao, nhẹ (tại máy)", "local", "female, high pitch"},
      {"vi-female-mid", "Nữ — trung niên (tại máy)", "local", "female, middle-aged"},
      {"vi-male-young", "Nam — trẻ (tại máy)", "local", "male, young adult"},
      {"vi-male-mid", "Nam — trung niên (tại máy)", "local", "male, middle-aged"},
      {"vi-male-deep", "Nam — trầm (tại máy)", "local", "male, low pitch"},
      {"vi-child", "Trẻ em (tại máy)", "local", "child"},
  };
  std::vector<Voice> got = Voices();
  // Stops on a different length, because the loop below uses the same index for both lists.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].engine, want[i].engine);
    EXPECT_EQ(got[i].instruct, want[i].instruct);
  }
}

// Clones follow the built-in voices, with the one added last in front.
TEST(FactoryVoices, AllVoicesAddsClonesNewestFirst) {
  test::TempDir home;
  EXPECT_EQ(AllVoices(home.path()).size(), 9u);  // no voice-clones folder: built-ins alone
  const std::string wav = test::pcmWav(8000, std::string(16, '\0'));
  auto first = AddClone(home.path(), "Mẹ", "", wav);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = AddClone(home.path(), "  Bố  ", "xin chào", wav);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  std::vector<Voice> all = AllVoices(home.path());
  ASSERT_EQ(all.size(), 11u);
  // Index 9 is the first place after the nine built-ins. The second clone takes it and pushes the
  // first one to 10.
  EXPECT_EQ(all[9].id, "clone:" + second->id);
  // The name was given with spaces round it; they are trimmed before the label is built.
  EXPECT_EQ(all[9].name, "🎙 Bố (giọng của bạn)");
  EXPECT_EQ(all[9].engine, "local");
  EXPECT_EQ(all[10].id, "clone:" + first->id);
}

// Ids are compared exactly, with no change of case and no trimming. A clone id needs something
// after its prefix, and an unknown id is its own label.
TEST(FactoryVoices, ValidityAndEngine) {
  struct Row {
    const char* id;
    bool valid;
    bool local;
    const char* label;
  };
  const Row rows[] = {
      {"vi-VN-HoaiMyNeural", true, false, "Nữ — Hoài My"},
      {"vi-vn-hoaimyneural", false, false, "vi-vn-hoaimyneural"},  // case changed
      {"vi-child", true, true, "Trẻ em (tại máy)"},
      {"VI-CHILD", false, false, "VI-CHILD"},
      {"clone:", false, false, "clone:"},
      {"clone:x", true, true, "giọng clone x"},  // valid whether or not it exists
      {"", false, false, ""},
      {" vi-child", false, false, " vi-child"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ValidVoice(r.id), r.valid) << r.id;
    EXPECT_EQ(VoiceNeedsLocalEngine(r.id), r.local) << r.id;
    EXPECT_EQ(voiceLabel(r.id), r.label) << r.id;
  }
  // The file type follows the engine: clones and local voices give wav, network voices mp3.
  EXPECT_EQ(SpeakOutputName("/j", "clone:x"), "/j/giong.wav");
  EXPECT_EQ(SpeakOutputName("/j", "vi-male-mid"), "/j/giong.wav");
  EXPECT_EQ(SpeakOutputName("/j", "vi-VN-NamMinhNeural"), "/j/giong.mp3");
}

TEST(FactoryVoices, SpeedTexts) {
  struct Row {
    double speed;
    const char* rate;
    const char* local;
  };
  // Zero and negative speeds mean normal speed, while others are held between 0.5 and 2, so 0.3
  // gives -50% and 3 gives +100%. The two texts round halves differently: 1.125 is 12.5% and
  // becomes +13%, but with two decimals it becomes 1.12.
  const Row rows[] = {
      {0, "+0%", "1.00"},       {-1, "+0%", "1.00"},     {0.3, "-50%", "0.50"}, {3, "+100%", "2.00"},
      {1.125, "+13%", "1.12"},  {0.875, "-13%", "0.88"}, {1, "+0%", "1.00"},    {1.25, "+25%", "1.25"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ratePercent(r.speed), r.rate) << r.speed;
    EXPECT_EQ(localSpeedText(r.speed), r.local) << r.speed;
  }
}

// The hint needs both the error number 1314 and the word symlink; one alone gives an empty text.
TEST(FactoryVoices, SymlinkHintNeedsBothWords) {
  EXPECT_NE(symlinkPrivilegeHint("OSError: [WinError 1314] ... symlink"), "");
  EXPECT_EQ(symlinkPrivilegeHint("cannot create symlink"), "");
  EXPECT_EQ(symlinkPrivilegeHint("error 1314"), "");
  // Blank lines at the end are not counted, so four lines means b to e.
  EXPECT_EQ(lastLines("a\nb\nc\nd\ne\n\n", 4), "b\nc\nd\ne");
  EXPECT_EQ(lastLines("one", 3), "one");
}

// runVerify runs a command under a time limit and boils a failure down to one short message.
TEST(FactoryVoices, RunVerify) {
  struct Row {
    const char* what;
    std::string script;
    std::chrono::seconds limit;
    std::string err;  // "" for success
  };
  // The message is the last three lines that are not blank, from either output stream. A silent
  // failure gives the exit status, and a command over its limit gives the text about being cut.
  const Row rows[] = {
      {"passes", "exit 0", std::chrono::seconds(60), ""},
      {"last three lines", "printf 'a\\nb\\nc\\nd\\n  \\n'; exit 2", std::chrono::seconds(60), "b\nc\nd"},
      {"errors with the output", "echo oops >&2; exit 1", std::chrono::seconds(60), "oops"},
      {"no output", "exit 3", std::chrono::seconds(60), "exit status 3"},
      {"hangs", "sleep 60", std::chrono::seconds(1), "câu nghiệm thu treo quá 1s rồi bị cắt"},
      // A grandchild keeps the output open: the drain ends 5 s after the exit.
      {"grandchild holds output", "sleep 60 & exit 4", std::chrono::seconds(60), "exit status 4"},
  };
  for (const Row& r : rows) {
    const auto began = std::chrono::steady_clock::now();
    Error e = runVerify(background(), r.limit, "", std::nullopt, "/bin/sh", {"-c", r.script});
    EXPECT_EQ(e.ok() ? "" : e.message(), r.err) << r.what;
    // The sleeps last 60 s, so a run that waited for the hanging command or the grandchild to end
    // would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40)) << r.what;
  }
}

// Takes the local engine from no interpreter, through an environment without packages and a
// failing import, to a pass.
TEST(FactoryVoices, VerifyLocalEngine) {
  test::TempDir home, omni;
  ASSERT_EQ(::setenv("OMNIVOICE_HOME", omni.path().c_str(), 1), 0);
  // With OMNIVOICE_HOME set, the interpreter is looked for there and not under the factory's home,
  // which stays empty in this test.
  const std::string python = omni.join(".venv/bin/python");
  EXPECT_EQ(localPython(home.path()), python);
  EXPECT_EQ(VerifyLocalTTS(background(), home.path()).message(),
            "OMNIVOICE_HOME trỏ tới \"" + omni.path() + "\" nhưng không thấy " + python + " (quy ước: <home>/.venv)");
  // Prints the variable and its arguments, so that a later message can show what the check passed
  // on.
  test::writeFile(python, "#!/bin/sh\necho \"$HF_HUB_DISABLE_SYMLINKS:$*\"\nexit 1\n");
  ::chmod(python.c_str(), 0755);
  // The interpreter fails here too, but with no package folder the message names the absent
  // packages instead of quoting its output.
  EXPECT_EQ(VerifyLocalTTS(background(), home.path()).message(),
            "engine tại máy chưa cài xong: môi trường Python đã dựng nhưng chưa có gói nào (thiếu cả torch và "
            "omnivoice). " + std::string(kOmniVoiceHomeHint));
  // One package folder is enough to get past that case. The interpreter's output now shows
  // through: the check set HF_HUB_DISABLE_SYMLINKS to 1 and asked for the three imports.
  std::filesystem::create_directories(omni.join(".venv/lib/python3.11/site-packages/omnivoice"));
  EXPECT_EQ(VerifyLocalTTS(background(), home.path()).message(),
            "engine tại máy chưa dùng được: 1:-c import omnivoice, soundfile, torch");
  test::writeFile(python, "#!/bin/sh\nexit 0\n");
  ::chmod(python.c_str(), 0755);
  EXPECT_OK(VerifyLocalTTS(background(), home.path()));
  ::unsetenv("OMNIVOICE_HOME");
}

// Covers the shortening of texts for job titles and origins, and the joining of warnings.
TEST(FactoryTexts, FirstWordsAndOrigin) {
  struct Row {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const std::string sixty = std::string(30, 'a') + std::string(30, 'b');
  const std::string vi = "ấ";  // one code point, three bytes
  std::string vi60;
  for (int i = 0; i < 60; ++i) vi60 += vi;
  std::string vi48;
  for (int i = 0; i < 48; ++i) vi48 += vi;
  // The limit counts code points, not bytes: sixty letters of three bytes each are cut to 48
  // letters, 144 bytes, and never inside a letter. A line break becomes a space, and the ellipsis
  // is added only when something was cut, so exactly 48 stays as it is.
  const Row rows[] = {
      {"Xin chào\nthế giới", 48, "Xin chào thế giới"},
      {"  \n lead and trail \n ", 48, "lead and trail"},
      {sixty, 48, sixty.substr(0, 48) + "…"},
      {vi60, 48, vi48 + "…"},
      {std::string(48, 'x'), 48, std::string(48, 'x')},
  };
  for (const Row& r : rows) EXPECT_EQ(firstWords(r.text, r.n), r.want) << r.text;

  EXPECT_EQ(factoryMediaOrigin("  Media Studio  "), "Media Studio");
  EXPECT_EQ(factoryMediaOrigin(std::string(160, 'o')), std::string(160, 'o'));
  // The limit here is 160, and the ellipsis comes on top of it.
  EXPECT_EQ(factoryMediaOrigin(std::string(200, 'o')), std::string(160, 'o') + "…");

  // Both parts are trimmed, and the `. ` between them appears only when neither is empty.
  EXPECT_EQ(appendFactoryWarning(" a ", ""), "a");
  EXPECT_EQ(appendFactoryWarning("", " b "), "b");
  EXPECT_EQ(appendFactoryWarning("a", "b"), "a. b");
}

}  // namespace
}  // namespace tv::factory

namespace tv::factory {
namespace {

// Job ids must stay unique even when asked for in a tight loop, where the clock may not have moved
// between two calls.
TEST(FactoryJobs, IdsNeverRepeatAndUpdatesReorder) {
  FactoryState table;
  std::set<std::string> seen;
  int64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = table.nextID("voice");
    ASSERT_EQ(id.rfind("voice-", 0), 0u);
    // The number starts after the six characters of `voice-`.
    const int64_t ns = std::stoll(id.substr(6));
    // Strictly greater, so ids of one kind also sort by age.
    EXPECT_GT(ns, last);
    last = ns;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  for (const char* id : {"a", "b", "c"}) {
    FactoryJob j;
    j.id = id;
    j.at = Time::now();
    table.put(j);
  }
  table.update("a", [](FactoryJob& j) { j.step = "x"; });
  // Updating an unknown id does nothing: the list below still has three jobs.
  table.update("missing", [](FactoryJob& j) { j.step = "never"; });
  std::vector<FactoryJob> list = table.list();
  ASSERT_EQ(list.size(), 3u);
  // The job updated last stands first in the list.
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].step, "x");
}

}  // namespace
}  // namespace tv::factory
