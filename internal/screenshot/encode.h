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

}  // namespace vq::screenshot
