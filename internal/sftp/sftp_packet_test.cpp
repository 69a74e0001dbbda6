#include "internal/sftp/sftp_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vq::sftp {
namespace {

// A packet body (type byte onwards) built field by field.
struct Body {
  std::string b;
  explicit Body(std::uint8_t type) { b.push_back(static_cast<char>(type)); }
  Body& U32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Body& U64(std::uint64_t v) {
    return U32(static_cast<std::uint32_t>(v >> 32)).U32(static_cast<std::uint32_t>(v));
  }
  Body& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b.append(s);
    return *this;
  }
  Body& Raw(std::string_view s) {
    b.append(s);
    return *this;
  }
};

TEST(SftpPacket, DecodesRequestsOfEveryShape) {
  std::string attrs;
  Attrs full;
  full.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
               SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_EXTENDED;
  full.size = 1ull << 40;
  full.uid = 7;
  full.gid = 8;
  full.permissions = 0100640;
  full.atime = 11;
  full.mtime = 12;
  full.extended = {{"k", "v"}};
  EncodeAttrs(attrs, full);

  auto open = ParseRequest(
      Body(SSH_FXP_OPEN).U32(1).Str("dir/f").U32(SSH_FXF_WRITE | SSH_FXF_CREAT).Raw(attrs).b);
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_EQ(open->id, 1u);
  EXPECT_EQ(open->path, "dir/f");
  EXPECT_EQ(open->pflags, SSH_FXF_WRITE | SSH_FXF_CREAT);
  EXPECT_EQ(open->attrs, full);

  auto write = ParseRequest(Body(SSH_FXP_WRITE).U32(2).Str("h1").U64(5ull << 32).Str("payload").b);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->handle, "h1");
  EXPECT_EQ(write->offset, 5ull << 32);
  EXPECT_EQ(write->data(), "payload");
  // The payload view follows the request when it moves.
  Request moved = std::move(*write);
  EXPECT_EQ(moved.data(), "payload");

  auto link = ParseRequest(Body(SSH_FXP_SYMLINK).U32(3).Str("target").Str("link").b);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->path, "target");
  EXPECT_EQ(link->path2, "link");

  auto ext = ParseRequest(Body(SSH_FXP_EXTENDED).U32(4).Str(kExtPosixRename).Str("a").Str("b").b);
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->ext, kExtPosixRename);
  EXPECT_EQ(ext->path2, "b");

  // Unknown types and extensions decode, for the server to refuse by id.
  auto unknown = ParseRequest(Body(99).U32(5).Raw("whatever").b);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->id, 5u);
}

TEST(SftpPacket, RefusesMalformedPacketsWithTheirIdWhenKnown) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"no id", Body(SSH_FXP_STAT).Raw("\x00\x01").b, std::nullopt},
      {"init again", Body(SSH_FXP_INIT).U32(3).b, std::nullopt},
      {"string past the end", Body(SSH_FXP_STAT).U32(9).U32(100).Raw("short").b, 9},
      {"read without length", Body(SSH_FXP_READ).U32(10).Str("h").U64(0).b, 10},
      {"attrs cut in size",
       Body(SSH_FXP_SETSTAT).U32(11).Str("p").U32(SSH_FILEXFER_ATTR_SIZE).U32(0).b, 11},
      {"huge extended count",
       Body(SSH_FXP_SETSTAT).U32(12).Str("p").U32(SSH_FILEXFER_ATTR_EXTENDED).U32(0xffffffff).b,
       12},
      {"write data past the end", Body(SSH_FXP_WRITE).U32(13).Str("h").U64(0).U32(50).Raw("x").b,
       13},
      {"NUL in a path", Body(SSH_FXP_REMOVE).U32(14).Str(std::string("a\0b", 3)).b, 14},
      {"NUL in a second path", Body(SSH_FXP_RENAME).U32(15).Str("a").Str(std::string("b\0", 2)).b,
       15},
      {"extension without its argument", Body(SSH_FXP_EXTENDED).U32(16).Str(kExtStatvfs).b, 16},
  };
  for (const Case& c : cases) {
    auto r = ParseRequest(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    const BadPacket* bad = errors::As<BadPacket>(r.error());
    ASSERT_NE(bad, nullptr) << c.name;
    EXPECT_EQ(bad->id, c.id) << c.name;
  }
}

TEST(SftpPacket, InitAndReplies) {
  EXPECT_EQ(*ParseInit(Body(SSH_FXP_INIT).U32(3).b), 3u);
  EXPECT_FALSE(ParseInit(Body(SSH_FXP_OPEN).U32(3).b).has_value());
  EXPECT_FALSE(ParseInit(Body(SSH_FXP_INIT).b).has_value());

  EXPECT_EQ(EncodeStatus(7, SSH_FX_NO_SUCH_FILE),
            std::string("\0\0\0\x1d\x65", 5) +
                Body(0).U32(7).U32(2).Str("No such file").Str("").b.substr(1));

  PacketWriter w(SSH_FXP_DATA);
  w.U32(1);
  char* p = w.ReserveString(100);
  std::memcpy(p, "abc", 3);
  w.CommitString(3);
  EXPECT_EQ(std::move(w).Finish(),
            std::string("\0\0\0\x0c\x67", 5) + Body(0).U32(1).Str("abc").b.substr(1));
}

// A spare as large as the reserved string becomes the packet, stale bytes written
// over and cut off; a smaller one is not used.
TEST(PacketWriter, ReservesInASpareLargeEnoughAndIgnoresASmallerOne) {
  const std::string want = std::string("\0\0\0\x0c\x67", 5) + Body(0).U32(1).Str("abc").b.substr(1);
  for (std::size_t spare_size : {std::size_t{200}, std::size_t{8}}) {
    SCOPED_TRACE(spare_size);
    std::string spare(spare_size, 's');
    const char* spare_bytes = spare.data();
    PacketWriter w(SSH_FXP_DATA, 16, std::move(spare));
    w.U32(1);
    char* p = w.ReserveString(100);
    EXPECT_EQ(p == spare_bytes + 13, spare_size == 200);
    std::memcpy(p, "abc", 3);
    w.CommitString(3);
    EXPECT_EQ(std::move(w).Finish(), want);
  }
}

}  // namespace
}  // namespace vq::sftp
