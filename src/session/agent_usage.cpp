/*
 * Turns the JSON that two agents leave on disk into usage records with a common list of limits.
 * Claude Code's file is read whole and decoded once, and its failures reach the caller as errors.
 * A Codex rollout is scanned line by line, the last line that decodes wins, and failures only mean
 * "nothing found". Both decoders rest on the same small typed readers, which leave defaults alone
 * for missing values and name the field of a wrong type. The record descriptions at the end fix
 * the field names used by the codec.
 */
#include "session/agent_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "platform/rooted.h"
#include "session/discovery.h"

namespace tv::session {

namespace {

using OJ = nlohmann::ordered_json;

constexpr size_t kClaudeConfigMax = 64u << 20;
constexpr size_t kUsageReadChunk = 1u << 20;
// The quotes belong to the needle. The name quoted inside a JSON string is written with a
// backslash before its closing quote, so such a mention does not match.
constexpr std::string_view kTokenCountNeedle = "\"token_count\"";

// Typed reads of a decoded file, the way a declared record reads it: an
// absent key or a null leaves the value as it is, a value of another type
// fails naming the field.
const OJ* usageMember(const OJ& obj, const char* key) {
  // A value that is not an object looks as if it had no members, so callers check the shape first
  // where a wrong type must be reported. The pointer returned leads into obj and lives no longer
  // than it.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error usageTypeError(const OJ& v, std::string_view path, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), path, want);
}

// A null pointer passes, since absent and null are both allowed. The caller must still test the
// pointer before reading through it.
Error usageObject(const OJ* v, std::string_view path) {
  if (v && !v->is_object()) return usageTypeError(*v, path, "object");
  return {};
}

Error usageInt(const OJ& obj, const char* key, int64_t& out, std::string_view path) {
  const OJ* v = usageMember(obj, key);
  if (!v) return {};
  // The library's is_number_integer() is also true for unsigned values, and its parser stores
  // non-negative integers as unsigned. This branch therefore takes the negative ones and the next
  // one needs a range check.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  // 9223372036854775807 still fits; one more falls through to the type error, as does a fraction,
  // or 12.0, which is held as a float.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return usageTypeError(*v, fmt::format("{}.{}", path, key), "int64");
}

Error usageText(const OJ& obj, const char* key, std::string& out, std::string_view path) {
  const OJ* v = usageMember(obj, key);
  if (!v) return {};
  if (!v->is_string()) return usageTypeError(*v, fmt::format("{}.{}", path, key), "string");
  out = v->get<std::string>();
  return {};
}

Error usageNumber(const OJ& obj, const char* key, double& out, std::string_view path) {
  const OJ* v = usageMember(obj, key);
  if (!v) return {};
  // Whole numbers are accepted too: 42 and 42.5 both read as a double.
  if (!v->is_number()) return usageTypeError(*v, fmt::format("{}.{}", path, key), "float64");
  out = v->get<double>();
  return {};
}

// Claude Code's five_hour / seven_day window.
struct ClaudeWindow {
  int64_t utilization = 0;
  std::string resets_at;
};

// Has three outcomes: an error for a wrong type, an empty optional for an absent or null window,
// and otherwise a window whose missing fields keep their defaults.
Result<std::optional<ClaudeWindow>> claudeWindow(const OJ& util, const char* key, std::string_view path) {
  const OJ* v = usageMember(util, key);
  const std::string at = fmt::format("{}.{}", path, key);
  if (Error e = usageObject(v, at); !e.ok()) return fail(e);
  if (!v) return std::optional<ClaudeWindow>();
  ClaudeWindow w;
  if (Error e = usageInt(*v, "utilization", w.utilization, at); !e.ok()) return fail(e);
  if (Error e = usageText(*v, "resets_at", w.resets_at, at); !e.ok()) return fail(e);
  return std::optional<ClaudeWindow>(std::move(w));
}

Result<UsageLimit> claudeLimit(const OJ& item, std::string_view at) {
  // A null entry is let through and yields a limit with every field at its default, which still
  // counts as an entry in the list.
  if (!item.is_object() && !item.is_null()) return fail(usageTypeError(item, at, "object"));
  UsageLimit l;
  // All four reads run, left to right, before the loop looks at the first result. The error
  // reported is the first in this order, and a partly filled l is dropped with it.
  for (Error e : {usageText(item, "kind", l.kind, at), usageInt(item, "percent", l.percent, at),
                  usageText(item, "severity", l.severity, at), usageText(item, "resets_at", l.resets_at, at)}) {
    if (!e.ok()) return fail(e);
  }
  const OJ* scope = usageMember(item, "scope");
  const std::string scope_at = fmt::format("{}.scope", at);
  if (Error e = usageObject(scope, scope_at); !e.ok()) return fail(e);
  if (scope) {
    const OJ* model = usageMember(*scope, "model");
    const std::string model_at = scope_at + ".model";
    if (Error e = usageObject(model, model_at); !e.ok()) return fail(e);
    if (model) {
      if (Error e = usageText(*model, "display_name", l.scope, model_at); !e.ok()) return fail(e);
    }
  }
  return l;
}

// The claudeJSONFile's cachedUsageUtilization, into `out`.
Error decodeClaudeUsage(const OJ& file, ClaudeUsage& out) {
  // A document that is just null decodes as one without figures, not as an error.
  if (!file.is_object() && !file.is_null()) return usageTypeError(file, "claudeJSONFile", "object");
  const OJ* cached = usageMember(file, "cachedUsageUtilization");
  const std::string at = "claudeJSONFile.cachedUsageUtilization";
  if (Error e = usageObject(cached, at); !e.ok()) return e;
  if (!cached) return {};
  if (Error e = usageInt(*cached, "fetchedAtMs", out.fetched_at_ms, at); !e.ok()) return e;
  const OJ* util = usageMember(*cached, "utilization");
  const std::string util_at = at + ".utilization";
  if (Error e = usageObject(util, util_at); !e.ok()) return e;
  if (!util) return {};
  // Both windows are decoded before the list is looked at, so a malformed window fails the file
  // even when the list would have made it unnecessary.
  auto five = claudeWindow(*util, "five_hour", util_at);
  if (!five) return five.error();
  auto seven = claudeWindow(*util, "seven_day", util_at);
  if (!seven) return seven.error();
  if (const OJ* limits = usageMember(*util, "limits")) {
    if (!limits->is_array()) return usageTypeError(*limits, util_at + ".limits", "array");
    for (size_t i = 0; i < limits->size(); ++i) {
      auto l = claudeLimit((*limits)[i], fmt::format("{}.limits[{}]", util_at, i));
      if (!l) return l.error();
      out.limits.push_back(std::move(*l));
    }
  }
  // The windows only stand in for a missing or empty list; mixing them in would repeat figures.
  // With no list and a five_hour utilization of 37, the result is one "session" limit at 37
  // percent with blank severity and scope.
  if (out.limits.empty()) {
    if (*five) out.limits.push_back({"session", (*five)->utilization, "", (*five)->resets_at, ""});
    if (*seven) out.limits.push_back({"weekly_all", (*seven)->utilization, "", (*seven)->resets_at, ""});
  }
  return {};
}

// An empty object is a present window with zeros, unlike an absent one. window_minutes is checked
// for its type here, though codexWindowToLimit does not use it.
Result<std::optional<CodexRateWindow>> codexWindow(const OJ& limits, const char* key, std::string_view path) {
  const OJ* v = usageMember(limits, key);
  const std::string at = fmt::format("{}.{}", path, key);
  if (Error e = usageObject(v, at); !e.ok()) return fail(e);
  if (!v) return std::optional<CodexRateWindow>();
  CodexRateWindow w;
  for (Error e : {usageNumber(*v, "used_percent", w.used_percent, at),
                  usageInt(*v, "window_minutes", w.window_minutes, at), usageInt(*v, "resets_at", w.resets_at, at)}) {
    if (!e.ok()) return fail(e);
  }
  return std::optional<CodexRateWindow>(w);
}

// One decoded codexTokenCountLine into its figures; an error for a line of
// the wrong shape.
Result<CodexUsage> decodeTokenCount(const OJ& line) {
  const std::string at = "codexTokenCountLine";
  if (!line.is_object()) return fail(usageTypeError(line, at, "object"));
  std::string stamp;
  if (Error e = usageText(line, "timestamp", stamp, at); !e.ok()) return fail(e);
  std::optional<Time> ts;
  // An empty stamp cannot tell a missing key from an empty text, so the key is looked up again. A
  // missing time is accepted and leaves fetched_at_ms at 0; a time that does not parse rejects the
  // line.
  if (const OJ* v = usageMember(line, "timestamp"); v) {
    auto t = parseRFC3339(stamp);
    if (!t) return fail(t.error());
    ts = *t;
  }
  const OJ* payload = usageMember(line, "payload");
  const std::string p_at = at + ".payload";
  if (Error e = usageObject(payload, p_at); !e.ok()) return fail(e);
  if (!payload) return fail(errorf("not a token_count event"));
  std::string type;
  if (Error e = usageText(*payload, "type", type, p_at); !e.ok()) return fail(e);
  // The search before decoding matches the name anywhere in the line, so only this test settles
  // that the event is of this type. A missing type stays empty and fails it as well.
  if (type != "token_count") return fail(errorf("not a token_count event"));

  CodexUsage u;
  u.usage.agent = "codex";
  // Set for every valid event, even one without rate limits, whereas readClaudeUsage ties the flag
  // to the limits found.
  u.usage.has_data = true;
  // Nanoseconds become milliseconds by integer division: 1700000000123456789 gives 1700000000123.
  if (ts) u.usage.fetched_at_ms = ts->unixNano() / 1000000;
  CodexTokens tokens;
  const OJ* info = usageMember(*payload, "info");
  const std::string i_at = p_at + ".info";
  if (Error e = usageObject(info, i_at); !e.ok()) return fail(e);
  if (info) {
    const OJ* total = usageMember(*info, "total_token_usage");
    const std::string t_at = i_at + ".total_token_usage";
    if (Error e = usageObject(total, t_at); !e.ok()) return fail(e);
    if (total) {
      for (Error e : {usageInt(*total, "input_tokens", tokens.input, t_at),
                      usageInt(*total, "cached_input_tokens", tokens.cached, t_at),
                      usageInt(*total, "output_tokens", tokens.output, t_at),
                      usageInt(*total, "reasoning_output_tokens", tokens.reasoning, t_at),
                      usageInt(*total, "total_tokens", tokens.total, t_at)}) {
        if (!e.ok()) return fail(e);
      }
    }
    const OJ* last = usageMember(*info, "last_token_usage");
    const std::string l_at = i_at + ".last_token_usage";
    if (Error e = usageObject(last, l_at); !e.ok()) return fail(e);
    if (last) {
      if (Error e = usageInt(*last, "total_tokens", u.last_total, l_at); !e.ok()) return fail(e);
    }
    if (Error e = usageInt(*info, "model_context_window", u.context_window, i_at); !e.ok()) return fail(e);
  }
  // Assigned even when info is absent, so a decoded event has token counts, if only zeros. An
  // empty optional is left to codexAccountUsage.
  u.tokens = tokens;
  const OJ* rate = usageMember(*payload, "rate_limits");
  const std::string r_at = p_at + ".rate_limits";
  if (Error e = usageObject(rate, r_at); !e.ok()) return fail(e);
  if (rate) {
    if (Error e = usageText(*rate, "plan_type", u.plan_type, r_at); !e.ok()) return fail(e);
    const OJ* credits = usageMember(*rate, "credits");
    if (Error e = usageObject(credits, r_at + ".credits"); !e.ok()) return fail(e);
    if (credits) {
      // The balance has to be a JSON string; a bare number there rejects the whole line.
      if (Error e = usageText(*credits, "balance", u.credits, r_at + ".credits"); !e.ok()) return fail(e);
    }
    auto primary = codexWindow(*rate, "primary", r_at);
    if (!primary) return fail(primary.error());
    auto secondary = codexWindow(*rate, "secondary", r_at);
    if (!secondary) return fail(secondary.error());
    // The windows get the same kinds as the fallback in decodeClaudeUsage, so readers of the
    // limits can treat both agents alike. The kind follows from the key alone, not from the
    // window's length.
    if (*primary) u.usage.limits.push_back(codexWindowToLimit("session", **primary));
    if (*secondary) u.usage.limits.push_back(codexWindowToLimit("weekly_all", **secondary));
  }
  return u;
}

}  // namespace

Result<ClaudeUsage> readClaudeUsage(const std::string& path) {
  ClaudeUsage out;
  out.agent = "claude-code";
  auto text = readFileLimited(path, kClaudeConfigMax);
  if (!text) return fail(wrap(text.error(), "đọc {}", path));
  auto j = parseJSONLenient(*text);
  if (!j) return fail(wrap(j.error(), "giải mã {}", path));
  if (Error e = decodeClaudeUsage(*j, out); !e.ok()) return fail(wrap(e, "giải mã {}", path));
  // A readable file without limits is a success with a note, not an error. fetched_at_ms may be
  // set even then.
  out.has_data = !out.limits.empty();
  if (!out.has_data) out.note = "Claude Code chưa ghi số hạn mức nào vào cache. Chạy một lượt chat rồi mở lại.";
  return out;
}

std::optional<CodexUsage> codexTokenCountUsage(std::string_view line) {
  // memmem rather than find: a JSON line is full of quotes, on each of which
  // a first-character search would stop.
  if (!::memmem(line.data(), line.size(), kTokenCountNeedle.data(), kTokenCountNeedle.size())) return std::nullopt;
  // A line that does not parse or has the wrong shape is treated like any ordinary line, so one
  // bad event does not cost the reader the good one before it.
  auto j = parseJSONLenient(line);
  if (!j) return std::nullopt;
  auto u = decodeTokenCount(*j);
  if (!u) return std::nullopt;
  return std::move(*u);
}

std::optional<CodexUsage> readCodexUsage(const std::string& path) {
  // newestCodexRollout returns an empty path when it finds nothing, and codexAccountUsage hands it
  // straight on.
  if (path.empty()) return std::nullopt;
  platform::DirFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f.valid()) return std::nullopt;
  std::optional<CodexUsage> found;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Each event that decodes replaces the one before, so the last one in the file remains. A
    // failed line leaves the earlier result in place.
    if (auto u = codexTokenCountUsage(line)) found = std::move(u);
  };
  // Lines are cut out of big reads; a line that runs past the buffer's end
  // is carried into the next read. Most lines are never decoded: the
  // search for the event's name comes first.
  std::string buf;
  size_t start = 0;  // the first byte of the line being read
  for (;;) {
    // Drops the lines already handled and moves the unfinished one to the front. When the last
    // read held no line feed, start is 0 and the buffer just grows.
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    const size_t have = buf.size();
    buf.resize(have + kUsageReadChunk);
    ssize_t n;
    do {
      n = ::read(f.get(), buf.data() + have, kUsageReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // Cuts off the space that was added for this read but not filled. At the end of the file a
      // last line without a line feed is tried too; if it is only half written it fails to decode
      // and the earlier event stands. After a read error the remainder is not tried.
      buf.resize(have);
      if (n == 0 && !buf.empty() && buf.size() <= kMaxUsageLine) take(buf);
      return found;
    }
    buf.resize(have + static_cast<size_t>(n));
    // Taken only after the resizes, which may move the buffer. It stays valid through the inner
    // loop because nothing there changes buf.
    const char* base = buf.data();
    size_t scan = have;  // no line feed lies before this in the current line
    for (;;) {
      const void* lf = std::memchr(base + scan, '\n', buf.size() - scan);
      if (!lf) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - base);
      // The line feed counts towards the limit but is not handed on: with start 10 and end 14,
      // five bytes are counted and four are taken.
      if (end + 1 - start > kMaxUsageLine) return found;
      take(std::string_view(base + start, end - start));
      start = end + 1;
      scan = start;
    }
    // Bounds the memory: at most 8 MiB are carried over, and the next read adds 1 MiB. Events
    // found before an overlong line are still returned.
    if (buf.size() - start > kMaxUsageLine) return found;
  }
}

UsageLimit codexWindowToLimit(std::string_view kind, const CodexRateWindow& w) {
  UsageLimit l;
  l.kind = std::string(kind);
  // Halves upward; figures beyond any percentage are held at the int64 range.
  const double r = std::floor(w.used_percent + 0.5);
  // Lies just below the int64 maximum of about 9.22e18, because casting a double outside the range
  // is undefined. Ordinary figures pass through the last case: 42.5 gives floor(43.0) = 43, 42.4
  // gives 42, and -2.5 gives -2.
  constexpr double kMax = 9.2e18;
  l.percent = r >= kMax ? static_cast<int64_t>(kMax) : r <= -kMax ? -static_cast<int64_t>(kMax) : static_cast<int64_t>(r);
  // A missing reset time was read as 0 and leaves the text empty instead of showing 1970.
  if (w.resets_at > 0) l.resets_at = formatRFC3339(Time::fromUnix(w.resets_at).utc());
  return l;
}

std::string newestCodexRollout(const std::string& root) {
  std::string best;
  struct timespec best_at {};
  for (const std::string& path : codexRolloutFiles(root)) {
    struct stat sb {};
    // A file that vanished since it was listed fails stat and is passed over, as are empty files
    // and anything that is not a regular file.
    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0) continue;
    const struct timespec at = sb.st_mtim;
    // The first candidate is taken whatever its time. After that only a strictly later time wins,
    // with nanoseconds deciding within the same second, so on a tie the file listed first stays.
    if (best.empty() || at.tv_sec > best_at.tv_sec || (at.tv_sec == best_at.tv_sec && at.tv_nsec > best_at.tv_nsec)) {
      best = path;
      best_at = at;
    }
  }
  return best;
}

// Looks at one rollout only: if the newest holds no token event the answer is nothing, and older
// ones are not tried. The result is built anew rather than cleared, so a field added to CodexUsage
// stays out until it is copied here.
std::optional<CodexUsage> codexAccountUsage(const std::string& root) {
  auto u = readCodexUsage(newestCodexRollout(root));
  if (!u) return std::nullopt;
  CodexUsage out;
  out.usage.agent = "codex";
  out.usage.has_data = true;
  out.usage.fetched_at_ms = u->usage.fetched_at_ms;
  out.usage.limits = std::move(u->usage.limits);
  out.credits = std::move(u->credits);
  out.plan_type = std::move(u->plan_type);
  return out;
}

}  // namespace tv::session

namespace tv::ipc {

// The quoted names are the record's external form, so renaming one affects whoever reads it, while
// renaming a member does not. The description is built on the first call and shared afterwards.
// percent has no kOmitEmpty, since 0 is a real figure.
template <>
const RecordDesc& describe<session::UsageLimit>() {
  using R = session::UsageLimit;
  static const RecordDesc d("usageLimit", {
                                              field<&R::kind>("kind"),
                                              field<&R::percent>("percent"),
                                              field<&R::severity>("severity", kOmitEmpty),
                                              field<&R::resets_at>("resets_at", kOmitEmpty),
                                              field<&R::scope>("scope", kOmitEmpty),
                                          });
  return d;
}

// has_data is not marked kOmitEmpty, as false is an answer in itself and goes together with the
// note.
template <>
const RecordDesc& describe<session::ClaudeUsage>() {
  using R = session::ClaudeUsage;
  static const RecordDesc d("claudeUsage", {
                                               field<&R::agent>("agent"),
                                               field<&R::has_data>("has_data"),
                                               field<&R::fetched_at_ms>("fetched_at_ms", kOmitEmpty),
                                               list<&R::limits>("limits", kOmitEmpty),
                                               field<&R::note>("note", kOmitEmpty),
                                           });
  return d;
}

// None of the counts is marked kOmitEmpty, so a zero count is not treated as a missing one.
template <>
const RecordDesc& describe<session::CodexTokens>() {
  using R = session::CodexTokens;
  static const RecordDesc d("codexTokens", {
                                               field<&R::input>("input"),
                                               field<&R::cached>("cached"),
                                               field<&R::output>("output"),
                                               field<&R::reasoning>("reasoning"),
                                               field<&R::total>("total"),
                                           });
  return d;
}

// The shared part is embedded without a key of its own, unlike tokens, which is an object under
// its name. The optional tokens are what sets a conversation's figures apart from those of
// codexAccountUsage.
template <>
const RecordDesc& describe<session::CodexUsage>() {
  using R = session::CodexUsage;
  static const RecordDesc d("codexUsage", {
                                              embed<&R::usage>(),
                                              object<&R::tokens>("tokens", kOmitEmpty),
                                              field<&R::last_total>("last_total", kOmitEmpty),
                                              field<&R::context_window>("context_window", kOmitEmpty),
                                              field<&R::credits>("credits", kOmitEmpty),
                                              field<&R::plan_type>("plan_type", kOmitEmpty),
                                          });
  return d;
}

}  // namespace tv::ipc
