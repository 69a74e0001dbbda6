// Reads arbitrary bytes as the relay's replies on one connection, the way the client
// does: a head, its body to the end (content-length, chunked or up to the close),
// and while the connection stays usable the next reply. Whatever arrives, the reader
// ends, hands out no more bytes than came in and never fewer than one per read.
#include <cstdint>
#include <string>

#include "internal/httpc/response_reader.h"
#include "testing/fuzzing/piece_stream.h"

using vq::fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzzing::PieceStream stream(data, size);
  vq::httpc::ResponseReader reader(stream);
  // The seed byte also says whether the first request was a HEAD.
  const bool head_request = size > 0 && (data[0] & 0x80) != 0;
  std::size_t body_bytes = 0;
  for (int reply = 0; reply < 4; ++reply) {
    auto head = reader.ReadHead(head_request && reply == 0);
    if (!head) {
      Check(!head.error().message().empty());
      break;
    }
    // Interim replies are skipped, so only 101 of the 1xx codes comes out.
    Check(head->status >= 0 && head->status <= 999);
    Check(head->status == 101 || head->status < 100 || head->status >= 200);
    for (const auto& [name, value] : head->headers) {
      Check(!name.empty());
      (void)value;
    }
    (void)vq::httpc::HeaderValue(head->headers, "Retry-After");
    if (head->status == 101) break;
    char buf[512];
    const std::size_t want = 1 + (body_bytes % sizeof buf);
    for (;;) {
      auto n = reader.ReadBody(buf, want);
      if (!n) {
        Check(!n.error().message().empty());
        break;
      }
      Check(*n >= 1 && *n <= want);
      body_bytes += *n;
      Check(body_bytes <= stream.Input().size());
    }
    if (!reader.BodyDone() || !reader.KeepAlive()) break;
  }
  std::string rest = reader.TakeBuffered();
  Check(body_bytes + rest.size() <= stream.Input().size());
  return 0;
}
