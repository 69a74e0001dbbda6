#include "internal/hostui/sse_framing.h"

#include <utility>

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
    std::size_t nl = buf_.find('\n', scan_);
    scanned_ += (nl == std::string::npos ? buf_.size() : nl + 1) - scan_;
    if (nl != std::string::npos) {
      const bool dropped = std::exchange(dropping_, false);
      std::string line = dropped ? std::string() : buf_.substr(pos_, nl + 1 - pos_);
      pos_ = scan_ = nl + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = scan_ = 0;
      }
      if (on_line_) on_line_();
      if (dropped) continue;
      return line;
    }
    if (dropping_ || buf_.size() - pos_ > max_line_) {
      // Only the line's end is still wanted; the buffer keeps its size.
      dropping_ = true;
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    scan_ = buf_.size();
    const std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = read_(buf_.data() + old, kChunk);
    buf_.resize(old + (n ? *n : 0));
    if (!n) {
      if (on_line_) on_line_();
      return n.error();
    }
  }
}

}  // namespace vq::hostui
