// The schedule-helper protocol between the daemon and a copy of this
// executable that supervises one isolated run. On the helper's standard
// input (the gate): the request line (JSON, then a newline) followed in the
// same write by the launch grant 0xA7; later the prompt grant 0xB3; the
// daemon closing its end is the cancel. On the helper's standard output (its
// standard error is the same pipe): first the control frame 0x1E
// "TELLVANE_SCHEDULE_WORKLOAD_V1 " {pid, started_at} and a newline, then
// whatever the agent prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::scheduler {

inline constexpr std::string_view kScheduleHelperEnv = "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1";
inline constexpr unsigned char kLaunchGrant = 0xA7;
inline constexpr unsigned char kPromptGrant = 0xB3;
inline constexpr std::string_view kWorkloadFramePrefix = "\x1eTELLVANE_SCHEDULE_WORKLOAD_V1 ";
inline constexpr std::size_t kScheduleRequestLimit = 2u << 20;  // the request line, newline included
inline constexpr std::size_t kWorkloadFrameLimit = 16u << 10;   // the control frame, newline included
inline constexpr std::size_t kScheduleReaderBuffer = 64u << 10;

// What the daemon asks of the helper.
struct ScheduleHelperRequest {
  std::string binary;
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;  // the agent's whole environment, without the helper switch
  std::string prompt;            // the agent's standard input, exactly
  int64_t parent_pid = 0;
  Time parent_started_at;  // zero when the daemon could not read its own
};

// The body of the control frame: the agent's identity.
struct ScheduleWorkloadReady {
  int64_t pid = 0;
  Time started_at;
};

}  // namespace tv::scheduler

namespace tv::ipc {
template <>
const RecordDesc& describe<scheduler::ScheduleHelperRequest>();
template <>
const RecordDesc& describe<scheduler::ScheduleWorkloadReady>();
}  // namespace tv::ipc

namespace tv::scheduler {

// "request must contain exactly one JSON value": anything but white space
// after the first value of a line.
extern const Error errScheduleTrailingValue;

// A buffered reader over a descriptor (64 KiB), read by one thread at a
// time. Every read wakes every 100 ms to look at `stop`; once it is set the
// read fails with "reader stopped".
class ScheduleLineReader {
 public:
  explicit ScheduleLineReader(int fd, const std::atomic<bool>* stop = nullptr) : fd_(fd), stop_(stop) {}

  // One line, its newline included. Bytes gathered beyond `limit` (newline
  // included): "request is too large"; the input ending or failing before a
  // newline: "request gate closed before newline: %w".
  Result<std::string> readLine(std::size_t limit);
  // One byte; the end of input is "EOF".
  Result<unsigned char> readByte();
  // Up to `max` bytes: what is buffered first, else one read; 0 at the end.
  Result<std::size_t> read(char* buf, std::size_t max);

 private:
  // Refills the buffer; 0 at the end of input.
  Result<std::size_t> fill();

  int fd_;
  const std::atomic<bool>* stop_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The helper's request line (its newline included) decoded, unknown keys
// refused; errScheduleTrailingValue when a second value follows.
Result<ScheduleHelperRequest> decodeScheduleHelperRequest(std::string_view line);
// The control frame line as the helper writes it.
std::string encodeWorkloadFrame(const ScheduleWorkloadReady& ready);

// Reads and checks the control frame: "workload control frame is missing"
// (no prefix), the decoder's error, "workload control frame has trailing
// data", "workload control frame has invalid identity" (pid <= 0 or a zero
// time). `line` gets the raw line read (newline included), even when it
// fails as a frame; a read error comes back as is with no line.
Result<ScheduleWorkloadReady> readScheduleWorkloadReady(ScheduleLineReader& r, std::string& line);

// `env` without every entry named TELLVANE_INTERNAL_SCHEDULE_HELPER_V1 (the
// text before the first "=", or the whole entry; ASCII case ignored), in order.
std::vector<std::string> withoutScheduleHelperEnv(const std::vector<std::string>& env);

// Writes all of `data` to a descriptor, waking every 100 ms to look at
// `stop` ("write stopped"); EPIPE and other failures come back as errors.
Error writeAllPolled(int fd, std::string_view data, const std::atomic<bool>* stop);

}  // namespace tv::scheduler
