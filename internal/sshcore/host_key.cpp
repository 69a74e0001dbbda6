#include "internal/sshcore/host_key.h"

#include <cstdint>
#include <cstdlib>

#include "internal/base/base64url.h"

namespace vq::sshcore {
namespace {

// SSH key texts carry their blob in standard Base64.
Result<std::string> decodeKeyText(std::string_view text) {
  auto blob = base64std::Decode(text);
  if (!blob || blob->empty()) return Error("invalid base64 key text");
  return blob;
}

// The key type name at the front of a wire blob.
Result<std::string> blobType(std::string_view blob) {
  if (blob.size() < 4) return Error("truncated SSH public key");
  std::uint32_t n = (std::uint32_t(std::uint8_t(blob[0])) << 24) |
                    (std::uint32_t(std::uint8_t(blob[1])) << 16) |
                    (std::uint32_t(std::uint8_t(blob[2])) << 8) | std::uint8_t(blob[3]);
  if (n == 0 || n > blob.size() - 4) return Error("truncated SSH public key");
  return std::string(blob.substr(4, n));
}

}  // namespace

Result<std::string> PublicKeyBlob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return Error("export SSH public key failed");
  }
  auto blob = decodeKeyText(b64);
  ssh_string_free_char(b64);
  return blob;
}

Result<std::shared_ptr<HostKey>> HostKey::Generate() {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr) {
    return Error("generate ed25519 host key failed");
  }
  auto blob = PublicKeyBlob(key);
  if (!blob) {
    ssh_key_free(key);
    return blob.error();
  }
  return std::shared_ptr<HostKey>(new HostKey(key, std::move(*blob)));
}

HostKey::~HostKey() { ssh_key_free(key_); }

ssh_key HostKey::Dup() const {
  MutexLock lk(mu_);
  return ssh_key_dup(key_);
}

Result<std::string> ParseAuthorizedKey(std::string_view line) {
  auto skipSpace = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  auto field = [&] {
    skipSpace();
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\n' &&
           line[end] != '\r') {
      ++end;
    }
    std::string_view f = line.substr(0, end);
    line.remove_prefix(end);
    return f;
  };
  std::string_view type = field();
  std::string_view b64 = field();
  if (type.empty() || b64.empty()) return Error("not an SSH public key line");
  VQ_ASSIGN_OR_RETURN(std::string blob, decodeKeyText(b64));
  VQ_ASSIGN_OR_RETURN(std::string inner, blobType(blob));
  if (inner != type) return Error("SSH public key type does not match its text");
  return blob;
}

Result<std::string> PublicKeyBlobType(std::string_view blob) {
  VQ_ASSIGN_OR_RETURN(std::string name, blobType(blob));
  const enum ssh_keytypes_e type = ssh_key_type_from_name(name.c_str());
  // libssh looks the name up as a C string and knows short aliases ("rsa", "dsa"),
  // then parses the rest by the type it found: only a blob named exactly as its
  // type is an SSH key ("ssh-ed25519\0..." is not one).
  const char* canonical = type == SSH_KEYTYPE_UNKNOWN ? nullptr : ssh_key_type_to_char(type);
  if (canonical == nullptr || name != canonical) return Error("unknown SSH key type");
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(base64std::Encode(blob).c_str(), type, &key) != SSH_OK ||
      key == nullptr) {
    return Error("malformed SSH public key");
  }
  // libssh stops where the key's fields end: bytes behind them make no key either.
  auto wire = PublicKeyBlob(key);
  const char* parsed = ssh_key_type_to_char(ssh_key_type(key));
  std::string out = parsed != nullptr ? parsed : "";
  ssh_key_free(key);
  if (!wire || *wire != blob) return Error("malformed SSH public key");
  return out;
}

Result<std::string> AuthorizedKeyLine(std::string_view blob) {
  VQ_ASSIGN_OR_RETURN(std::string type, blobType(blob));
  return type + " " + base64std::Encode(blob);
}

}  // namespace vq::sshcore
