/*
 * Carries the messages between the daemon and its helper over pipes. ScheduleLineReader buffers
 * the incoming bytes, and its line, byte and bulk reads share that buffer, so they can follow one
 * another on one stream without losing data. The decoders turn a line into a checked record and
 * refuse anything extra. Reads and writes both wait through protocolWait, which is what lets a
 * stop flag end them.
 */
#include "scheduler/protocol.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/text.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<scheduler::ScheduleHelperRequest>() {
  using R = scheduler::ScheduleHelperRequest;
  static const RecordDesc d("scheduleHelperRequest",
                            {field<&R::binary>("binary"), field<&R::args>("args", kOmitEmpty),
                             field<&R::dir>("dir"), field<&R::env>("env"), field<&R::prompt>("prompt"),
                             field<&R::parent_pid>("parent_pid"), field<&R::parent_started_at>("parent_started_at")});
  return d;
}

template <>
const RecordDesc& describe<scheduler::ScheduleWorkloadReady>() {
  using R = scheduler::ScheduleWorkloadReady;
  // encodeWorkloadFrame writes and readScheduleWorkloadReady reads through this one table. The
  // strict decoder refuses unknown keys, so a key added here is an error to a reader built without
  // it.
  static const RecordDesc d("scheduleWorkloadReady",
                            {field<&R::pid>("pid"), field<&R::started_at>("started_at")});
  return d;
}

}  // namespace tv::ipc

namespace tv::scheduler {

const Error errScheduleTrailingValue = Error::sentinel("request must contain exactly one JSON value");

namespace {

constexpr int kProtocolPollMs = 100;

// Waits until `fd` is ready for `events` or `stop` is set.
Error protocolWait(int fd, short events, const std::atomic<bool>* stop, std::string_view what) {
  // The flag is checked before each poll, so a set flag wins even when data is ready. A timeout or
  // EINTR just loops. Hang-up and error states also make poll return above 0, leaving the
  // following read or write to report them.
  for (;;) {
    if (stop && stop->load()) return errorf("{} stopped", what);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, kProtocolPollMs);
    if (n > 0) return Error();
    if (n < 0 && errno != EINTR) return wrap(errnoError(), "poll");
  }
}

}  // namespace

Result<std::size_t> ScheduleLineReader::fill() {
  // Consumed bytes are dropped first, which shifts the rest to the front; offsets into buf_ held
  // by a caller are stale after this call.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (Error e = protocolWait(fd_, POLLIN, stop_, "reader"); !e.ok()) return fail(e);
  char tmp[kScheduleReaderBuffer];
  for (;;) {
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n >= 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // A non-blocking descriptor can still have nothing to read after poll reported it ready, so
    // this waits again instead of failing.
    if (errno == EAGAIN) {
      if (Error e = protocolWait(fd_, POLLIN, stop_, "reader"); !e.ok()) return fail(e);
      continue;
    }
    return fail(errnoError());
  }
}

Result<std::string> ScheduleLineReader::readLine(std::size_t limit) {
  std::size_t scanned = pos_;
  for (;;) {
    std::size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      // The newline counts: with a limit of 16, a newline at index 16 makes 17 bytes and is
      // refused.
      if (nl + 1 - pos_ > limit) return fail(Error("request is too large"));
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      // Bytes after the newline stay buffered. The launch grant arrives in the same write as the
      // request line, so readByte finds it here.
      pos_ = nl + 1;
      return line;
    }
    // Without this check, a sender that never sends a newline would make the buffer grow without
    // end.
    if (buf_.size() - pos_ > limit) return fail(Error("request is too large"));
    // fill() moves the held bytes to the front; they hold no newline.
    std::size_t held = buf_.size() - pos_;
    auto n = fill();
    // Resumes the search at the new bytes, so a long line arriving in pieces is not searched from
    // its start each time.
    scanned = held;
    if (!n) return fail(wrap(n.error(), "request gate closed before newline"));
    if (*n == 0) return fail(wrap(Error("EOF"), "request gate closed before newline"));
  }
}

Result<unsigned char> ScheduleLineReader::readByte() {
  if (pos_ >= buf_.size()) {
    auto n = fill();
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error("EOF"));
  }
  // The cast keeps bytes above 0x7F positive, as needed for comparing with the grants 0xA7 and
  // 0xB3.
  return static_cast<unsigned char>(buf_[pos_++]);
}

Result<std::size_t> ScheduleLineReader::read(char* out, std::size_t max) {
  if (pos_ >= buf_.size()) {
    auto n = fill();
    if (!n) return fail(n.error());
    if (*n == 0) return 0;
  }
  // Hands out no more than is buffered and does not wait to fill `out`, so output printed right
  // behind the control frame is passed on first.
  std::size_t n = std::min(max, buf_.size() - pos_);
  std::copy_n(buf_.data() + pos_, n, out);
  pos_ += n;
  return n;
}

Result<ScheduleHelperRequest> decodeScheduleHelperRequest(std::string_view line) {
  // The first value is decoded on its own and the whole line is parsed strictly afterwards, so a
  // bad field is reported ahead of trailing data.
  auto first = parseJSONLenient(line);
  if (!first) return fail(first.error());
  ScheduleHelperRequest req;
  if (Error e = ipc::decodeInto(*first, req, ipc::DecodeMode::kStrict); !e.ok()) return fail(e);
  if (!parseJSONStrict(line)) return fail(errScheduleTrailingValue);
  return req;
}

std::string encodeWorkloadFrame(const ScheduleWorkloadReady& ready) {
  return std::string(kWorkloadFramePrefix) + ipc::encode(ready) + "\n";
}

Result<ScheduleWorkloadReady> readScheduleWorkloadReady(ScheduleLineReader& r, std::string& line) {
  line.clear();
  auto got = r.readLine(kWorkloadFrameLimit);
  if (!got) return fail(got.error());
  // Stored before any check, so the caller still has the text when the helper printed something
  // other than a frame.
  line = *got;
  std::string_view body(line);
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.substr(0, kWorkloadFramePrefix.size()) != kWorkloadFramePrefix)
    return fail(Error("workload control frame is missing"));
  body.remove_prefix(kWorkloadFramePrefix.size());
  auto first = parseJSONLenient(body);
  if (!first) return fail(first.error());
  ScheduleWorkloadReady ready;
  if (Error e = ipc::decodeInto(*first, ready, ipc::DecodeMode::kStrict); !e.ok()) return fail(e);
  if (!parseJSONStrict(body)) return fail(Error("workload control frame has trailing data"));
  // Both halves are needed to find the agent again: a pid can be reused, and the start time tells
  // the two processes apart. For kill(), a pid of 0 or below means a group of processes, not one.
  if (ready.pid <= 0 || ready.started_at == Time()) return fail(Error("workload control frame has invalid identity"));
  return ready;
}

std::vector<std::string> withoutScheduleHelperEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    std::string_view name(e);
    // Compares the whole name, not a prefix, so a variable whose name merely begins with the
    // switch's name is kept.
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (!equalFoldASCII(name, kScheduleHelperEnv)) out.push_back(e);
  }
  return out;
}

Error writeAllPolled(int fd, std::string_view data, const std::atomic<bool>* stop) {
  while (!data.empty()) {
    if (Error e = protocolWait(fd, POLLOUT, stop, "write"); !e.ok()) return e;
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      // A pipe may accept only part of the data; the rest goes round again, through the wait and
      // its stop check.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return errnoError();
  }
  return Error();
}

}  // namespace tv::scheduler
