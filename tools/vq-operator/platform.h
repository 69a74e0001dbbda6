// What vq-operator asks of the system it runs on, one file per system
// (platform_posix.cpp, platform_windows.cpp): its command line, where its own
// files go, starting the OpenSSH client, reading a token unseen, and joining the
// proxy's standard input and output to the relay's tunnel. Everything else of the
// tool is the same text on every system.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/result.h"
#include "tools/vq-operator/ssh_command.h"

namespace vq::opclient {

// The client whose option forms SshOptions writes.
extern const SshFlavor kSshFlavor;

// Sets the process up (a closed pipe is an error, not a signal; on Windows the
// console speaks UTF-8) and returns the arguments in UTF-8.
std::vector<std::string> startProcess(int argc, char** argv);

// This program's own path, for the ProxyCommand.
std::string selfPath();

// The operator folder when neither --dir nor $VQ_OPERATOR_DIR names one: the
// current folder on POSIX, %AppData%\vq-operator\operator on Windows (a program
// started from Explorer's double click has no folder of the user's choosing).
Result<std::string> defaultOperatorDir();

// The path of a file, joined to a folder with the system's separator.
std::string joinPath(std::string_view dir, std::string_view name);
bool fileExists(const std::string& path);
// Whether this process may read the file (on Windows: whether it is there).
bool canRead(const std::string& path);

// The OpenSSH program "ssh" or "sftp": on POSIX the name, which the system finds
// in $PATH; on Windows %SystemRoot%\System32\OpenSSH\NAME.exe first, then the
// folders of %PATH%. Fails with one line that says how to get it.
Result<std::string> findSshProgram(std::string_view name);

// Runs the program with the terminal handed over and returns its exit status (on
// POSIX the program replaces this one and it never returns but to fail).
Result<int> runProgram(const std::string& program, const std::vector<std::string>& argv);

// Runs the program with `input` as its standard input and its standard output
// read into `out`, at most `limit` bytes (`truncated` when it sent more).
struct Captured {
  int exit_status = -1;
  std::string out;
  bool truncated = false;
};
Result<Captured> runCaptured(const std::string& program, const std::vector<std::string>& argv,
                             std::string_view input, std::size_t limit);

// Whether the OpenSSH client will take the private key: readable here and, on
// Windows, by the user alone (made so when it is not, or said what to do).
Status checkPrivateKey(const std::string& path);

// Standard input to its end (a terminal: one line, not echoed, asked for on
// standard error), at most `limit` bytes.
Result<std::string> readSecretInput(std::size_t limit);

// Local time as strftime formats it.
std::string localTime(const char* format);

// Joins standard input and output to the tunnel until the host's side ends, then
// ends the process (0 when both ends closed in order).
[[noreturn]] void proxyStdio(std::shared_ptr<Conn> tunnel);

}  // namespace vq::opclient
