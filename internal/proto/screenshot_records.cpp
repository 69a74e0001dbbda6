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

std::string EncodeScreenshotRequest(const ScreenshotRequest& r) {
  json::Value v = json::Value::object();
  v["format"] = r.Format.empty() ? std::string("png") : r.Format;
  if (r.MaxWidth != 0) v["max_width"] = r.MaxWidth;
  if (r.Quality != 0) v["quality"] = r.Quality;
  if (!r.Display.empty()) v["display"] = r.Display;
  return json::WriteCompact(v);
}

Result<ScreenshotResponse> DecodeScreenshotResponse(std::string_view text) {
  VQ_ASSIGN_OR_RETURN(json::Value v, json::Parse(text, json::Rest::refuse));
  ScreenshotResponse r;
  VQ_TRY(json::ReadObject(v, json::Keys::lenient,
                          {{"ok", &r.OK},
                           {"format", &r.Format},
                           {"width", &r.Width},
                           {"height", &r.Height},
                           {"bytes", &r.Bytes},
                           {"sha256", &r.SHA256},
                           {"captured_at", &r.CapturedAt},
                           {"code", &r.Code},
                           {"message", &r.Message}}));
  // An absent "ok" would read as a refusal that the host never sent.
  bool has_ok = false;
  for (const auto& [key, value] : v.items()) {
    if (json::KeyEqualFold(key, "ok") && value.is_boolean()) has_ok = true;
  }
  if (!has_ok) return Error("the screenshot response has no \"ok\"");
  return r;
}

}  // namespace vq::proto
