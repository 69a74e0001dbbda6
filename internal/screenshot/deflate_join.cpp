// Joining raw deflate streams that were compressed on their own into one stream, the
// way zlib's sync flush would have cut a single one. libdeflate compresses whole
// buffers only and has no flush, so the PNG writer compresses each stripe as a
// complete stream and then turns every one but the last into a flushed segment.
//
// Finding where a stream's last block starts takes walking its blocks: a block's
// length is known only once its symbols have been decoded. The walk decodes the
// Huffman codes and skips the symbols without producing output.
#include "internal/screenshot/deflate_join.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vq::screenshot {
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

Result<DeflateEnd> FindDeflateEnd(std::string_view data) {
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

Result<std::size_t> EndWithSyncFlush(std::uint8_t* d, std::size_t n, std::size_t capacity) {
  VQ_ASSIGN_OR_RETURN(DeflateEnd end,
                      FindDeflateEnd(std::string_view(reinterpret_cast<const char*>(d), n)));
  const std::uint64_t bits = end.end_bit;
  if ((bits + 7) / 8 > n) return Error("deflate: stream end past its output");
  // At most the rest of the last byte, then the block's 4 bytes of LEN and NLEN.
  if (capacity < static_cast<std::size_t>((bits + 3 + 7) / 8) + 4) {
    return Error("deflate: no room for the sync block");
  }
  d[end.final_block_bit / 8] &= static_cast<std::uint8_t>(~(1u << (end.final_block_bit % 8)));
  // An empty non-final stored block: three zero header bits, zero padding to the
  // byte boundary, then LEN 0 and NLEN 0xFFFF.
  const std::size_t full = static_cast<std::size_t>(bits / 8);
  if (bits % 8 != 0) {
    d[full] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
  } else {
    d[full] = 0;
  }
  std::size_t len = static_cast<std::size_t>((bits + 3 + 7) / 8);
  for (std::size_t i = full + 1; i < len; ++i) d[i] = 0;
  d[len++] = 0x00;
  d[len++] = 0x00;
  d[len++] = 0xFF;
  d[len++] = 0xFF;
  return len;
}

std::uint32_t Adler32Combine(std::uint32_t a, std::uint32_t b, std::uint64_t len_b) {
  // With A the running byte sum and B the sum of the A's: joining adds B's length
  // times A's sum to the second half, less the 1 that both sums start from.
  std::uint64_t n = len_b % kAdlerBase;
  std::uint64_t a1 = a & 0xFFFF, b1 = a >> 16;
  std::uint64_t a2 = b & 0xFFFF, b2 = b >> 16;
  std::uint64_t lo = (a1 + a2 + kAdlerBase - 1) % kAdlerBase;
  std::uint64_t hi = (b1 + b2 + n * a1 % kAdlerBase + kAdlerBase - n) % kAdlerBase;
  return static_cast<std::uint32_t>(hi << 16 | lo);
}

}  // namespace vq::screenshot
