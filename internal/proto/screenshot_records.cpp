#include "internal/proto/screenshot_records.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace vq::proto {
namespace {

bool keyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<ScreenshotRequest> DecodeScreenshotRequest(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Error("invalid JSON");
  if (!v.is_object()) return Error("request is not a JSON object");
  ScreenshotRequest req;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& val = it.value();
    if (val.is_null()) continue;
    if (keyEqualFold(key, "format") || keyEqualFold(key, "display")) {
      if (!val.is_string()) return Error(key + ": not a string");
      (keyEqualFold(key, "format") ? req.Format : req.Display) = val.get<std::string>();
    } else if (keyEqualFold(key, "max_width") || keyEqualFold(key, "quality")) {
      if (!val.is_number_integer()) return Error(key + ": not an integer");
      (keyEqualFold(key, "quality") ? req.Quality : req.MaxWidth) = val.get<std::int64_t>();
    }
  }
  return req;
}

std::string EncodeScreenshotResponse(const ScreenshotResponse& r) {
  nlohmann::ordered_json v;
  v["ok"] = r.OK;
  if (!r.Format.empty()) v["format"] = r.Format;
  if (r.Width != 0) v["width"] = r.Width;
  if (r.Height != 0) v["height"] = r.Height;
  if (r.Bytes != 0) v["bytes"] = r.Bytes;
  if (!r.SHA256.empty()) v["sha256"] = r.SHA256;
  if (!r.CapturedAt.empty()) v["captured_at"] = r.CapturedAt;
  if (!r.Code.empty()) v["code"] = r.Code;
  if (!r.Message.empty()) v["message"] = r.Message;
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vq::proto
