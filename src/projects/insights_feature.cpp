/*
 * Binds the three insight routes to their handler methods and describes a search hit for JSON
 * encoding. The constructor takes over the source callbacks, and the handlers reach them through
 * src_ on each request.
 */
#include "projects/insights.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<projects::ProjectSearchHit>() {
  using R = projects::ProjectSearchHit;
  static const RecordDesc d("projectSearchHit", {field<&R::kind>("kind"), field<&R::title>("title"),
                                                 field<&R::text>("text"), field<&R::url>("url")});
  return d;
}

}  // namespace tv::ipc

namespace tv::projects {

ProjectInsightsFeature::ProjectInsightsFeature(ProjectInsightSources src) : src_(std::move(src)) {}

Error ProjectInsightsFeature::routes(http::Routes& routes) {
  // Static, so the table is still valid after this call returns.
  static const http::Routes::Method<ProjectInsightsFeature> kRoutes[] = {
      {"GET /project-search", "handleProjectSearch", &ProjectInsightsFeature::handleProjectSearch},
      {"GET /project-metrics", "handleProjectMetrics", &ProjectInsightsFeature::handleProjectMetrics},
      {"GET /project-usage", "handleProjectUsage", &ProjectInsightsFeature::handleProjectUsage},
  };
  return routes.add(this, kRoutes);
}

}  // namespace tv::projects
