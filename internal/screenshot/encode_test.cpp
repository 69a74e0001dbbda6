#include "internal/screenshot/encode.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
// clang-format on

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vq::screenshot {
namespace {

// mixed: photo-like above, flat below, so that one stream joins stripes coded
// both ways (Huffman only for the photo, with string matches for the flat part).
enum class Content { noise, flat, gradient, photo, mixed };

Image makeImage(int w, int h, Content c, bool opaque, unsigned seed = 1) {
  Image img(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.Row(y);
    for (int x = 0; x < w; ++x, p += 4) {
      switch (c) {
        case Content::noise:
          for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(rng());
          break;
        case Content::flat:
          p[0] = 10, p[1] = 200, p[2] = 30, p[3] = 128;
          break;
        case Content::gradient:
          p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y);
          p[2] = static_cast<std::uint8_t>(x + y), p[3] = static_cast<std::uint8_t>(x ^ y);
          break;
        case Content::mixed:
          if (y >= h / 2) {
            p[0] = p[1] = p[2] = 240, p[3] = 255;
            break;
          }
          [[fallthrough]];
        case Content::photo:  // smooth with a little noise, like a camera picture
          p[0] = static_cast<std::uint8_t>(x / 3 + rng() % 4);
          p[1] = static_cast<std::uint8_t>(y / 2 + rng() % 4);
          p[2] = static_cast<std::uint8_t>((x + y) / 5 + rng() % 4);
          p[3] = static_cast<std::uint8_t>(200 + rng() % 4);
          break;
      }
      if (opaque) p[3] = 255;
    }
  }
  return img;
}

// Decodes with libpng, which inflates with zlib: an implementation independent of
// the encoder's.
std::vector<std::uint8_t> decodePNG(const std::string& png, int& w, int& h) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, png.data(), png.size())) {
    ADD_FAILURE() << "libpng: " << im.message;
    return {};
  }
  im.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, out.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << im.message;
    return {};
  }
  w = static_cast<int>(im.width);
  h = static_cast<int>(im.height);
  return out;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Walks the chunks, checking every CRC, and returns the joined IDAT data.
std::string idatStream(const std::string& png) {
  std::string z;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint32_t len = be32(png, at);
    std::string type = png.substr(at + 4, 4);
    EXPECT_EQ(be32(png, at + 8 + len), libdeflate_crc32(0, png.data() + at + 4, len + 4))
        << "CRC of " << type;
    if (type == "IDAT") z.append(png, at + 8, len);
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  return z;
}

struct PNGCase {
  const char* name;
  int w, h;
  Content content;
  bool opaque;
  int stripes;
};

void PrintTo(const PNGCase& c, std::ostream* os) { *os << c.name; }

class PNGRoundTrip : public testing::TestWithParam<PNGCase> {};

TEST_P(PNGRoundTrip, DecodesToTheSamePixels) {
  const PNGCase& c = GetParam();
  Image img = makeImage(c.w, c.h, c.content, c.opaque);
  auto png = encodePNG(img, PNGOptions{c.stripes, 3});
  ASSERT_TRUE(png) << png.error().message();
  ASSERT_EQ(png->compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  EXPECT_EQ(png->at(25), c.opaque ? 2 : 6) << "colour type";

  int w = 0, h = 0;
  std::vector<std::uint8_t> pix = decodePNG(*png, w, h);
  ASSERT_EQ(w, c.w);
  ASSERT_EQ(h, c.h);
  EXPECT_TRUE(pix == img.pix);

  // The joined stream is one valid zlib stream, its Adler-32 included.
  std::string z = idatStream(*png);
  const std::size_t raw = static_cast<std::size_t>(c.h) * (1 + c.w * (c.opaque ? 3 : 4));
  std::vector<char> out(raw);
  std::size_t got = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  EXPECT_EQ(libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(got, raw);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PNGRoundTrip,
    testing::Values(PNGCase{"one_pixel", 1, 1, Content::gradient, true, 0},
                    PNGCase{"one_pixel_translucent", 1, 1, Content::noise, false, 0},
                    PNGCase{"tall_one_row_stripes", 3, 40, Content::gradient, false, 40},
                    PNGCase{"noise_stored_blocks", 300, 200, Content::noise, false, 7},
                    PNGCase{"noise_opaque", 300, 200, Content::noise, true, 3},
                    PNGCase{"flat", 257, 123, Content::flat, false, 5},
                    PNGCase{"flat_opaque_single", 257, 123, Content::flat, true, 1},
                    PNGCase{"gradient", 640, 480, Content::gradient, false, 16},
                    PNGCase{"photo_opaque", 800, 600, Content::photo, true, 6},
                    PNGCase{"photo_auto_stripes", 800, 600, Content::photo, false, 0},
                    PNGCase{"photo_and_flat", 640, 400, Content::mixed, true, 8}),
    [](const testing::TestParamInfo<PNGCase>& i) { return std::string(i.param.name); });

TEST(PNG, StripesCostLittleSize) {
  Image img = makeImage(800, 600, Content::photo, true);
  auto one = encodePNG(img, PNGOptions{1, 0});
  auto eight = encodePNG(img, PNGOptions{8, 0});
  ASSERT_TRUE(one && eight);
  EXPECT_LT(static_cast<double>(eight->size()), static_cast<double>(one->size()) * 1.02);
}

TEST(PNG, RefusesInconsistentImage) {
  Image img(4, 4);
  img.pix.resize(10);
  EXPECT_FALSE(encodePNG(img));
  EXPECT_FALSE(encodePNG(Image()));
}

struct DecodedJPEG {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
};

DecodedJPEG decodeJPEG(const std::string& jpg) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  DecodedJPEG out;
  out.w = static_cast<int>(d.output_width);
  out.h = static_cast<int>(d.output_height);
  out.rgb.resize(static_cast<std::size_t>(out.w) * out.h * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(d.output_scanline) * out.w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(JPEG, BaselineWithTheColoursKept) {
  Image img(64, 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = img.Row(y) + x * 4;
      p[0] = x < 32 ? 255 : 0;  // red left half, blue right half
      p[1] = 0;
      p[2] = x < 32 ? 0 : 255;
      p[3] = 255;
    }
  }
  auto jpg = encodeJPEG(img, 80);
  ASSERT_TRUE(jpg) << jpg.error().message();
  EXPECT_NE(jpg->find("\xff\xc0"), std::string::npos) << "baseline frame";
  EXPECT_EQ(jpg->find("\xff\xc2"), std::string::npos) << "no progressive frame";
  DecodedJPEG d = decodeJPEG(*jpg);
  ASSERT_EQ(d.w, 64);
  ASSERT_EQ(d.h, 48);
  const std::uint8_t* left = &d.rgb[(24 * 64 + 8) * 3];
  const std::uint8_t* right = &d.rgb[(24 * 64 + 56) * 3];
  EXPECT_GT(left[0], 230);
  EXPECT_LT(left[2], 25);
  EXPECT_GT(right[2], 230);
  EXPECT_LT(right[0], 25);

  Image photo = makeImage(200, 100, Content::photo, true);
  auto low = encodeJPEG(photo, 1), high = encodeJPEG(photo, 100);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  EXPECT_FALSE(encodeJPEG(photo, 0));
  EXPECT_FALSE(encodeJPEG(Image(), 80));
}

}  // namespace
}  // namespace vq::screenshot
