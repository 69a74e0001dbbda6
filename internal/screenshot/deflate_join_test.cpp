// Joining separately compressed deflate streams: the ends found in every block kind,
// broken streams refused, joined segments inflating to the whole, Adler-32 combined.
#include "internal/screenshot/deflate_join.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vq::screenshot {
namespace {

std::string compress(const std::string& input, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, input.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// zlib's raw inflate of the whole text, or nothing when it is not one complete stream.
std::optional<std::string> inflateRaw(const std::string& data, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out(limit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

struct Inputs {
  std::string noise, text;
  Inputs() : noise(100000, '\0') {
    std::mt19937 rng(7);
    for (char& ch : noise) ch = static_cast<char>(rng());
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  }
};

TEST(Deflate, FindsTheEndOfEveryBlockKind) {
  Inputs in;
  for (const std::string* input : {&in.noise, &in.text}) {
    for (int level : {0, 1, 6, 12}) {
      std::string out = compress(*input, level);
      auto end = FindDeflateEnd(out);
      ASSERT_TRUE(end) << "level " << level << ": " << end.error().message();
      EXPECT_EQ((end->end_bit + 7) / 8, out.size()) << "level " << level;
      EXPECT_LT(end->final_block_bit, end->end_bit);
      EXPECT_NE(out[end->final_block_bit / 8] & (1 << end->final_block_bit % 8), 0)
          << "the final block's header has its final bit set";
    }
  }
}

TEST(Deflate, RefusesBrokenStreams) {
  EXPECT_FALSE(FindDeflateEnd(std::string("\x07", 1)));                  // block type 3
  EXPECT_FALSE(FindDeflateEnd(std::string("\x01\x05\x00\x00\x00", 5)));  // LEN/NLEN mismatch
  EXPECT_FALSE(FindDeflateEnd(std::string("\x01\x05\x00\xfa\xff", 5)));  // stored data cut short
  EXPECT_FALSE(FindDeflateEnd(std::string()));                           // no final block
}

// Stored, fixed and dynamic blocks (levels 0, 1 and up) each end their segment, and
// zlib reads the segments and a last stream behind them as one stream.
TEST(Deflate, SyncFlushedSegmentsJoinIntoOneStream) {
  Inputs in;
  const std::string tiny = "x";  // a single fixed block
  const std::string* parts[] = {&in.noise, &tiny, &in.text};
  for (int level : {0, 1, 6, 12}) {
    std::string joined, want;
    for (const std::string* part : parts) {
      std::string seg = compress(*part, level);
      std::size_t n = seg.size();
      seg.resize(n + 5);
      auto len = EndWithSyncFlush(reinterpret_cast<std::uint8_t*>(seg.data()), n, seg.size());
      ASSERT_TRUE(len) << "level " << level << ": " << len.error().message();
      seg.resize(*len);
      EXPECT_EQ(seg.substr(seg.size() - 4), std::string("\0\0\xff\xff", 4));
      EXPECT_FALSE(inflateRaw(seg, part->size() + 1)) << "a segment is no complete stream";
      joined += seg;
      want += *part;
    }
    const std::string last = compress(in.text, level);
    joined += last;
    want += in.text;
    auto got = inflateRaw(joined, want.size() + 1);
    ASSERT_TRUE(got) << "level " << level;
    EXPECT_EQ(*got, want) << "level " << level;
  }
  std::string seg = compress(in.text, 6);
  EXPECT_FALSE(
      EndWithSyncFlush(reinterpret_cast<std::uint8_t*>(seg.data()), seg.size(), seg.size()))
      << "no room for the stored block";
}

TEST(Adler32, CombinesLikeOneRun) {
  std::mt19937 rng(3);
  std::string data(300000, '\0');
  for (char& ch : data) ch = static_cast<char>(rng());
  const std::uint32_t whole = libdeflate_adler32(1, data.data(), data.size());
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{65521}, std::size_t{65522},
                          std::size_t{150000}, data.size()}) {
    std::uint32_t a = libdeflate_adler32(1, data.data(), cut);
    std::uint32_t b = libdeflate_adler32(1, data.data() + cut, data.size() - cut);
    EXPECT_EQ(Adler32Combine(a, b, data.size() - cut), whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vq::screenshot
