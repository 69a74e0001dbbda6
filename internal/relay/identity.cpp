#include "internal/relay/identity.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "internal/base/hex.h"
#include "internal/proto/atomic_file.h"
#include "internal/proto/crypto.h"
#include "internal/relay/files.h"

namespace vq::relay {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

constexpr long kValidDays = 3650;

Error sslError(const char* what) { return Error(std::string("making the certificate: ") + what); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Status addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return sslError("extension");
  int rc = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (rc != 1) return sslError("extension");
  return Ok();
}

Result<Identity> fromPem(const std::string& cert_pem, const std::string& key_pem,
                         const std::string& where) {
  Ptr<BIO> b(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Ptr<X509> cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error(where + ": no certificate");
  Ptr<BIO> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key || X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error(where + ": the key does not match the certificate");
  }
  std::time_t now = std::time(nullptr);
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &now) <= 0) {
    return Error(where + ": the certificate has expired");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return sslError("DER");
  Identity id{cert_pem, key_pem, std::string(reinterpret_cast<char*>(der), n)};
  OPENSSL_free(der);
  return id;
}

std::string certPath(const std::string& dir, const std::string& name) {
  return dir + (name.empty() ? "/cert.pem" : "/cert-" + name + ".pem");
}
std::string keyPath(const std::string& dir, const std::string& name) {
  return dir + (name.empty() ? "/key.pem" : "/key-" + name + ".pem");
}

}  // namespace

std::string Identity::Pin() const { return hex::Encode(proto::Sha256(der)); }

void AddName(const std::string& name, std::vector<std::string>& dns_names,
             std::vector<std::string>& ips) {
  if (name.empty()) return;
  in6_addr a6{};
  in_addr a4{};
  auto& list =
      inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1
          ? ips
          : dns_names;
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

Result<Identity> MakeIdentity(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ips) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return sslError("key");
  Ptr<X509> cert(X509_new());
  if (!cert) return sslError("X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &now);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("velmoro-quist relay"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return sslError("public key");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  VQ_TRY(addExt(cert.get(), NID_basic_constraints, "CA:FALSE"));
  VQ_TRY(addExt(cert.get(), NID_key_usage, "critical,digitalSignature"));
  VQ_TRY(addExt(cert.get(), NID_ext_key_usage, "serverAuth"));
  if (!san.empty()) VQ_TRY(addExt(cert.get(), NID_subject_alt_name, san));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("signing");

  Ptr<BIO> cb(BIO_new(BIO_s_mem()));
  Ptr<BIO> kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("PEM");
  }
  return fromPem(bioText(cb.get()), bioText(kb.get()), "new certificate");
}

Result<Identity> LoadIdentity(const std::string& dir, const std::string& name) {
  VQ_ASSIGN_OR_RETURN(std::string cert_pem, ReadWholeFile(certPath(dir, name)));
  VQ_ASSIGN_OR_RETURN(std::string key_pem, ReadSecretFile(keyPath(dir, name)));
  return fromPem(cert_pem, key_pem, certPath(dir, name));
}

Result<Identity> LoadOrMakeIdentity(const std::string& dir, const std::string& name,
                                    const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ips) {
  auto kept = LoadIdentity(dir, name);
  if (kept) return kept;
  struct stat st {};
  // A broken or expired stored leaf is an error for the operator to look at, not a
  // reason to replace it silently.
  if (::stat(certPath(dir, name).c_str(), &st) == 0 ||
      ::stat(keyPath(dir, name).c_str(), &st) == 0) {
    return kept.error();
  }
  VQ_ASSIGN_OR_RETURN(Identity id, MakeIdentity(dns_names, ips));
  VQ_TRY(proto::WriteFileAtomic(keyPath(dir, name), id.key_pem, 0600));
  VQ_TRY(proto::WriteFileAtomic(certPath(dir, name), id.cert_pem, 0644));
  return id;
}

Result<Identity> LoadIdentityFiles(const std::string& cert_file, const std::string& key_file) {
  VQ_ASSIGN_OR_RETURN(std::string cert_pem, ReadWholeFile(cert_file));
  VQ_ASSIGN_OR_RETURN(std::string key_pem, ReadSecretFile(key_file));
  return fromPem(cert_pem, key_pem, cert_file);
}

}  // namespace vq::relay
