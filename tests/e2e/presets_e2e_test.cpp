// The prompt preset library on the real daemon: the starter library, the
// checks of a saved library, role presets composed by the daemon, and
// refusals that leave the stored library as it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/http_client.h"

namespace tv {
namespace {

using json = nlohmann::json;

// The daemon reports this sentence as role_lead and starts the text of each composed role preset
// with it, so the tests below build their expected texts from it.
const std::string kLead = "Mày là Agent chuyên trách đầu việc:";

// Starts a daemon per test, because the tests replace the whole library and the starter test needs
// one that nobody has saved yet.
class PresetsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<test::Daemon>(test::DaemonOptions{});
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }
  // Checks the status with EXPECT, since a function that returns a value cannot use ASSERT.
  json get() const {
    auto r = daemon->call("GET", "/prompt-presets");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Returns the raw reply without checking it, so the same helper serves accepted and refused
  // saves.
  test::RawReply put(const json& body) const { return daemon->call("PUT", "/prompt-presets", body.dump()); }
  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(PresetsE2E, StarterLibraryAndRoleForm) {
  json r = get();
  ASSERT_EQ(r["presets"].size(), 3u);
  EXPECT_EQ(r["presets"][0]["title"], "Hướng dẫn agent dùng bộ nhớ");
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this heading.
  EXPECT_EQ(r["presets"][0]["text"].get<std::string>().rfind("[BỘ NHỚ TELLVANE — GIỚI THIỆU]", 0), 0u);
  EXPECT_EQ(r["presets"][1]["title"], "Ghi bộ nhớ ngay");
  EXPECT_EQ(r["presets"][1]["text"].get<std::string>().rfind("[BỘ NHỚ TELLVANE — GHI NGAY]", 0), 0u);
  const std::string role =
      "Mày là Agent chuyên trách đầu việc: \n\nTên gọi:\n\nSố năm kinh nghiệm:\n\nLĩnh vực thành thạo:\n\nCó sẵn "
      "những công cụ:\n\nMục tiêu cần đạt được:\n\nQuy trình công việc:\n\nGiọng văn giao tiếp:";
  EXPECT_EQ(r["presets"][2], (json{{"title", "Phân vai cho agent"}, {"text", role}}));
  // size() counts UTF-8 bytes, not letters, so 232 is larger than the number of characters on
  // screen.
  EXPECT_EQ(role.size(), 232u);
  EXPECT_EQ(r["max"], 20);
  EXPECT_EQ(r["role_lead"], kLead);
  ASSERT_EQ(r["role_form"].size(), 8u);
  EXPECT_EQ(r["role_form"][0],
            (json{{"key", "dauviec"}, {"label", "Đầu việc chuyên trách"}, {"hint", "ví dụ: viết nội dung cho fanpage"}}));
  // The first four fields leave the `big` key out altogether instead of setting it to false.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(r["role_form"][i].contains("big")) << i;
  for (int i = 4; i < 8; ++i) EXPECT_EQ(r["role_form"][i]["big"], true) << i;
  EXPECT_EQ(r["role_form"][7]["key"], "themvao");
}

TEST_F(PresetsE2E, SavedLibraryIsCleaned) {
  const std::string long_value(901, 'v');
  // The title is 81 characters but 82 bytes, as the last letter takes two. The expected result is
  // the 80 plain letters, with no half of that letter left behind.
  const std::string long_title = std::string(80, 't') + "ư";
  // The rows cover a blank title, a role with an unknown field, an overlong field value and an
  // overlong title. The body also carries `max` and `role_lead`, which are accepted but do not
  // change what the daemon reports.
  json body = {{"presets",
                {{{"title", "  "}, {"text", "  first line  \nsecond"}},
                 {{"title", "role"}, {"text", "ignored"}, {"fields", {{"dauviec", "  viết bài  "}, {"zzz", "x"}}}},
                 {{"title", ""}, {"text", "t"}, {"fields", {{"dauviec", "a"}, {"kinhnghiem", long_value}}}},
                 {{"title", long_title}, {"text", "body"}}}},
               {"max", 3},
               {"role_lead", "whatever"}};
  auto r = put(body);
  ASSERT_EQ(r.status, 200) << r.body;
  json saved = json::parse(r.body);
  // A blank title is taken from the first line of the text, which for a role is the lead sentence.
  // Trimming touches only the ends of a text, so the spaces before the inner line break stay. A
  // role's text is composed from its filled fields, replacing the one sent; `zzz` is dropped and
  // the 901-byte value is cut to 900.
  json want = json::array({
      {{"title", "first line"}, {"text", "first line  \nsecond"}},
      {{"title", "role"},
       {"text", kLead + "\n\nĐầu việc chuyên trách: viết bài"},
       {"fields", {{"dauviec", "viết bài"}}}},
      {{"title", kLead},
       {"text", kLead + "\n\nĐầu việc chuyên trách: a\n\nSố năm kinh nghiệm: " + std::string(900, 'v')},
       {"fields", {{"dauviec", "a"}, {"kinhnghiem", std::string(900, 'v')}}}},
      {{"title", std::string(80, 't')}, {"text", "body"}},
  });
  EXPECT_EQ(saved["presets"], want);
  EXPECT_EQ(saved["max"], 20);
  EXPECT_EQ(saved["role_form"].size(), 8u);
  // Reading the library again shows that the cleaned form was stored, not just returned.
  EXPECT_EQ(get()["presets"], want);

  // An empty library stays empty; it does not bring the starters back.
  ASSERT_EQ(put(json{{"presets", json::array()}}).status, 200);
  EXPECT_EQ(get()["presets"], json::array());
  ASSERT_EQ(put(json::object()).status, 200);
  EXPECT_EQ(get()["presets"], json::array());
}

// Saves one known preset first, so that a refused body that was stored after all would show up in
// the final read.
TEST_F(PresetsE2E, RefusalsChangeNothing) {
  ASSERT_EQ(put(json{{"presets", {{{"title", "keep"}, {"text", "kept"}}}}}).status, 200);
  json many = json::array();
  // One more than the limit of 20.
  for (int i = 0; i < 21; ++i) many.push_back({{"title", "t"}, {"text", "x"}});
  struct Case {
    std::string name;
    json body;
    std::string error;  // "" : only the status is checked
  };
  // Positions in the messages count from 1, so the blank entry at index 1 is reported as number 2.
  // A role whose only field is unknown or blank counts as having nothing filled in, and unknown
  // keys outside `fields` are refused.
  const std::vector<Case> cases = {
      {"21 presets", {{"presets", many}}, "tối đa 20 mẫu, nhận được 21"},
      {"second empty",
       {{"presets", {{{"text", "a"}}, {{"text", "  "}}, {{"text", "c"}}}}},
       "mẫu thứ 2 không có nội dung"},
      {"unknown role key", {{"presets", {{{"text", "a"}, {"fields", {{"nope", "x"}}}}}}}, "mẫu phân vai thứ 1 chưa điền ô nào"},
      {"blank role value", {{"presets", {{{"text", "a"}, {"fields", {{"dauviec", " "}}}}}}}, "mẫu phân vai thứ 1 chưa điền ô nào"},
      {"unknown preset key", {{"presets", {{{"text", "a"}, {"colour", "red"}}}}}, ""},
      {"unknown top key", {{"presets", json::array()}, {"extra", 1}}, ""},
      {"fields not a map", {{"presets", {{{"text", "a"}, {"fields", "x"}}}}}, ""},
  };
  for (const Case& c : cases) {
    auto r = put(c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.name;
    }
  }
  EXPECT_EQ(get()["presets"], json::array({{{"title", "keep"}, {"text", "kept"}}}));
}

}  // namespace
}  // namespace tv
