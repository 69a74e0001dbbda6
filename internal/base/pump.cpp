#include "internal/base/pump.h"

#include <memory>
#include <string_view>
#include <thread>

namespace vq::net {

Status Pump(ByteStream& from, ByteStream& to, std::size_t chunk) {
  std::unique_ptr<char[]> buf(new char[chunk]);
  for (;;) {
    auto n = from.Read(buf.get(), chunk);
    if (!n) {
      if (!errors::Is(n.error(), ErrEOF)) return n.error();
      return to.CloseWrite();
    }
    VQ_TRY(to.Write(std::string_view(buf.get(), *n)));
  }
}

void Splice(Conn& a, Conn& b, std::size_t chunk) {
  auto direction = [chunk](Conn& from, Conn& to) {
    if (!Pump(from, to, chunk)) {
      from.ForceClose();
      to.ForceClose();
    }
  };
  std::thread up([&] { direction(a, b); });
  direction(b, a);
  up.join();
  a.ForceClose();
  b.ForceClose();
}

}  // namespace vq::net
