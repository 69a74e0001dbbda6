// The records of the screenshot channel: one request line from the operator, one
// response line from the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::proto {

struct ScreenshotRequest {
  std::string Format;         // "format": "png" (default), "jpeg" or "jpg"
  std::string Display;        // "display": which display; the capture may ignore it
  std::int64_t MaxWidth = 0;  // "max_width": scale down to this width when positive and smaller
  std::int64_t Quality = 0;   // "quality": JPEG quality 1..100, anything else means 80
};

struct ScreenshotResponse {
  bool OK = false;          // "ok"
  std::string Format;       // "format"
  std::int64_t Width = 0;   // "width"
  std::int64_t Height = 0;  // "height"
  std::int64_t Bytes = 0;   // "bytes": image bytes that follow the line
  std::string SHA256;       // "sha256": of those bytes, lower-case hexadecimal
  std::string CapturedAt;   // "captured_at": RFC 3339, UTC
  std::string Code;         // "code"
  std::string Message;      // "message"
};

// Reads a request leniently: keys match without regard to case, unknown keys are
// ignored, absent keys keep the zero value; the types are checked (a quoted number
// is no integer), and nothing but white space may follow the object.
Result<ScreenshotRequest> DecodeScreenshotRequest(std::string_view text);

// Compact JSON in field order; every empty or zero member but "ok" is left out.
std::string EncodeScreenshotResponse(const ScreenshotResponse& r);

// Compact JSON: "format" (empty: "png"), then "max_width", "quality" and "display"
// when set.
std::string EncodeScreenshotRequest(const ScreenshotRequest& r);

// Reads a response line as a request is read; a line without a boolean "ok" is no
// response.
Result<ScreenshotResponse> DecodeScreenshotResponse(std::string_view text);

}  // namespace vq::proto
