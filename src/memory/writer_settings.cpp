/*
 * Reads the memory writer's choices from the settings store, checks proposed ones, and keeps the
 * LLM key in its own file. Settings are read afresh on each call and trimmed, with failures
 * reduced to a default. Validation stores nothing, so a caller must run it before saving. The only
 * state that changes between calls is the hash of the last damaged key file warned about, which
 * sits behind a lock.
 */
#include "memory/writer_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "ipc/client_http.h"
#include "platform/protect.h"
#include "store/settings.h"

namespace tv::memory {
namespace {

constexpr std::size_t kMemLLMKeyFileMax = 64 * 1024;

}  // namespace

std::string llmHost(std::string_view base_url) {
  auto parts = ipc::urlParts(trimmed(base_url));
  if (!parts || parts->host.empty()) return "không đọc được";
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

MemWriterSettings::MemWriterSettings(MemWriterDeps deps) : d_(std::move(deps)) {}

// A failed read returns "" just like an unset value, so callers cannot tell them apart; it is
// logged only when a warning text is given.
std::string MemWriterSettings::setting(std::string_view key, std::string_view warning) const {
  auto v = store::Settings(*d_.store).Setting(key, "");
  if (!v) {
    if (!warning.empty()) d_.log->warn(warning, {kv("err", v.error().message())});
    return "";
  }
  return trimmed(*v);
}

std::string MemWriterSettings::memWriter() const {
  // A failed or empty read also ends up as "session".
  std::string w = setting("mem.writer", "đọc lựa chọn AI ghi");
  return (w == "llm" || w == "agent") ? w : "session";
}

std::string MemWriterSettings::memWriterAgentName() const { return setting("mem.writer_agent", ""); }

std::vector<std::string> MemWriterSettings::memWriterAgentChoices() const {
  std::vector<std::string> out;  // the map is ordered by name
  if (!d_.look_path_for_poll) return out;
  for (const auto& [name, profile] : d_.profiles)
    if (!profile.Binary.empty() && d_.look_path_for_poll(profile.Binary)) out.push_back(name);
  return out;
}

void MemWriterSettings::memWriterConfig(MemConfig& cfg) const {
  cfg.writer = memWriter();
  cfg.writer_agent = memWriterAgentName();
  cfg.llm_base_url = setting("mem.llm_base_url", "");
  cfg.llm_model = setting("mem.llm_model", "");
  // Only the key's presence goes into the reply, but finding out opens the file and may log the
  // damage warning.
  cfg.llm_key_set = !memLLMKey().empty();
  cfg.writer_agents = memWriterAgentChoices();
  cfg.material_agents = {"claude-code", "codex"};
}

Error MemWriterSettings::validateMemWriter(const MemConfig& body) const {
  std::string writer = trimmed(body.writer);
  if (writer == "agent") {
    std::string agent = trimmed(body.writer_agent);
    if (agent.empty()) return Error("chọn ghi bằng agent khác thì phải chọn agent nào");
    // Requires a known profile, not an installed program, so a name missing from
    // memWriterAgentChoices can still pass.
    if (!d_.profiles.contains(agent)) return errorf("không có agent {} trên máy này", quote(agent));
  } else if (!writer.empty() && writer != "session" && writer != "llm") {
    return errorf("không hiểu lựa chọn AI ghi {}", quote(body.writer));
  }
  // Checked whichever writer is chosen, so a bad address fails the save even for "session". An
  // empty one is accepted.
  std::string base = trimmed(body.llm_base_url);
  if (base.empty()) return Error();
  auto parts = ipc::urlParts(base);
  if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https"))
    return Error("địa chỉ endpoint phải là một URL http hoặc https");
  // A plain http:// base to another machine would carry the key in clear text.
  if (parts->scheme == "http" && !ipc::isLoopbackHost(parts->host)) return Error(std::string(ipc::kHttpOnlyLoopback));
  return Error();
}

bool MemWriterSettings::memLLMBaseURLChanged(std::string_view base_url) const {
  auto stored = store::Settings(*d_.store).Setting("mem.llm_base_url", "");
  // An unreadable setting counts as unchanged, as does an empty one. The comparison is plain text,
  // so one added trailing slash is a change.
  if (!stored) return false;
  std::string old = trimmed(*stored);
  return !old.empty() && old != trimSpace(base_url);
}

std::string MemWriterSettings::keyPath() const { return d_.home + "/" + std::string(kMemLLMKeyFile); }

std::string MemWriterSettings::memLLMKey() const {
  auto content = readFileLimited(keyPath(), kMemLLMKeyFileMax);
  // No file, the plain layout, or the opened blob.
  Result<std::string> key = content ? *content : std::string();
  if (content && platform::isProtected(*content)) key = platform::unprotectText(d_.home, kMemLLMKeyPurpose, *content);
  // Only unprotectText can fail here, and it runs only after a successful read, so `*content` is
  // valid below.
  if (key) {
    // Forgetting the hash lets the same damaged content be warned about again if it returns after
    // a good or missing key.
    warned_damaged_.withLock([](auto& warned) { warned.reset(); });
    return trimmed(*key);
  }
  // A damaged blob is no key: sending it as a bearer would leak it to the
  // endpoint. Every configuration read comes here, so one warning per blob.
  const std::size_t blob = std::hash<std::string>{}(*content);
  // Comparing and storing under one lock keeps two simultaneous readers from both warning about
  // the same content.
  const bool fresh = warned_damaged_.withLock([&](auto& warned) {
    if (warned == blob) return false;
    warned = blob;
    return true;
  });
  if (fresh)
    d_.log->warn("bộ nhớ: tệp khoá API không mở được, coi như chưa có khoá",
                 {kv("tep", keyPath()), kv("err", key.error().message())});
  return "";
}

Error MemWriterSettings::setMemLLMKey(std::string_view key) const {
  std::string clean = trimmed(key);
  if (clean.empty()) {
    // A file that is already gone counts as deleted.
    if (std::remove(keyPath().c_str()) != 0 && errno != ENOENT) return errorf("remove {}: {}", keyPath(), std::strerror(errno));
    return Error();
  }
  // Home folder and purpose must match those memLLMKey passes when opening. A sealing failure
  // returns before the write, leaving the old key file in place.
  auto sealed = platform::protectText(d_.home, kMemLLMKeyPurpose, clean);
  if (!sealed) return sealed.error();
  return writeFileAtomic(keyPath(), *sealed, 0600);
}

}  // namespace tv::memory
