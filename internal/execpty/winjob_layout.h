// The job object records of the Windows API, declared by us so that their layout is
// fixed and checked on every platform (the Windows layer also checks it against the
// system's own headers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq::execpty {

struct jobObjectBasicLimitInformation {
  std::int64_t PerProcessUserTimeLimit;
  std::int64_t PerJobUserTimeLimit;
  std::uint32_t LimitFlags;
  std::uintptr_t MinimumWorkingSetSize;
  std::uintptr_t MaximumWorkingSetSize;
  std::uint32_t ActiveProcessLimit;
  std::uintptr_t Affinity;
  std::uint32_t PriorityClass;
  std::uint32_t SchedulingClass;
};

struct ioCounters {
  std::uint64_t ReadOperationCount;
  std::uint64_t WriteOperationCount;
  std::uint64_t OtherOperationCount;
  std::uint64_t ReadTransferCount;
  std::uint64_t WriteTransferCount;
  std::uint64_t OtherTransferCount;
};

// JOBOBJECT_EXTENDED_LIMIT_INFORMATION.
struct jobObjectExtendedLimitInformation {
  jobObjectBasicLimitInformation BasicLimitInformation;
  ioCounters IoInfo;
  std::uintptr_t ProcessMemoryLimit;
  std::uintptr_t JobMemoryLimit;
  std::uintptr_t PeakProcessMemoryUsed;
  std::uintptr_t PeakJobMemoryUsed;
};

// The 64-bit layout the system expects.
static_assert(sizeof(void*) != 8 || sizeof(jobObjectExtendedLimitInformation) == 144);
static_assert(sizeof(void*) != 8 || offsetof(jobObjectExtendedLimitInformation, IoInfo) == 64);
static_assert(sizeof(void*) != 8 ||
              offsetof(jobObjectExtendedLimitInformation, ProcessMemoryLimit) == 112);

inline constexpr std::uint32_t kJobObjectLimitKillOnJobClose = 0x2000;
inline constexpr int kJobObjectExtendedLimitInformationClass = 9;
inline constexpr std::uint32_t kProcessTerminateAndSetQuota = 0x0101;

// Every field zero but the kill-on-close flag.
inline jobObjectExtendedLimitInformation killOnCloseLimits() {
  jobObjectExtendedLimitInformation info{};
  info.BasicLimitInformation.LimitFlags = kJobObjectLimitKillOnJobClose;
  return info;
}

}  // namespace vq::execpty
