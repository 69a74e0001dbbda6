// An 8-bit RGBA picture in memory, the form every capture returns and every
// encoder takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq::screenshot {

struct Image {
  // Top-left corner in screen coordinates; pixel (x0, y0) is the first one stored.
  int x0 = 0;
  int y0 = 0;
  int width = 0;
  int height = 0;
  // width * height pixels, rows top to bottom, each pixel R, G, B, A.
  std::vector<std::uint8_t> pix;

  Image() = default;
  Image(int w, int h) : width(w), height(h), pix(static_cast<std::size_t>(w) * h * 4) {}

  std::size_t Stride() const { return static_cast<std::size_t>(width) * 4; }
  std::uint8_t* Row(int y) { return pix.data() + static_cast<std::size_t>(y) * Stride(); }
  const std::uint8_t* Row(int y) const {
    return pix.data() + static_cast<std::size_t>(y) * Stride();
  }
  // True when every pixel's alpha is 255.
  bool Opaque() const;
};

}  // namespace vq::screenshot
