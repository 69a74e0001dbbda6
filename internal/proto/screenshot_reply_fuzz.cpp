// Reads arbitrary text as the host's screenshot response line, the way vq-operator
// does; whatever decodes is written back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/proto/screenshot_records.h"

namespace {

bool same(const vq::proto::ScreenshotResponse& a, const vq::proto::ScreenshotResponse& b) {
  return a.OK == b.OK && a.Format == b.Format && a.Width == b.Width && a.Height == b.Height &&
         a.Bytes == b.Bytes && a.SHA256 == b.SHA256 && a.CapturedAt == b.CapturedAt &&
         a.Code == b.Code && a.Message == b.Message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vq::proto::DecodeScreenshotResponse(text);
  if (!r) return 0;
  auto again = vq::proto::DecodeScreenshotResponse(vq::proto::EncodeScreenshotResponse(*r));
  if (!again || !same(*r, *again)) std::abort();
  return 0;
}
