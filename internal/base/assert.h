// Broken invariants abort; failures that the world can cause are Error values.
#pragma once

namespace vq::detail {
[[noreturn]] void AssertFailed(const char* expr, const char* file, int line);
}  // namespace vq::detail

#define VQ_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::vq::detail::AssertFailed(#cond, __FILE__, __LINE__))
