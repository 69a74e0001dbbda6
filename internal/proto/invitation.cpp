#include "internal/proto/invitation.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/base64url.h"
#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"
#include "internal/proto/json_fields.h"

namespace vq::proto {
namespace {

Status DecodeInvitationJSON(std::string_view data, Invitation& target) {
  return json::Decode(data, json::Keys::strict, json::Rest::refuse,
                      {
                          {"version", &target.Version},
                          {"peer_id", &target.PeerID},
                          {"alias", &target.Alias},
                          {"relay_url", &target.RelayURL},
                          {"tls_pin", &target.TLSPin},
                          {"claim_token", &target.ClaimToken},
                          {"pair_key", &target.PairKey},
                          {"operator_pub_key", &target.OperatorPubKey},
                          {"expires_at", &target.ExpiresAt},
                      });
}

Error TooLarge() { return Error("request body too large"); }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 reg-name and IPv4 characters: unreserved and sub-delims. Percent-encoded
// host names are not accepted: no relay is named that way, and the name is dialed
// and checked against the certificate as written.
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool ValidPort(std::string_view port) {
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

Status DecodeStrictJSON(std::string_view data, std::size_t limit, Invitation& target) {
  if (data.size() > limit) return TooLarge();
  return DecodeInvitationJSON(data, target);
}

Status DecodeStrictJSON(ByteStream& reader, std::size_t limit, Invitation& target) {
  std::string data;
  char buf[4096];
  while (data.size() <= limit) {
    std::size_t want = std::min(sizeof buf, limit + 1 - data.size());
    auto n = reader.Read(buf, want);
    if (!n.has_value()) {
      if (n.error().SameAs(ErrEOF)) break;
      return n.error();
    }
    data.append(buf, *n);
  }
  return DecodeStrictJSON(data, limit, target);
}

bool ValidateID(std::string_view text) {
  if (text.size() < 8 || text.size() > 80) return false;
  for (char c : text) {
    if (!utf8::IsIdentByte(c)) return false;
  }
  return true;
}

bool ValidateAlias(std::string_view text) {
  if (text.empty() || utf8::TrimSpace(text) != text) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto r = utf8::Decode(text, pos);
    if (utf8::IsControl(r.cp)) return false;
    pos += r.size;
    ++chars;
  }
  return chars >= 1 && chars <= 36;
}

Result<ServerURL> ParseServerURL(std::string_view text) {
  const Error plain("server URL must be a plain https://host[:port] address");
  std::string_view s = utf8::TrimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  // scheme ":" "//" authority, and nothing after the authority.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(s[0])) return plain;
  std::string scheme;
  for (char c : s.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return plain;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  if (scheme != "https") return plain;
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return plain;
  std::string_view authority = rest.substr(2);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) {
    return plain;
  }

  ServerURL url;
  url.Host = std::string(authority);
  std::string_view port_part;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return plain;
    std::string_view literal = authority.substr(1, close - 1);
    for (char c : literal) {
      if (!IsHexDigit(c) && c != ':' && c != '.') return plain;
    }
    url.Hostname = std::string(literal);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part.front() != ':') return plain;
  } else {
    std::size_t pc = authority.find(':');
    std::string_view host = authority.substr(0, pc);
    for (char c : host) {
      if (!IsHostChar(c)) return plain;
    }
    url.Hostname = std::string(host);
    if (pc != std::string_view::npos) port_part = authority.substr(pc);
  }
  if (!port_part.empty()) {
    url.Port = std::string(port_part.substr(1));
    if (!ValidPort(url.Port)) return plain;
  }
  if (url.Hostname.empty()) return Error("server URL is missing hostname or IP");
  return url;
}

Result<std::string> NormalizePin(std::string_view text) {
  std::string pin;
  for (char c : utf8::TrimSpace(text)) {
    if (c == ':') continue;
    pin += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  if (pin.empty()) return pin;
  // Characters, not bytes: a pin with a stray non-ASCII character but the right
  // length is reported as holding a non-hex character.
  if (utf8::CountChars(pin) != 64) {
    return Error("TLS pin must be a 64-character SHA-256 hex string");
  }
  for (char c : pin) {
    if (!hex::IsLowerHexDigit(c)) return Error("TLS pin contains non-hex characters");
  }
  return pin;
}

Status ValidateStrictPin(std::string_view text) {
  if (text.empty()) return Ok();
  if (text.size() != 64) {
    return Error("证书指纹长度非法（须为 64 位小写十六进制或为空）");
  }
  for (char c : text) {
    if (!hex::IsLowerHexDigit(c)) {
      return Error("证书指纹格式非法（仅允许 64 位小写十六进制，不接受大写或冒号）");
    }
  }
  return Ok();
}

Status ValidateEd25519SSHPubKey(std::string_view text) {
  if (text.empty()) return Error("缺少操作端公钥");
  auto blob = base64url::Decode(text);
  if (!blob.has_value()) return Error("操作端公钥 Base64 编码非法");
  if (blob->size() != 51) return Error("操作端公钥长度非法（仅支持 ssh-ed25519）");
  static constexpr std::string_view kAlgorithm("\0\0\0\x0bssh-ed25519", 15);
  static constexpr std::string_view kKeyLength("\0\0\0\x20", 4);
  if (std::string_view(*blob).substr(0, 15) != kAlgorithm) {
    return Error("操作端公钥算法不受支持（仅支持 ssh-ed25519）");
  }
  if (std::string_view(*blob).substr(15, 4) != kKeyLength) {
    return Error("操作端公钥密钥体长度非法");
  }
  return Ok();
}

Status ValidateInvitation(const Invitation& inv, bool strict_pin) {
  if (inv.Version != 1) return Error("不支持的邀请版本（仅支持 version=1）");
  if (!ValidateID(inv.PeerID)) return Error("邀请编号（peer_id）格式非法");
  if (!ValidateAlias(inv.Alias)) return Error("客户备注（alias）格式非法");
  if (auto url = ParseServerURL(inv.RelayURL); !url.has_value()) {
    return Error::Wrap("协助服务器地址非法：%w", url.error());
  }
  if (strict_pin) {
    VQ_TRY(ValidateStrictPin(inv.TLSPin));
  } else if (auto pin = NormalizePin(inv.TLSPin); !pin.has_value()) {
    return Error::Wrap("证书指纹非法：%w", pin.error());
  }
  if (inv.ClaimToken.size() < 32 || inv.ClaimToken.size() > 128) {
    return Error("登记令牌（claim_token）长度非法");
  }
  for (std::size_t pos = 0; pos < inv.ClaimToken.size();) {
    auto r = utf8::Decode(inv.ClaimToken, pos);
    if (utf8::IsSpace(r.cp) || utf8::IsControl(r.cp)) {
      return Error("登记令牌（claim_token）包含非法空白或控制字符");
    }
    pos += r.size;
  }
  if (auto key = base64url::Decode(inv.PairKey); !key.has_value() || key->size() != 32) {
    return Error("端到端配对密钥（pair_key）格式或长度非法");
  }
  VQ_TRY(ValidateEd25519SSHPubKey(inv.OperatorPubKey));
  if (inv.ExpiresAt.empty() || utf8::TrimSpace(inv.ExpiresAt) != inv.ExpiresAt) {
    return Error("邀请有效期时间格式非法");
  }
  if (!rfc3339::ParseSeconds(inv.ExpiresAt).has_value()) {
    return Error("邀请有效期时间必须为 RFC3339 格式");
  }
  return Ok();
}

std::string FormatBeijingTime(std::string_view text) {
  // Whole seconds: every year an RFC 3339 text can hold, which a nanosecond clock
  // cannot, and seconds are not shown anyway.
  auto t = rfc3339::ParseSeconds(utf8::TrimSpace(text));
  if (!t.has_value()) return std::string(text);
  auto c = rfc3339::ToCivil(*t, std::chrono::hours(8));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}（北京时间 UTC+8）", c.year, c.month, c.day,
                     c.hour, c.minute);
}

Result<std::string> RandomToken(std::size_t n) {
  VQ_ASSIGN_OR_RETURN(std::string bytes, SecureRandomBytes(n));
  return base64url::Encode(bytes);
}

Result<std::string> RandomID(std::size_t n) {
  for (;;) {
    VQ_ASSIGN_OR_RETURN(std::string token, RandomToken(n));
    if (!token.empty() && token[0] != '-' && token[0] != '_') return token;
  }
}

}  // namespace vq::proto
