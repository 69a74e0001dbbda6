// Joining raw deflate streams compressed on their own into one stream (the PNG
// writer's stripes), and the Adler-32 of the joined data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/result.h"

namespace vq::screenshot {

// Where a raw deflate stream's last block begins and where its last bit ends, in
// bits from the start of the stream.
struct DeflateEnd {
  std::uint64_t final_block_bit = 0;
  std::uint64_t end_bit = 0;
};
// Walks the blocks of one complete raw deflate stream without producing output; an
// error for a stream that is broken or cut short.
Result<DeflateEnd> FindDeflateEnd(std::string_view data);

// Turns the complete raw deflate stream in d[0, n) into a segment that another
// stream may follow byte for byte: its last block loses its final bit and an empty
// stored block follows, which ends on a byte boundary (what a sync flush writes).
// `capacity` is the room at d, which needs at most 5 bytes beyond n. The segment's
// new length.
Result<std::size_t> EndWithSyncFlush(std::uint8_t* d, std::size_t n, std::size_t capacity);

// The Adler-32 of A followed by B, from the checksums of A and B and B's length.
std::uint32_t Adler32Combine(std::uint32_t a, std::uint32_t b, std::uint64_t len_b);

}  // namespace vq::screenshot
