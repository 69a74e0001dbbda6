// PNG writer over libdeflate.
//
// zlib at its default level spends about two seconds on a full-HD photo; libdeflate
// at its default level is several times faster and compresses a little better, and
// cutting the picture into horizontal stripes lets every core compress one. Each
// stripe is filtered and compressed on its own into a complete raw deflate stream.
// The streams are joined into the picture's single zlib stream the way a sync flush
// would join them: the last block of every stripe but the final one loses its
// "final" bit and is followed by an empty stored block, which ends on a byte
// boundary, so the next stripe's stream can follow byte for byte. The Adler-32 of
// the whole is combined from the stripes' own sums. Every stripe becomes one IDAT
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

#include "internal/screenshot/encode.h"

namespace vq::screenshot {

bool Image::Opaque() const {
  for (std::size_t i = 3; i < pix.size(); i += 4) {
    if (pix[i] != 255) return false;
  }
  return true;
}

namespace detail {
namespace {

constexpr std::uint32_t kAdlerBase = 65521;

// Least-significant-bit-first reader over a deflate stream. Reading past the end
// yields zero bits; the caller checks overrun() once it knows how far it got.
class BitReader {
 public:
  explicit BitReader(std::string_view d)
      : data_(reinterpret_cast<const std::uint8_t*>(d.data())), size_(d.size()) {}

  std::uint32_t Peek(int n) {
    // Bits are loaded whole bytes at a time, so pos_ + count_ is always a multiple of 8.
    while (count_ < n) {
      std::uint64_t b = next_ < size_ ? data_[next_] : 0;
      ++next_;
      buf_ |= b << count_;
      count_ += 8;
    }
    return static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
  }
  void Skip(int n) {
    buf_ >>= n;
    count_ -= n;
    pos_ += static_cast<std::uint64_t>(n);
  }
  std::uint32_t Bits(int n) {
    if (n == 0) return 0;
    std::uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  void AlignToByte() { Skip(count_ % 8); }
  // Skips n whole bytes; the reader must be byte aligned.
  void SkipBytes(std::uint64_t n) {
    pos_ += n * 8;
    buf_ = 0;
    count_ = 0;
    next_ = pos_ / 8;
  }
  std::uint64_t pos() const { return pos_; }
  bool overrun() const { return pos_ > static_cast<std::uint64_t>(size_) * 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t next_ = 0;
  std::uint64_t buf_ = 0;
  int count_ = 0;
  std::uint64_t pos_ = 0;
};

// A canonical Huffman code as a lookup table indexed by the next `max_len` bits.
class Huffman {
 public:
  // False when the lengths over-subscribe the code space.
  bool Build(const std::uint8_t* lengths, int n) {
    std::array<int, 16> count{};
    max_len_ = 0;
    for (int i = 0; i < n; ++i) {
      ++count[lengths[i]];
      max_len_ = std::max<int>(max_len_, lengths[i]);
    }
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;
    }
    if (max_len_ == 0) max_len_ = 1;
    table_.assign(std::size_t{1} << max_len_, kInvalid);
    std::array<int, 16> next{};
    int code = 0;
    for (int len = 1; len <= 15; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    for (int sym = 0; sym < n; ++sym) {
      int len = lengths[sym];
      if (len == 0) continue;
      int c = next[len]++;
      int rev = 0;
      for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1) << (len - 1 - i);
      for (std::size_t i = static_cast<std::size_t>(rev); i < table_.size();
           i += std::size_t{1} << len) {
        table_[i] = static_cast<std::uint16_t>(sym << 4 | len);
      }
    }
    return true;
  }
  // The next symbol, or -1 for a bit pattern the code does not use.
  int Decode(BitReader& r) const {
    std::uint16_t e = table_[r.Peek(max_len_)];
    if (e == kInvalid) return -1;
    r.Skip(e & 15);
    return e >> 4;
  }

 private:
  static constexpr std::uint16_t kInvalid = 0xFFFF;
  std::vector<std::uint16_t> table_;
  int max_len_ = 0;
};

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

Error corrupt() { return Error("corrupt deflate stream"); }

Status skipSymbols(BitReader& r, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    if (r.overrun()) return corrupt();
    int sym = lit.Decode(r);
    if (sym < 0 || sym > 285) return corrupt();
    if (sym < 256) continue;
    if (sym == 256) return Ok();
    r.Bits(kLengthExtra[static_cast<std::size_t>(sym - 257)]);
    int d = dist.Decode(r);
    if (d < 0 || d > 29) return corrupt();
    r.Bits(kDistExtra[static_cast<std::size_t>(d)]);
  }
}

Status readDynamicTables(BitReader& r, Huffman& lit, Huffman& dist) {
  static constexpr std::array<int, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
  int hlit = static_cast<int>(r.Bits(5)) + 257;
  int hdist = static_cast<int>(r.Bits(5)) + 1;
  int hclen = static_cast<int>(r.Bits(4)) + 4;
  if (hlit > 286 || hdist > 30) return corrupt();
  std::array<std::uint8_t, 19> cl{};
  for (int i = 0; i < hclen; ++i) {
    cl[static_cast<std::size_t>(kOrder[static_cast<std::size_t>(i)])] =
        static_cast<std::uint8_t>(r.Bits(3));
  }
  Huffman clh;
  if (!clh.Build(cl.data(), 19)) return corrupt();
  std::array<std::uint8_t, 316> lens{};
  int n = 0;
  while (n < hlit + hdist) {
    int sym = clh.Decode(r);
    if (sym < 0) return corrupt();
    if (sym < 16) {
      lens[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    int repeat = 0;
    if (sym == 16) {
      if (n == 0) return corrupt();
      value = lens[static_cast<std::size_t>(n - 1)];
      repeat = 3 + static_cast<int>(r.Bits(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(r.Bits(3));
    } else {
      repeat = 11 + static_cast<int>(r.Bits(7));
    }
    if (n + repeat > hlit + hdist) return corrupt();
    while (repeat-- > 0) lens[static_cast<std::size_t>(n++)] = value;
  }
  if (lens[256] == 0) return corrupt();
  if (!lit.Build(lens.data(), hlit) || !dist.Build(lens.data() + hlit, hdist)) return corrupt();
  return Ok();
}

}  // namespace

Result<DeflateEnd> findDeflateEnd(std::string_view data) {
  BitReader r(data);
  Huffman fixed_lit, fixed_dist;
  bool fixed_built = false;
  Huffman lit, dist;
  for (;;) {
    std::uint64_t header = r.pos();
    bool final = r.Bits(1) != 0;
    std::uint32_t type = r.Bits(2);
    if (type == 0) {
      r.AlignToByte();
      std::uint32_t len = r.Bits(16);
      std::uint32_t nlen = r.Bits(16);
      if ((len ^ 0xFFFF) != nlen) return corrupt();
      r.SkipBytes(len);
    } else if (type == 1) {
      if (!fixed_built) {
        std::array<std::uint8_t, 288> l{};
        std::fill(l.begin(), l.begin() + 144, 8);
        std::fill(l.begin() + 144, l.begin() + 256, 9);
        std::fill(l.begin() + 256, l.begin() + 280, 7);
        std::fill(l.begin() + 280, l.end(), 8);
        std::array<std::uint8_t, 30> d{};
        d.fill(5);
        fixed_lit.Build(l.data(), 288);
        fixed_dist.Build(d.data(), 30);
        fixed_built = true;
      }
      VQ_TRY(skipSymbols(r, fixed_lit, fixed_dist));
    } else if (type == 2) {
      VQ_TRY(readDynamicTables(r, lit, dist));
      VQ_TRY(skipSymbols(r, lit, dist));
    } else {
      return corrupt();
    }
    if (r.overrun()) return corrupt();
    if (final) return DeflateEnd{header, r.pos()};
  }
}

std::uint32_t adler32Combine(std::uint32_t a, std::uint32_t b, std::uint64_t len_b) {
  // With A the running byte sum and B the sum of the A's: joining adds B's length
  // times A's sum to the second half, less the 1 that both sums start from.
  std::uint64_t n = len_b % kAdlerBase;
  std::uint64_t a1 = a & 0xFFFF, b1 = a >> 16;
  std::uint64_t a2 = b & 0xFFFF, b2 = b >> 16;
  std::uint64_t lo = (a1 + a2 + kAdlerBase - 1) % kAdlerBase;
  std::uint64_t hi = (b1 + b2 + n * a1 % kAdlerBase + kAdlerBase - n) % kAdlerBase;
  return static_cast<std::uint32_t>(hi << 16 | lo);
}

}  // namespace detail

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
      auto* d = reinterpret_cast<std::uint8_t*>(out.data() + head);
      auto end = detail::findDeflateEnd(std::string_view(out.data() + head, n));
      if (!end) {
        s.err = end.error();
        return;
      }
      const std::uint64_t bits = end->end_bit;
      if ((bits + 7) / 8 > n) {
        s.err = Error("deflate: stream end past its output");
        return;
      }
      d[end->final_block_bit / 8] &= static_cast<std::uint8_t>(~(1u << (end->final_block_bit % 8)));
      // An empty non-final stored block: three zero header bits, zero padding to the
      // byte boundary, then LEN 0 and NLEN 0xFFFF. The buffer has 5 bytes to spare.
      const std::size_t full = static_cast<std::size_t>(bits / 8);
      if (bits % 8 != 0) {
        d[full] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
      } else {
        d[full] = 0;
      }
      n = static_cast<std::size_t>((bits + 3 + 7) / 8);
      for (std::size_t i = full + 1; i < n; ++i) d[i] = 0;
      d[n++] = 0x00;
      d[n++] = 0x00;
      d[n++] = 0xFF;
      d[n++] = 0xFF;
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
    adler = detail::adler32Combine(adler, s.adler, s.raw_len);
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
