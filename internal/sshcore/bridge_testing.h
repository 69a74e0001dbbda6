// Test support for the bridges to libssh's descriptor: the check that a stream carries
// exactly some bytes and then ends.
#pragma once

#include <string_view>

#include "internal/base/conn.h"

namespace vq::sshcore {

// Exactly `text`, then the end of the stream.
void ExpectThenEnd(Conn& c, std::string_view text);

}  // namespace vq::sshcore
