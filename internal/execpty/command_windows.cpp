#include "internal/execpty/command.h"
#include "internal/execpty/platform.h"

namespace vq::execpty::detail {

Result<PreparedCommand> buildPlatformCommand(std::string_view script,
                                             const CommandOptions& options) {
  if (options.shell.empty()) return buildPowerShellCommand(script);
  PreparedCommand cmd;
  cmd.program = options.shell;
  cmd.args = {"/c", std::string(script)};
  return cmd;
}

// Pipes are waited for one at a time here: each output has a copying thread.
std::optional<OutputCopy> copyOutputsHere(const Context&, StartedProcess&, const OutputWriter&,
                                          const OutputWriter&, std::chrono::milliseconds) {
  return std::nullopt;
}

}  // namespace vq::execpty::detail
