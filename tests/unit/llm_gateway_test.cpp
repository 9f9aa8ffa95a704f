// The gateway's settings over a real store: the active run profile and the
// legacy mode kept in step, the model overrides, their keys and precedence,
// the model-name rule and the custom provider's address rule.
#include <string>

#include <gtest/gtest.h>

#include "llm/gateway.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::llm {
namespace {

class GatewaySettingsTest : public test::StoreFixture {
 protected:
  void put(std::string_view key, std::string_view value) { ASSERT_OK(store::Settings(*store_).SetSetting(key, value)); }
  std::string get(std::string_view key) { return gw().setting(key); }
  GatewaySettings& gw() {
    if (!gw_) gw_ = std::make_unique<GatewaySettings>(*store_, proxy_);
    return *gw_;
  }
  NoSubProxy proxy_;
  std::unique_ptr<GatewaySettings> gw_;
};

TEST_F(GatewaySettingsTest, ActiveProfileFromEitherSetting) {
  struct Case {
    const char* profile;  // nullptr: absent
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "balanced"},   {" Speed ", nullptr, "speed"},     {"nosuch", "chat_luong", "quality"},
      {nullptr, "tiet_kiem", "cost"},   {nullptr, " chat_luong ", "quality"}, {nullptr, "CHAT_LUONG", "balanced"},
      {"tools", "tiet_kiem", "tools"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(store::Settings(*store_).DeleteSettingsPrefix("llm."));
    if (c.profile) put(kSettingProfile, c.profile);
    if (c.mode) put(kSettingMode, c.mode);
    EXPECT_EQ(gw().profile().id, c.want) << (c.profile ? c.profile : "-") << " / " << (c.mode ? c.mode : "-");
  }
}

TEST_F(GatewaySettingsTest, LegacyModeReadsOnlyItsTwoWordsElseBalanced) {
  const std::pair<const char*, const char*> cases[] = {
      {" chat_luong ", "chat_luong"}, {"tiet_kiem", "tiet_kiem"}, {"nhanh", "can_bang"}, {"", "can_bang"}};
  for (auto [stored, want] : cases) {
    put(kSettingMode, stored);
    EXPECT_EQ(gw().mode(), want) << stored;
  }
}

TEST_F(GatewaySettingsTest, ModeChangeKeepsAProfileOfThatModeElseMovesToTheTiersOwn) {
  struct Case {
    const char* active;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {"tools", "can_bang", "tools"},   {"quality", "can_bang", "balanced"}, {"speed", "tiet_kiem", "speed"},
      {"balanced", "tiet_kiem", "cost"}, {"cost", "chat_luong", "quality"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(gw().setProfile(c.active));
    ASSERT_OK(gw().setModeCompat(c.mode));
    EXPECT_EQ(get(kSettingProfile), c.want) << c.active << " + " << c.mode;
    EXPECT_EQ(get(kSettingMode), c.mode);
    EXPECT_EQ(gw().profile().id, c.want);
  }
}

TEST_F(GatewaySettingsTest, ChoosingAProfileWritesBothSettingsAndAnUnknownOneNeither) {
  ASSERT_OK(gw().setProfile(" SPEED "));
  EXPECT_EQ(get(kSettingProfile), "speed");
  EXPECT_EQ(get(kSettingMode), "tiet_kiem");
  Error e = gw().setProfile("turbo");
  EXPECT_TRUE(e.is(ErrUnknownProfile)) << e.message();
  EXPECT_EQ(get(kSettingProfile), "speed");
  EXPECT_EQ(get(kSettingMode), "tiet_kiem");
}

TEST(ModelNameRule, LengthInCodePointsAndNoControls) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {std::string(256, 'm'), true},
      {std::string(257, 'm'), false},
      {"  " + std::string(256, 'm') + "  ", true},  // blanks are trimmed first
      {[] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "é";
         return s;
       }(),
       true},
      {"gpt\t5", false},
      {"gpt\n5", false},
      {"gpt\x7f" "5", false},
      {"gpt\xc2\x85" "5", false},  // U+0085, a C1 control
      {"", true},
  };
  for (const Case& c : cases) {
    auto got = checkModelName(c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.name.size();
    if (!got) {
      EXPECT_EQ(got.error().message(), "tên model tối đa 256 ký tự và không được chứa ký tự điều khiển");
    }
  }
}

TEST(AccountModelSetting, KeyedByTrimmedLowerCodeAndTrimmedIdentity) {
  std::string k = accountModelSetting("openai", "0123456789abcdef");
  EXPECT_TRUE(k.starts_with("llm.model.account.openai.")) << k;
  EXPECT_EQ(k.size(), std::string("llm.model.account.openai.").size() + 16);
  EXPECT_EQ(k.find("0123456789abcdef"), std::string::npos);  // the identity never in the clear
  EXPECT_EQ(accountModelSetting(" OpenAI ", " 0123456789abcdef "), k);
  EXPECT_NE(accountModelSetting("anthropic", "0123456789abcdef").substr(k.size() - 16), k.substr(k.size() - 16));
}

TEST_F(GatewaySettingsTest, OverrideKeysOfProvidersAndTheSelfDeclaredOne) {
  ASSERT_OK(gw().setModelOverride("  OpenAI ", " gpt-x "));
  EXPECT_EQ(get("llm.model.openai"), "gpt-x");
  EXPECT_EQ(gw().modelOverride("OPENAI"), "gpt-x");
  ASSERT_OK(gw().setModelOverride("TuyChon", "local-model"));
  EXPECT_EQ(get(kSettingCustomModel), "local-model");
  EXPECT_EQ(get("llm.model.tuychon"), "");
  EXPECT_FALSE(gw().modelPolicy("tuychon").automatic);
  ASSERT_OK(gw().setModelOverride("tuychon", ""));
  EXPECT_FALSE(gw().modelPolicy("tuychon").automatic);  // the self-declared provider is never automatic
  put("llm.model.google", "   ");
  EXPECT_EQ(gw().modelOverride("google"), "");
  EXPECT_TRUE(gw().modelPolicy("google").automatic);

  Error e = gw().setModelOverride("nosuch\nthing", "m");
  EXPECT_EQ(e.message(), "không có nhà cung cấp \"nosuch | thing\"");
}

TEST_F(GatewaySettingsTest, SubscriptionOverridesWithoutACatalogueAcceptOnlyPriorityNames) {
  ASSERT_OK(gw().setModelOverride("codex", "gpt-5.6-luna"));
  EXPECT_EQ(get("llm.model.codex"), "gpt-5.6-luna");
  Error e = gw().setModelOverride("codex", "gpt-4");
  EXPECT_EQ(e.message(), "model \"gpt-4\" không có trong danh sách của Codex (gói ChatGPT)");
  e = gw().setModelOverride("claude", "claude-sonnet-5");
  EXPECT_EQ(e.message(), "model \"claude-sonnet-5\" không có trong danh sách của Claude (gói Pro/Max)");
  EXPECT_TRUE(gw().modelPolicy("claude").choices.empty());
  ASSERT_OK(gw().setModelOverride("claude", ""));  // clearing needs no catalogue
  EXPECT_FALSE(gw().modelPolicy("codex").free_text);
}

TEST_F(GatewaySettingsTest, ModelForKeyPrefersKeyThenProviderThenTier) {
  Provider row;
  ASSERT_TRUE(findProvider("openai", row));
  struct Case {
    const char* key_override;
    const char* provider_override;
    const char* tier;
    const char* task;
    std::string want;
  };
  const Case cases[] = {
      {"", "", "chat_luong", "tomtat", row.strong_model}, {"", "", "tiet_kiem", "tomtat", row.cheap_model},
      {"", "", "tiet_kiem", "hoi", row.cheap_model},      {"", "", "can_bang", "traloi", row.strong_model},
      {"", "", "can_bang", "hoi", row.cheap_model},       {"", "prov-m", "chat_luong", "tomtat", "prov-m"},
      {"key-m", "prov-m", "tiet_kiem", "hoi", "key-m"},   {"key-m", "", "chat_luong", "hoi", "key-m"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(gw().setKeyModelOverride("openai", "00aa11bb22cc33dd", c.key_override));
    ASSERT_OK(gw().setModelOverride("openai", c.provider_override));
    EXPECT_EQ(gw().modelForKey("00aa11bb22cc33dd", c.task, c.tier, row), c.want)
        << c.key_override << "/" << c.provider_override << "/" << c.tier << "/" << c.task;
  }
  // Another key of the provider does not see the first key's override.
  ASSERT_OK(gw().setKeyModelOverride("openai", "00aa11bb22cc33dd", "key-m"));
  EXPECT_EQ(gw().modelForKey("ffffffffffffffff", "hoi", "tiet_kiem", row), row.cheap_model);
  ASSERT_OK(gw().clearAccountModelOverride("openai", "00aa11bb22cc33dd"));
  EXPECT_EQ(gw().accountModelOverride("openai", "00aa11bb22cc33dd"), "");
}

TEST_F(GatewaySettingsTest, KeyPolicyInheritsUntilTheKeyHasItsOwn) {
  Provider row;
  ASSERT_TRUE(findProvider("anthropic", row));
  AccountModelPolicyView v = gw().keyModelPolicy("00aa11bb22cc33dd", row);
  EXPECT_TRUE(v.inherited);
  EXPECT_TRUE(v.can_override);
  EXPECT_TRUE(v.automatic);
  EXPECT_EQ(v.choices, row.modelChoices());
  ASSERT_OK(gw().setKeyModelOverride("anthropic", "00aa11bb22cc33dd", "claude-own"));
  v = gw().keyModelPolicy("00aa11bb22cc33dd", row);
  EXPECT_EQ(v.model, "claude-own");
  EXPECT_FALSE(v.inherited);
  EXPECT_FALSE(v.automatic);
  EXPECT_TRUE(v.free_text);
}

TEST_F(GatewaySettingsTest, SelfDeclaredRowTakesTheStoredBaseAndModel) {
  Provider row;
  ASSERT_TRUE(findProvider("tuychon", row));
  EXPECT_EQ(gw().resolveProvider(row).base_url, "");
  put(kSettingCustomBase, "http://127.0.0.1:9/api//");
  put(kSettingCustomModel, " m1 ");
  Provider p = gw().resolveProvider(row);
  EXPECT_EQ(p.base_url, "http://127.0.0.1:9/api");
  EXPECT_EQ(p.cheap_model, "m1");
  EXPECT_EQ(p.strong_model, "m1");
  Provider other;
  ASSERT_TRUE(findProvider("openai", other));
  EXPECT_EQ(gw().resolveProvider(other).base_url, other.base_url);
}

// The composer appends "/v1/chat/completions": an address written the way
// OpenAI-compatible providers write theirs, with its "/v1", is called once
// with it, whether stored now or by an earlier save.
TEST_F(GatewaySettingsTest, ASelfDeclaredAddressEndingInV1IsTakenAsItsBase) {
  Provider row;
  ASSERT_TRUE(findProvider("tuychon", row));
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com"},
      {" https://api.example.com/v1/ ", "https://api.example.com"},
      {"https://api.example.com//v1//", "https://api.example.com"},
      {"https://api.groq.com/openai/v1", "https://api.groq.com/openai"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1"},  // only the last one
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/v10", "https://api.example.com/v10"},
      {"https://api.example.com/xv1", "https://api.example.com/xv1"},
      {"https://api.example.com/v1beta", "https://api.example.com/v1beta"},
      {"https://v1", "https://v1"},  // a host, not a path
      {"https://v1/", "https://v1"},
  };
  for (auto [stored, base] : cases) {
    put(kSettingCustomBase, stored);
    EXPECT_EQ(gw().resolveProvider(row).base_url, base) << stored;
    EXPECT_EQ(customProviderBase(stored), base) << stored;
  }
}

TEST(CustomBaseRule, PlainHttpOnlyToThisMachine) {
  const char* scheme = "địa chỉ phải bắt đầu bằng http:// hoặc https://";
  const char* loopback =
      "địa chỉ http:// chỉ dùng cho máy này (localhost, 127.0.0.1, ::1) — địa chỉ khác phải dùng https://";
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/v1", nullptr}, {"http://localhost:8080", nullptr}, {"http://127.9.0.1/v1", nullptr},
      {"http://[::1]:3000", nullptr},      {"http://example.com", loopback},   {"http://10.0.0.5:8080", loopback},
      {"http://127.0.0.1.evil.com", loopback}, {"HTTP://localhost", scheme},  {"ftp://localhost", scheme},
      {"localhost:8080", scheme},
  };
  for (auto [base, want] : cases) {
    Error e = checkCustomBase(base);
    if (!want) {
      EXPECT_TRUE(e.ok()) << base << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), want) << base;
    }
  }
}

}  // namespace
}  // namespace tv::llm
