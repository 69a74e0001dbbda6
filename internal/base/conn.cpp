#include "internal/base/conn.h"

namespace vq {

Error ClosedConnError() { return Error("use of closed network connection", ErrorKind::canceled); }
Error TimeoutError() { return Error("i/o timeout", ErrorKind::timeout); }

}  // namespace vq
