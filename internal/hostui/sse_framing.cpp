#include "internal/hostui/sse_framing.h"

#include "internal/base/utf8.h"

namespace vq::hostui {

std::optional<SSEEvent> SSEFramer::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    std::optional<SSEEvent> ev;
    if (!name_.empty() || !data_.empty()) {
      ev.emplace();
      ev->name = std::move(name_);
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i > 0) ev->data += '\n';
        ev->data += data_[i];
      }
    }
    name_.clear();
    data_.clear();
    return ev;
  }
  constexpr std::string_view kEvent = "event:", kData = "data:";
  if (line.starts_with(kEvent)) {
    name_ = std::string(utf8::TrimSpace(line.substr(kEvent.size())));
  } else if (line.starts_with(kData)) {
    data_.emplace_back(utf8::TrimSpace(line.substr(kData.size())));
  }
  return std::nullopt;
}

Result<std::string> LineReader::Next() {
  constexpr std::size_t kChunk = 4096;
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return line;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = read_(buf_.data() + old, kChunk);
    buf_.resize(old + (n ? *n : 0));
    if (onRead_) onRead_();
    if (!n) return n.error();
  }
}

}  // namespace vq::hostui
