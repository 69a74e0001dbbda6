// The operator's profile: which relay the operator works with, the pin of its
// certificate and the operator's own token, in one file that only its owner may
// read. Every command that talks to the relay without being told otherwise takes
// them from here, so an operator with a named account sets it up once:
//
//   auto path = opclient::DefaultProfilePath();      // ~/.config/vq-operator/profile.json
//   VQ_TRY(opclient::SaveOperatorProfile(*path, {"https://relay.example:443", pin, token}));
//   auto p = opclient::LoadOperatorProfile(*path);   // refuses a file others can read
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::opclient {

struct OperatorProfile {
  std::string RelayURL;  // "relay_url", https://HOST[:PORT]
  std::string TLSPin;    // "tls_pin", lower-case hex SHA-256 of the relay's leaf
  std::string Token;     // "operator_token", the credential `vq-relay operator add` printed
};

// $XDG_CONFIG_HOME/vq-operator/profile.json, else ~/.config/vq-operator/profile.json.
// A relative $XDG_CONFIG_HOME is ignored, as the base directory rules say.
Result<std::string> DefaultProfilePath();

// Checks the three values as a relay connection will need them: an https URL with a
// host, a 64-digit lower-case hex pin, a token of printable ASCII without blanks.
Status ValidateOperatorProfile(const OperatorProfile& p);

// Reads and validates the profile at `path`. A missing file says how to make one; a
// file that the group or others may read is refused, as for every secret.
Result<OperatorProfile> LoadOperatorProfile(const std::string& path);

// Validates and writes the profile atomically, 0600, its folder made 0700 when missing.
Status SaveOperatorProfile(const std::string& path, const OperatorProfile& p);

// A token as read from a file or standard input: the surrounding white space
// (a final line feed) dropped.
std::string TrimToken(std::string_view text);

}  // namespace vq::opclient
