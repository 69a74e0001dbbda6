// Deadlines as this code's waits hold them, and the one conversion from a deadline
// to the millisecond time-out that poll(), WSAWaitForMultipleEvents,
// WaitForMultipleObjects and ssh_event_dopoll take.
//
//   int ms = PollTimeoutMs(ctx.Deadline());  // -1 without a deadline
//   ::poll(fds, n, ms);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vq {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The longest single wait. Far deadlines are waited for in steps of at most this,
// and every wake-up reads the deadline again; it stays well below INT_MAX and
// below the INFINITE (0xFFFFFFFF) that Windows waits reserve.
inline constexpr std::chrono::milliseconds kMaxPollStep{1 << 30};

// Milliseconds a wait may block until `deadline`: 0 once it has passed, rounded up
// so that the wait never ends before it, at most kMaxPollStep.
inline int PollTimeoutMs(
    std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  if (left <= std::chrono::milliseconds::zero()) return 0;
  return static_cast<int>(left < kMaxPollStep ? left.count() : kMaxPollStep.count());
}

// The same, and -1 (wait without end, which is INFINITE once cast to a Windows
// DWORD) when there is no deadline.
inline int PollTimeoutMs(const Deadline& deadline, std::chrono::steady_clock::time_point now =
                                                       std::chrono::steady_clock::now()) {
  return deadline ? PollTimeoutMs(*deadline, now) : -1;
}

}  // namespace vq
