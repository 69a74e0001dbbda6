// The commands of vq-operator, one file each (cmd_*.cpp), and what they share: the
// command line, the operator folder that "invite" fills, the relay a command works
// with and the OpenSSH client's options. Internal to the tool.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "tools/vq-operator/relay_client.h"

namespace vq::opclient {

// Each command's entry point: argv[1] is the command's name, its own arguments
// follow; the result is the process's exit status.
int cmdInvite(int argc, char** argv);
int cmdKnownHosts(int argc, char** argv);
int cmdSshOrSftp(int argc, char** argv, bool sftp);
int cmdScreenshot(int argc, char** argv);
int cmdEnd(int argc, char** argv);
int cmdProfile(int argc, char** argv);
int cmdSessions(int argc, char** argv);
int cmdRevoke(int argc, char** argv);
int cmdPackage(int argc, char** argv);
int cmdKit(int argc, char** argv);
int cmdProxy(int argc, char** argv);

// "vq-operator: MSG" on standard error; 1.
int fail(const std::string& msg);
// A command line the command cannot take, with a pointer to its --help; 2.
int usageError(const std::string& cmd, const std::string& msg);

// The operator folder when --dir names none: $VQ_OPERATOR_DIR, else the system's.
std::string defaultDir();
// The folder this program is in.
std::string selfDir();

// Arguments: our own flags (with values) taken out, the rest kept in order.
struct Args {
  std::map<std::string, std::string> flags;
  std::vector<std::string> rest;
  bool help = false;
};

// `valued` are our flags that take a value, `bools` those that do not. Anything
// else is left in `rest` untouched (for ssh and sftp) unless `strict`.
Result<Args> parseArgs(int argc, char** argv, int from, const std::vector<std::string>& valued,
                       const std::vector<std::string>& bools, bool strict);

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

Result<Folder> loadFolder(const std::string& dir_arg);

// Where the relay's operator token comes from: its own file
// (--operator-token-file) or the operator profile.
struct TokenSource {
  std::string token_file;
  std::string profile_path;
};

Result<std::unique_ptr<RelayClient>> clientFor(const std::string& url, const std::string& pin,
                                               const TokenSource& src);
Result<std::unique_ptr<RelayClient>> clientFor(const Folder& p);

// The relay a command works with, as its flags name it or, without any, as the
// operator profile says.
struct RelayTarget {
  std::string url;
  std::string pin;
  TokenSource token;
};

inline constexpr const char* kRelayFlagsUsage =
    R"(relay (default: the operator profile, see "vq-operator profile --help"):
  --profile FILE            another operator profile
  --relay-info FILE         the relay.json vq-relay serve wrote: its URL and pin
  --relay URL --pin HEX     the relay and its pin, with
  --operator-token-file F   the operator token (default: the profile's, for the same relay)
)";

inline const std::vector<std::string> kRelayFlags = {"--profile", "--relay-info", "--relay",
                                                     "--pin", "--operator-token-file"};

// The operator profile that --profile names, else the default one.
Result<std::string> profilePathFrom(const std::map<std::string, std::string>& flags);
Result<RelayTarget> resolveRelay(const std::map<std::string, std::string>& flags,
                                 bool need_token = true);

// The name ssh knows the host by: "vq-PEER".
std::string hostAlias(const Folder& p);
// The session's ticket opened: the host's known_hosts line.
Result<std::string> knownHostsLine(const Folder& p, std::string* session_id = nullptr);
// The ssh options that reach the host: user, key, pinned host key, the relay.
Result<std::vector<std::string>> sshOptions(const Folder& p, const std::string& identity);
// Splits ssh-style arguments into options (with their values) and the rest.
void splitSshArgs(const std::vector<std::string>& in, const std::string& valued,
                  std::vector<std::string>* opts, std::vector<std::string>* rest);

}  // namespace vq::opclient
