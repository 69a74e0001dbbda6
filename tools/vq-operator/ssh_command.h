// The OpenSSH client's command line that reaches a host through the relay: user,
// key, the session's pinned host key and "vq-operator proxy" as ProxyCommand. Every
// path is written so that the client's option parser, its "%" tokens and, for the
// ProxyCommand, whatever starts the proxy (the POSIX shell; on Windows the program's
// own command-line parsing) give back exactly that path: blanks, quotes, Chinese
// user names and long paths included.
//
//   SshTarget t{.identity = key, .known_hosts = dir + "/known_hosts", .self = exe, .dir = dir};
//   VQ_ASSIGN_OR_RETURN(std::vector<std::string> opts, SshOptions(t, SshFlavor::windows));
//
// Pure text: the same on every platform, so both flavours are tested anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vq::opclient {

// Whose client runs: OpenSSH on POSIX (ProxyCommand through /bin/sh) or the Windows
// port (ProxyCommand started as a Windows command line, paths with either slash).
enum class SshFlavor { posix, windows };

// A path as the value of "-o Key=value" (IdentityFile, UserKnownHostsFile):
// "%" doubled, as the client expands its tokens there; in double quotes, with "\" and
// '"' escaped, when it holds a blank or a quote (the client splits values at blanks).
// On Windows "\" becomes "/", which the client takes as a separator too, so no escape
// can eat one. A path holding "${" (the client would read an environment variable) or
// a line break cannot be written and is refused.
Result<std::string> SshConfigPath(std::string_view path, SshFlavor flavor);

// One word of a POSIX shell command, single-quoted.
std::string PosixShellWord(std::string_view s);

// One argument of a Windows command line, quoted as CommandLineToArgvW and the C
// runtime read it back: unquoted when it holds no blank or quote, else in double
// quotes with the backslashes before a quote (and before the closing one) doubled.
std::string WindowsArg(std::string_view s);
// The whole command line of argv, arguments joined by one blank.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

// The ProxyCommand "SELF proxy --dir DIR", "%" doubled for the client's tokens.
Result<std::string> ProxyCommand(std::string_view self, std::string_view dir, SshFlavor flavor);

struct SshTarget {
  std::string user;         // the account on the host
  std::string identity;     // the operator's private key
  std::string known_hosts;  // the session's known_hosts file
  std::string self;         // this program, for the ProxyCommand
  std::string dir;          // the operator folder the proxy works on
};

// The client's options for the target: user, key and nothing else (as IdentityFile:
// "-i" looks for the file before expanding its "%" tokens, so no spelling of a path
// with "%" passes both), the pinned host
// key only (no global known_hosts: /dev/null on POSIX; on Windows, which has none,
// the session's file once more), no password, the relay as ProxyCommand.
Result<std::vector<std::string>> SshOptions(const SshTarget& t, SshFlavor flavor);

}  // namespace vq::opclient
