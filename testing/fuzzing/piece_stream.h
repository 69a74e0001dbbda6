// A byte stream over a fuzz input, for targets whose decoder reads a connection.
//
// The first input byte is not stream content: it seeds the sizes the reads hand out,
// so the fuzzer also explores how a message is split across reads (one byte at a
// time, odd sizes, everything at once). Writes are kept, up to a bound, for targets
// that check what a decoder answered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/error.h"

namespace vq::fuzzing {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

class PieceStream : public ByteStream {
 public:
  PieceStream(const std::uint8_t* data, std::size_t size) {
    if (size > 0) {
      seed_ = data[0] | 1u;
      input_ = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
  }

  // The stream's content (the input without its first byte).
  std::string_view Input() const { return input_; }
  // Bytes handed out by Read so far.
  std::size_t Consumed() const { return pos_; }
  const std::string& Written() const { return written_; }

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    if (pos_ == input_.size()) return ErrEOF;
    std::size_t n = std::min({len, input_.size() - pos_, nextPiece()});
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    if (written_.size() < kMaxWritten) {
      written_.append(data.substr(0, kMaxWritten - written_.size()));
    }
    return {};
  }
  Status CloseWrite() override { return {}; }

 private:
  static constexpr std::size_t kMaxWritten = 1 << 20;

  // A quarter of the reads take a few bytes, a quarter up to a kilobyte, the rest as
  // much as the reader asks for.
  std::size_t nextPiece() {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    switch (seed_ & 3u) {
      case 0:
        return 1 + (seed_ >> 8) % 16;
      case 1:
        return 1 + (seed_ >> 8) % 1024;
      default:
        return static_cast<std::size_t>(-1);
    }
  }

  std::uint32_t seed_ = 1;
  std::string_view input_;
  std::size_t pos_ = 0;
  std::string written_;
};

}  // namespace vq::fuzzing
