// How long one list_sessions page takes to shape when it must shrink: 1,000
// stored sessions whose long fields are cut and whose first page exceeds
// 256 KiB. Prints the median of BENCH_ITERATIONS runs (30) and exits 1 when
// it is 50 ms or more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp/shape.h"
#include "mcp/tools.h"

int main() {
  using namespace tv;
  std::vector<store::Session> all(1000);
  for (size_t i = 0; i < all.size(); ++i) {
    store::Session& s = all[i];
    s.id = std::to_string(1000 + i);
    s.project = "demo";
    s.agent = "claude-code";
    s.status = "idle";
    s.cwd = "/work/" + std::string(6000, 'c');
    s.name = std::string(40000, 'n');  // cut to 32 KiB
    s.log_path = std::string(2000, 'l');
    s.created_at = s.updated_at = Time::now();
  }
  const char* it = std::getenv("BENCH_ITERATIONS");
  int iterations = it ? std::max(1, std::atoi(it)) : 30;
  std::vector<double> ms;
  size_t items = 0;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = mcp::boundedMCPPage<store::Session, mcp::ListSessionsOutput>(
        all, 0, 0, mcp::sanitizeMCPSession, [](mcp::Page<store::Session> p) {
          return mcp::ListSessionsOutput{std::move(p.items), p.next_cursor, p.truncated};
        });
    auto t1 = std::chrono::steady_clock::now();
    if (!out) {
      std::fprintf(stderr, "page failed: %s\n", out.error().message().c_str());
      return 1;
    }
    items = out->items.size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  std::printf("list_sessions page over 1000 sessions: %zu items fit, median %.2f ms (goal < 50 ms)\n", items, median);
  return median < 50.0 ? 0 : 1;
}
