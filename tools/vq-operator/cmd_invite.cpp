// vq-operator invite: mints an invitation, registers it at the relay and fills the operator folder.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/base64url.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/crypto.h"
#include "tools/cliutil/cliutil.h"
#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

constexpr const char* kInviteUsage =
    R"(usage: vq-operator invite --key KEY.pub --alias TEXT [relay] [options]

Mints a version 1 invitation (new peer_id, claim token and pair key), registers it
with the relay, writes DIR/invite.json (give it to the user, or use the code) and
DIR/operator.json, both 0600, and prints the one-time "vq1:" code on stdout.

relay (default: the operator profile, see "vq-operator profile --help"):
  --profile FILE            another operator profile
  --relay-info FILE         the relay.json vq-relay serve wrote: its URL and pin
  --relay URL --pin HEX     the relay and its pin, with
  --operator-token-file F   the operator token (default: the profile's, for the same relay)
options:
  --key FILE                your ed25519 public key (the private key is FILE without .pub)
  --alias TEXT              the note the user sees, 1 to 36 characters
  --valid DUR               how long the host can claim it and start sessions with it
                            (default 24h, at most 36500d)
  --dir DIR                 operator folder to fill (default $VQ_OPERATOR_DIR or .)
  --no-register             do not tell the relay (it will refuse the host's claim)
  --force                   overwrite an operator folder that holds an invitation
)";

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

int cmdInvite(int argc, char** argv) {
  auto a = parseArgs(argc, argv, 2,
                     {"--profile", "--relay-info", "--relay", "--pin", "--operator-token-file",
                      "--key", "--alias", "--valid", "--dir"},
                     {"--no-register", "--force"}, true);
  if (!a) return usageError("invite", a.error().message());
  if (a->help) return std::fputs(kInviteUsage, stdout), 0;
  auto flag = [&](const char* k) { return a->flags.count(k) ? a->flags.at(k) : std::string(); };
  if (flag("--key").empty()) return usageError("invite", "--key KEY.pub is required");
  if (flag("--alias").empty()) return usageError("invite", "--alias TEXT is required");
  bool reg = !a->flags.count("--no-register");
  auto target = resolveRelay(a->flags, reg);
  if (!target) return fail(target.error().message());
  auto valid = vq::cliutil::ParseDuration(flag("--valid").empty() ? "24h" : flag("--valid"));
  if (!valid) return usageError("invite", "--valid: " + valid.error().message());

  std::string key_path = vq::cliutil::AbsolutePath(flag("--key"));
  auto key_text = vq::cliutil::ReadFile(key_path);
  if (!key_text) return fail(key_text.error().message());
  std::string line = trim(*key_text);
  auto sp1 = line.find(' ');
  if (line.rfind("ssh-ed25519 ", 0) != 0) {
    return fail(key_path +
                " is not an ed25519 public key (\"ssh-ed25519 AAAA...\"); make one "
                "with: ssh-keygen -t ed25519");
  }
  std::string b64 = line.substr(sp1 + 1);
  b64 = b64.substr(0, b64.find(' '));
  auto blob = vq::base64std::Decode(b64);
  std::string op_key = blob ? vq::base64url::Encode(*blob) : "";
  if (!blob || !vq::proto::ValidateEd25519SSHPubKey(op_key)) {
    return fail(key_path + " holds a damaged ed25519 public key");
  }
  std::string identity;
  if (key_path.size() > 4 && key_path.substr(key_path.size() - 4) == ".pub") {
    identity = key_path.substr(0, key_path.size() - 4);
  }
  if (identity.empty() || !canRead(identity)) {
    std::fprintf(stderr,
                 "vq-operator: note: no private key beside %s; pass --identity to ssh later\n",
                 key_path.c_str());
    identity.clear();
  }

  std::string dir = vq::cliutil::AbsolutePath(flag("--dir").empty() ? defaultDir() : flag("--dir"));
  if (fileExists(joinPath(dir, "operator.json")) && !a->flags.count("--force")) {
    return fail(dir + " already holds an invitation (operator.json); use another --dir or --force");
  }
  vq::operatorlib::InvitationParams params;
  params.Alias = flag("--alias");
  params.RelayURL = target->url;
  params.TLSPin = target->pin;
  params.OperatorPubKey = op_key;
  params.ExpiresAt =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + *valid);
  auto inv = vq::operatorlib::MakeInvitation(params);
  if (!inv) return fail("cannot make the invitation: " + inv.error().message());

  if (reg) {
    auto client = clientFor(inv->RelayURL, inv->TLSPin, target->token);
    if (!client) return fail(client.error().message());
    auto st =
        (*client)->RegisterInvitation(vq::Context(), inv->PeerID, inv->ClaimToken, inv->ExpiresAt);
    if (!st) {
      return fail("registering at the relay: " + Explain(st.error(), inv->RelayURL));
    }
  }
  std::string code = vq::operatorlib::MakeInviteCode(*inv);
  ojson prof;
  prof["relay_url"] = inv->RelayURL;
  prof["tls_pin"] = inv->TLSPin;
  prof["operator_token_file"] = target->token.token_file;
  if (!target->token.profile_path.empty()) prof["operator_profile"] = target->token.profile_path;
  prof["peer_id"] = inv->PeerID;
  prof["alias"] = inv->Alias;
  prof["pair_key"] = inv->PairKey;
  prof["identity_file"] = identity;
  prof["expires_at"] = inv->ExpiresAt;
  for (auto [name, data] :
       {std::pair<std::string, std::string>{"operator.json", prof.dump(2) + "\n"},
        {"invite.json", vq::operatorlib::EncodeInvitationJSON(*inv) + "\n"},
        {"invite-code.txt", code + "\n"}}) {
    if (auto st = vq::cliutil::WriteSecretFile(joinPath(dir, name), data); !st) {
      return fail(st.error().message());
    }
  }
  std::fprintf(stderr, "vq-operator: invitation %s for \"%s\" valid until %s%s; files in %s\n",
               inv->PeerID.c_str(), inv->Alias.c_str(), inv->ExpiresAt.c_str(),
               reg ? ", registered at the relay" : "", dir.c_str());
  std::printf("%s\n", code.c_str());
  return 0;
}

}  // namespace vq::opclient
