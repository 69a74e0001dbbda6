#include "internal/tlscfg/tls_config.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "internal/base/conn_socket.h"
#include "internal/base/constant_time.h"
#include "internal/base/utf8.h"
#include "internal/tlscfg/server_url.h"
#include "internal/tlscfg/system_roots.h"

namespace vq::tlscfg {
namespace detail {

struct ClientConfigState {
  SSL_CTX* ctx = nullptr;
  std::string host;         // the name every check is made against
  std::string server_name;  // SNI; empty for IP literals
  bool host_is_ip = false;
  std::string pin;  // 32 raw bytes, or empty
  ~ClientConfigState() { SSL_CTX_free(ctx); }
};

}  // namespace detail

namespace {

using detail::ClientConfigState;

constexpr unsigned kNameFlags =
    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

Result<std::time_t> AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Error("unreadable validity time");
  // The fields are UTC; timegm is not on every platform.
  using namespace std::chrono;
  sys_seconds at = sys_days(year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday) +
                   hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

// The names a certificate's subject alternative names list, for the error text.
std::vector<std::string> SanNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      char buf[64] = {};
      int len = ASN1_STRING_length(s);
      const unsigned char* p = ASN1_STRING_get0_data(s);
      if (len == 4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
      } else if (len == 16) {
        std::string h;
        for (int j = 0; j < 16; j += 2) {
          char part[8];
          std::snprintf(part, sizeof part, "%s%x", j ? ":" : "", (p[j] << 8) | p[j + 1]);
          h += part;
        }
        std::snprintf(buf, sizeof buf, "%s", h.c_str());
      }
      out.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One DNS name of a certificate against the host: equal without regard to case, or
// a leading "*." label standing for exactly one leftmost label of the host.
// OpenSSL's own matcher also refuses a wildcard with a single label behind it
// ("*.lan"), which a pinned self-signed leaf may well carry.
bool MatchesDNSName(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
    std::size_t dot = host.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return EqualFoldAscii(pattern.substr(1), host.substr(dot));
  }
  return EqualFoldAscii(pattern, host);
}

bool SanNamesHost(X509* cert, std::string_view host) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    found = MatchesDNSName(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                            static_cast<std::size_t>(ASN1_STRING_length(s))),
                           host);
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Whether the leaf names the host among its subject alternative names (never by
// its common name), and why not.
Status CheckLeafName(X509* leaf, const std::string& host, bool is_ip) {
  bool ok = is_ip ? X509_check_ip_asc(leaf, host.c_str(), 0) == 1 : SanNamesHost(leaf, host);
  if (ok) return Ok();
  std::vector<std::string> names = SanNames(leaf);
  if (names.empty()) {
    return Error(
        "x509: certificate has no subject alternative names, so it is not valid for " + host,
        ErrorKind::certificate);
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return Error("x509: certificate is valid for " + list + ", not " + host, ErrorKind::certificate);
}

Status PinnedCheck(const ClientConfigState& s, X509* leaf) {
  if (leaf == nullptr) return Error("server presented no TLS certificate", ErrorKind::certificate);
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  if (len <= 0) {
    return Error::Wrap("invalid server certificate: %w",
                       Error("certificate cannot be encoded", ErrorKind::certificate));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (!ConstantTimeEqual(std::string_view(reinterpret_cast<char*>(md), md_len), s.pin)) {
    return Error("TLS certificate fingerprint mismatch", ErrorKind::certificate);
  }
  auto nb = AsnTime(X509_get0_notBefore(leaf));
  auto na = AsnTime(X509_get0_notAfter(leaf));
  if (!nb || !na)
    return Error::Wrap("invalid server certificate: %w", nb ? na.error() : nb.error(),
                       ErrorKind::certificate);
  std::time_t now = std::time(nullptr);
  if (now < *nb || now > *na) {
    return Error("pinned server certificate is expired or not yet valid", ErrorKind::certificate);
  }
  if (auto st = CheckLeafName(leaf, s.host, s.host_is_ip); !st) {
    return Error::Wrap("pinned certificate SAN does not match " + s.host + ": %w", st.error(),
                       ErrorKind::certificate);
  }
  return Ok();
}

VerifyOutcome* OutcomeOf(X509_STORE_CTX* sctx) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return nullptr;
  return static_cast<VerifyOutcome*>(SSL_get_ex_data(ssl, VerifyErrorIndex()));
}

// Replaces the chain verification when a pin is set: only the leaf counts.
int PinnedVerifyCallback(X509_STORE_CTX* sctx, void* arg) {
  const auto& s = *static_cast<const ClientConfigState*>(arg);
  Status st = PinnedCheck(s, X509_STORE_CTX_get0_cert(sctx));
  if (st) return 1;
  if (VerifyOutcome* out = OutcomeOf(sctx)) out->error = st.error();
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The standard verification, then the IP-literal check that no name check covers.
int IPVerifyCallback(X509_STORE_CTX* sctx, void* arg) {
  const auto& s = *static_cast<const ClientConfigState*>(arg);
  int ok = X509_verify_cert(sctx);
  if (ok <= 0) return ok;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  Status st = leaf == nullptr
                  ? Status(Error("server presented no TLS certificate", ErrorKind::certificate))
                  : CheckLeafName(leaf, s.host, true);
  if (st) return 1;
  if (VerifyOutcome* out = OutcomeOf(sctx)) out->error = st.error();
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_IP_ADDRESS_MISMATCH);
  return 0;
}

Status LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (n == 0) return Error("no certificates in the trusted roots");
  return Ok();
}

}  // namespace

const std::string& ClientTLSConfig::HostName() const { return s_->host; }
const std::string& ClientTLSConfig::ServerName() const { return s_->server_name; }
bool ClientTLSConfig::Pinned() const { return !s_->pin.empty(); }

Result<ClientTLSConfig> BuildClientTLSConfig(std::string_view server_url,
                                             std::string_view server_name, std::string_view pin,
                                             const std::optional<std::string>& roots_pem,
                                             bool http11) {
  VQ_ASSIGN_OR_RETURN(ServerURL url, ParseServerURL(server_url));
  VQ_ASSIGN_OR_RETURN(std::string hex_pin, NormalizePin(pin));

  auto s = std::make_shared<ClientConfigState>();
  std::string_view explicit_name = utf8::TrimASCIISpace(server_name);
  s->host = explicit_name.empty() ? url.Hostname : std::string(explicit_name);
  s->host_is_ip = IsIPLiteral(s->host);
  if (!s->host_is_ip) s->server_name = s->host;

  s->ctx = SSL_CTX_new(TLS_client_method());
  if (s->ctx == nullptr) return Error("tls: cannot create a client context");
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_3_VERSION);
  if (roots_pem) {
    VQ_TRY(LoadRoots(s->ctx, *roots_pem));
  } else if (hex_pin.empty()) {
    // Only the standard verification reads the store; a pinned check replaces it,
    // and the system's bundle costs tens of milliseconds to parse per process.
    UseSystemRoots(s->ctx);
  }
  if (http11) {
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(s->ctx, kAlpn, sizeof kAlpn - 1);
  }
  SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
  if (!hex_pin.empty()) {
    for (std::size_t i = 0; i < 64; i += 2) {
      s->pin.push_back(static_cast<char>(std::stoi(hex_pin.substr(i, 2), nullptr, 16)));
    }
    SSL_CTX_set_cert_verify_callback(s->ctx, PinnedVerifyCallback, s.get());
  } else if (s->host_is_ip) {
    SSL_CTX_set_cert_verify_callback(s->ctx, IPVerifyCallback, s.get());
  }
  ClientTLSConfig cfg;
  cfg.s_ = std::move(s);
  return cfg;
}

Result<std::shared_ptr<TlsConn>> NewClientConn(const ClientTLSConfig& cfg, int fd) {
  const ClientConfigState& s = *cfg.s_;
  SSL* ssl = SSL_new(s.ctx);
  if (ssl == nullptr) {
    net::CloseSocket(fd);
    return Error("tls: cannot create a connection");
  }
  SSL_set_connect_state(ssl);
  if (!s.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, s.server_name.c_str());
    // Without a pin the standard verification checks the name; SNI alone does not.
    if (s.pin.empty()) {
      SSL_set_hostflags(ssl, kNameFlags);
      SSL_set1_host(ssl, s.server_name.c_str());
    }
  }
  return NewTlsConn(fd, ssl, cfg.s_);
}

}  // namespace vq::tlscfg
