#include "internal/tlscfg/dialer.h"

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/httpc/client.h"
#include "internal/tlscfg/tcp_dial.h"

namespace vq::tlscfg {

Result<std::shared_ptr<EndpointDialer>> NewEndpointDialer(
    std::string_view primary_url, std::string_view fallback_url, std::string_view override_url,
    std::string_view server_name, std::string_view pin, const std::optional<std::string>& roots_pem,
    bool http11, DialerTimings timings) {
  auto primary = ParseServerURL(primary_url);
  if (!primary) return Error::Wrap("primary url: %w", primary.error());
  std::optional<ServerURL> fallback;
  if (!utf8::TrimASCIISpace(fallback_url).empty()) {
    auto u = ParseServerURL(fallback_url);
    if (!u) return Error::Wrap("fallback url: %w", u.error());
    fallback = *u;
  }
  std::optional<ServerURL> override_url_parsed;
  if (!utf8::TrimASCIISpace(override_url).empty()) {
    auto u = ParseServerURL(override_url);
    if (!u) return Error::Wrap("override url: %w", u.error());
    override_url_parsed = *u;
  }
  // The checks always follow the primary relay, whichever address is dialled.
  VQ_ASSIGN_OR_RETURN(ClientTLSConfig tls,
                      BuildClientTLSConfig(primary->String(), server_name, pin, roots_pem, http11));
  std::shared_ptr<EndpointDialer> d(new EndpointDialer());
  d->primary_ = *primary;
  d->fallback_ = std::move(fallback);
  d->override_ = std::move(override_url_parsed);
  d->tls_ = std::move(tls);
  d->timings_ = timings;
  return d;
}

Result<std::shared_ptr<Conn>> EndpointDialer::DialTLS(const Context& ctx) const {
  used_fallback_.store(false);
  const ServerURL& target = override_ ? *override_ : primary_;
  return dialOne(ctx, DialAddrFromURL(target), timings_.dial_timeout);
}

Result<std::shared_ptr<Conn>> EndpointDialer::dialOne(
    const Context& ctx, const std::string& address,
    std::chrono::steady_clock::duration timeout) const {
  auto [attempt, cancel] = WithTimeout(ctx, timeout);
  struct Release {
    CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};
  VQ_ASSIGN_OR_RETURN(int fd, DialTCP(attempt, address, timings_.keepalive));
  VQ_ASSIGN_OR_RETURN(std::shared_ptr<TlsConn> conn, NewClientConn(tls_, fd));
  VQ_TRY(conn->Handshake(attempt));
  return std::shared_ptr<Conn>(std::move(conn));
}

std::shared_ptr<httpc::Transport> EndpointDialer::HTTPTransport() const {
  // The transport may outlive no one: it keeps the dialer alive.
  std::shared_ptr<const EndpointDialer> self = shared_from_this();
  return httpc::Transport::New([self](const Context& ctx) { return self->DialTLS(ctx); });
}

}  // namespace vq::tlscfg
