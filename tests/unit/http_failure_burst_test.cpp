#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/failure_burst.h"

namespace tv::http {
namespace {

// Each step is 'f' (a failure) or 's' (a success); what the loop logs is the
// first failure of a burst ("fail") and the success ending one ("back N").
TEST(HttpFailureBurst, LogsABurstOnceAtEachEnd) {
  struct Case {
    std::string steps;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"sss", {}},
      {"f", {"fail"}},
      {"fffffffffffffffffffff", {"fail"}},
      {"fffs", {"fail", "back 3"}},
      {"fsfs", {"fail", "back 1", "fail", "back 1"}},
      {"sffsssffffs", {"fail", "back 2", "fail", "back 4"}},
  };
  for (const auto& c : cases) {
    FailureBurst burst;
    std::vector<std::string> logged;
    for (char step : c.steps) {
      if (step == 'f') {
        if (burst.failed()) logged.push_back("fail");
      } else if (auto n = burst.succeeded(); n > 0) {
        logged.push_back("back " + std::to_string(n));
      }
    }
    EXPECT_EQ(logged, c.logged) << c.steps;
  }
}

}  // namespace
}  // namespace tv::http
