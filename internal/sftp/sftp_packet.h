// SFTP version 3 wire format: the request parser and the reply encoder.
//
// Everything that comes off the wire passes through ParseRequest, which either
// yields a fully decoded Request or an error carrying BadPacket (with the request id
// when the packet got that far), so the server can answer "bad message" to exactly
// the request that was malformed. The parser is pure and is what the fuzz target
// drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace vq::sftp {

inline constexpr std::uint32_t kProtocolVersion = 3;

// The largest packet body (after its 4-byte length) accepted from the client; a
// longer one ends the session. The client refuses replies above the same bound, so
// the data of one READ or WRITE is kept 1 KiB below it, room for the header.
inline constexpr std::size_t kMaxPacketLength = 256 * 1024;
inline constexpr std::size_t kMaxDataLength = kMaxPacketLength - 1024;

// Message types.
enum : std::uint8_t {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_WRITE = 6,
  SSH_FXP_LSTAT = 7,
  SSH_FXP_FSTAT = 8,
  SSH_FXP_SETSTAT = 9,
  SSH_FXP_FSETSTAT = 10,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REMOVE = 13,
  SSH_FXP_MKDIR = 14,
  SSH_FXP_RMDIR = 15,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_RENAME = 18,
  SSH_FXP_READLINK = 19,
  SSH_FXP_SYMLINK = 20,
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
  SSH_FXP_EXTENDED = 200,
  SSH_FXP_EXTENDED_REPLY = 201,
};

// Status codes.
enum : std::uint32_t {
  SSH_FX_OK = 0,
  SSH_FX_EOF = 1,
  SSH_FX_NO_SUCH_FILE = 2,
  SSH_FX_PERMISSION_DENIED = 3,
  SSH_FX_FAILURE = 4,
  SSH_FX_BAD_MESSAGE = 5,
  SSH_FX_NO_CONNECTION = 6,
  SSH_FX_CONNECTION_LOST = 7,
  SSH_FX_OP_UNSUPPORTED = 8,
};

// The text sent with a status code, the same short phrase for every request.
std::string_view StatusText(std::uint32_t code);

// Open flags.
enum : std::uint32_t {
  SSH_FXF_READ = 0x01,
  SSH_FXF_WRITE = 0x02,
  SSH_FXF_APPEND = 0x04,
  SSH_FXF_CREAT = 0x08,
  SSH_FXF_TRUNC = 0x10,
  SSH_FXF_EXCL = 0x20,
};

// Attribute flags.
enum : std::uint32_t {
  SSH_FILEXFER_ATTR_SIZE = 0x01,
  SSH_FILEXFER_ATTR_UIDGID = 0x02,
  SSH_FILEXFER_ATTR_PERMISSIONS = 0x04,
  SSH_FILEXFER_ATTR_ACMODTIME = 0x08,
  SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

// Extension names, as advertised in VERSION and named in EXTENDED requests.
inline constexpr std::string_view kExtPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kExtStatvfs = "statvfs@openssh.com";
inline constexpr std::string_view kExtFstatvfs = "fstatvfs@openssh.com";
inline constexpr std::string_view kExtHardlink = "hardlink@openssh.com";
inline constexpr std::string_view kExtFsync = "fsync@openssh.com";
inline constexpr std::string_view kExtLimits = "limits@openssh.com";
inline constexpr std::string_view kExtExpandPath = "expand-path@openssh.com";

// File attributes; a field is meaningful only when its flag is set.
struct Attrs {
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t permissions = 0;
  std::uint32_t atime = 0;
  std::uint32_t mtime = 0;
  std::vector<std::pair<std::string, std::string>> extended;

  bool Has(std::uint32_t f) const { return (flags & f) != 0; }
  bool operator==(const Attrs&) const = default;
};

// One decoded client request. Which fields are set depends on `type` (and, for
// SSH_FXP_EXTENDED, on `ext`): `path` is the first path argument, `path2` the
// second (RENAME's new path, SYMLINK's link path, the extensions' new path).
struct Request {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string ext;  // extension name of an SSH_FXP_EXTENDED request
  std::string path;
  std::string path2;
  std::string handle;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // READ
  std::uint32_t pflags = 0;  // OPEN
  Attrs attrs;

  // WRITE's payload, a view into the packet the request was parsed from.
  std::string_view data() const { return std::string_view(raw_).substr(data_pos_, data_len_); }
  // The size of the packet the request came in, counted against the queue's budget.
  std::size_t wire_size() const { return raw_.size(); }
  // Gives up the packet's buffer for reuse; data() is empty afterwards.
  std::string ReleaseBuffer() {
    data_len_ = 0;
    return std::move(raw_);
  }

 private:
  friend Result<Request> ParseRequest(std::string packet);
  std::string raw_;
  std::size_t data_pos_ = 0;
  std::size_t data_len_ = 0;
};

// Attached (errors::As) to the error of a packet that does not decode.
struct BadPacket {
  std::optional<std::uint32_t> id;  // known when the packet was long enough to carry it
};

// Decodes one packet body (type byte onwards, without the length). SSH_FXP_INIT is
// not a request (it has no id): ParseInit reads it. An unknown message type or
// extension decodes (type and id set) and is refused by the server.
Result<Request> ParseRequest(std::string packet);

// Decodes SSH_FXP_INIT and gives the client's version.
Result<std::uint32_t> ParseInit(std::string_view packet);

// Attribute block codec (also used by the tests and the fuzz target).
Result<Attrs> DecodeAttrs(std::string_view data);
void EncodeAttrs(std::string& out, const Attrs& a);

// Builds one reply packet, length prefix included.
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type, std::size_t reserve = 64);
  // The same with a spare string (ByteStream::TakeSpare): a string reserved later
  // goes into it without the bytes being cleared first when it is large enough.
  PacketWriter(std::uint8_t type, std::size_t reserve, std::string spare);
  PacketWriter& U8(std::uint8_t v);
  PacketWriter& U32(std::uint32_t v);
  PacketWriter& U64(std::uint64_t v);
  PacketWriter& Str(std::string_view s);
  PacketWriter& Attr(const Attrs& a);
  // Makes room for a string of up to n bytes and returns where its bytes go; the
  // caller writes them and calls CommitString with the count actually written.
  char* ReserveString(std::size_t n);
  void CommitString(std::size_t n);
  // The finished packet with its length filled in; the writer is spent after it.
  std::string Finish();

 private:
  std::string buf_;
  std::string spare_;
  std::size_t reserved_at_ = 0;
};

std::string EncodeStatus(std::uint32_t id, std::uint32_t code);
std::string EncodeHandle(std::uint32_t id, std::string_view handle);

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};
std::string EncodeName(std::uint32_t id, const std::vector<NameEntry>& entries);

// Big-endian helpers for the framing layer.
std::uint32_t LoadU32(const char* p);

}  // namespace vq::sftp
