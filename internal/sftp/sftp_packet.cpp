#include "internal/sftp/sftp_packet.h"

#include <fmt/format.h>

#include <cstring>

namespace vq::sftp {
namespace {

// Reads SSH wire types from a packet; every getter fails instead of reading past
// the end.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}

  bool U8(std::uint8_t& v) {
    if (d_.size() - pos_ < 1) return false;
    v = static_cast<std::uint8_t>(d_[pos_++]);
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (d_.size() - pos_ < 4) return false;
    v = LoadU32(d_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (d_.size() - pos_ < 8 || !U32(hi) || !U32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  // A string's position and length inside the packet.
  bool Span(std::size_t& at, std::size_t& len) {
    std::uint32_t n = 0;
    if (!U32(n) || d_.size() - pos_ < n) return false;
    at = pos_;
    len = n;
    pos_ += n;
    return true;
  }
  bool Str(std::string& s) {
    std::size_t at = 0, len = 0;
    if (!Span(at, len)) return false;
    s.assign(d_.data() + at, len);
    return true;
  }
  bool Attr(Attrs& a) {
    if (!U32(a.flags)) return false;
    if (a.Has(SSH_FILEXFER_ATTR_SIZE) && !U64(a.size)) return false;
    if (a.Has(SSH_FILEXFER_ATTR_UIDGID) && !(U32(a.uid) && U32(a.gid))) return false;
    if (a.Has(SSH_FILEXFER_ATTR_PERMISSIONS) && !U32(a.permissions)) return false;
    if (a.Has(SSH_FILEXFER_ATTR_ACMODTIME) && !(U32(a.atime) && U32(a.mtime))) return false;
    if (a.Has(SSH_FILEXFER_ATTR_EXTENDED)) {
      std::uint32_t count = 0;
      if (!U32(count)) return false;
      // Each pair takes at least 8 bytes, so a huge count runs out of data at once.
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string k, v;
        if (!Str(k) || !Str(v)) return false;
        a.extended.emplace_back(std::move(k), std::move(v));
      }
    }
    return true;
  }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
};

void PutU32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}

void PutStr(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

Error badPacket(std::optional<std::uint32_t> id, std::string_view what) {
  return Error::WithDetail(BadPacket{id}, fmt::format("sftp: malformed {}", what));
}

// Decodes the fields after the id of one request type; false when they do not fit.
bool parseBody(Reader& r, Request& q, std::size_t& data_pos, std::size_t& data_len) {
  switch (q.type) {
    case SSH_FXP_OPEN:
      return r.Str(q.path) && r.U32(q.pflags) && r.Attr(q.attrs);
    case SSH_FXP_CLOSE:
    case SSH_FXP_FSTAT:
    case SSH_FXP_READDIR:
      return r.Str(q.handle);
    case SSH_FXP_READ:
      return r.Str(q.handle) && r.U64(q.offset) && r.U32(q.length);
    case SSH_FXP_WRITE:
      return r.Str(q.handle) && r.U64(q.offset) && r.Span(data_pos, data_len);
    case SSH_FXP_LSTAT:
    case SSH_FXP_STAT:
    case SSH_FXP_OPENDIR:
    case SSH_FXP_REMOVE:
    case SSH_FXP_RMDIR:
    case SSH_FXP_REALPATH:
    case SSH_FXP_READLINK:
      return r.Str(q.path);
    case SSH_FXP_SETSTAT:
    case SSH_FXP_MKDIR:
      return r.Str(q.path) && r.Attr(q.attrs);
    case SSH_FXP_FSETSTAT:
      return r.Str(q.handle) && r.Attr(q.attrs);
    case SSH_FXP_RENAME:
      return r.Str(q.path) && r.Str(q.path2);
    case SSH_FXP_SYMLINK:
      // The client sends the link's target first and the link's own path second
      // (the reverse of the draft's order, kept by every deployed peer).
      return r.Str(q.path) && r.Str(q.path2);
    case SSH_FXP_EXTENDED:
      if (!r.Str(q.ext)) return false;
      if (q.ext == kExtPosixRename || q.ext == kExtHardlink) return r.Str(q.path) && r.Str(q.path2);
      if (q.ext == kExtStatvfs || q.ext == kExtExpandPath) return r.Str(q.path);
      if (q.ext == kExtFstatvfs || q.ext == kExtFsync) return r.Str(q.handle);
      return true;  // limits takes no arguments; unknown extensions are refused later
    default:
      return true;  // unknown type: refused with its id
  }
}

}  // namespace

std::uint32_t LoadU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

std::string_view StatusText(std::uint32_t code) {
  switch (code) {
    case SSH_FX_OK:
      return "Success";
    case SSH_FX_EOF:
      return "End of file";
    case SSH_FX_NO_SUCH_FILE:
      return "No such file";
    case SSH_FX_PERMISSION_DENIED:
      return "Permission denied";
    case SSH_FX_FAILURE:
      return "Failure";
    case SSH_FX_BAD_MESSAGE:
      return "Bad message";
    case SSH_FX_NO_CONNECTION:
      return "No connection";
    case SSH_FX_CONNECTION_LOST:
      return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "Operation unsupported";
    default:
      return "Unknown error";
  }
}

Result<Request> ParseRequest(std::string packet) {
  Request q;
  q.raw_ = std::move(packet);
  Reader r(q.raw_);
  if (!r.U8(q.type)) return badPacket(std::nullopt, "empty packet");
  if (q.type == SSH_FXP_INIT) return badPacket(std::nullopt, "INIT after the session started");
  if (!r.U32(q.id)) return badPacket(std::nullopt, "packet without a request id");
  if (!parseBody(r, q, q.data_pos_, q.data_len_)) {
    return badPacket(q.id, fmt::format("request of type {}", q.type));
  }
  // The system would read a path only up to a NUL byte: a different file than the
  // one named.
  if (q.path.find('\0') != std::string::npos || q.path2.find('\0') != std::string::npos) {
    return badPacket(q.id, "path with a NUL byte");
  }
  return q;
}

Result<std::uint32_t> ParseInit(std::string_view packet) {
  Reader r(packet);
  std::uint8_t type = 0;
  std::uint32_t version = 0;
  if (!r.U8(type) || type != SSH_FXP_INIT) {
    return badPacket(std::nullopt, "session start: the first packet must be INIT");
  }
  if (!r.U32(version)) return badPacket(std::nullopt, "INIT");
  // Extension pairs a client may append to INIT carry nothing we act on.
  return version;
}

Result<Attrs> DecodeAttrs(std::string_view data) {
  Attrs a;
  Reader r(data);
  if (!r.Attr(a)) return badPacket(std::nullopt, "attributes");
  return a;
}

void EncodeAttrs(std::string& out, const Attrs& a) {
  PutU32(out, a.flags);
  if (a.Has(SSH_FILEXFER_ATTR_SIZE)) PutU64(out, a.size);
  if (a.Has(SSH_FILEXFER_ATTR_UIDGID)) {
    PutU32(out, a.uid);
    PutU32(out, a.gid);
  }
  if (a.Has(SSH_FILEXFER_ATTR_PERMISSIONS)) PutU32(out, a.permissions);
  if (a.Has(SSH_FILEXFER_ATTR_ACMODTIME)) {
    PutU32(out, a.atime);
    PutU32(out, a.mtime);
  }
  if (a.Has(SSH_FILEXFER_ATTR_EXTENDED)) {
    PutU32(out, static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [k, v] : a.extended) {
      PutStr(out, k);
      PutStr(out, v);
    }
  }
}

PacketWriter::PacketWriter(std::uint8_t type, std::size_t reserve) {
  buf_.reserve(reserve + 5);
  buf_.append(4, '\0');
  buf_.push_back(static_cast<char>(type));
}

PacketWriter::PacketWriter(std::uint8_t type, std::size_t reserve, std::string spare)
    : PacketWriter(type, reserve) {
  spare_ = std::move(spare);
}

PacketWriter& PacketWriter::U8(std::uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}
PacketWriter& PacketWriter::U32(std::uint32_t v) {
  PutU32(buf_, v);
  return *this;
}
PacketWriter& PacketWriter::U64(std::uint64_t v) {
  PutU64(buf_, v);
  return *this;
}
PacketWriter& PacketWriter::Str(std::string_view s) {
  PutStr(buf_, s);
  return *this;
}
PacketWriter& PacketWriter::Attr(const Attrs& a) {
  EncodeAttrs(buf_, a);
  return *this;
}

char* PacketWriter::ReserveString(std::size_t n) {
  reserved_at_ = buf_.size();
  const std::size_t size = reserved_at_ + 4 + n;
  // A spare much larger than the packet is not taken: a channel would give its room
  // back with a copy (ChannelIO::post).
  if (spare_.size() >= size && spare_.capacity() <= 2 * size + 4096) {
    // Growing a string clears the new bytes first (resize_and_overwrite is C++23),
    // which the caller overwrites at once; a spare as large only shrinks. What is
    // written so far moves into it.
    std::memcpy(spare_.data(), buf_.data(), reserved_at_);
    spare_.resize(size);
    buf_.swap(spare_);
  } else {
    buf_.resize(size);
  }
  spare_ = std::string();
  return buf_.data() + reserved_at_ + 4;
}

void PacketWriter::CommitString(std::size_t n) {
  buf_.resize(reserved_at_ + 4 + n);
  std::string len;
  PutU32(len, static_cast<std::uint32_t>(n));
  std::memcpy(buf_.data() + reserved_at_, len.data(), 4);
}

std::string PacketWriter::Finish() {
  std::string len;
  PutU32(len, static_cast<std::uint32_t>(buf_.size() - 4));
  std::memcpy(buf_.data(), len.data(), 4);
  return std::move(buf_);
}

std::string EncodeStatus(std::uint32_t id, std::uint32_t code) {
  return PacketWriter(SSH_FXP_STATUS).U32(id).U32(code).Str(StatusText(code)).Str("").Finish();
}

std::string EncodeHandle(std::uint32_t id, std::string_view handle) {
  return PacketWriter(SSH_FXP_HANDLE).U32(id).Str(handle).Finish();
}

std::string EncodeName(std::uint32_t id, const std::vector<NameEntry>& entries) {
  std::size_t size = 16;
  for (const auto& e : entries) size += e.filename.size() + e.longname.size() + 48;
  PacketWriter w(SSH_FXP_NAME, size);
  w.U32(id).U32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) w.Str(e.filename).Str(e.longname).Attr(e.attrs);
  return std::move(w).Finish();
}

}  // namespace vq::sftp
