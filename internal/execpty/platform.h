// What the shared terminal and command logic needs from the operating system. One
// implementation per platform (*_posix.cpp, *_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vq::execpty {
struct TerminalOptions;
}

namespace vq::execpty::detail {

// Our end of a pipe or of a pseudo console.
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte and at most len; ErrEOF at the end of the data; ErrClosed once
  // interrupted.
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  // Every byte, or an error (ErrClosed once interrupted).
  virtual Result<std::size_t> Write(std::string_view data) = 0;
  // Write that also gives up, with stop's error, when `stop` fires while it waits
  // for the peer to take more; what went out before stays written.
  virtual Result<std::size_t> WriteUntil(const Context& stop, std::string_view data) = 0;
  // Fails every blocked and later Read and Write. Safe from any thread, while other
  // threads read or write.
  virtual void Interrupt() = 0;
  // Releases the handle now (the peer sees the end). Only by the one thread that uses
  // the stream; Interrupt may still be called from others.
  virtual void Close() = 0;
};

struct ExitState {
  bool has_code = false;  // false: killed by a signal, no exit code
  std::uint32_t code = 0;
};

class Process {
 public:
  // Terminates the process if it still runs and releases it.
  virtual ~Process() = default;
  virtual int pid() const = 0;
  // Waits until the process has ended, `ctx` fired, or `deadline` passed: true once
  // the process has ended.
  virtual bool Wait(const Context& ctx, Deadline deadline) = 0;
  // How it ended; nothing while it runs or when waiting for it failed.
  virtual std::optional<ExitState> exitState() = 0;
  virtual void Terminate() = 0;
  // Runs fn(pid) while the process is known to exist, so that its id cannot name
  // another process; false (fn not run) when it has already ended.
  virtual bool WithRunning(const std::function<void(int pid)>& fn) = 0;
};

struct ProcessSpec {
  std::string program;            // absolute path (POSIX) or a name found on the search path
  std::vector<std::string> args;  // after the program
  std::string dir;                // empty: the host's current directory
};

struct StartedProcess {
  std::unique_ptr<Process> process;
  std::unique_ptr<Stream> stdin_w;
  std::unique_ptr<Stream> stdout_r;
  std::unique_ptr<Stream> stderr_r;
};

// Starts a windowless process with the host's environment and pipes for its standard
// streams.
Result<StartedProcess> startProcess(const ProcessSpec& spec);

// A running pseudo console with its shell.
class Console {
 public:
  virtual ~Console() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;  // the output
  virtual Result<std::size_t> Write(std::string_view data) = 0;      // the input
  virtual Result<std::size_t> WriteUntil(const Context& stop, std::string_view data) = 0;
  virtual void Resize(std::uint16_t rows, std::uint16_t cols) = 0;
  // Ends the console: blocked and later reads and writes fail. The handles are
  // released when the last owner lets go.
  virtual void Close() = 0;
  virtual Process& shell() = 0;
};

Result<std::shared_ptr<Console>> startConsole(std::uint16_t rows, std::uint16_t cols,
                                              const TerminalOptions& options);

}  // namespace vq::execpty::detail

namespace vq::execpty {
struct CommandOptions;
struct PreparedCommand;
}  // namespace vq::execpty

namespace vq::execpty::detail {
// The platform's form of a one-shot command: PowerShell on Windows, /bin/sh on POSIX.
Result<PreparedCommand> buildPlatformCommand(std::string_view script,
                                             const CommandOptions& options);

// How a command's output went.
struct OutputCopy {
  bool exited = false;  // the process ended (within the grace)
  bool copied = false;  // both outputs reached their end (within the grace)
  bool failed = false;  // a writer or a read failed
};
using OutputWriter = std::function<Status(std::string_view data)>;
// Copies the process's output and error to the writers on the calling thread while
// it waits for the process to end or `ctx` to fire, and from then on for at most
// `grace`; the streams are left as they are. Nothing where the streams cannot be
// waited for together (the caller then copies on threads of their own).
std::optional<OutputCopy> copyOutputsHere(const Context& ctx, StartedProcess& process,
                                          const OutputWriter& output,
                                          const OutputWriter& error_output,
                                          std::chrono::milliseconds grace);
}  // namespace vq::execpty::detail
