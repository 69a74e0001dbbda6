// One-shot commands: the payload of an SSH "exec" request, run as a script in a fresh,
// windowless shell process with plain pipes (no pseudo console).
//
// Windows: powershell.exe with a UTF-8, stop-on-error preamble; the script goes inline
// as Base64 up to 16,384 bytes of preamble and script, else through a "vq-exec-*.ps1"
// file. POSIX: "/bin/sh -c SCRIPT" up to 16,384 bytes of script, else "/bin/sh FILE"
// with a "vq-exec-*.sh" file (0600). Script files are deleted when the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vq::execpty {

// Supplies the command's standard input: up to len bytes into buf, ErrEOF at the end.
// It is called from one copying thread. `stop` fires when the command no longer needs
// input (it ended, or was killed); the reader must then return soon with any result,
// because RunCommand waits for it before returning. A reader that cannot be
// interrupted otherwise can register stop.OnCancel to wake itself.
using Reader = std::function<Result<std::size_t>(const Context& stop, char* buf, std::size_t len)>;
// Receives the command's standard output or standard error, in order, from one thread
// at a time: on POSIX both from the thread that runs RunCommand, which waits for both
// outputs and the process together; on Windows from one copying thread each. A
// failure stops delivery; the output is drained and dropped so the command is not
// blocked by it.
using Writer = std::function<Status(std::string_view data)>;

inline constexpr std::int64_t kStatusWaitFailed = 125;
inline constexpr std::int64_t kStatusCannotStart = 126;
inline constexpr std::int64_t kStatusNoExitCode = -1;

struct CommandTimings {
  // Bounds the copying of output once the process has exited or `ctx` fired.
  std::chrono::milliseconds grace{2000};
};

struct CommandOptions {
  // The working directory: the user's home directory, resolved by the caller. Empty:
  // the host's current directory.
  std::string home;
  // POSIX: the interpreter ("/bin/sh" when empty). Windows: empty for PowerShell;
  // tests under an emulator without PowerShell name another program, which is run
  // as `shell /c SCRIPT`.
  std::string shell;
  CommandTimings timings;
};

// Runs `script` with the host's environment, in its own kill-on-close job, killing its
// process tree when `ctx` fires. Returns the "exit-status" to send: 0; the exit code
// taken as unsigned 32 bits (1..4294967295); -1 when the process ended without one
// (killed by a signal; sent as 4294967295); 125 when waiting failed (for instance
// output still held open by a left-behind child after the grace, or a failed writer);
// 126 when the command could not be prepared or started (the reason then goes to
// `error_output` with a line end). Send it as static_cast<std::uint32_t>(status).
// `input` may be empty (no input); the writers may be empty (output dropped).
std::int64_t RunCommand(const Context& ctx, std::string_view script, const Reader& input,
                        const Writer& output, const Writer& error_output,
                        const CommandOptions& options = {});

// ---- Building the command line (shared, pure, tested everywhere) ----

// Put in front of every PowerShell script: stop on every error, no progress output,
// UTF-8 without byte order mark for console output and for text piped to programs.
inline constexpr std::string_view kPowerShellPreamble =
    "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; "
    "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); "
    "$OutputEncoding=[Console]::OutputEncoding;\n";
// The longest text (preamble and script on Windows, script alone on POSIX) passed on
// the command line; longer text goes through a script file.
inline constexpr std::size_t kMaxInlineScriptBytes = 16384;

struct PreparedCommand {
  std::string program;            // "powershell.exe", "/bin/sh"
  std::vector<std::string> args;  // after the program
  std::string script_file;        // the script file's full path, or empty
  // Deletes the script file (failure ignored); does nothing for the inline form.
  std::function<void()> cleanup;
};

// The arguments that run `text` (preamble and script) inline, Base64-encoded.
std::vector<std::string> powerShellInlineArgs(std::string_view text);
// The arguments that run the script file at `path`.
std::vector<std::string> powerShellFileArgs(std::string_view path);
// "powershell.exe" with the inline or the file form (the file holds a UTF-8 byte order
// mark, then the text). Errors of the file are returned; a half-written file is gone.
Result<PreparedCommand> buildPowerShellCommand(std::string_view script);
// `shell` -c script, or `shell` FILE beyond kMaxInlineScriptBytes.
Result<PreparedCommand> buildShellCommand(std::string_view script, std::string_view shell);

// The creation attributes of every windowless helper process (the command's
// powershell.exe, taskkill.exe): window hidden, CREATE_NO_WINDOW.
struct SysProcAttr {
  bool hide_window = false;
  std::uint32_t creation_flags = 0;
};
SysProcAttr hiddenSysProcAttr();

// A Windows command line whose arguments the C runtime's parser (and PowerShell's)
// splits back into exactly `args`: each argument quoted when it is empty or holds a
// blank or a double quote, backslashes doubled only where they precede a quote.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace vq::execpty
