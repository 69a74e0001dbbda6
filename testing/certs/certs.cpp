#include "testing/certs/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vq::testcerts {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "testcerts: %s failed\n", what);
  std::abort();
}

template <typename T>
T* Check(T* p, const char* what) {
  if (p == nullptr) Fail(what);
  return p;
}
void Check(int rc, const char* what) {
  if (rc <= 0) Fail(what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = Check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), "ext");
  Check(X509_add_ext(cert, ext, -1), "add ext");
  X509_EXTENSION_free(ext);
}

Cert Make(const CertSpec& spec, const Cert* issuer) {
  EVP_PKEY* key = Check(EVP_EC_gen("P-256"), "keygen");
  X509* cert = Check(X509_new(), "X509_new");
  Check(X509_set_version(cert, 2), "version");
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial), "serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(cert), Clock::to_time_t(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), Clock::to_time_t(spec.not_after));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  Check(X509_set_pubkey(cert, key), "pubkey");

  X509* issuer_cert = cert;
  EVP_PKEY* issuer_key = key;
  if (issuer != nullptr) {
    BIO* b = BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size()));
    issuer_cert = Check(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), "issuer cert");
    BIO_free(b);
    b = BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size()));
    issuer_key = Check(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), "issuer key");
    BIO_free(b);
  }
  Check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "issuer name");

  AddExt(cert, issuer_cert, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExt(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (spec.is_ca) {
    AddExt(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (issuer != nullptr) AddExt(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  auto add_name = [&](const char* kind, const std::string& value) {
    if (!san.empty()) san.append(",");
    san.append(kind).append(value);
  };
  for (const auto& d : spec.dns_names) add_name("DNS:", d);
  for (const auto& ip : spec.ip_addresses) add_name("IP:", ip);
  if (!san.empty()) AddExt(cert, issuer_cert, NID_subject_alt_name, san);

  Check(X509_sign(cert, issuer_key, EVP_sha256()), "sign");

  Cert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.cert_pem = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(b);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  Check(len, "der");
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);

  if (issuer != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

std::string Cert::Pin() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string Cert::PinUpperWithColons() const {
  std::string pin = Pin();
  std::string out;
  for (std::size_t i = 0; i < pin.size(); i += 2) {
    if (i > 0) out.push_back(':');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(pin[i]))));
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(pin[i + 1]))));
  }
  return out;
}

Cert SelfSigned(const CertSpec& spec) { return Make(spec, nullptr); }
Cert SignedBy(const CertSpec& spec, const Cert& issuer) { return Make(spec, &issuer); }

Cert MakeCA(const std::string& name) {
  CertSpec spec;
  spec.common_name = name;
  spec.is_ca = true;
  return SelfSigned(spec);
}

Cert RelayLeaf() {
  CertSpec spec;
  spec.dns_names = {"relay.test", "localhost"};
  spec.ip_addresses = {"127.0.0.1"};
  return SelfSigned(spec);
}

}  // namespace vq::testcerts
