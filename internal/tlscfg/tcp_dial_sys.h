// The system calls under DialTCP, one file per platform (tcp_dial_posix.cpp,
// tcp_dial_windows.cpp); resolving on a helper thread and trying each address are
// shared (tcp_dial.cpp).
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

struct addrinfo;

namespace vq::tlscfg::detail {

inline Error CtxError(const Context& ctx) { return ctx.Err().value_or(ErrCanceled); }

// The error of a failed getaddrinfo (rc is its return value).
Error LookupError(const std::string& host, int rc);

// One connect attempt to one resolved address, ended when ctx fires; the socket,
// non-blocking and with its options set, on success.
Result<int> ConnectOne(const Context& ctx, const addrinfo* ai, const std::string& address,
                       std::chrono::seconds keepalive);

}  // namespace vq::tlscfg::detail
