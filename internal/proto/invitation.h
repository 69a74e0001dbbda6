// The invitation record, its strict reading and validation, and the small
// operations other modules apply to invitation fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::proto {

// An invitation as the operator's side wrote it. A plain value; a failed read
// leaves every field at its zero value.
struct Invitation {
  std::int64_t Version = 0;    // "version"
  std::string PeerID;          // "peer_id"
  std::string Alias;           // "alias"
  std::string RelayURL;        // "relay_url"
  std::string TLSPin;          // "tls_pin"
  std::string ClaimToken;      // "claim_token"
  std::string PairKey;         // "pair_key"
  std::string OperatorPubKey;  // "operator_pub_key"
  std::string ExpiresAt;       // "expires_at"

  bool operator==(const Invitation&) const = default;
};

// Size limits of the two outside sources of invitations.
inline constexpr std::size_t kInviteFileLimit = 65536;
inline constexpr std::size_t kInviteCodePayloadLimit = 1536;

// Reads at most limit + 1 bytes ("request body too large" beyond limit) and
// decodes exactly one JSON object into `target`: keys exact or without case,
// unknown keys refused, types checked, then nothing but white space
// ("unexpected trailing JSON data"). A read error is returned as it is.
Status DecodeStrictJSON(ByteStream& reader, std::size_t limit, Invitation& target);
// The same over bytes already in memory.
Status DecodeStrictJSON(std::string_view data, std::size_t limit, Invitation& target);

// Applies the invitation rules in their fixed order and returns the first
// failure's user-facing message. `strict_pin` is true for invite codes.
Status ValidateInvitation(const Invitation& inv, bool strict_pin);

// 8 to 80 bytes, each an ASCII letter, digit, "-" or "_".
bool ValidateID(std::string_view text);
// Non-empty, no surrounding white space, 1 to 36 characters, no control character.
bool ValidateAlias(std::string_view text);

// A relay base address, https://host[:port].
struct ServerURL {
  std::string Host;      // authority exactly as written: "Relay.example:8443", "[::1]", "h:"
  std::string Hostname;  // without port and brackets: "Relay.example", "::1"
  std::string Port;      // digits after ":", empty when none (or written empty)

  // The canonical text: "https://" followed by Host.
  std::string String() const { return "https://" + Host; }
};
Result<ServerURL> ParseServerURL(std::string_view text);

// Trimmed, lower-cased, ":" removed; empty (no pin) or 64 hex digits.
Result<std::string> NormalizePin(std::string_view text);
// Empty, or exactly 64 lower-case hex digits as written.
Status ValidateStrictPin(std::string_view text);
// Base64url of the 51-byte SSH wire form of an ed25519 public key.
Status ValidateEd25519SSHPubKey(std::string_view text);

// "2026-12-19 23:50（北京时间 UTC+8）" for an RFC 3339 time; the input itself when
// it does not parse.
std::string FormatBeijingTime(std::string_view text);

// n secure random bytes as Base64url without padding.
Result<std::string> RandomToken(std::size_t n);
// RandomToken(n) until it starts with neither "-" nor "_" (n >= 1).
Result<std::string> RandomID(std::size_t n);

}  // namespace vq::proto
