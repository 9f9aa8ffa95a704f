/*
 * Puts each entry of the projects route table on the daemon's router. When a request arrives, the
 * registered callback wraps its writer and request in a short-lived exchange and calls the table's
 * member function on the one shared feature. JSON and error replies go through the Api, an empty
 * one straight to the writer.
 */
#include "projects/routes.h"

#include <nlohmann/json.hpp>

#include "daemon/api.h"
#include "http/reply.h"

namespace tv::projects {

namespace {

class DaemonExchange final : public http::Exchange {
 public:
  DaemonExchange(daemon::Api& api, http::ResponseWriter& w, http::Request& r) : api_(api), w_(w), r_(r) {}

  std::string pathValue(std::string_view name) const override { return r_.pathValue(name); }
  std::string queryValue(std::string_view key) const override { return r_.query(key); }
  // The same reading as the frame's readJSON, for a record known by its field list.
  Error readJSON(const ipc::RecordDesc& d, void* rec) override {
    // A body that cannot be read returns its own error; only a decoding failure becomes a JSON
    // body error.
    auto body = http::readJSONBody(r_);
    if (!body) return body.error();
    if (Error e = ipc::decodeRecordText(d, *body, rec, ipc::DecodeMode::kStrict)) return http::jsonBodyError(e);
    return Error();
  }
  void writeJSON(int status, const nlohmann::ordered_json& value) override { api_.writeJSON(w_, status, value); }
  void writeErr(int status, std::string_view message) override { api_.writeErr(w_, status, message); }
  void writeEmpty(int status) override { w_.writeHeader(status); }

 private:
  daemon::Api& api_;
  http::ResponseWriter& w_;
  http::Request& r_;
};

}  // namespace

Error registerProjectRoutes(daemon::Api& api, ProjectsFeature& feature) {
  std::vector<Error> errs;
  for (const ProjectsFeature::Route& route : ProjectsFeature::routes()) {
    std::string pattern = fmt::format("{} {}", route.method, route.pattern);
    auto h = route.handler;
    // The callback runs after this loop has ended, so it holds its own copy of the member pointer.
    // A failed registration does not stop the loop; the errors are joined at the end.
    errs.push_back(api.route(pattern, [&api, &feature, h](http::ResponseWriter& w, http::Request& r) {
      DaemonExchange ex(api, w, r);
      (feature.*h)(ex);
    }));
  }
  return Error::join(errs);
}

}  // namespace tv::projects
