// The sessions feature: the live-session registry, the session routes, the
// clean-up after a daemon that died (abandoned agents reaped, stale sessions
// marked orphaned, pending run members interrupted) and the restart of
// orphaned interactive sessions once serving.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "http/feature.h"
#include "session/registry.h"
#include "session/routes.h"
#include "store/projects.h"

namespace tv::store {
class Store;
}

namespace tv::session {

struct SessionsDeps {
  store::Store* store = nullptr;  // open while the daemon serves
  std::string home;
  int port = 0;
  std::string token;
  std::shared_ptr<Logger> logger;
  Ctx base_ctx;  // the daemon's lifetime
  // The rules a stored prompt tuning follows (SessionRoutesDeps::cleanTuning).
  std::function<store::PromptTuning(const store::PromptTuning&)> clean_tuning;
  // The prompt tuning of a session (SessionRoutesDeps::injectionFor).
  InjectionSource injection_for;
  // What the browser bridge adds to prompts and refuses of tool calls
  // (SessionRoutesDeps::decoration).
  PromptDecoration decoration;
  // The office's follow-up of prompts one session sends another
  // (SessionRoutesDeps::exchange).
  PromptExchangeSeam exchange;
};

class SessionsFeature final : public http::Feature {
 public:
  explicit SessionsFeature(SessionsDeps deps);

  std::string_view name() const override { return "sessions"; }
  // Reaps abandoned agents (2 s start-time tolerance), then marks stale
  // sessions orphaned and pending run members interrupted.
  Error recover() override;
  Error routes(http::Routes& routes) override;
  // The restart of orphaned interactive sessions, oldest first.
  void start(Tasks& tasks) override;
  // The first call ends the work requests started, stops run drivers and
  // live sessions and waits up to 5 s for the drivers; later calls stop only
  // the sessions that became live meanwhile.
  void stop() override;

  const std::shared_ptr<Registry>& registry() const { return reg_; }

 private:
  store::Store* st_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<Registry> reg_;
  SessionRoutes routes_;
  bool stopped_ = false;  // only the composition root's thread calls stop()
};

}  // namespace tv::session
