#include "internal/base/conn.h"

namespace vq {

Error ClosedConnError() { return Error("use of closed network connection", ErrorKind::canceled); }
Error TimeoutError() { return Error("i/o timeout", ErrorKind::timeout); }

Status ReadFull(ByteStream& s, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    auto n = s.Read(buf + got, len - got);
    if (!n) {
      if (got > 0 && errors::Is(n.error(), ErrEOF)) {
        return Error("unexpected EOF", ErrorKind::eof);
      }
      return n.error();
    }
    got += *n;
  }
  return Ok();
}

}  // namespace vq
