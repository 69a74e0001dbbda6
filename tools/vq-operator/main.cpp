// vq-operator: the operator's command-line tool. It mints invitations, opens the
// host's session ticket, and runs the real OpenSSH client against the host through
// the relay.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base64url.h"
#include "internal/base/hex.h"
#include "internal/base/rfc3339.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/atomic_file.h"
#include "internal/proto/crypto.h"
#include "internal/proto/invitation.h"
#include "internal/sshcore/buffered_conn.h"
#include "internal/tlscfg/tls_conn.h"
#include "tools/cliutil/cliutil.h"
#include "tools/helppackage/help_package.h"
#include "tools/tlsbridge/tls_bridge.h"
#include "tools/vq-operator/operator_profile.h"
#include "tools/vq-operator/relay_client.h"

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vq::Error;
using vq::Result;
using vq::Status;

constexpr const char* kUser = "quillan";
constexpr const char* kScreenshotSubsystem = "velmoro-quist-screenshot-v1";
constexpr std::size_t kScreenshotLimit = 10 * 1024 * 1024;

constexpr const char* kMainUsage = R"(usage: vq-operator COMMAND [options]

commands:
  invite       mint an invitation for a host, register it with the relay, print its code
  known-hosts  open the session ticket and print (or write) the host's known_hosts line
  ssh          run ssh to the host through the relay (a shell, or a command)
  sftp         run sftp to the host through the relay
  screenshot   take one screenshot of the host's screen and save it
  end          ask the relay to end the current session
  sessions     list your peers at the relay: state, time left, host online or not
  revoke       revoke a peer: its session ends and the relay refuses it from now on
  profile      set or show the operator profile (relay URL, pin, your token)
  package      make the zip the user receives: the Windows program, invite.json, readme
  proxy        the ProxyCommand that ssh and sftp use (not run by hand)

invite, sessions and revoke reach the relay named by the operator profile
(~/.config/vq-operator/profile.json, 0600) unless flags name another. The commands
that reach a host work on an operator folder (--dir, default $VQ_OPERATOR_DIR or the
current folder) that invite filled: operator.json and invite.json, both 0600, hold
the pair key and the claim token. "vq-operator COMMAND --help" says more.
)";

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

constexpr const char* kKnownHostsUsage =
    R"(usage: vq-operator known-hosts [--dir DIR] [--write FILE]

Fetches the current session's ticket from the relay, opens it with the pair key and
prints the host's key as a known_hosts line ("vq-PEER ssh-ed25519 ..."), or writes it
to FILE. The key is new for every session.
)";

constexpr const char* kSshUsage =
    R"(usage: vq-operator ssh [--dir DIR] [--identity KEY] [ssh options] [command ...]

Runs ssh as user "quillan" with your key, a known_hosts file made from the session
ticket (StrictHostKeyChecking=yes) and "vq-operator proxy" as ProxyCommand. Options
before the command go to ssh (-t, -v, -o ..., -F none); the rest is the command.
Without a command it opens the host's persistent shell, which needs a terminal (from a
script or a pipe, pass -tt); ssh's exit status is passed on.
)";

constexpr const char* kSftpUsage =
    R"(usage: vq-operator sftp [--dir DIR] [--identity KEY] [sftp options]

Runs sftp to the host (working folder: the user's home) the same way as "ssh";
options (-b batchfile, -o ..., -F none) go to sftp.
)";

constexpr const char* kShotUsage =
    R"(usage: vq-operator screenshot [--dir DIR] [--out FILE] [options] [ssh options]

Asks the host for one picture over the "velmoro-quist-screenshot-v1" subsystem,
checks its length and SHA-256 and writes it to FILE (default
screenshot-YYYYMMDD-HHMMSS.png or .jpg, mode 0600).
options:
  --format png|jpeg   (default png)
  --max-width N       scale down to N pixels wide
  --quality N         JPEG quality 1..100
  --display NAME      display selector passed to the host
  --identity KEY      private key (default: the one the invitation names)
)";

constexpr const char* kEndUsage = R"(usage: vq-operator end [--dir DIR]

Asks the relay to end the current session: the host is told "stopped_by_operator"
and closes every connection and terminal.
)";

constexpr const char* kProfileUsage =
    R"(usage: vq-operator profile set --relay URL --pin PIN (--token-file FILE | --token -)
       vq-operator profile set --relay-info relay.json (--token-file FILE | --token -)
       vq-operator profile show
       vq-operator profile path

The operator profile holds the relay's URL, the pin of its certificate ("vq-relay
pin" prints it on the relay) and your operator token ("vq-relay operator add" printed
it once), in one file that only you may read (0600): $XDG_CONFIG_HOME/vq-operator/
profile.json, else ~/.config/vq-operator/profile.json. invite, sessions and revoke
use it when no relay flags are given. "set" asks the relay first and saves only a
profile the relay accepts (--no-check saves without asking). The token is read from
FILE or, with "--token -", from standard input; it is never printed.
options:
  --profile FILE      another profile file
  --no-check          save without asking the relay
)";

constexpr const char* kSessionsUsage = R"(usage: vq-operator sessions [--json] [relay]

Lists the peers you registered at the relay (an admin operator: all of them): the
state ("invited", "claimed", "active", "ended", "revoked", "expired"), the time left
of a running session, whether the host is connected to the relay now, where it
claimed from and when its invitation expires. --json prints them as one JSON object
{"peers":[...]} for scripts.

)";

constexpr const char* kRevokeUsage = R"(usage: vq-operator revoke PEER [relay]

Revokes the peer PEER (its peer_id, as "sessions" lists it): a running session ends
at once, the user's window says the help package was withdrawn, and the relay
refuses the host from now on. It cannot be undone; make a new invitation instead.

)";

constexpr const char* kPackageUsage =
    R"(usage: vq-operator package --exe FILE [--dir DIR] [--out ZIP]

Makes the help package for the invitation in DIR: one zip holding the Windows
program (FILE, the velmoro-quist-host.exe that scripts/build-windows builds), the
invitation beside it as invite.json (where the program looks first) and a short
readme in Chinese, 先读我.txt. Send it to the user; it holds the claim token, so it
is written 0600 (default ZIP: DIR/velmoro-quist-host-PEER.zip).
)";

constexpr const char* kProxyUsage = R"(usage: vq-operator proxy [--dir DIR]

Opens an operator tunnel at the relay and joins it to stdin and stdout; ssh runs it
as ProxyCommand.
)";

int Fail(const std::string& msg) {
  std::fprintf(stderr, "vq-operator: %s\n", msg.c_str());
  return 1;
}

int UsageError(const std::string& cmd, const std::string& msg) {
  std::fprintf(stderr, "vq-operator %s: %s\n(see vq-operator %s --help)\n", cmd.c_str(),
               msg.c_str(), cmd.c_str());
  return 2;
}

std::string DefaultDir() {
  const char* e = std::getenv("VQ_OPERATOR_DIR");
  return e != nullptr && *e != 0 ? e : ".";
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// One shell word for a ProxyCommand, which ssh runs through the shell after
// expanding its own "%" tokens.
std::string ShellQuoteForSsh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vq-operator";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Arguments: our own flags (with values) taken out, the rest kept in order.
struct Args {
  std::map<std::string, std::string> flags;
  std::vector<std::string> rest;
  bool help = false;
};

// `valued` are our flags that take a value, `bools` those that do not. Anything
// else is left in `rest` untouched (for ssh and sftp) unless `strict`.
Result<Args> ParseArgs(int argc, char** argv, int from, const std::vector<std::string>& valued,
                       const std::vector<std::string>& bools, bool strict) {
  Args a;
  auto in = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "-h" || s == "--help") {
      a.help = true;
    } else if (in(valued, s)) {
      if (i + 1 >= argc) return Error(s + " needs a value");
      a.flags[s] = argv[++i];
    } else if (s.rfind("--", 0) == 0 && s.find('=') != std::string::npos &&
               in(valued, s.substr(0, s.find('=')))) {
      a.flags[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
    } else if (in(bools, s)) {
      a.flags[s] = "1";
    } else if (strict) {
      return Error("unknown argument " + s);
    } else {
      a.rest.push_back(s);
    }
  }
  return a;
}

// An operator folder as invite filled it (operator.json).
struct Folder {
  std::string dir;
  std::string relay_url;
  std::string tls_pin;
  std::string token_file;    // the token's own file, or
  std::string profile_path;  // the operator profile that holds it
  std::string peer_id;
  std::string alias;
  std::string pair_key;
  std::string identity;
  std::string expires_at;
};

Result<Folder> LoadFolder(const std::string& dir_arg) {
  Folder p;
  p.dir = vq::cliutil::AbsolutePath(dir_arg);
  std::string path = p.dir + "/operator.json";
  auto text = vq::cliutil::ReadSecretFile(path);
  if (!text) {
    if (text.error().kind() == vq::ErrorKind::not_found) {
      return Error("no invitation in " + p.dir +
                   " (operator.json missing): run \"vq-operator "
                   "invite\" first, or pass --dir");
    }
    return text.error();
  }
  json j = json::parse(*text, nullptr, false);
  auto get = [&](const char* k) -> std::string {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
  };
  p.relay_url = get("relay_url");
  p.tls_pin = get("tls_pin");
  p.token_file = get("operator_token_file");
  p.profile_path = get("operator_profile");
  p.peer_id = get("peer_id");
  p.alias = get("alias");
  p.pair_key = get("pair_key");
  p.identity = get("identity_file");
  p.expires_at = get("expires_at");
  if (p.relay_url.empty() || p.peer_id.empty() || p.pair_key.empty() ||
      (p.token_file.empty() && p.profile_path.empty())) {
    return Error(path +
                 " is incomplete (relay_url, peer_id, pair_key, operator_token_file or "
                 "operator_profile)");
  }
  return p;
}

// Where the relay's operator token comes from: its own file
// (--operator-token-file) or the operator profile.
struct TokenSource {
  std::string token_file;
  std::string profile_path;
};

Result<std::string> ReadToken(const TokenSource& src) {
  if (!src.token_file.empty()) {
    auto token = vq::cliutil::ReadSecretFile(src.token_file);
    if (!token) return Error::Wrap("operator token: %w", token.error());
    std::string t = vq::opclient::TrimToken(*token);
    if (t.empty()) return Error("operator token file " + src.token_file + " is empty");
    return t;
  }
  VQ_ASSIGN_OR_RETURN(auto profile, vq::opclient::LoadOperatorProfile(src.profile_path));
  return profile.Token;
}

Result<std::unique_ptr<vq::opclient::RelayClient>> ClientFor(const std::string& url,
                                                             const std::string& pin,
                                                             const TokenSource& src) {
  VQ_ASSIGN_OR_RETURN(std::string token, ReadToken(src));
  return vq::opclient::RelayClient::New(url, pin, token);
}

Result<std::unique_ptr<vq::opclient::RelayClient>> ClientFor(const Folder& p) {
  return ClientFor(p.relay_url, p.tls_pin, TokenSource{p.token_file, p.profile_path});
}

// The relay a command works with, as its flags name it or, without any, as the
// operator profile says.
struct RelayTarget {
  std::string url;
  std::string pin;
  TokenSource token;
};

constexpr const char* kRelayFlagsUsage =
    R"(relay (default: the operator profile, see "vq-operator profile --help"):
  --profile FILE            another operator profile
  --relay-info FILE         the relay.json vq-relay serve wrote: its URL and pin
  --relay URL --pin HEX     the relay and its pin, with
  --operator-token-file F   the operator token (default: the profile's, for the same relay)
)";

const std::vector<std::string> kRelayFlags = {"--profile", "--relay-info", "--relay", "--pin",
                                              "--operator-token-file"};

Result<std::string> ProfilePathFrom(const std::map<std::string, std::string>& flags) {
  if (auto it = flags.find("--profile"); it != flags.end()) {
    return vq::cliutil::AbsolutePath(it->second);
  }
  return vq::opclient::DefaultProfilePath();
}

Result<RelayTarget> ResolveRelay(const std::map<std::string, std::string>& flags,
                                 bool need_token = true) {
  auto flag = [&](const char* k) { return flags.count(k) ? flags.at(k) : std::string(); };
  RelayTarget t;
  t.url = flag("--relay");
  t.pin = flag("--pin");
  t.token.token_file = flag("--operator-token-file");
  if (!flag("--relay-info").empty()) {
    auto text = vq::cliutil::ReadFile(flag("--relay-info"));
    if (!text) return text.error();
    json j = json::parse(*text, nullptr, false);
    auto get = [&](const char* k) -> std::string {
      return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
    };
    if (t.url.empty()) t.url = get("relay_url");
    if (t.pin.empty()) t.pin = get("tls_pin");
    if (t.url.empty()) return Error(flag("--relay-info") + " is not a relay.json");
  }
  if (!t.token.token_file.empty())
    t.token.token_file = vq::cliutil::AbsolutePath(t.token.token_file);
  if (!t.url.empty() && (!t.token.token_file.empty() || !need_token)) return t;

  VQ_ASSIGN_OR_RETURN(std::string path, ProfilePathFrom(flags));
  auto profile = vq::opclient::LoadOperatorProfile(path);
  if (!profile) {
    if (!t.url.empty() && profile.error().kind() == vq::ErrorKind::not_found) {
      return Error("no operator token for " + t.url +
                   ": pass --operator-token-file, or make a profile with \"vq-operator "
                   "profile set\"");
    }
    return profile.error();
  }
  if (t.url.empty()) {
    t.url = profile->RelayURL;
    t.pin = profile->TLSPin;
  } else if (t.url != profile->RelayURL) {
    // The profile's token belongs to its own relay; sending it elsewhere would hand
    // it to a stranger.
    return Error("the operator profile " + path + " is for " + profile->RelayURL + ", not " +
                 t.url + ": pass --operator-token-file for that relay");
  }
  if (t.token.token_file.empty()) t.token.profile_path = path;
  return t;
}

std::string HostAlias(const Folder& p) { return "vq-" + p.peer_id; }

// The session's ticket opened: the host's known_hosts line.
Result<std::string> KnownHostsLine(const Folder& p, std::string* session_id = nullptr) {
  VQ_ASSIGN_OR_RETURN(auto client, ClientFor(p));
  auto s = client->Session(vq::Context(), p.peer_id);
  if (!s) return Error(vq::opclient::Explain(s.error()));
  auto ticket = vq::operatorlib::OpenTicket(p.pair_key, p.peer_id, s->SessionID, s->TicketCipher);
  if (!ticket) {
    return Error::Wrap("the session ticket does not open with this invitation's pair key: %w",
                       ticket.error());
  }
  if (ticket->Protocol != "velmoro-quist-ssh-v1") {
    return Error("the session ticket names protocol \"" + ticket->Protocol +
                 "\", not velmoro-quist-ssh-v1");
  }
  auto blob = vq::base64url::Decode(ticket->HostPubKey);
  if (!blob || !vq::proto::ValidateEd25519SSHPubKey(ticket->HostPubKey)) {
    return Error("the session ticket carries no valid ed25519 host key");
  }
  if (auto exp = vq::rfc3339::Parse(ticket->ExpiresAt);
      exp && *exp < std::chrono::system_clock::now()) {
    return Error("the session ticket expired at " + ticket->ExpiresAt);
  }
  if (session_id != nullptr) *session_id = s->SessionID;
  return HostAlias(p) + " ssh-ed25519 " + vq::base64std::Encode(*blob) + "\n";
}

// The ssh options that reach the host: user, key, pinned host key, the relay.
Result<std::vector<std::string>> SshOptions(const Folder& p, const std::string& identity) {
  VQ_ASSIGN_OR_RETURN(std::string line, KnownHostsLine(p));
  std::string kh = p.dir + "/known_hosts";
  VQ_TRY(vq::cliutil::WriteSecretFile(kh, line));
  std::string key = identity.empty() ? p.identity : identity;
  if (key.empty()) return Error("no private key: pass --identity KEY");
  if (::access(key.c_str(), R_OK) != 0) {
    return Error("cannot read the private key " + key + ": " + std::strerror(errno));
  }
  std::string proxy = ShellQuoteForSsh(SelfPath()) + " proxy --dir " + ShellQuoteForSsh(p.dir);
  return std::vector<std::string>{
      "-o", std::string("User=") + kUser,
      "-i", key,
      "-o", "IdentitiesOnly=yes",
      "-o", "PasswordAuthentication=no",
      "-o", "KbdInteractiveAuthentication=no",
      "-o", "UserKnownHostsFile=" + kh,
      "-o", "GlobalKnownHostsFile=/dev/null",
      "-o", "StrictHostKeyChecking=yes",
      "-o", "HostKeyAlgorithms=ssh-ed25519",
      "-o", "CheckHostIP=no",
      "-o", "UpdateHostKeys=no",
      "-o", "ProxyCommand=" + proxy,
  };
}

// Splits ssh-style arguments into options (with their values) and the rest.
void SplitSshArgs(const std::vector<std::string>& in, const std::string& valued,
                  std::vector<std::string>* opts, std::vector<std::string>* rest) {
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s.size() < 2 || s[0] != '-') break;
    opts->push_back(s);
    if (s.size() == 2 && valued.find(s[1]) != std::string::npos && i + 1 < in.size()) {
      opts->push_back(in[++i]);
    }
  }
  for (; i < in.size(); ++i) rest->push_back(in[i]);
}

[[noreturn]] void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> c;
  for (const auto& s : argv) c.push_back(const_cast<char*>(s.c_str()));
  c.push_back(nullptr);
  ::execvp(c[0], c.data());
  std::fprintf(stderr, "vq-operator: cannot run %s: %s (is openssh-client installed?)\n", c[0],
               std::strerror(errno));
  std::_Exit(127);
}

int CmdInvite(int argc, char** argv) {
  auto a = ParseArgs(argc, argv, 2,
                     {"--profile", "--relay-info", "--relay", "--pin", "--operator-token-file",
                      "--key", "--alias", "--valid", "--dir"},
                     {"--no-register", "--force"}, true);
  if (!a) return UsageError("invite", a.error().message());
  if (a->help) return std::fputs(kInviteUsage, stdout), 0;
  auto flag = [&](const char* k) { return a->flags.count(k) ? a->flags.at(k) : std::string(); };
  if (flag("--key").empty()) return UsageError("invite", "--key KEY.pub is required");
  if (flag("--alias").empty()) return UsageError("invite", "--alias TEXT is required");
  bool reg = !a->flags.count("--no-register");
  auto target = ResolveRelay(a->flags, reg);
  if (!target) return Fail(target.error().message());
  auto valid = vq::cliutil::ParseDuration(flag("--valid").empty() ? "24h" : flag("--valid"));
  if (!valid) return UsageError("invite", "--valid: " + valid.error().message());

  std::string key_path = vq::cliutil::AbsolutePath(flag("--key"));
  auto key_text = vq::cliutil::ReadFile(key_path);
  if (!key_text) return Fail(key_text.error().message());
  std::string line = Trim(*key_text);
  auto sp1 = line.find(' ');
  if (line.rfind("ssh-ed25519 ", 0) != 0) {
    return Fail(key_path +
                " is not an ed25519 public key (\"ssh-ed25519 AAAA...\"); make one "
                "with: ssh-keygen -t ed25519");
  }
  std::string b64 = line.substr(sp1 + 1);
  b64 = b64.substr(0, b64.find(' '));
  auto blob = vq::base64std::Decode(b64);
  std::string op_key = blob ? vq::base64url::Encode(*blob) : "";
  if (!blob || !vq::proto::ValidateEd25519SSHPubKey(op_key)) {
    return Fail(key_path + " holds a damaged ed25519 public key");
  }
  std::string identity;
  if (key_path.size() > 4 && key_path.substr(key_path.size() - 4) == ".pub") {
    identity = key_path.substr(0, key_path.size() - 4);
  }
  if (identity.empty() || ::access(identity.c_str(), R_OK) != 0) {
    std::fprintf(stderr,
                 "vq-operator: note: no private key beside %s; pass --identity to ssh later\n",
                 key_path.c_str());
    identity.clear();
  }

  std::string dir = vq::cliutil::AbsolutePath(flag("--dir").empty() ? DefaultDir() : flag("--dir"));
  if (::access((dir + "/operator.json").c_str(), F_OK) == 0 && !a->flags.count("--force")) {
    return Fail(dir + " already holds an invitation (operator.json); use another --dir or --force");
  }
  vq::operatorlib::InvitationParams params;
  params.Alias = flag("--alias");
  params.RelayURL = target->url;
  params.TLSPin = target->pin;
  params.OperatorPubKey = op_key;
  params.ExpiresAt =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + *valid);
  auto inv = vq::operatorlib::MakeInvitation(params);
  if (!inv) return Fail("cannot make the invitation: " + inv.error().message());

  if (reg) {
    auto client = ClientFor(inv->RelayURL, inv->TLSPin, target->token);
    if (!client) return Fail(client.error().message());
    auto st =
        (*client)->RegisterInvitation(vq::Context(), inv->PeerID, inv->ClaimToken, inv->ExpiresAt);
    if (!st) {
      return Fail("registering at the relay: " + vq::opclient::Explain(st.error(), inv->RelayURL));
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
    if (auto st = vq::cliutil::WriteSecretFile(dir + "/" + name, data); !st) {
      return Fail(st.error().message());
    }
  }
  std::fprintf(stderr, "vq-operator: invitation %s for \"%s\" valid until %s%s; files in %s\n",
               inv->PeerID.c_str(), inv->Alias.c_str(), inv->ExpiresAt.c_str(),
               reg ? ", registered at the relay" : "", dir.c_str());
  std::printf("%s\n", code.c_str());
  return 0;
}

int CmdKnownHosts(int argc, char** argv) {
  auto a = ParseArgs(argc, argv, 2, {"--dir", "--write"}, {}, true);
  if (!a) return UsageError("known-hosts", a.error().message());
  if (a->help) return std::fputs(kKnownHostsUsage, stdout), 0;
  auto p = LoadFolder(a->flags.count("--dir") ? a->flags["--dir"] : DefaultDir());
  if (!p) return Fail(p.error().message());
  auto line = KnownHostsLine(*p);
  if (!line) return Fail(line.error().message());
  if (a->flags.count("--write")) {
    if (auto st = vq::proto::WriteFileAtomic(a->flags["--write"], *line, 0600); !st) {
      return Fail(st.error().message());
    }
    return 0;
  }
  std::fputs(line->c_str(), stdout);
  return 0;
}

int CmdSshOrSftp(int argc, char** argv, bool sftp) {
  const char* cmd = sftp ? "sftp" : "ssh";
  auto a = ParseArgs(argc, argv, 2, {"--dir", "--identity"}, {}, false);
  if (!a) return UsageError(cmd, a.error().message());
  if (a->help) return std::fputs(sftp ? kSftpUsage : kSshUsage, stdout), 0;
  auto p = LoadFolder(a->flags.count("--dir") ? a->flags["--dir"] : DefaultDir());
  if (!p) return Fail(p.error().message());
  std::vector<std::string> opts, rest;
  // OpenSSH's flags that take a value.
  SplitSshArgs(a->rest, sftp ? "BbcDFiJloPRSs" : "BbcDEeFIiJLlmOoPpQRSWw", &opts, &rest);
  if (sftp && !rest.empty()) {
    return UsageError(cmd, "unexpected argument " + rest[0] + " (the host is implied)");
  }
  auto base = SshOptions(*p, a->flags.count("--identity") ? a->flags["--identity"] : "");
  if (!base) return Fail(base.error().message());
  std::vector<std::string> argvv = {cmd};
  argvv.insert(argvv.end(), base->begin(), base->end());
  argvv.insert(argvv.end(), opts.begin(), opts.end());
  argvv.push_back(HostAlias(*p));
  if (!sftp) argvv.insert(argvv.end(), rest.begin(), rest.end());
  std::fflush(stdout);
  Exec(argvv);
}

int CmdScreenshot(int argc, char** argv) {
  auto a = ParseArgs(argc, argv, 2,
                     {"--dir", "--identity", "--out", "--output", "--format", "--max-width",
                      "--quality", "--display"},
                     {}, false);
  if (!a) return UsageError("screenshot", a.error().message());
  if (a->help) return std::fputs(kShotUsage, stdout), 0;
  auto flag = [&](const char* k) { return a->flags.count(k) ? a->flags.at(k) : std::string(); };
  ojson req = ojson::object();
  std::string format = flag("--format").empty() ? "png" : flag("--format");
  if (format == "jpg") format = "jpeg";
  if (format != "png" && format != "jpeg") {
    return UsageError("screenshot", "--format must be png or jpeg");
  }
  req["format"] = format;
  for (const char* k : {"--max-width", "--quality"}) {
    if (flag(k).empty()) continue;
    try {
      std::size_t used = 0;
      long v = std::stol(flag(k), &used);
      if (used != flag(k).size() || v <= 0 || v > 100000) throw 1;
      req[std::string(k + 2) == "max-width" ? "max_width" : "quality"] = v;
    } catch (...) {
      return UsageError("screenshot", std::string(k) + " wants a positive number");
    }
  }
  if (!flag("--display").empty()) req["display"] = flag("--display");
  std::string out = !flag("--out").empty() ? flag("--out") : flag("--output");
  if (out.empty()) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "screenshot-%Y%m%d-%H%M%S", &tm);
    out = std::string(buf) + (format == "png" ? ".png" : ".jpg");
  }
  auto p = LoadFolder(flag("--dir").empty() ? DefaultDir() : flag("--dir"));
  if (!p) return Fail(p.error().message());
  std::vector<std::string> opts, rest;
  SplitSshArgs(a->rest, "BbcDEeFIiJLlmOoPpQRSWw", &opts, &rest);
  if (!rest.empty()) return UsageError("screenshot", "unexpected argument " + rest[0]);
  auto base = SshOptions(*p, flag("--identity"));
  if (!base) return Fail(base.error().message());
  std::vector<std::string> argvv = {"ssh"};
  argvv.insert(argvv.end(), base->begin(), base->end());
  argvv.insert(argvv.end(), opts.begin(), opts.end());
  argvv.insert(argvv.end(), {"-T", "-s", HostAlias(*p), kScreenshotSubsystem});

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    Exec(argvv);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  std::string line = req.dump() + "\n";
  [[maybe_unused]] ssize_t w = ::write(in_pipe[1], line.data(), line.size());
  ::close(in_pipe[1]);
  std::string data;
  char buf[65536];
  bool too_much = false;
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kScreenshotLimit + 8192) {
      too_much = true;
      break;
    }
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_much) return Fail("the host sent more than a screenshot can hold");
  auto nl = data.find('\n');
  if (nl == std::string::npos) {
    return Fail("no screenshot reply from the host (ssh exit status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  }
  json resp = json::parse(data.substr(0, nl), nullptr, false);
  if (!resp.is_object() || !resp.contains("ok") || !resp["ok"].is_boolean()) {
    return Fail("the host's screenshot reply is not JSON: " +
                data.substr(0, std::min<std::size_t>(nl, 200)));
  }
  auto str = [&](const char* k) {
    return resp.contains(k) && resp[k].is_string() ? resp[k].get<std::string>() : std::string();
  };
  auto num = [&](const char* k) -> long long {
    return resp.contains(k) && resp[k].is_number_integer() ? resp[k].get<long long>() : -1;
  };
  if (!resp["ok"].get<bool>()) {
    return Fail("the host refused the screenshot: " + str("code") + ": " + str("message"));
  }
  std::string image = data.substr(nl + 1);
  if (num("bytes") < 0 || static_cast<std::size_t>(num("bytes")) != image.size()) {
    return Fail("the screenshot arrived incomplete: " + std::to_string(image.size()) + " of " +
                std::to_string(num("bytes")) + " bytes");
  }
  std::string digest = vq::hex::Encode(vq::proto::Sha256(image));
  if (digest != str("sha256")) {
    return Fail("the screenshot's SHA-256 does not match (got " + digest + ", announced " +
                str("sha256") + ")");
  }
  if (auto st = vq::proto::WriteFileAtomic(vq::cliutil::AbsolutePath(out), image, 0600); !st) {
    return Fail(st.error().message());
  }
  std::printf("%s: %s %lldx%lld, %zu bytes, sha256 %s, captured %s\n", out.c_str(),
              str("format").c_str(), num("width"), num("height"), image.size(), digest.c_str(),
              str("captured_at").c_str());
  return 0;
}

int CmdEnd(int argc, char** argv) {
  auto a = ParseArgs(argc, argv, 2, {"--dir"}, {}, true);
  if (!a) return UsageError("end", a.error().message());
  if (a->help) return std::fputs(kEndUsage, stdout), 0;
  auto p = LoadFolder(a->flags.count("--dir") ? a->flags["--dir"] : DefaultDir());
  if (!p) return Fail(p.error().message());
  auto client = ClientFor(*p);
  if (!client) return Fail(client.error().message());
  auto st = (*client)->EndSession(vq::Context(), p->peer_id);
  if (!st) return Fail(vq::opclient::Explain(st.error()));
  std::printf("session of %s ended\n", p->peer_id.c_str());
  return 0;
}

// "--token -": the token from standard input, so it never shows in the process list
// or the shell's history.
Result<std::string> TokenFromStdin() {
  std::string text;
  // At a terminal: asked for, not echoed, one line.
  struct termios saved {};
  bool tty = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    std::fputs("operator token (not shown): ", stderr);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  struct Restore {
    bool tty;
    struct termios saved;
    ~Restore() {
      if (!tty) return;
      ::tcsetattr(0, TCSAFLUSH, &saved);
      std::fputs("\n", stderr);
    }
  } restore{tty, saved};
  char buf[4096];
  for (;;) {
    if (tty && text.find('\n') != std::string::npos) break;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error(std::string("reading the token from standard input: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A token is one short line; more is not a token.
    if (text.size() > 4096) return Error("standard input holds more than a token");
  }
  return vq::opclient::TrimToken(text);
}

int CmdProfile(int argc, char** argv) {
  std::string sub = argc > 2 ? argv[2] : "";
  if (sub == "-h" || sub == "--help") return std::fputs(kProfileUsage, stdout), 0;
  if (sub != "set" && sub != "show" && sub != "path") {
    return UsageError(
        "profile", sub.empty() ? "say set, show or path" : "unknown sub-command \"" + sub + "\"");
  }
  auto a = ParseArgs(
      argc, argv, 3,
      sub == "set" ? std::vector<std::string>{"--profile", "--relay", "--pin", "--relay-info",
                                              "--token-file", "--token"}
                   : std::vector<std::string>{"--profile"},
      sub == "set" ? std::vector<std::string>{"--no-check"} : std::vector<std::string>{}, true);
  if (!a) return UsageError("profile", a.error().message());
  if (a->help) return std::fputs(kProfileUsage, stdout), 0;
  auto flag = [&](const char* k) { return a->flags.count(k) ? a->flags.at(k) : std::string(); };
  auto path = ProfilePathFrom(a->flags);
  if (!path) return Fail(path.error().message());
  if (sub == "path") return std::printf("%s\n", path->c_str()), 0;
  if (sub == "show") {
    auto p = vq::opclient::LoadOperatorProfile(*path);
    if (!p) return Fail(p.error().message());
    std::printf(
        "profile         %s\nrelay_url       %s\ntls_pin         %s\n"
        "operator_token  (set, not shown)\n",
        path->c_str(), p->RelayURL.c_str(), p->TLSPin.c_str());
    return 0;
  }

  vq::opclient::OperatorProfile p;
  p.RelayURL = flag("--relay");
  p.TLSPin = flag("--pin");
  if (!flag("--relay-info").empty()) {
    auto text = vq::cliutil::ReadFile(flag("--relay-info"));
    if (!text) return Fail(text.error().message());
    json j = json::parse(*text, nullptr, false);
    auto get = [&](const char* k) -> std::string {
      return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
    };
    if (p.RelayURL.empty()) p.RelayURL = get("relay_url");
    if (p.TLSPin.empty()) p.TLSPin = get("tls_pin");
  }
  if (p.RelayURL.empty()) return UsageError("profile", "--relay URL (or --relay-info) is required");
  if (p.TLSPin.empty()) return UsageError("profile", "--pin PIN (or --relay-info) is required");
  if (a->flags.count("--token-file") == a->flags.count("--token")) {
    return UsageError("profile", "give the token either by --token-file FILE or by --token -");
  }
  if (a->flags.count("--token")) {
    if (flag("--token") != "-") {
      return UsageError("profile",
                        "--token takes only \"-\" (standard input): a token on the command "
                        "line shows in the process list");
    }
    auto t = TokenFromStdin();
    if (!t) return Fail(t.error().message());
    p.Token = *t;
  } else {
    auto t = vq::cliutil::ReadSecretFile(flag("--token-file"));
    if (!t) return Fail(t.error().message());
    p.Token = vq::opclient::TrimToken(*t);
  }
  if (auto st = vq::opclient::ValidateOperatorProfile(p); !st) return Fail(st.error().message());

  std::string checked;
  if (!a->flags.count("--no-check")) {
    auto client = vq::opclient::RelayClient::New(p.RelayURL, p.TLSPin, p.Token);
    if (!client) return Fail(client.error().message());
    auto peers = (*client)->Peers(vq::Context());
    if (!peers) {
      return Fail(vq::opclient::Explain(peers.error(), p.RelayURL) + "; profile not saved");
    }
    checked = ", the relay accepts it (" + std::to_string(peers->size()) + " peers)";
  }
  if (auto st = vq::opclient::SaveOperatorProfile(*path, p); !st) {
    return Fail(st.error().message());
  }
  std::printf("operator profile %s saved for %s%s\n", path->c_str(), p.RelayURL.c_str(),
              checked.c_str());
  return 0;
}

int CmdSessions(int argc, char** argv) {
  std::vector<std::string> valued = kRelayFlags;
  auto a = ParseArgs(argc, argv, 2, valued, {"--json"}, true);
  if (!a) return UsageError("sessions", a.error().message());
  if (a->help) return std::printf("%s%s", kSessionsUsage, kRelayFlagsUsage), 0;
  auto target = ResolveRelay(a->flags);
  if (!target) return Fail(target.error().message());
  auto client = ClientFor(target->url, target->pin, target->token);
  if (!client) return Fail(client.error().message());
  auto rows = (*client)->Peers(vq::Context());
  if (!rows) return Fail(vq::opclient::Explain(rows.error(), target->url));
  if (a->flags.count("--json")) {
    std::printf("%s\n", vq::opclient::EncodePeerListJSON(*rows).c_str());
  } else if (rows->empty()) {
    std::printf("no peers at %s yet: \"vq-operator invite\" makes one\n", target->url.c_str());
  } else {
    std::fputs(vq::opclient::FormatPeerTable(*rows).c_str(), stdout);
  }
  return 0;
}

int CmdRevoke(int argc, char** argv) {
  auto a = ParseArgs(argc, argv, 2, kRelayFlags, {}, false);
  if (!a) return UsageError("revoke", a.error().message());
  if (a->help) return std::printf("%s%s", kRevokeUsage, kRelayFlagsUsage), 0;
  if (a->rest.size() != 1 || a->rest[0].rfind("-", 0) == 0) {
    return UsageError("revoke", a->rest.empty() ? "which peer? (vq-operator revoke PEER)"
                                                : "unexpected argument " + a->rest.back());
  }
  const std::string& peer = a->rest[0];
  auto target = ResolveRelay(a->flags);
  if (!target) return Fail(target.error().message());
  auto client = ClientFor(target->url, target->pin, target->token);
  if (!client) return Fail(client.error().message());
  if (auto st = (*client)->Revoke(vq::Context(), peer); !st) {
    return Fail("revoking " + peer + ": " + vq::opclient::Explain(st.error(), target->url));
  }
  std::printf("peer %s revoked: its session ends and the relay refuses it from now on\n",
              peer.c_str());
  return 0;
}

int CmdPackage(int argc, char** argv) {
  auto a = ParseArgs(argc, argv, 2, {"--dir", "--exe", "--out"}, {}, true);
  if (!a) return UsageError("package", a.error().message());
  if (a->help) return std::fputs(kPackageUsage, stdout), 0;
  if (!a->flags.count("--exe")) return UsageError("package", "--exe FILE is required");
  std::string dir = a->flags.count("--dir") ? a->flags["--dir"] : DefaultDir();
  auto json = vq::cliutil::ReadSecretFile(dir + "/invite.json");
  if (!json) return Fail(json.error().message());
  vq::proto::Invitation inv;
  if (auto st = vq::proto::DecodeStrictJSON(*json, vq::proto::kInviteFileLimit, inv); !st) {
    return Fail(dir + "/invite.json: " + st.error().message());
  }
  if (auto st = vq::proto::ValidateInvitation(inv, true); !st) {
    return Fail(dir + "/invite.json: " + st.error().message());
  }
  auto program = vq::cliutil::ReadFile(a->flags["--exe"]);
  if (!program) return Fail(program.error().message());
  if (program->rfind("MZ", 0) != 0) return Fail(a->flags["--exe"] + " is not a Windows program");
  auto zip = vq::helppackage::MakeHelpPackage(inv, *json, *program, std::time(nullptr));
  if (!zip) return Fail(zip.error().message());
  std::string out = a->flags.count("--out") ? a->flags["--out"]
                                            : dir + "/velmoro-quist-host-" + inv.PeerID + ".zip";
  if (auto st = vq::cliutil::WriteSecretFile(out, *zip); !st) return Fail(st.error().message());
  std::printf("%s\n", out.c_str());
  return 0;
}

int CmdProxy(int argc, char** argv) {
  auto a = ParseArgs(argc, argv, 2, {"--dir"}, {}, true);
  if (!a) return UsageError("proxy", a.error().message());
  if (a->help) return std::fputs(kProxyUsage, stdout), 0;
  auto p = LoadFolder(a->flags.count("--dir") ? a->flags["--dir"] : DefaultDir());
  if (!p) return Fail(p.error().message());
  auto client = ClientFor(*p);
  if (!client) return Fail(client.error().message());
  auto conn = (*client)->OpenTunnel(vq::Context(), p->peer_id);
  if (!conn) return Fail(vq::opclient::Explain(conn.error()));
  // The tunnel comes as the TLS connection and the bytes read behind the relay's
  // reply; both directions then run on this thread.
  auto* buffered = dynamic_cast<vq::sshcore::bufferedConn*>(conn->get());
  auto tls = buffered ? std::dynamic_pointer_cast<vq::tlscfg::TlsConn>(buffered->inner()) : nullptr;
  if (tls == nullptr) return Fail("the relay tunnel is not a TLS connection");
  auto st = vq::tlsbridge::Bridge(vq::tlsbridge::FdEnd{.in = 0, .out = 1},
                                  vq::tlsbridge::TlsEnd{tls, buffered->TakeBuffered()});
  // ssh learns of the host's end from the end of its input, closed by now.
  std::_Exit(st ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs(kMainUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return std::fputs(kMainUsage, stdout), 0;
  if (cmd == "invite") return CmdInvite(argc, argv);
  if (cmd == "known-hosts") return CmdKnownHosts(argc, argv);
  if (cmd == "ssh") return CmdSshOrSftp(argc, argv, false);
  if (cmd == "sftp") return CmdSshOrSftp(argc, argv, true);
  if (cmd == "screenshot") return CmdScreenshot(argc, argv);
  if (cmd == "end") return CmdEnd(argc, argv);
  if (cmd == "sessions") return CmdSessions(argc, argv);
  if (cmd == "revoke") return CmdRevoke(argc, argv);
  if (cmd == "profile") return CmdProfile(argc, argv);
  if (cmd == "proxy") return CmdProxy(argc, argv);
  if (cmd == "package") return CmdPackage(argc, argv);
  std::fprintf(stderr, "vq-operator: unknown command \"%s\"\n\n%s", cmd.c_str(), kMainUsage);
  return 2;
}
