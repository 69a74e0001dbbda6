#include "internal/relayproto/events.h"

#include "internal/proto/json_fields.h"

namespace vq::relayproto {

namespace json = proto::json;

Result<DialEvent> DecodeDialEvent(std::string_view data) {
  DialEvent ev;
  VQ_TRY(json::Decode(data, json::Keys::lenient, json::Rest::refuse,
                      {{"tunnel_id", &ev.tunnel_id}, {"session_id", &ev.session_id}}));
  return ev;
}

std::string EndReason(std::string_view data) {
  std::string reason;
  if (!json::Decode(data, json::Keys::lenient, json::Rest::refuse, {{"reason", &reason}})) {
    return std::string();
  }
  return reason;
}

}  // namespace vq::relayproto
