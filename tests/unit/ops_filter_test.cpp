// The list filter of GET /operations read from a query: trimmed first
// values, the refusals with their texts, and the defaults.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/handler.h"
#include "ops/feature.h"

namespace tv::ops {
namespace {

// Runs operationFilterFromQuery against a plain map in place of a request, so the parsing is
// checked without a server. The lookup returns an empty string for an absent key, which makes a
// missing parameter and an empty one look the same to the parser. One test feeds it a single bad
// parameter at a time and checks the message and the status; the other checks trimming, defaults
// and the conversion of times to UTC.
Result<store::OperationFilter> opsFilterOf(const std::map<std::string, std::string>& q) {
  return operationFilterFromQuery([&q](std::string_view key) {
    auto it = q.find(std::string(key));
    return it == q.end() ? std::string() : it->second;
  });
}

TEST(OperationFilterQuery, Refusals) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string error;
  };
  // The limit is refused just outside both ends, at 0 and 101, while 1 and 100 pass in the next
  // test. "5x" shows that a number followed by other characters is refused whole, not cut to 5,
  // and "Served" that a capital letter is enough to refuse an outcome.
  const std::vector<Case> cases = {
      {{{"limit", "0"}}, "limit không hợp lệ"},
      {{{"limit", "101"}}, "limit không hợp lệ"},
      {{{"limit", "ten"}}, "limit không hợp lệ"},
      {{{"limit", "5x"}}, "limit không hợp lệ"},
      {{{"offset", "-1"}}, "offset không hợp lệ"},
      {{{"offset", "1.5"}}, "offset không hợp lệ"},
      {{{"created_after", "2026-03-01"}}, "created_after không hợp lệ"},
      {{{"created_after", "yesterday"}}, "created_after không hợp lệ"},
      {{{"kb_outcome", "everything"}}, "kb_outcome không hợp lệ"},
      {{{"kb_outcome", "Served"}}, "kb_outcome không hợp lệ"},
  };
  for (const Case& c : cases) {
    // Each query holds exactly one pair, so begin() is valid and its value tells apart cases that
    // share a message.
    SCOPED_TRACE(c.error + " " + c.query.begin()->second);
    auto f = opsFilterOf(c.query);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.error);
    auto status = f.error().as<http::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 400);
  }
}

TEST(OperationFilterQuery, ValuesAndDefaults) {
  // A limit of blanks trims to nothing and counts as not given: it yields 50, not a refusal.
  auto none = opsFilterOf({{"limit", "  "}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->limit, 50);
  EXPECT_EQ(none->offset, 0);
  EXPECT_FALSE(none->created_after);

  auto f = opsFilterOf({{"source_kind", " zalo_batch "},
                     {"state", "running"},
                     {"kb_outcome", " unreachable "},
                     {"created_after", "2026-03-01T10:00:00.5+07:00"},
                     {"sid", " 1234 "},
                     {"project", "shop"},
                     {"limit", "100"},
                     {"offset", "+3"}});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->source_kind, "zalo_batch");
  EXPECT_EQ(f->state, "running");
  EXPECT_EQ(f->kb_outcome, "unreachable");
  ASSERT_TRUE(f->created_after);
  // The time is kept in UTC: 10:00:00.5 at +07:00 becomes 03:00:00.5Z, with the half second
  // intact.
  EXPECT_EQ(f->created_after->offset(), 0);
  EXPECT_EQ(formatRFC3339Nano(*f->created_after), "2026-03-01T03:00:00.5Z");
  EXPECT_EQ(f->sid, "1234");
  EXPECT_EQ(f->project, "shop");
  EXPECT_EQ(f->limit, 100);
  EXPECT_EQ(f->offset, 3);
  EXPECT_TRUE(opsFilterOf({{"limit", "1"}, {"created_after", "2026-03-01T10:00:00Z"}}).has_value());
}

}  // namespace
}  // namespace tv::ops
