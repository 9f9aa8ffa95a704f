#include <gtest/gtest.h>

#include "base/error.h"

namespace tv {
namespace {

const Error kSentinel = Error::sentinel("not found");

struct Locked {
  int pid;
};

TEST(Error, WrapKeepsIdentityAndText) {
  Error e = wrap(wrap(kSentinel, "read row"), "load project");
  EXPECT_EQ(e.message(), "load project: read row: not found");
  EXPECT_TRUE(e.is(kSentinel));
  EXPECT_FALSE(e.is(Error::sentinel("not found")));  // same text, other identity
  EXPECT_TRUE(wrap(Error(), "x").ok());
}

TEST(Error, JoinPrintsOnePerLineAndKeepsIdentity) {
  Error other("boom");
  Error j = Error::join({Error(), wrap(kSentinel, "a"), other});
  EXPECT_EQ(j.message(), "a: not found\nboom");
  EXPECT_TRUE(j.is(kSentinel));
  EXPECT_TRUE(j.is(other));
  EXPECT_TRUE(Error::join({Error(), Error()}).ok());
  EXPECT_TRUE(wrap(j, "outer").is(other));
}

TEST(Error, TypedPayloadThroughWrapping) {
  Error e = Error::withCause(fmt::format("claim ({})", "x"), Error::withPayload("held", Locked{42}));
  ASSERT_NE(e.as<Locked>(), nullptr);
  EXPECT_EQ(e.as<Locked>()->pid, 42);
  EXPECT_EQ(e.as<int>(), nullptr);
  EXPECT_EQ(Error("plain").as<Locked>(), nullptr);
}

TEST(Error, ErrnoCarriesSentinels) {
  Error e = errnoError(ENOENT);
  EXPECT_TRUE(e.is(ErrNotExist));
  EXPECT_EQ(errnoOf(wrap(e, "open")), ENOENT);
  EXPECT_TRUE(errnoError(EEXIST).is(ErrExist));
  EXPECT_FALSE(errnoError(EACCES).is(ErrNotExist));
  EXPECT_EQ(e.message(), "No such file or directory");
}

TEST(Error, JoinedPayloadsCausesAndFormatting) {
  Error first = Error::withPayload("first", Locked{1});
  Error second = Error::withPayload("second", Locked{2});
  Error j = Error::join({wrap(first, "a"), Error::join({second, kSentinel})});
  EXPECT_EQ(j.message(), "a: first\nsecond\nnot found");
  ASSERT_NE(j.as<Locked>(), nullptr);
  EXPECT_EQ(j.as<Locked>()->pid, 1);  // the first joined error wins
  EXPECT_TRUE(j.is(kSentinel));
  EXPECT_TRUE(j.is(second));

  Error w = wrap(kSentinel, "load {}", "x");
  EXPECT_EQ(w.message(), "load x: not found");
  EXPECT_TRUE(w.cause().is(kSentinel));
  EXPECT_TRUE(Error("plain").cause().ok());
  EXPECT_EQ(fmt::format("[{}]", errorf("n={}", 3)), "[n=3]");
  EXPECT_TRUE(Error().is(Error()));
  EXPECT_FALSE(Error().is(kSentinel));
  EXPECT_FALSE(kSentinel.is(Error()));
}

}  // namespace
}  // namespace tv
