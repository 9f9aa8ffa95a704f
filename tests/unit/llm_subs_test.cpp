// The pure rules about subscription accounts and images: ledger ids, model
// choice from the proxy's catalogue, the vision rule, the image ticket at the
// end of a prompt and the login-link filter.
#include <gtest/gtest.h>

#include "ipc/codec.h"
#include "llm/subs.h"
#include "llm/wire.h"

namespace tv::llm {
namespace {

// Looks up a provider the tests rely on. It uses EXPECT because the ASSERT macros need a function
// returning void, so an unknown code fails the test but still returns an unfilled provider.
SubProvider sub(std::string_view code) {
  SubProvider s;
  EXPECT_TRUE(findSubProvider(code, s)) << code;
  return s;
}

TEST(LlmSubIds, ProviderAndAccountIds) {
  // Building an id trims the code and lowers its case, so differently typed forms of one provider
  // share a ledger entry.
  EXPECT_EQ(newSubID("  Codex "), "sub:codex");
  // The part after "#" is 16 hex digits that stand for the token file, whose name is trimmed
  // first.
  EXPECT_EQ(newSubAccountID(" Codex", " token-a.json "), "sub:codex#dffc8b475a9c01ce");
  EXPECT_EQ(newSubAccountID("codex", "token-a.json"), newSubAccountID("CODEX ", "\ttoken-a.json"));
  EXPECT_NE(newSubAccountID("codex", "token-a.json"), newSubAccountID("codex", "token-b.json"));
  EXPECT_NE(newSubAccountID("codex", "token-a.json"), newSubAccountID("claude", "token-a.json"));

  struct Case {
    std::string id;
    bool sub_ok;
    std::string sub_code;
    bool account_ok;
    std::string account_code, hash;
  };
  // Parsing does not normalise as building does: " Codex " and an upper-case hash come back as
  // written. The hash must have exactly 16 hex digits, so 15, 17 or a "g" are refused, and an id
  // that contains "#" does not pass as a provider id.
  for (const auto& c : std::vector<Case>{
           {"sub:codex", true, "codex", false, "", ""},
           {"sub: Codex ", true, " Codex ", false, "", ""},
           {"sub:", false, "", false, "", ""},
           {"codex", false, "", false, "", ""},
           {"sub:codex#dffc8b475a9c01ce", false, "", true, "codex", "dffc8b475a9c01ce"},
           {"sub:codex#DFFC8B475A9C01CE", false, "", true, "codex", "DFFC8B475A9C01CE"},
           {"sub:codex#dffc8b475a9c01c", false, "", false, "", ""},
           {"sub:codex#dffc8b475a9c01cee", false, "", false, "", ""},
           {"sub:codex#dffc8b475a9c01cg", false, "", false, "", ""},
           {"sub:codex#dffc8b475a9c01ce#", false, "", false, "", ""},
           {"sub:#dffc8b475a9c01ce", false, "", false, "", ""},
           {"openai#dffc8b475a9c01ce", false, "", false, "", ""},
       }) {
    // The outputs start as "x" so that a refused id must clear them, not merely leave them alone.
    // The second parse also reuses code, so it has to wipe what the first one put there.
    std::string code = "x", hash = "x";
    EXPECT_EQ(parseSubID(c.id, code), c.sub_ok) << c.id;
    EXPECT_EQ(code, c.sub_code) << c.id;
    EXPECT_EQ(parseSubAccountID(c.id, code, hash), c.account_ok) << c.id;
    EXPECT_EQ(code, c.account_code) << c.id;
    EXPECT_EQ(hash, c.hash) << c.id;
  }
}

TEST(LlmSubModels, ProviderChoicesAndPicks) {
  // Of these, three remain for codex. The image model, the name with a slash, the claude entry and
  // the empty id drop out, while " OpenAI " matches its owner despite case and blanks.
  const std::vector<ModelCPA> codex_catalogue = {
      {"gpt-5.5", "openai"}, {"gpt-image-2", "openai"}, {"gpt-5.6-luna", " OpenAI "}, {"o-extra", "openai"},
      {"team/gpt-5.5", "openai"}, {"claude-x", "claude"}, {"", "openai"}};
  const SubProvider codex = sub("codex");
  EXPECT_EQ(pickSubModel(codex_catalogue, false, codex), "gpt-5.6-luna");
  EXPECT_EQ(pickSubModel(codex_catalogue, true, codex), "gpt-5.6-luna");
  // The provider's preferred models come first in its own order, so gpt-5.6-luna overtakes
  // gpt-5.5; other usable ones such as o-extra follow.
  EXPECT_EQ(subModelChoices(codex_catalogue, codex),
            (std::vector<std::string>{"gpt-5.6-luna", "gpt-5.5", "o-extra"}));
  EXPECT_EQ(subModelChoices({}, codex), (std::vector<std::string>{"gpt-5.6-luna", "gpt-5.5", "gpt-5.6-terra"}));
  // With an empty catalogue the choices fall back to the provider's own list, but the pick does
  // not and stays empty.
  EXPECT_EQ(pickSubModel({}, false, codex), "");

  const SubProvider claude = sub("claude");
  EXPECT_EQ(pickSubModel({}, false, claude), "");
  EXPECT_EQ(pickSubModel({}, true, claude), "");
  EXPECT_EQ(pickSubAccountModel("", {}, false, claude), "");
  const std::vector<ModelCPA> claude_catalogue = {
      {"claude-image-1", "claude"}, {"gpt-5", "openai"}, {"claude-sonnet-5", "Claude"}, {"claude-haiku", "claude"}};
  // The image model heading the catalogue is skipped, and the owner "Claude" matches regardless of
  // case.
  EXPECT_EQ(pickSubModel(claude_catalogue, false, claude), "claude-sonnet-5");
  EXPECT_EQ(pickSubModel(claude_catalogue, true, claude), "claude-sonnet-5");
  EXPECT_EQ(subModelChoices(claude_catalogue, claude),
            (std::vector<std::string>{"claude-sonnet-5", "claude-haiku"}));
  // Only image models: the pick finds nothing.
  EXPECT_EQ(pickSubModel({{"claude-image-1", "claude"}}, false, claude), "");
}

TEST(LlmSubModels, AccountChoicesWithAPrefix) {
  const SubProvider codex = sub("codex");
  // Under "work" just three names remain. "Work/" differs in case, "work/deep/" leaves a name that
  // still holds a slash, "work/" leaves nothing, and the image and claude entries are dropped as
  // before.
  const std::vector<ModelCPA> catalogue = {
      {"work/gpt-5.5", "openai"},     {"work/gpt-5.6-terra", "openai"}, {"work/gpt-image-2", "openai"},
      {"work/deep/gpt-5.5", "openai"}, {"gpt-5.6-luna", "openai"},      {"Work/gpt-5.6-luna", "openai"},
      {"work/", "openai"},            {"work/claude-x", "claude"},     {"work/o-extra", "openai"}};
  // Blanks and slashes around the prefix are removed, so the three spellings must give the same
  // result.
  for (std::string prefix : {"work", " /work/ ", "work/"}) {
    EXPECT_EQ(subAccountModelChoices(prefix, catalogue, codex),
              (std::vector<std::string>{"gpt-5.5", "gpt-5.6-terra", "o-extra"}))
        << prefix;
    EXPECT_EQ(pickSubAccountModel(prefix, catalogue, false, codex), "gpt-5.5") << prefix;
    // The flag changes the order of preference: gpt-5.6-terra wins with it, although gpt-5.5 comes
    // first without it. The returned names no longer carry the prefix.
    EXPECT_EQ(pickSubAccountModel(prefix, catalogue, true, codex), "gpt-5.6-terra") << prefix;
  }
  // No prefix: the provider's own choices.
  EXPECT_EQ(subAccountModelChoices(" / ", catalogue, codex), (std::vector<std::string>{"gpt-5.6-luna"}));
  // An empty catalogue: the priority lists, the wanted one first.
  EXPECT_EQ(pickSubAccountModel("work", {}, true, codex), "gpt-5.6-terra");
  EXPECT_EQ(pickSubAccountModel("work", {}, false, codex), "gpt-5.6-luna");
  // Nothing under the prefix: the first choice is empty.
  EXPECT_EQ(pickSubAccountModel("other", catalogue, false, codex), "");
}

TEST(LlmVision, WhichModelsReadImages) {
  for (std::string_view yes : {"anthropic/claude-sonnet-5", "gpt-5-mini", "gemini-3.1-pro", " GPT-4o ", "gpt-4.1-mini",
                               "gpt-6", "claude-haiku-4-5-20251001", "google/gemini-3.1-flash-lite"})
    EXPECT_TRUE(modelSupportsVision(yes)) << yes;
  // A matching family is not enough: words such as image, audio, tts, video or embedding rule a
  // model out. The name after the last "/" decides, so "openai/" has none and "claude-x/other" is
  // judged as "other". Plain gpt-4 and gpt-4-turbo fail while gpt-4o and gpt-4.1-mini pass.
  for (std::string_view no : {"", "   ", "gpt-4", "gpt-4-turbo", "gpt-5-image", "gemini-embedding-001",
                              "gpt-5-audio", "gpt-5-tts", "whisper-1", "gpt-5-video", "omni-moderation",
                              "openai/", "claude-x/other", "o3"})
    EXPECT_FALSE(modelSupportsVision(no)) << no;
  // The part before the last "/" does not count against a model.
  EXPECT_TRUE(modelSupportsVision("image-lab/gpt-5"));
  EXPECT_TRUE(looksLikeImageModel("GPT-IMAGE-1"));
  EXPECT_FALSE(looksLikeImageModel("gpt-5"));
}

TEST(LlmVision, ChoicesKeepThePreferredSpellingFirst) {
  // The preferred model goes first, trimmed but in its own spelling. After it "claude-sonnet-5" is
  // a duplicate apart from case, gpt-4 reads no images, " gpt-5 " is trimmed and kept, and "GPT-5"
  // then repeats it.
  EXPECT_EQ(visionModelChoices(" Claude-Sonnet-5 ", {"claude-sonnet-5", "gpt-4", " gpt-5 ", "", "GPT-5", "gemini-3.1-pro"}),
            (std::vector<std::string>{"Claude-Sonnet-5", "gpt-5", "gemini-3.1-pro"}));
  // Being preferred does not exempt a model from the vision rule, so o3 is missing from the
  // result.
  EXPECT_EQ(visionModelChoices("o3", {"o3", "gpt-5-mini"}), std::vector<std::string>{"gpt-5-mini"});
  EXPECT_TRUE(visionModelChoices("", {}).empty());
}

TEST(LlmVisionTicket, MarkerAndSplit) {
  const std::string ticket = "0123456789abcdefABCDEF0123456789";
  const std::string marker = "[[tellvane:zalo-vision:" + ticket + "]]";
  EXPECT_EQ(zcaVisionTicketMarker(ticket), marker);
  // A ticket is exactly 32 hex digits in either case. With 31, 33, a "g" or nothing at all, the
  // result is empty instead of a marker that could not be read back.
  for (const std::string& bad : std::vector<std::string>{ticket.substr(1), ticket + "0", "0123456789abcdefABCDEF012345678g", ""})
    EXPECT_EQ(zcaVisionTicketMarker(bad), "") << bad;

  struct Case {
    std::string prompt, text, ticket;
  };
  const std::string short_marker = "[[tellvane:zalo-vision:" + ticket.substr(1) + "]]";
  // A marker counts only at the end of the prompt, after trailing blanks. In the middle or
  // malformed, it stays in the text and no ticket is returned. Of two markers just the last is
  // removed, and the first remains as ordinary text.
  for (const auto& c : std::vector<Case>{
           {"xem ảnh này " + marker, "xem ảnh này", ticket},
           {"  xem ảnh " + marker + " \n", "xem ảnh", ticket},
           {marker, "", ticket},
           {"trước " + marker + " sau", "trước " + marker + " sau", ""},
           {"xem " + short_marker, "xem " + short_marker, ""},
           {"xem [[tellvane:zalo-vision:]]", "xem [[tellvane:zalo-vision:]]", ""},
           {"một [[tellvane:zalo-vision:" + ticket + "]] hai " + marker, "một [[tellvane:zalo-vision:" + ticket + "]] hai",
            ticket},
           {"chỉ chữ]]", "chỉ chữ]]", ""},
           {"", "", ""},
       }) {
    auto got = takeZcaVisionTicket(c.prompt);
    EXPECT_EQ(got.prompt, c.text) << c.prompt;
    EXPECT_EQ(got.ticket, c.ticket) << c.prompt;
  }
}

TEST(LlmLinkFilter, TakesTheLinkAfterAMarker) {
  struct Step {
    std::string line;
    bool yields;
    std::string url, code;
  };
  // The steps of a case go through one filter in turn, because whether a line is taken depends on
  // the lines before it.
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The escaped %2B checks that the user code is decoded to "AB-12+C" while the link itself is
  // kept as it was printed.
  const std::string link = "https://auth.example.com/device?user_code=AB-12%2BC&x=1";
  const std::vector<Case> cases = {
      {"marker, blank, link with a code",
       {{"To authenticate, please visit:", false, "", ""},
        {"   ", false, "", ""},
        {"  " + link + "\r", true, link, "AB-12+C"}}},
      {"the other marker, a link without a code",
       {{"INFO Visit the following URL to continue authentication:", false, "", ""},
        {"https://login.example.org/oauth", true, "https://login.example.org/oauth", ""}}},
      {"a link on the marker line is not taken",
       {{"To authenticate, please visit: " + link, false, "", ""}, {"some other line", false, "", ""}}},
      {"a non-link disarms",
       {{"To authenticate, please visit:", false, "", ""},
        {"waiting...", false, "", ""},
        {link, false, "", ""}}},
      {"not https, spaces, no host",
       {{"To authenticate, please visit:", false, "", ""},
        {"http://auth.example.com/x", false, "", ""},
        {"To authenticate, please visit:", false, "", ""},
        {"https://auth.example.com/a b", false, "", ""},
        {"To authenticate, please visit:", false, "", ""},
        {"HTTPS://auth.example.com/", false, "", ""},
        {"To authenticate, please visit:", false, "", ""},
        {"https://", false, "", ""},
        {"To authenticate, please visit:", false, "", ""},
        {"https:///nohost", false, "", ""},
        {"To authenticate, please visit:", false, "", ""},
        {"https://user@:443/x", false, "", ""}}},
      {"a later pair replaces the first",
       {{"To authenticate, please visit:", false, "", ""},
        {"https://a.example/?user_code=ONE&user_code=TWO", true, "https://a.example/?user_code=ONE&user_code=TWO",
         "ONE"},
        {"Visit the following URL to continue authentication:", false, "", ""},
        {"https://b.example/", true, "https://b.example/", ""}}},
  };
  for (const auto& c : cases) {
    LinkFilter f;
    // Hold the last pair that was yielded and are compared after each line, so a refused line must
    // leave the filter's values alone. A new link replaces both, which in the last case turns the
    // code "ONE" back into an empty one.
    std::string url, code;
    for (const auto& s : c.steps) {
      EXPECT_EQ(f.feed(s.line), s.yields) << c.what << ": " << s.line;
      if (s.yields) {
        url = s.url;
        code = s.code;
      }
      EXPECT_EQ(f.url(), url) << c.what << ": " << s.line;
      EXPECT_EQ(f.userCode(), code) << c.what << ": " << s.line;
    }
  }
}

TEST(LlmSubWire, CatalogueModelForm) {
  // The catalogue's owned_by fills provider, and the unknown key x must not make the decoding
  // fail.
  auto m = ipc::fromJSON<ModelCPA>(nlohmann::ordered_json::parse(R"({"id":"gpt-5.5","owned_by":"openai","x":1})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, "gpt-5.5");
  EXPECT_EQ(m->provider, "openai");
}

}  // namespace
}  // namespace tv::llm
