// TCP connecting with a context: resolution, connect and socket options.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vq::tlscfg {

// Connects to "host:port" ("[v6]:port"), trying each resolved address in turn,
// until one answers or ctx fires. The socket comes back non-blocking, with
// TCP_NODELAY and keep-alive probes every `keepalive`.
// Name resolution cannot be interrupted, so it runs on a helper thread whose
// result is dropped when ctx fires: a stop never waits for DNS.
Result<int> DialTCP(const Context& ctx, std::string_view address, std::chrono::seconds keepalive);

}  // namespace vq::tlscfg
