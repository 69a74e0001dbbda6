#include "internal/tlscfg/server_url.h"

#ifdef _WIN32
#include <ws2tcpip.h>  // inet_pton
#else
#include <arpa/inet.h>
#endif

namespace vq::tlscfg {

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string DialAddrFromURL(const ServerURL& url) {
  std::string port = url.Port.empty() ? "443" : url.Port;
  if (url.Hostname.find(':') != std::string::npos) return "[" + url.Hostname + "]:" + port;
  return url.Hostname + ":" + port;
}

}  // namespace vq::tlscfg
