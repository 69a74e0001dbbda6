// SSH keys as the connection server uses them: the session's ephemeral ed25519 host
// key and public keys in their SSH wire form.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace vq::sshcore {

// The host key of one relay session. One key serves every tunnel of the session, so
// it is shared; each server bind gets a copy of its own, because libssh takes
// ownership of the key it is given.
class HostKey {
 public:
  // A fresh ed25519 key, kept in memory only.
  static Result<std::shared_ptr<HostKey>> Generate();

  // The public key in SSH wire form (51 bytes for ed25519): what the session ticket
  // carries and what the operator's known_hosts entry is made of.
  const std::string& PublicBlob() const { return blob_; }

  // A private copy for one bind; the caller owns it (ssh_key_free).
  ssh_key Dup() const;

  ~HostKey();
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;

 private:
  HostKey(ssh_key key, std::string blob) : key_(key), blob_(std::move(blob)) {}
  mutable Mutex mu_;
  ssh_key key_ VQ_PT_GUARDED_BY(mu_);
  const std::string blob_;
};

// The SSH wire form of a public key held by libssh.
Result<std::string> PublicKeyBlob(ssh_key key);

// The key type of a public key in SSH wire form ("ssh-ed25519"), once libssh has
// parsed the whole key; an error when it is not one.
Result<std::string> PublicKeyBlobType(std::string_view blob);

// Reads an authorized_keys line ("ssh-ed25519 AAAA... comment") into the wire form.
Result<std::string> ParseAuthorizedKey(std::string_view line);

// The authorized_keys form of a wire blob ("TYPE BASE64"), e.g. for known_hosts.
Result<std::string> AuthorizedKeyLine(std::string_view blob);

}  // namespace vq::sshcore
