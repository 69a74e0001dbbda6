// Serves arbitrary bytes as a screenshot channel's request, the way the host does,
// with a small picture in place of the screen: the request line is read and bounded,
// decoded leniently, the picture scaled and encoded. Whatever came in, the host
// answers with one JSON line, and on success with exactly the bytes it announced.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/proto/json_fields.h"
#include "internal/proto/screenshot_records.h"
#include "internal/screenshot/service.h"
#include "testing/fuzzing/piece_stream.h"

namespace json = vq::proto::json;
namespace screenshot = vq::screenshot;
using vq::fuzzing::Check;

namespace {

vq::Result<screenshot::Image> smallPicture(const vq::Context&,
                                           const vq::proto::ScreenshotRequest&) {
  screenshot::Image img(7, 5);
  for (std::size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<std::uint8_t>(i * 37);
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The decoder alone, on the whole text.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vq::proto::DecodeScreenshotRequest(text);

  screenshot::ServiceOptions opts;
  opts.timings.minInterval = std::chrono::steady_clock::duration::zero();
  opts.capture = smallPicture;
  screenshot::Service svc(nullptr, opts);
  vq::fuzzing::PieceStream channel(data, size);
  vq::Context ctx;
  int status = screenshot::ServeSSHChannel(ctx, channel, svc);
  Check(status == 0 || status == 1);
  // Never more than the longest line and the one byte that proves it too long.
  Check(channel.Consumed() <= 4097);

  const std::string& out = channel.Written();
  std::size_t nl = out.find('\n');
  Check(nl != std::string::npos);
  bool ok = false;
  std::int64_t bytes = 0, width = 0;
  Check(json::Decode(std::string_view(out).substr(0, nl), json::Keys::lenient, json::Rest::refuse,
                     {{"ok", &ok}, {"bytes", &bytes}, {"width", &width}})
            .has_value());
  Check(ok == (status == 0));
  if (ok) {
    Check(bytes > 0 && static_cast<std::size_t>(bytes) == out.size() - nl - 1);
    Check(width >= 1 && width <= 7);
  } else {
    Check(out.size() == nl + 1);
  }
  return 0;
}
