// The TLS client configuration towards the relay: TLS 1.3 only, ALPN, the name
// check of the relay's host, and either the pinned leaf check or the standard
// chain verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/tlscfg/tls_conn.h"

namespace vq::tlscfg {

namespace detail {
struct ClientConfigState;
}

// Immutable once built; every connection made from it gets its own OpenSSL
// connection state, so concurrent handshakes share nothing mutable.
class ClientTLSConfig {
 public:
  // The name every certificate check is made against.
  const std::string& HostName() const;
  // The SNI name: the host name, or empty for an IP literal.
  const std::string& ServerName() const;
  bool Pinned() const;

 private:
  friend Result<ClientTLSConfig> BuildClientTLSConfig(std::string_view, std::string_view,
                                                      std::string_view,
                                                      const std::optional<std::string>&, bool);
  friend Result<std::shared_ptr<TlsConn>> NewClientConn(const ClientTLSConfig&, int);
  std::shared_ptr<const detail::ClientConfigState> s_;
};

// server_url: the relay URL whose host is checked; server_name: an explicit name
// to check instead (empty: the URL's host); pin: hex SHA-256 of the leaf's DER
// (any form NormalizePin accepts; empty: standard verification); roots_pem:
// trusted certificates in PEM (none: the system's roots); http11: offer
// "http/1.1" by ALPN.
Result<ClientTLSConfig> BuildClientTLSConfig(std::string_view server_url,
                                             std::string_view server_name, std::string_view pin,
                                             const std::optional<std::string>& roots_pem,
                                             bool http11);

// A client connection over a connected socket (owned from here on, also on
// failure), with its own SSL state; the handshake is still to run.
Result<std::shared_ptr<TlsConn>> NewClientConn(const ClientTLSConfig& cfg, int fd);

}  // namespace vq::tlscfg
