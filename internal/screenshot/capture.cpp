#include "internal/screenshot/capture.h"

#include <utility>

namespace vq::screenshot {

Error CaptureError(std::string code, std::string message) {
  return Error::WithDetail(CaptureCode{std::move(code)}, std::move(message));
}

}  // namespace vq::screenshot
