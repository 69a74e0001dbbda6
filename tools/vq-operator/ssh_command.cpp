#include "tools/vq-operator/ssh_command.h"

namespace vq::opclient {
namespace {

// What the client cannot be given back verbatim: "${" starts an environment
// variable in its paths (no escape exists for it), and its options end at a line.
Status checkWritable(std::string_view path) {
  if (path.empty()) return Error("an empty path");
  if (path.find("${") != std::string_view::npos) {
    return Error("the path " + std::string(path) +
                 " holds \"${\", which ssh reads as an environment variable: move it elsewhere");
  }
  if (path.find_first_of("\r\n") != std::string_view::npos) {
    return Error("the path " + std::string(path) + " holds a line break");
  }
  return Ok();
}

std::string doublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

Result<std::string> SshConfigPath(std::string_view path, SshFlavor flavor) {
  VQ_TRY(checkWritable(path));
  std::string p(path);
  if (flavor == SshFlavor::windows) {
    for (char& c : p) c = c == '\\' ? '/' : c;
  }
  p = doublePercent(p);
  if (p.find_first_of(" \t\"'\\") == std::string::npos) return p;
  // The client's argument splitter takes \\, \" and \' inside double quotes; any
  // other backslash stays as it is, but escaping every one is read back the same.
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string PosixShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string WindowsArg(std::string_view s) {
  if (!s.empty() && s.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each is doubled and the quote
    // escaped; elsewhere they stand for themselves.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += WindowsArg(a);
  }
  return out;
}

Result<std::string> ProxyCommand(std::string_view self, std::string_view dir, SshFlavor flavor) {
  VQ_TRY(checkWritable(self));
  VQ_TRY(checkWritable(dir));
  std::string line;
  if (flavor == SshFlavor::windows) {
    // The Windows client starts the command without a shell and needs the program's
    // full path; the proxy's C runtime splits the rest. Always quoted, as other ports
    // of the client hand a bare path to a shell.
    line = WindowsArg(self);
    if (line.front() != '"') line = "\"" + line + "\"";
    line += " proxy --dir " + WindowsArg(dir);
  } else {
    line = PosixShellWord(self) + " proxy --dir " + PosixShellWord(dir);
  }
  return doublePercent(line);
}

Result<std::vector<std::string>> SshOptions(const SshTarget& t, SshFlavor flavor) {
  VQ_ASSIGN_OR_RETURN(std::string key, SshConfigPath(t.identity, flavor));
  VQ_ASSIGN_OR_RETURN(std::string kh, SshConfigPath(t.known_hosts, flavor));
  VQ_ASSIGN_OR_RETURN(std::string proxy, ProxyCommand(t.self, t.dir, flavor));
  return std::vector<std::string>{
      "-o",
      "User=" + t.user,
      "-o",
      "IdentityFile=" + key,
      "-o",
      "IdentitiesOnly=yes",
      "-o",
      "PasswordAuthentication=no",
      "-o",
      "KbdInteractiveAuthentication=no",
      "-o",
      "UserKnownHostsFile=" + kh,
      "-o",
      "GlobalKnownHostsFile=" + (flavor == SshFlavor::windows ? kh : std::string("/dev/null")),
      "-o",
      "StrictHostKeyChecking=yes",
      "-o",
      "HostKeyAlgorithms=ssh-ed25519",
      "-o",
      "CheckHostIP=no",
      "-o",
      "UpdateHostKeys=no",
      "-o",
      "ProxyCommand=" + proxy,
  };
}

}  // namespace vq::opclient
