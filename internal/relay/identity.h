// The relay's TLS identity: the leaf a listener presents and whose SHA-256 every
// invitation pins. A renewed leaf breaks every outstanding invitation, so the made
// one is long-lived (ten years) and kept; rotation runs a second listener with a new
// identity beside the old one until the old invitations have run out.
//
//   auto id = relay::LoadOrMakeIdentity(state_dir, "", {"localhost", "relay.example"}, {});
//   id->Pin();   // what invitations carry
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace vq::relay {

struct Identity {
  std::string cert_pem;  // the leaf first, then any chain
  std::string key_pem;
  std::string der;  // the leaf
  // Lower-case hex SHA-256 of the leaf's DER.
  std::string Pin() const;
};

// A new self-signed ECDSA P-256 leaf for the given names, valid ten years.
Result<Identity> MakeIdentity(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ips);

// The identity kept in `dir` as cert.pem and key.pem (name empty) or
// cert-NAME.pem and key-NAME.pem; made and stored (key 0600) when there is none.
// A stored leaf is never replaced while it is valid, whatever names are asked for:
// its pin is in invitations.
Result<Identity> LoadOrMakeIdentity(const std::string& dir, const std::string& name,
                                    const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ips);
// The kept identity, without making one.
Result<Identity> LoadIdentity(const std::string& dir, const std::string& name);

// An identity from given files (PEM: the certificate with its chain, the key).
Result<Identity> LoadIdentityFiles(const std::string& cert_file, const std::string& key_file);

// Splits a public name between DNS names and IP addresses for the certificate.
void AddName(const std::string& name, std::vector<std::string>& dns_names,
             std::vector<std::string>& ips);

}  // namespace vq::relay
