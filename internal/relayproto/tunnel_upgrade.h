// The relay tunnel's upgrade: the HTTP/1.1 request that turns one TLS connection to
// the relay into a raw byte stream, how a refusal is read (status, error code,
// Retry-After) and the retry of a relay that answers 429 "rate_limited". What the
// stream then carries is sshcore's (sshcore::DialRelayTunnel).
//
//   auto up = relayproto::UpgradeTunnel(ctx, *dialer, host_token, target);
//   if (!up) { if (auto* api = errors::As<relayproto::APIError>(up.error())) ... }
//   // up->conn, with up->buffered the bytes that came behind the 101 head
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tlscfg/dialer.h"

namespace vq::relayproto {

inline constexpr std::string_view kTunnelUpgradeToken = "velmoro-quist-tunnel-v1";

// A refused upgrade, found on the error with errors::As<APIError>.
struct APIError {
  int Status = 0;    // the relay's HTTP status (anything but 101)
  std::string Code;  // `code` of the relay's JSON error body; empty without one
  std::chrono::steady_clock::duration RetryAfter{};  // whole seconds; zero when absent

  // "relay HTTP 429 (rate_limited)", or "relay HTTP 503" without a code.
  std::string Message() const;
};
Error MakeAPIError(APIError e);

struct TunnelTimings {
  // Bounds the request write and the response read of one upgrade.
  std::chrono::steady_clock::duration upgrade_deadline = std::chrono::seconds(20);
  int attempts = 3;
  // Waits before the 2nd and 3rd attempt when the relay gives no Retry-After.
  std::chrono::steady_clock::duration first_wait = std::chrono::seconds(1);
  std::chrono::steady_clock::duration second_wait = std::chrono::seconds(2);
  std::chrono::steady_clock::duration max_wait = std::chrono::seconds(5);
  // How long one second of Retry-After lasts (tests shorten it).
  std::chrono::steady_clock::duration retry_after_second = std::chrono::seconds(1);
  // Told each wait before it begins (tests observe the policy through it).
  std::function<void(std::chrono::steady_clock::duration)> on_wait;
};

// An accepted upgrade: the connection, with no deadline and no cancellation hook, and
// the bytes the relay sent right behind its 101 head, which come before the
// connection's own.
struct Upgraded {
  std::shared_ptr<Conn> conn;
  std::string buffered;
};

// Opens a tunnel, retrying a relay that answers 429 "rate_limited" (3 attempts in
// all). The caller owns what comes back. Errors: an APIError for a refused upgrade,
// the wrapped transport error of the exchange, the dialer's own error, or ctx's error
// when it fired while waiting between attempts.
Result<Upgraded> UpgradeTunnel(const Context& ctx, const tlscfg::EndpointDialer& dialer,
                               std::string_view bearer_token, std::string_view target,
                               const TunnelTimings& timings = {});

// Exactly one upgrade exchange.
Result<Upgraded> upgradeTunnelOnce(const Context& ctx, const tlscfg::EndpointDialer& dialer,
                                   std::string_view bearer_token, std::string_view target,
                                   const TunnelTimings& timings = {});

// Seconds of a Retry-After header; zero for anything but a positive integer.
std::chrono::steady_clock::duration parseRetryAfterHeader(std::string_view text);

}  // namespace vq::relayproto
