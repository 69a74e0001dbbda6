// PNG writer over libdeflate.
//
// zlib at its default level spends about two seconds on a full-HD photo; libdeflate
// at its default level is several times faster and compresses a little better, and
// cutting the picture into horizontal stripes lets every core compress one. Each
// stripe is filtered and compressed on its own into a complete raw deflate stream.
// The streams are joined into the picture's single zlib stream the way a sync flush
// would join them (deflate_join.h), and the Adler-32 of the whole is combined from
// the stripes' own sums. Every stripe becomes one IDAT
// chunk, so its CRC is computed on the same core.

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/screenshot/deflate_join.h"
#include "internal/screenshot/encode.h"

namespace vq::screenshot {

bool Image::Opaque() const {
  for (std::size_t i = 3; i < pix.size(); i += 4) {
    if (pix[i] != 255) return false;
  }
  return true;
}

namespace {

constexpr int kCompressionLevel = 6;  // libdeflate's default
// Filtered bytes per stripe: small enough that a full-HD picture keeps a dozen or
// more cores busy, large enough that restarting the compressor's history at every
// stripe costs well under a percent.
constexpr std::size_t kStripeBytes = 256 * 1024;

void putBE32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void appendChunk(std::string& out, const char type[4], std::string_view data) {
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  putBE32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Filters one packed row into out (filter byte first), choosing the filter whose
// output has the least sum of absolute values taken as signed bytes. Each filter is
// its own simple loop so that the compiler can vectorise it.
void filterRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
               std::uint8_t* out, std::vector<std::uint8_t> (&scratch)[5]) {
  std::uint8_t* f0 = scratch[0].data();
  std::uint8_t* f1 = scratch[1].data();
  std::uint8_t* f2 = scratch[2].data();
  std::uint8_t* f3 = scratch[3].data();
  std::uint8_t* f4 = scratch[4].data();
  std::memcpy(f0, cur, n);
  for (std::size_t i = 0; i < bpp; ++i) {
    f1[i] = cur[i];
    f2[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    f3[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    f4[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);  // Paeth of (0, b, 0) is b
  }
  for (std::size_t i = bpp; i < n; ++i) f1[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
  for (std::size_t i = bpp; i < n; ++i) f2[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
  for (std::size_t i = bpp; i < n; ++i) {
    f3[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
  }
  for (std::size_t i = bpp; i < n; ++i) {
    int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
    f4[i] = static_cast<std::uint8_t>(cur[i] - paeth(a, b, c));
  }
  std::uint64_t best_sum = UINT64_MAX;
  int best = 0;
  for (int f = 0; f < 5; ++f) {
    const std::uint8_t* o = scratch[f].data();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t v = o[i];
      sum += v < 128 ? v : 256u - v;
    }
    if (sum < best_sum) {
      best_sum = sum;
      best = f;
    }
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, scratch[best].data(), n);
}

void packRow(const Image& img, int y, bool rgb, std::uint8_t* out) {
  const std::uint8_t* src = img.Row(y);
  if (!rgb) {
    std::memcpy(out, src, img.Stride());
    return;
  }
  for (int x = 0; x < img.width; ++x, src += 4, out += 3) {
    out[0] = src[0];
    out[1] = src[1];
    out[2] = src[2];
  }
}

struct Stripe {
  int y_begin = 0;
  int y_end = 0;
  bool first = false;
  bool last = false;
  // The finished IDAT chunk, its CRC still open when it is the last one.
  std::string chunk;
  std::uint32_t crc = 0;
  std::uint32_t adler = 1;
  std::uint64_t raw_len = 0;
  std::optional<Error> err;
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One worker's compressors, reused for every stripe it takes.
struct Compressors {
  Compressors() : ld(libdeflate_alloc_compressor(kCompressionLevel)) {
    z_ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) == Z_OK;
  }
  ~Compressors() {
    if (z_ok) deflateEnd(&z);
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> ld;
  z_stream z{};
  bool z_ok = false;
};

// Huffman coding alone, as a raw deflate segment that ends byte aligned: with a
// sync flush (an empty non-final stored block) unless it is the last one. Empty
// when zlib cannot do it.
std::string huffmanOnly(Compressors& c, const std::uint8_t* in, std::size_t len, bool last) {
  if (!c.z_ok || deflateReset(&c.z) != Z_OK) return {};
  std::string out(deflateBound(&c.z, static_cast<uLong>(len)) + 64, '\0');
  c.z.next_in = const_cast<Bytef*>(in);
  c.z.avail_in = static_cast<uInt>(len);
  c.z.next_out = reinterpret_cast<Bytef*>(out.data());
  c.z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&c.z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done =
      last ? rc == Z_STREAM_END : rc == Z_OK && c.z.avail_in == 0 && c.z.avail_out > 0;
  if (!done) return {};
  out.resize(out.size() - c.z.avail_out);
  return out;
}

// Whether string matches make this stripe smaller than Huffman coding alone, judged
// on a sample from its middle: matching is most of the compressor's time, and on a
// filtered photograph it is time spent on a longer result.
bool matchesPay(Compressors& c, const std::vector<std::uint8_t>& in) {
  constexpr std::size_t kSample = 32 * 1024;
  const std::size_t len = std::min(kSample, in.size());
  const std::uint8_t* at = in.data() + (in.size() - len) / 2;
  std::string out(libdeflate_deflate_compress_bound(c.ld.get(), len), '\0');
  const std::size_t with = libdeflate_deflate_compress(c.ld.get(), at, len, out.data(), out.size());
  const std::string without = huffmanOnly(c, at, len, true);
  return with != 0 && (without.empty() || with < without.size());
}

void encodeStripe(const Image& img, bool rgb, Compressors& comp, Stripe& s) {
  libdeflate_compressor* c = comp.ld.get();
  const int bpp = rgb ? 3 : 4;
  const std::size_t row_bytes = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(bpp);
  const std::size_t rows = static_cast<std::size_t>(s.y_end - s.y_begin);
  std::vector<std::uint8_t> filtered(rows * (row_bytes + 1));
  // Above the first row the filters see zeros.
  std::vector<std::uint8_t> prev(row_bytes, 0), cur(row_bytes);
  std::vector<std::uint8_t> scratch[5];
  for (auto& v : scratch) v.resize(row_bytes);
  if (s.y_begin > 0) packRow(img, s.y_begin - 1, rgb, prev.data());
  for (int y = s.y_begin; y < s.y_end; ++y) {
    packRow(img, y, rgb, cur.data());
    filterRow(cur.data(), prev.data(), row_bytes, static_cast<std::size_t>(bpp),
              filtered.data() + static_cast<std::size_t>(y - s.y_begin) * (row_bytes + 1), scratch);
    std::swap(prev, cur);
  }
  s.raw_len = filtered.size();
  s.adler = libdeflate_adler32(1, filtered.data(), filtered.size());

  // Layout: length, "IDAT", [zlib header], deflate data, [sync block], CRC later.
  const std::size_t head = 8 + (s.first ? 2 : 0);
  const std::size_t bound = libdeflate_deflate_compress_bound(c, filtered.size());
  std::string& out = s.chunk;
  out.resize(head + bound + 5);
  // Filtered photographs are mostly noise that string matches only make longer:
  // there Huffman coding alone (what zlib's filtered strategy leans towards) gives
  // the smaller stripe, in a fraction of the time. Both forms end byte aligned, so
  // stripes coded either way join into one stream.
  std::string huff = huffmanOnly(comp, filtered.data(), filtered.size(), s.last);
  std::size_t n = 0;
  if (huff.empty() || matchesPay(comp, filtered)) {
    n = libdeflate_deflate_compress(c, filtered.data(), filtered.size(), out.data() + head, bound);
    if (n == 0) {
      s.err = Error("deflate: output did not fit");
      return;
    }
    if (!s.last) {
      auto joined = EndWithSyncFlush(reinterpret_cast<std::uint8_t*>(out.data() + head), n,
                                     out.size() - head);
      if (!joined) {
        s.err = joined.error();
        return;
      }
      n = *joined;
    }
  }
  if (!huff.empty() && (n == 0 || huff.size() < n)) {
    if (out.size() < head + huff.size()) out.resize(head + huff.size());
    std::memcpy(out.data() + head, huff.data(), huff.size());
    n = huff.size();
  }
  out.resize(head + n);
  std::uint32_t len = static_cast<std::uint32_t>(out.size() - 8 + (s.last ? 4 : 0));
  out[0] = static_cast<char>(len >> 24);
  out[1] = static_cast<char>(len >> 16);
  out[2] = static_cast<char>(len >> 8);
  out[3] = static_cast<char>(len);
  std::memcpy(out.data() + 4, "IDAT", 4);
  if (s.first) {
    // Deflate, 32 KiB window, default level, no preset dictionary.
    out[8] = 0x78;
    out[9] = static_cast<char>(0x9C);
  }
  s.crc = libdeflate_crc32(0, out.data() + 4, out.size() - 4);
}

int stripeCount(const Image& img, std::size_t raw_bytes, const PNGOptions& opts) {
  std::size_t n = opts.stripes > 0 ? static_cast<std::size_t>(opts.stripes)
                                   : (raw_bytes + kStripeBytes - 1) / kStripeBytes;
  return static_cast<int>(std::clamp<std::size_t>(n, 1, static_cast<std::size_t>(img.height)));
}

}  // namespace

Result<std::string> encodePNG(const Image& img, const PNGOptions& opts) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pix.size() !=
          static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4) {
    return Error("png: invalid image size");
  }
  const bool rgb = img.Opaque();
  const std::size_t raw = (static_cast<std::size_t>(img.width) * (rgb ? 3 : 4) + 1) *
                          static_cast<std::size_t>(img.height);
  const int n = stripeCount(img, raw, opts);

  std::vector<Stripe> stripes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Stripe& s = stripes[static_cast<std::size_t>(i)];
    s.y_begin = static_cast<int>(static_cast<std::int64_t>(img.height) * i / n);
    s.y_end = static_cast<int>(static_cast<std::int64_t>(img.height) * (i + 1) / n);
    s.first = i == 0;
    s.last = i == n - 1;
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::min(n, opts.threads > 0 ? opts.threads : cores);
  std::atomic<int> next{0};
  std::atomic<bool> no_memory{false};
  auto work = [&] {
    Compressors c;
    if (!c.ld) {
      no_memory = true;
      return;
    }
    for (int i = next++; i < n; i = next++) {
      encodeStripe(img, rgb, c, stripes[static_cast<std::size_t>(i)]);
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(threads - 1));
    for (int i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
  }
  if (no_memory) return Error("png: deflate: out of memory");

  std::uint32_t adler = 1;
  std::size_t total = 8 + 25 + 12;
  for (const Stripe& s : stripes) {
    if (s.err) return Error::Wrap("png: %w", *s.err);
    adler = Adler32Combine(adler, s.adler, s.raw_len);
    total += s.chunk.size() + 4;
  }
  total += 4;

  std::string out;
  out.reserve(total);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  putBE32(ihdr, static_cast<std::uint32_t>(img.width));
  putBE32(ihdr, static_cast<std::uint32_t>(img.height));
  ihdr.push_back(8);                           // bits per channel
  ihdr.push_back(rgb ? 2 : 6);                 // colour type: RGB or RGBA
  ihdr.append(std::string_view("\0\0\0", 3));  // deflate, adaptive filters, no interlace
  appendChunk(out, "IHDR", ihdr);
  for (Stripe& s : stripes) {
    out.append(s.chunk);
    std::uint32_t crc = s.crc;
    if (s.last) {
      std::string tail;
      putBE32(tail, adler);
      out.append(tail);
      crc = libdeflate_crc32(crc, tail.data(), tail.size());
    }
    putBE32(out, crc);
    std::string().swap(s.chunk);
  }
  appendChunk(out, "IEND", {});
  return out;
}

}  // namespace vq::screenshot
