// Reads arbitrary text as each of the relay's JSON records. Replies are read
// leniently; whatever decodes is written back and read again unchanged, so a value
// the host accepted is one it could also have been sent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/proto/records.h"

namespace proto = vq::proto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const proto::HostSessionStartResponse& a, const proto::HostSessionStartResponse& b) {
  return a.SessionID == b.SessionID && a.SessionSeq == b.SessionSeq && a.ExpiresAt == b.ExpiresAt &&
         a.RemainingSeconds == b.RemainingSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = proto::DecodeHostSessionStartResponse(text)) {
    auto again = proto::DecodeHostSessionStartResponse(proto::EncodeJSON(*r));
    check(again.has_value() && same(*again, *r));
  }
  if (auto e = proto::DecodeErrorEnvelope(text)) {
    auto again = proto::DecodeErrorEnvelope(proto::EncodeJSON(*e));
    check(again.has_value() && again->Code == e->Code);
  }
  // The requests and the ticket are the other sides' input (the relay, the
  // operator's tool), read by the same code.
  if (auto c = proto::DecodeHostClaimRequest(text)) {
    auto again = proto::DecodeHostClaimRequest(proto::EncodeJSON(*c));
    check(again.has_value() && again->PeerID == c->PeerID && again->ClaimToken == c->ClaimToken &&
          again->HostToken == c->HostToken);
  }
  if (auto s = proto::DecodeHostSessionStartRequest(text)) {
    auto again = proto::DecodeHostSessionStartRequest(proto::EncodeJSON(*s));
    check(again.has_value() && again->PeerID == s->PeerID && again->SessionID == s->SessionID &&
          again->SessionSeq == s->SessionSeq && again->TicketCipher == s->TicketCipher &&
          again->DurationSeconds == s->DurationSeconds);
  }
  if (auto e = proto::DecodeHostSessionEndRequest(text)) {
    auto again = proto::DecodeHostSessionEndRequest(proto::EncodeJSON(*e));
    check(again.has_value() && again->PeerID == e->PeerID && again->SessionID == e->SessionID);
  }
  if (auto t = proto::DecodeSessionTicket(text)) {
    auto again = proto::DecodeSessionTicket(proto::EncodeJSON(*t));
    check(again.has_value() && *again == *t);
  }
  return 0;
}
