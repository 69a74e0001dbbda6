#include "tools/vq-operator/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/base64url.h"
#include "internal/base/env.h"
#include "internal/base/fs.h"
#include "internal/base/rfc3339.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/crypto.h"
#include "tools/cliutil/cliutil.h"
#include "tools/vq-operator/operator_profile.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

using json = nlohmann::json;

constexpr const char* kUser = "quillan";

Result<std::string> readToken(const TokenSource& src) {
  if (!src.token_file.empty()) {
    auto token = vq::cliutil::ReadSecretFile(src.token_file);
    if (!token) return Error::Wrap("operator token: %w", token.error());
    std::string t = TrimToken(*token);
    if (t.empty()) return Error("operator token file " + src.token_file + " is empty");
    return t;
  }
  VQ_ASSIGN_OR_RETURN(auto profile, LoadOperatorProfile(src.profile_path));
  return profile.Token;
}

}  // namespace

int fail(const std::string& msg) {
  std::fprintf(stderr, "vq-operator: %s\n", msg.c_str());
  return 1;
}

int usageError(const std::string& cmd, const std::string& msg) {
  std::fprintf(stderr, "vq-operator %s: %s\n(see vq-operator %s --help)\n", cmd.c_str(),
               msg.c_str(), cmd.c_str());
  return 2;
}

std::string defaultDir() {
  std::string e = vq::env::Get("VQ_OPERATOR_DIR");
  if (!e.empty()) return e;
  auto d = defaultOperatorDir();
  return d ? *d : ".";
}

// The folder this program is in.
std::string selfDir() { return std::string(vq::fs::DirName(selfPath())); }

// `valued` are our flags that take a value, `bools` those that do not. Anything
// else is left in `rest` untouched (for ssh and sftp) unless `strict`.
Result<Args> parseArgs(int argc, char** argv, int from, const std::vector<std::string>& valued,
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

Result<Folder> loadFolder(const std::string& dir_arg) {
  Folder p;
  p.dir = vq::cliutil::AbsolutePath(dir_arg);
  std::string path = joinPath(p.dir, "operator.json");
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

Result<std::unique_ptr<RelayClient>> clientFor(const std::string& url, const std::string& pin,
                                               const TokenSource& src) {
  VQ_ASSIGN_OR_RETURN(std::string token, readToken(src));
  return RelayClient::New(url, pin, token);
}

Result<std::unique_ptr<RelayClient>> clientFor(const Folder& p) {
  return clientFor(p.relay_url, p.tls_pin, TokenSource{p.token_file, p.profile_path});
}

Result<std::string> profilePathFrom(const std::map<std::string, std::string>& flags) {
  if (auto it = flags.find("--profile"); it != flags.end()) {
    return vq::cliutil::AbsolutePath(it->second);
  }
  return DefaultProfilePath();
}

Result<RelayTarget> resolveRelay(const std::map<std::string, std::string>& flags, bool need_token) {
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

  VQ_ASSIGN_OR_RETURN(std::string path, profilePathFrom(flags));
  auto profile = LoadOperatorProfile(path);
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

std::string hostAlias(const Folder& p) { return "vq-" + p.peer_id; }

// The session's ticket opened: the host's known_hosts line.
Result<std::string> knownHostsLine(const Folder& p, std::string* session_id) {
  VQ_ASSIGN_OR_RETURN(auto client, clientFor(p));
  auto s = client->Session(vq::Context(), p.peer_id);
  if (!s) return Error(Explain(s.error()));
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
  return hostAlias(p) + " ssh-ed25519 " + vq::base64std::Encode(*blob) + "\n";
}

// The ssh options that reach the host: user, key, pinned host key, the relay.
Result<std::vector<std::string>> sshOptions(const Folder& p, const std::string& identity) {
  VQ_ASSIGN_OR_RETURN(std::string line, knownHostsLine(p));
  std::string kh = joinPath(p.dir, "known_hosts");
  VQ_TRY(vq::cliutil::WriteSecretFile(kh, line));
  std::string key = identity.empty() ? p.identity : identity;
  if (key.empty()) return Error("no private key: pass --identity KEY");
  VQ_TRY(checkPrivateKey(key));
  return SshOptions(
      {.user = kUser, .identity = key, .known_hosts = kh, .self = selfPath(), .dir = p.dir},
      kSshFlavor);
}

// Splits ssh-style arguments into options (with their values) and the rest.
void splitSshArgs(const std::vector<std::string>& in, const std::string& valued,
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

}  // namespace vq::opclient
