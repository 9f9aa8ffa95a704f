// Registration of the projects feature's routes on the daemon's router, with
// the adapter from the frame's Request/ResponseWriter to Exchange. The daemon's
// central object owns the feature and calls this once while it is built.
#pragma once

#include "base/error.h"
#include "projects/feature.h"

namespace tv::daemon {
class Api;
}

namespace tv::projects {

// Registers every route of ProjectsFeature::routes() through Api::route (which
// adds the route table's guard). The feature must outlive the server.
Error registerProjectRoutes(daemon::Api& api, ProjectsFeature& feature);

}  // namespace tv::projects
