// Reads arbitrary bytes as the operator's key, as intake does: the invitation's
// strict check of the text, then the blob through libssh's parser. A blob that
// parses is the whole key: its authorized_keys form reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/base64url.h"
#include "internal/proto/invitation.h"
#include "internal/sshcore/host_key.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void blob(std::string_view b) {
  auto type = vq::sshcore::PublicKeyBlobType(b);
  if (!type) return;
  check(!type->empty());
  // An ed25519 key is its name and 32 bytes, nothing more.
  if (*type == "ssh-ed25519") check(b.size() == 51);
  auto line = vq::sshcore::AuthorizedKeyLine(b);
  check(line.has_value());
  auto back = vq::sshcore::ParseAuthorizedKey(*line);
  check(back.has_value() && *back == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  blob(bytes);
  // The same bytes as the invitation's text form.
  (void)vq::proto::ValidateEd25519SSHPubKey(bytes);
  if (auto decoded = vq::base64url::Decode(bytes)) blob(*decoded);
  return 0;
}
