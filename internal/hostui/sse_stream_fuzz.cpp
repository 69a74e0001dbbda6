// Reads arbitrary bytes as the relay's event stream, the way the controller does:
// lines through the line reader, blocks through the framer, and the payloads of
// "dial" and "end" as the host reads them (relayproto/events.h). Every line handed out is a
// piece of the stream that ends at its first line feed, in stream order.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/utf8.h"
#include "internal/hostui/sse_framing.h"
#include "internal/relayproto/events.h"
#include "testing/fuzzing/piece_stream.h"

using vq::fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzzing::PieceStream stream(data, size);
  const std::string_view input = stream.Input();
  // The seed byte also picks the longest line held: small ones take the path that
  // reads an overlong line through and drops it.
  const std::uint8_t knob = size > 0 ? data[0] : 0;
  const std::size_t max_line =
      (knob & 0x80) != 0 ? vq::hostui::LineReader::kMaxLine : std::size_t{16} << ((knob >> 1) & 7);
  constexpr std::size_t kChunk = 4096;
  std::size_t notices = 0;
  vq::hostui::LineReader reader([&](char* buf, std::size_t len) { return stream.Read(buf, len); },
                                [&] { ++notices; }, max_line);
  vq::hostui::SSEFramer framer;
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t notices_before = notices;
    auto line = reader.Next();
    // Every byte is looked at once, and the buffer stays near the line bound.
    Check(reader.scanned() <= stream.Consumed());
    Check(reader.held() <= 2 * (max_line + 2 * kChunk));
    Check(notices > notices_before);
    if (!line) {
      Check(!line.error().message().empty());
      break;
    }
    Check(!line->empty() && line->find('\n') == line->size() - 1);
    Check(line->size() <= max_line + kChunk);
    // A line may be dropped (too long to hold) but never made up or reordered.
    std::size_t at = input.find(*line, cursor);
    while (at != std::string_view::npos && at > 0 && input[at - 1] != '\n') {
      at = input.find(*line, at + 1);
    }
    Check(at != std::string_view::npos);
    cursor = at + line->size();
    Check(cursor <= stream.Consumed());

    auto ev = framer.Line(*line);
    if (!ev) continue;
    Check(ev->name == vq::utf8::TrimSpace(ev->name));
    Check(ev->name.find('\n') == std::string::npos);
    if (ev->name == "dial") {
      (void)vq::relayproto::DecodeDialEvent(ev->data);
    } else if (ev->name == "end") {
      (void)vq::relayproto::EndReason(ev->data);
    }
  }
  return 0;
}
