// Line framing of the relay's event stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vq::hostui {

struct SSEEvent {
  std::string name;
  std::string data;  // data lines joined by "\n"
};

// Collects the fields of one block and hands out the event at its empty line. Only
// "event:" and "data:" at the very start of a line count (case matters); every
// other line is ignored.
class SSEFramer {
 public:
  // One line with its ending; trailing "\r" and "\n" are stripped here.
  std::optional<SSEEvent> Line(std::string_view line);

 private:
  std::string name_;
  std::vector<std::string> data_;
};

// Reads lines through a buffer of 4096 bytes, looking at every byte once. `read`
// fills at most len bytes and fails at the end of the stream; `on_line` runs each time
// a whole line has come in (a dropped one too) and when a read fails, never for a
// part of a line: the idle watchdog hears of lines, so a line that never ends counts
// as silence. A line of which more than `max_line` bytes have come without its end is
// read through to its end and dropped: no line the relay has to send is that long,
// and holding it would let the relay grow the host's memory at will.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t len)>;
  LineReader(ReadFn read, std::function<void()> on_line, std::size_t max_line = kMaxLine)
      : read_(std::move(read)), on_line_(std::move(on_line)), max_line_(max_line) {}
  // The next line up to and including "\n". A last line without "\n" is never
  // returned: the read's error is.
  Result<std::string> Next();

  // Bytes looked at for a line end so far, and the buffer's size (for tests).
  std::size_t scanned() const { return scanned_; }
  std::size_t held() const { return buf_.capacity(); }

 private:
  ReadFn read_;
  std::function<void()> on_line_;
  const std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;    // start of the line being read
  std::size_t scan_ = 0;   // buf_ holds no "\n" from pos_ up to here
  bool dropping_ = false;  // the bytes read belong to an over-long line
  std::size_t scanned_ = 0;
};

}  // namespace vq::hostui
