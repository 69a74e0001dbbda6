// The dev relay's own TLS identity: a self-signed P-256 leaf for loopback use,
// kept in the state folder so that a restarted relay presents the same pin.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace vq::devrelay {

struct Identity {
  std::string cert_pem;
  std::string key_pem;
  std::string der;
  // Lower-case hex SHA-256 of the DER: what invitations pin.
  std::string Pin() const;
};

// A new self-signed leaf for the given DNS names and IP addresses, valid 30 days.
Result<Identity> MakeIdentity(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ips);

// Reads cert.pem and key.pem from dir when both are there and the certificate is
// valid for at least another day; otherwise makes a new identity and stores it
// (key 0600).
Result<Identity> LoadOrMakeIdentity(const std::string& dir,
                                    const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ips);

}  // namespace vq::devrelay
