// The dialer through which every relay connection is made.
//
// It decides where TCP goes (the override address when one is set, else the
// primary relay) while the TLS checks always follow the primary relay, and hands
// out established TLS connections. It holds no connections itself.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tlscfg/server_url.h"
#include "internal/tlscfg/tls_config.h"

namespace vq::httpc {
class Transport;
}

namespace vq::tlscfg {

struct DialerTimings {
  // One attempt: resolution, TCP connect and TLS handshake together.
  std::chrono::steady_clock::duration dial_timeout = std::chrono::seconds(8);
  std::chrono::seconds keepalive = std::chrono::seconds(15);
  // Only bounds a first attempt in front of a fallback address, which the host
  // never configures.
  std::chrono::steady_clock::duration primary_cutoff = std::chrono::seconds(2);
};

class EndpointDialer : public std::enable_shared_from_this<EndpointDialer> {
 public:
  const ServerURL& PrimaryURL() const { return primary_; }
  const std::optional<ServerURL>& FallbackURL() const { return fallback_; }
  const std::optional<ServerURL>& OverrideURL() const { return override_; }
  const ClientTLSConfig& TLSConfig() const { return tls_; }
  bool PreferFallback() const { return false; }
  // Whether the last dial went to a fallback address (never, for the host).
  bool UsedFallback() const { return used_fallback_.load(); }

  // An established TLS connection (handshake done, "http/1.1" offered) to the
  // override address when set, else to the primary one. ctx bounds the attempt.
  Result<std::shared_ptr<Conn>> DialTLS(const Context& ctx) const;

  // An HTTP/1.1 transport whose every connection comes from DialTLS, with its own
  // idle pool. Each call makes a new transport.
  std::shared_ptr<httpc::Transport> HTTPTransport() const;

 private:
  friend Result<std::shared_ptr<EndpointDialer>> NewEndpointDialer(
      std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
      const std::optional<std::string>&, bool, DialerTimings);
  EndpointDialer() = default;

  Result<std::shared_ptr<Conn>> dialOne(const Context& ctx, const std::string& address,
                                        std::chrono::steady_clock::duration timeout) const;

  ServerURL primary_;
  std::optional<ServerURL> fallback_;
  std::optional<ServerURL> override_;
  ClientTLSConfig tls_;
  DialerTimings timings_;
  mutable std::atomic<bool> used_fallback_{false};
};

// URLs, server name and pin are texts; an empty fallback or override means none.
// roots_pem: trusted certificates (none: the system's roots).
Result<std::shared_ptr<EndpointDialer>> NewEndpointDialer(
    std::string_view primary_url, std::string_view fallback_url, std::string_view override_url,
    std::string_view server_name, std::string_view pin, const std::optional<std::string>& roots_pem,
    bool http11, DialerTimings timings = {});

// The one sentence the user reads for a failure of this layer; empty for none.
std::string FriendlyNetError(const std::optional<Error>& err);

}  // namespace vq::tlscfg
