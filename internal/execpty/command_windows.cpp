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

}  // namespace vq::execpty::detail
