// Screenshot encoders: PNG (lossless, written on several cores) and baseline JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/screenshot/image.h"

namespace vq::screenshot {

struct PNGOptions {
  // Stripes the rows are cut into; 0 picks them by size.
  int stripes = 0;
  // Threads that compress them; 0 means one per core.
  int threads = 0;
};

// PNG at the compressor's default level, with adaptive per-row filtering. An
// all-opaque picture is written as RGB (the same pixels, a quarter fewer bytes).
Result<std::string> encodePNG(const Image& img, const PNGOptions& opts = {});

// Baseline JPEG with the given quality (1..100), 4:2:0 chroma; alpha is dropped.
Result<std::string> encodeJPEG(const Image& img, int quality);

// Exposed for tests.
namespace detail {

// Where a raw deflate stream's last block begins and where its last bit ends, in
// bits from the start of `data`.
struct DeflateEnd {
  std::uint64_t final_block_bit = 0;
  std::uint64_t end_bit = 0;
};
// Walks the blocks of one complete deflate stream without producing output.
Result<DeflateEnd> findDeflateEnd(std::string_view data);

// The Adler-32 of A followed by B, from the checksums of A and B and B's length.
std::uint32_t adler32Combine(std::uint32_t a, std::uint32_t b, std::uint64_t len_b);

}  // namespace detail
}  // namespace vq::screenshot
