#include "internal/relay/proxy_header.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>

namespace vq::relay {
namespace {

constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

unsigned char byteAt(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

}  // namespace

ProxyHeader ParseProxyHeader(std::string_view data) {
  ProxyHeader h;
  std::size_t sig = std::min(data.size(), sizeof kSignature);
  if (std::memcmp(data.data(), kSignature, sig) != 0) {
    h.state = ProxyHeader::State::bad;
    return h;
  }
  if (data.size() < kProxyHeaderFixed) return h;
  unsigned char ver_cmd = byteAt(data, 12), family = byteAt(data, 13);
  std::size_t len = (static_cast<std::size_t>(byteAt(data, 14)) << 8) | byteAt(data, 15);
  h.length = kProxyHeaderFixed + len;
  int command = ver_cmd & 0x0F;
  if ((ver_cmd >> 4) != 2 || command > 1 || h.length > kProxyHeaderMax) {
    h.state = ProxyHeader::State::bad;
    return h;
  }
  if (data.size() < h.length) return h;
  h.state = ProxyHeader::State::done;
  // LOCAL: the proxy speaking for itself (its health checks); the connection's own
  // address stands. The address block is skipped whatever it holds.
  if (command == 0) return h;
  std::string_view addr = data.substr(kProxyHeaderFixed, len);
  int af = family >> 4, transport = family & 0x0F;
  if (transport != 1) return h;  // only a stream has a client address that matters
  if (af == 1) {
    if (addr.size() < 12) {
      h.state = ProxyHeader::State::bad;
      return h;
    }
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), addr.data(), 4);
    h.source = boost::asio::ip::address_v4(b).to_string();
  } else if (af == 2) {
    if (addr.size() < 36) {
      h.state = ProxyHeader::State::bad;
      return h;
    }
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), addr.data(), 16);
    boost::asio::ip::address_v6 a(b);
    h.source = a.is_v4_mapped()
                   ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a).to_string()
                   : a.to_string();
  }
  return h;
}

}  // namespace vq::relay
