// Certificates made at test time: self-signed leaves, a small CA and the leaves it
// signs, with exactly the names and validity a test asks for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vq::testcerts {

using Clock = std::chrono::system_clock;

struct CertSpec {
  std::string common_name = "relay.test";
  std::vector<std::string> dns_names;     // subject alternative names (DNS)
  std::vector<std::string> ip_addresses;  // subject alternative names (IP)
  Clock::time_point not_before = Clock::now() - std::chrono::hours(1);
  Clock::time_point not_after = Clock::now() + std::chrono::hours(24);
  bool is_ca = false;
};

struct Cert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, P-256
  std::string der;      // the certificate's DER bytes

  // Lower-case hex SHA-256 of the DER: what an invitation pins.
  std::string Pin() const;
  // The same pin in upper case with ":" between the bytes.
  std::string PinUpperWithColons() const;
};

// Aborts the test program on an OpenSSL failure: these are fixtures, not code
// under test.
Cert SelfSigned(const CertSpec& spec);
Cert SignedBy(const CertSpec& spec, const Cert& issuer);

// A CA certificate able to sign leaves.
Cert MakeCA(const std::string& name = "Test Root");

// The usual relay leaf: names "relay.test" and "localhost", IP 127.0.0.1.
Cert RelayLeaf();

}  // namespace vq::testcerts
