// The payloads of the relay's event stream as the host reads them. The stream's
// framing (lines, blocks) is the controller's; what an event means is its too.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::relayproto {

// "dial": the relay holds an operator's tunnel for this session.
struct DialEvent {
  std::string tunnel_id;
  std::string session_id;
};

// Reads a "dial" payload leniently (keys without regard to case, unknown ones
// ignored); nothing but white space may follow the object.
Result<DialEvent> DecodeDialEvent(std::string_view data);

// The reason an "end" event gives; empty when the payload does not decode as a
// whole, even when its first value did.
std::string EndReason(std::string_view data);

}  // namespace vq::relayproto
