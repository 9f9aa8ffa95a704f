/*
 * Downloads a release into memory under a byte cap, tracks its progress and keeps the tail of
 * written output. The head callback checks status and length before the sink collects chunks, and
 * the checks after channelGet turn the flags they set into errors. Counts go to a progress
 * callback, which jobProgress binds to a shared snapshot and the log.
 */
#include "update/download.h"

#include <charconv>

#include "base/text.h"
#include "update/manifest.h"

namespace tv::update {
namespace {

// The percentage of `done` of `total`: -1 unknown, 0..100.
int percentOf(int64_t done, int64_t total) {
  if (total <= 0) return -1;
  if (done <= 0) return 0;
  // Division rounds down, so 999 of 1000 gives 99 and 100 appears only once done reaches total.
  if (done < total) return static_cast<int>(done * 100 / total);
  return 100;
}

// A Content-Length header's value; 0 when absent or unreadable.
int64_t statedLength(const ipc::HttpReply& head) {
  auto v = head.header("Content-Length");
  if (!v) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be a number: trailing characters or overflow give 0, which callers treat
  // as not stated.
  if (ec != std::errc() || end != v->data() + v->size()) return 0;
  return n;
}

}  // namespace

Result<std::string> download(const Ctx& ctx, std::chrono::milliseconds timeout, const std::string& url,
                             int64_t expected, const DownloadProgress& progress) {
  const int64_t cap = expected >= 1 && expected < kReleaseCap ? expected : kReleaseCap;
  std::string buf;
  int64_t total = expected > 0 ? expected : 0;
  int64_t last = -1;
  bool head_seen = false, over = false;
  int64_t mismatch = 0;
  auto report = [&](int64_t done) {
    last = done;
    if (progress) progress(done, total);
  };

  ChannelGet opts;
  opts.timeout = timeout;
  opts.head = [&](const ipc::HttpReply& head) {
    head_seen = true;
    if (head.status != 200) return false;
    const int64_t stated = statedLength(head);
    if (expected > 0 && stated > 0 && stated != expected) {
      mismatch = stated;
      return false;
    }
    if (total == 0 && stated > 0) total = stated;
    report(0);
    return true;
  };
  opts.sink = [&](std::string_view chunk) {
    if (chunk.empty()) return true;
    // Room is one byte more than the cap allows, enough to prove an overrun without storing the
    // rest: with cap 10 and 8 bytes held, a chunk of 5 adds 3, and 11 exceeds 10.
    const size_t room = static_cast<size_t>(cap) + 1 - buf.size();
    buf.append(chunk.substr(0, std::min(room, chunk.size())));
    const auto count = static_cast<int64_t>(buf.size());
    if (count > cap) {
      over = true;
      return false;
    }
    // A count that reaches the cap or total is held back here and reported only after the final
    // checks pass.
    if (count < cap && (total == 0 || count < total) && count != last) report(count);
    return true;
  };
  auto got = channelGet(ctx, url, opts, false, url);
  if (!got) {
    if (head_seen) return fail(wrap(got.error().cause().ok() ? got.error() : got.error().cause(), "đọc bản tải về"));
    return fail(got.error());
  }
  if (got->status != 200) return fail(errorf("tải {}: HTTP {}", url, got->status));
  if (mismatch > 0) return fail(errorf("tải {}: server nói {} byte, manifest nói {} byte", url, mismatch, expected));
  if (over) return fail(errorf("bản tải về vượt {} byte — không phải bản phát hành", cap));
  if (!head_seen) report(0);  // an empty body: the sink never ran
  if (static_cast<int64_t>(buf.size()) != last) report(static_cast<int64_t>(buf.size()));
  return buf;
}

void UpdateProgress::reset(int64_t total) {
  std::unique_lock lk(mu_);
  snap_ = ProgressSnapshot{0, total, total <= 0 ? -1 : 0};
}

void UpdateProgress::set(int64_t done, int64_t total) {
  std::unique_lock lk(mu_);
  // The first positive total is kept until reset.
  if (total > 0 && snap_.Total <= 0) snap_.Total = total;
  // Late or lower counts are ignored, so progress does not run backwards between resets.
  if (done < snap_.Downloaded) return;
  snap_.Downloaded = done;
  snap_.Percent = percentOf(done, snap_.Total);
}

ProgressSnapshot UpdateProgress::snapshot() const {
  std::shared_lock lk(mu_);
  return snap_;
}

DownloadProgress jobProgress(UpdateProgress& record, Logger& log) {
  // Copies of the returned function share this last logged step; record and log are held by
  // reference and must outlive them.
  auto logged = std::make_shared<int>(0);
  return [&record, &log, logged](int64_t done, int64_t total) {
    record.set(done, total);
    const int p = percentOf(done, total);
    if (p < 10) return;
    const int e = p / 10 * 10;
    // Logs each ten-percent step passed since the last call: after 10, a jump to 37 logs 20 and
    // 30.
    for (int step = (*logged / 10 + 1) * 10; step <= e; step += 10)
      log.info("tự cập nhật: tải", {kv("phan_tram", step), kv("da_tai", done), kv("tong", total)});
    if (e > *logged) *logged = e;
  };
}

size_t BoundedTailWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    truncated_ = true;
    return data.size();
  }
  if (buf_.size() + data.size() > limit_) {
    // Drops just enough old bytes: with limit 10, 8 held and 5 arriving, 3 go. The return value
    // still counts all input.
    buf_.erase(0, buf_.size() + data.size() - limit_);
    truncated_ = true;
  }
  buf_.append(data);
  return data.size();
}

std::string BoundedTailWriter::String() const {
  std::lock_guard lk(mu_);
  // Trimming by bytes can split a UTF-8 character, so the text is made valid before it is
  // returned.
  std::string text = trimmed(toValidUTF8Runs(buf_));
  if (!text.empty() && truncated_) return std::string(kTailDropped) + "\n" + text;
  return text;
}

}  // namespace tv::update
