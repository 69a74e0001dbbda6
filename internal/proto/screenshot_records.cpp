#include "internal/proto/screenshot_records.h"

#include "internal/proto/json_fields.h"

namespace vq::proto {

Result<ScreenshotRequest> DecodeScreenshotRequest(std::string_view text) {
  ScreenshotRequest req;
  VQ_TRY(json::Decode(text, json::Keys::lenient, json::Rest::refuse,
                      {{"format", &req.Format},
                       {"display", &req.Display},
                       {"max_width", &req.MaxWidth},
                       {"quality", &req.Quality}}));
  return req;
}

std::string EncodeScreenshotResponse(const ScreenshotResponse& r) {
  json::Value v = json::Value::object();
  v["ok"] = r.OK;
  if (!r.Format.empty()) v["format"] = r.Format;
  if (r.Width != 0) v["width"] = r.Width;
  if (r.Height != 0) v["height"] = r.Height;
  if (r.Bytes != 0) v["bytes"] = r.Bytes;
  if (!r.SHA256.empty()) v["sha256"] = r.SHA256;
  if (!r.CapturedAt.empty()) v["captured_at"] = r.CapturedAt;
  if (!r.Code.empty()) v["code"] = r.Code;
  if (!r.Message.empty()) v["message"] = r.Message;
  return json::WriteCompact(v);
}

}  // namespace vq::proto
