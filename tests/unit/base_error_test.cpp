/*
 * Exercises the error value and the Result that carries either a value or an error. Errors are
 * built from plain text, sentinels, payloads and errno codes, then wrapped or joined, and the
 * tests check that the printed text grows as expected while identity and payload stay reachable
 * through each layer. A default Error means success, and wrapping or joining nothing but successes
 * must stay a success.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "support/assert_ok.h"

namespace tv {
namespace {

const Error kSentinel = Error::sentinel("not found");

// Payload type for the tests; the pid tells which of several payloads as<Locked>() returned.
struct Locked {
  int pid;
};

TEST(Error, WrapAppendsTheCauseTextOnce) {
  struct Case {
    Error got;
    std::string want;
  };
  // The text is the formatted context, then ": ", then the cause's text. The format string is
  // processed even without arguments, so doubled braces print as single ones, and a joined cause
  // keeps its line break.
  const Case cases[] = {
      {wrap(kSentinel, "read row"), "read row: not found"},
      {wrap(kSentinel, "load {} from {}", "x", 7), "load x from 7: not found"},
      {wrap(wrap(kSentinel, "read row"), "load project"), "load project: read row: not found"},
      {wrap(kSentinel, "literal {{braces}}"), "literal {braces}: not found"},
      {wrap(Error("a: b"), "c"), "c: a: b"},
      {wrap(Error::join({Error("one"), Error("two")}), "both"), "both: one\ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want);
}

TEST(Error, WrapOfSuccessIsSuccess) {
  EXPECT_OK(wrap(Error(), "x"));
  EXPECT_OK(wrap(Error(), "load {}", 3));
  EXPECT_OK(wrap(wrap(Error(), "inner"), "outer"));
  EXPECT_EQ(wrap(Error(), "x").message(), "");
}

TEST(Error, IdentityAndPayloadSurviveWrapping) {
  Error e = wrap(wrap(kSentinel, "read row"), "load project {}", 1);
  EXPECT_TRUE(e.is(kSentinel));
  EXPECT_FALSE(e.is(Error::sentinel("not found")));  // same text, other identity
  // Two wraps mean two steps down: the first cause() gives the "read row" error, the second the
  // sentinel.
  EXPECT_TRUE(e.cause().cause().is(kSentinel));

  Error held = wrap(Error::withPayload("held", Locked{42}), "claim {}", "home");
  EXPECT_EQ(held.message(), "claim home: held");
  ASSERT_NE(held.as<Locked>(), nullptr);
  EXPECT_EQ(held.as<Locked>()->pid, 42);
  // Asking for a type other than the stored one gives null, as does an error without a payload.
  EXPECT_EQ(held.as<int>(), nullptr);
  EXPECT_EQ(Error("plain").as<Locked>(), nullptr);
}

TEST(Error, WithCauseKeepsTextExactlyAndTheCause) {
  // For texts where the cause is not at the end.
  Error e = Error::withCause(fmt::format("{}: rỗng", kSentinel), kSentinel);
  EXPECT_EQ(e.message(), "not found: rỗng");
  EXPECT_TRUE(e.is(kSentinel));
  // The payload is found although the text "claim (x)" mentions nothing of the cause.
  Error p = Error::withCause(fmt::format("claim ({})", "x"), Error::withPayload("held", Locked{42}));
  EXPECT_EQ(p.message(), "claim (x)");
  ASSERT_NE(p.as<Locked>(), nullptr);
  EXPECT_EQ(p.as<Locked>()->pid, 42);
}

TEST(Error, JoinPrintsOnePerLineAndKeepsIdentity) {
  Error other("boom");
  // The success in the list adds no empty line, and the wrapped sentinel is still found inside its
  // branch.
  Error j = Error::join({Error(), wrap(kSentinel, "a"), other});
  EXPECT_EQ(j.message(), "a: not found\nboom");
  EXPECT_EQ(fmt::format("{}", j), "a: not found\nboom");
  EXPECT_TRUE(j.is(kSentinel));
  EXPECT_TRUE(j.is(other));
  EXPECT_OK(Error::join({Error(), Error()}));
  EXPECT_OK(Error::join({}));
  EXPECT_EQ(Error::join({Error(), other}).message(), "boom");
  EXPECT_TRUE(wrap(j, "outer").is(other));
}

TEST(Error, ErrnoCarriesSentinels) {
  Error e = errnoError(ENOENT);
  EXPECT_TRUE(e.is(ErrNotExist));
  // The errno value is looked up through the wrapping, so callers can add context and still branch
  // on the code.
  EXPECT_EQ(errnoOf(wrap(e, "open")), ENOENT);
  EXPECT_TRUE(errnoError(EEXIST).is(ErrExist));
  EXPECT_FALSE(errnoError(EACCES).is(ErrNotExist));
  EXPECT_EQ(e.message(), "No such file or directory");
}

TEST(Error, JoinedPayloadsCausesAndFormatting) {
  Error first = Error::withPayload("first", Locked{1});
  Error second = Error::withPayload("second", Locked{2});
  // The inner join's lines follow on without nesting marks. The payload search goes in list order
  // and into wraps, so it meets pid 1 under "a" before pid 2.
  Error j = Error::join({wrap(first, "a"), Error::join({second, kSentinel})});
  EXPECT_EQ(j.message(), "a: first\nsecond\nnot found");
  ASSERT_NE(j.as<Locked>(), nullptr);
  EXPECT_EQ(j.as<Locked>()->pid, 1);  // the first joined error wins
  EXPECT_TRUE(j.is(kSentinel));
  EXPECT_TRUE(j.is(second));

  Error w = wrap(kSentinel, "load {}", "x");
  EXPECT_EQ(w.message(), "load x: not found");
  EXPECT_TRUE(w.cause().is(kSentinel));
  EXPECT_OK(Error("plain").cause());
  EXPECT_EQ(fmt::format("[{}]", errorf("n={}", 3)), "[n=3]");
  // Success matches only success, in both directions; otherwise a check against a sentinel could
  // pass for a call that did not fail.
  EXPECT_TRUE(Error().is(Error()));
  EXPECT_FALSE(Error().is(kSentinel));
  EXPECT_FALSE(kSentinel.is(Error()));
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> v = 3;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 3);
  Result<int> f = fail(wrap(kSentinel, "parse {}", "n"));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().is(kSentinel));
  // Assigning a failure replaces the value 3 held until then.
  v = fail(Error("later"));
  EXPECT_EQ(v.error().message(), "later");
  Result<void> done;
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace tv
