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

// Reads lines of any length through a buffer of 4096 bytes. `read` fills at most len
// bytes and fails at the end of the stream; `onRead` runs after every read, whatever
// its outcome.
class LineReader {
 public:
  using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t len)>;
  LineReader(ReadFn read, std::function<void()> onRead)
      : read_(std::move(read)), onRead_(std::move(onRead)) {}
  // The next line up to and including "\n". A last line without "\n" is never
  // returned: the read's error is.
  Result<std::string> Next();

 private:
  ReadFn read_;
  std::function<void()> onRead_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace vq::hostui
