// GET /project-metrics: a project's operations of the last 7 or 30 days
// counted by state, outcome and UTC day, with reply and queue times,
// takeovers and accepted hand-off results.
#include <algorithm>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "projects/insights.h"
#include "store/insights.h"
#include "store/store.h"

namespace tv::projects {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// The one "{}" takes the number of days when the reply is built, so any other brace added to this
// text would have to be doubled.
constexpr std::string_view kMetricsNote =
    "{} ngày gần nhất theo thời điểm tạo lô; tối đa 5.000 lô mới nhất. Thời gian phản hồi tính từ tạo lô tới bridge "
    "ghi nhận câu gửi đầu tiên, không phải lúc khách gửi/đọc. Tiếp quản đếm hội thoại từng có lô thuộc dự án, có thể "
    "dùng chung giữa dự án. Xác nhận đúng chỉ tính việc được anh chấp nhận; không suy từ trạng thái gửi. Ngày biểu đồ "
    "theo UTC.";
constexpr size_t kMetricsRecent = 50;

// With no samples the means and percentiles are left out, so a reader cannot take a missing
// measurement for a time of 0 seconds.
ojson metricStatsJSON(const MetricStats& s) {
  ojson j;
  j["samples"] = s.samples;
  if (s.samples == 0) return j;
  j["mean"] = s.mean;
  j["p50"] = s.p50;
  j["p95"] = s.p95;
  return j;
}

ojson metricCounts(const std::map<std::string, int64_t>& m) {
  // Starts as an object so that an empty map is sent as {} and not as null.
  ojson j = ojson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

// Takes the list by value because it has to be sorted; the caller's order is not disturbed.
MetricStats metricStats(std::vector<double> values) {
  MetricStats s;
  s.samples = static_cast<int64_t>(values.size());
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
  // The middle value, or the mean of the two middle ones: 1, 2, 4, 9 gives 3.
  s.p50 = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  // Integer form of the nearest rank, rounded up and then made an index. For n = 20 it is 1899 /
  // 100 = 18, the 19th value; for n = 1 it is 94 / 100 = 0. The index stays below n, but n must
  // not be 0, which the early return ensures.
  s.p95 = values[(95 * n - 1) / 100];
  return s;
}

Error ProjectInsightsFeature::handleProjectMetrics(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  auto project = src_.select_project(ex.queryValue("project"));
  if (!project) return http::clientError(400, project.error().message());
  // Any value other than "30", a missing one included, means 7 days.
  const int days = ex.queryValue("days") == "30" ? 30 : 7;
  const Time until = Time::now().utc();
  const Time since = until.add(-std::chrono::hours(24 * days));
  // One limit of 8 seconds covers both store queries together; the hand-off callback takes no
  // context and is not bound by it.
  auto [ctx, cancel] = withTimeout(ex.ctx(), 8s);
  InsightCancel cancel_at_end{cancel};

  store::Insights insights(*src_.store);
  auto sample = insights.ProjectMetricSample(ctx, project->name, since);
  if (!sample)
    return http::internalError("Không đọc được số liệu vận hành", wrap(sample.error(), "project metric sample"));
  std::map<std::string, int64_t> states, outcomes, daily;
  std::vector<double> replies, queues;
  for (const store::ProjectMetricRow& r : sample->rows) {
    ++states[r.state];
    ++outcomes[r.outcome.empty() ? "unrecorded" : r.outcome];
    const Time::Civil c = r.created.utc().civil();
    // Zero-padded, so the map's text order is also date order. A day without operations gets no
    // entry.
    ++daily[fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day)];
    // A row without a time adds no sample, so the sample counts of the two statistics can be lower
    // than the number of rows.
    if (r.reply_seconds) replies.push_back(*r.reply_seconds);
    if (r.queue_seconds) queues.push_back(*r.queue_seconds);
  }
  auto takeovers = insights.ProjectTakeovers(ctx, project->name, since);
  if (!takeovers)
    return http::internalError("Không đọc được số lần tiếp quản", wrap(takeovers.error(), "project takeovers"));
  auto tasks = src_.handoffs();
  if (!tasks) return http::internalError(tasks.error().message(), wrap(tasks.error(), "read hand-offs"));
  int64_t handoffs = 0, accepted = 0;
  for (const ProjectHandoff& t : *tasks) {
    if (t.project != project->name || t.created < since) continue;
    ++handoffs;
    // Only an accepted latest version counts: if version 1 was accepted and version 2 came after
    // it, the task is not counted. The empty check must come first because back() needs an
    // element.
    if (!t.versions.empty() && t.versions.back().id == t.accepted_version) ++accepted;
  }

  ojson recent = ojson::array();
  for (size_t i = 0; i < sample->rows.size() && i < kMetricsRecent; ++i) {
    const store::ProjectMetricRow& r = sample->rows[i];
    ojson row;
    row["id"] = r.id;
    row["title"] = r.title;
    row["state"] = r.state;
    row["outcome"] = r.outcome;
    row["created"] = formatRFC3339Nano(r.created);
    if (r.reply_seconds) row["reply_seconds"] = *r.reply_seconds;
    if (r.queue_seconds) row["queue_seconds"] = *r.queue_seconds;
    recent.push_back(std::move(row));
  }
  ojson reply;
  reply["project"] = project->name;
  reply["since"] = formatRFC3339Nano(since);
  reply["until"] = formatRFC3339Nano(until);
  // `total` is the store's own count, while the states, outcomes and days above are counted over
  // the `sampled` rows only.
  reply["total"] = sample->total;
  reply["sampled"] = static_cast<int64_t>(sample->rows.size());
  reply["states"] = metricCounts(states);
  reply["outcomes"] = metricCounts(outcomes);
  reply["daily_utc"] = metricCounts(daily);
  reply["reply_seconds"] = metricStatsJSON(metricStats(std::move(replies)));
  reply["queue_seconds"] = metricStatsJSON(metricStats(std::move(queues)));
  reply["takeovers"] = *takeovers;
  reply["handoffs"] = handoffs;
  reply["accepted_results"] = accepted;
  reply["recent"] = std::move(recent);
  reply["note"] = fmt::format(fmt::runtime(kMetricsNote), days);
  ex.writeJSON(200, reply);
  return Error();
}

}  // namespace tv::projects
