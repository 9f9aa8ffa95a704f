// The diagnostics bundle, GET /diagnostics: the state of the sessions and
// tracked operations, the health components and a little about the daemon
// process, that an operator can pass on when asking for help. It is built
// from a whitelist: every member is computed from the one field it needs,
// through a fixed vocabulary, so that nothing naming a person, project,
// conversation, file or secret can reach it. Operation and session ids are
// replaced by aliases under a key made afresh for every request and never
// kept. Nothing is stored or sent anywhere.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "ops/wire.h"
#include "store/projects.h"

namespace tv::store {
class Store;
}

namespace tv::daemon {

inline constexpr std::string_view kDiagnosticsFormat = "tellvane-diagnostics-v1";
inline constexpr size_t kDiagnosticsOperations = 50;
inline constexpr size_t kDiagnosticsEvents = 200;
inline constexpr size_t kDiagnosticsAliasKeyBytes = 32;

// Fills the alias key: the system's cryptographic source unless a test
// gives another.
using AliasKeySource = std::function<Error(unsigned char* buf, size_t n)>;
Error opensslAliasKey(unsigned char* buf, size_t n);

struct DiagnosticsDeps {
  store::Store* store = nullptr;
  std::string version;
  // A project id or name to its record, or the error whose text is the 400.
  std::function<Result<store::Project>(std::string_view ref)> selected_project;
  std::function<ops::OperationsHealth()> health;
  AliasKeySource alias_key = opensslAliasKey;
};

// The vocabularies: a stored value is kept when it is one of the words,
// else it becomes the catch-all word.
std::string_view diagnosticsSessionState(std::string_view s);
std::string_view diagnosticsAgentKind(std::string_view s);
std::string_view diagnosticsOperationSource(std::string_view s);
std::string_view diagnosticsOperationState(std::string_view s);
std::string_view diagnosticsOperationOutcome(std::string_view s);
std::string_view diagnosticsEventKind(std::string_view s);
// "none", "timeout", "connection", "quota" or "other" from an error text.
std::string_view diagnosticsErrorCategory(std::string_view last_error);
// The first 6 bytes of SHA-256(key || id) as 12 lower-case hex digits.
std::string diagnosticsAlias(std::string_view key, std::string_view id);
// "linux/" and the processor in the form "amd64", "arm64".
std::string_view diagnosticsPlatform();
// "g++ " and the compiler's version.
std::string_view diagnosticsRuntimeVersion();

class DiagnosticsFeature final : public http::Feature {
 public:
  explicit DiagnosticsFeature(DiagnosticsDeps deps);

  std::string_view name() const override { return "diagnostics"; }
  Error routes(http::Routes& routes) override;

  Error handleDiagnostics(http::Exchange& ex);

 private:
  DiagnosticsDeps d_;
};

}  // namespace tv::daemon
