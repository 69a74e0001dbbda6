// The splice of a tunnel's two TLS legs: each direction reads as much as the
// socket has (read-ahead, many records per read) and writes it in one flush.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/relay/relay_impl.h"

namespace vq::relay {

namespace {
constexpr std::size_t kRead = 128 * 1024;
// What one direction reads before it writes: many records per flush, and a bound
// on what an active tunnel holds. Measured through one tunnel, 128/256 KiB take
// 5-8 % less CPU per GiB than 64/128 (fewer wake-ups and sends per byte); 256/512
// a few % less again, for twice the memory of every active tunnel.
constexpr std::size_t kBatch = 256 * 1024;
}  // namespace

Awaitable<void> RelayImpl::splice(std::shared_ptr<TlsStream> op, std::string op_first,
                                  std::shared_ptr<TlsStream> host, std::string host_first) {
  using namespace asio::experimental::awaitable_operators;
  op->Bulk();
  host->Bulk();
  metrics_.tunnels_active++;
  co_await (pump(op, host, std::move(op_first), metrics_.bytes_to_host) &&
            pump(host, op, std::move(host_first), metrics_.bytes_to_operator));
  metrics_.tunnels_active--;
}

Awaitable<void> RelayImpl::pump(std::shared_ptr<TlsStream> from, std::shared_ptr<TlsStream> to,
                                std::string first, std::atomic<std::uint64_t>& counter) {
  auto ex = co_await asio::this_coro::executor;
  // One side that neither sends nor takes what it is sent ends the tunnel.
  Deadline dl(ex, [from, to] {
    from->Kill();
    to->Kill();
  });
  if (!first.empty()) {
    dl.Arm(opt_.limits.write_stall);
    if (co_await to->Write(first)) counter += first.size();
    std::string().swap(first);
  }
  std::unique_ptr<char[]> buf(new char[kBatch]);
  for (;;) {
    dl.Arm(opt_.limits.tunnel_idle);
    auto n = co_await from->ReadSome(buf.get(), kRead);
    if (!n || *n == 0) break;
    std::size_t have = *n;
    while (have < kBatch) {
      auto more = from->ReadNow(buf.get() + have, std::min(kRead, kBatch - have));
      if (!more || *more == 0) break;
      have += *more;
    }
    dl.Arm(opt_.limits.write_stall);
    if (!co_await to->Write(std::string_view(buf.get(), have))) break;
    counter += have;
  }
  from->Kill();
  to->Kill();
}

}  // namespace vq::relay
