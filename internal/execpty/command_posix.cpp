#include "internal/execpty/command.h"
#include "internal/execpty/platform.h"

namespace vq::execpty::detail {

Result<PreparedCommand> buildPlatformCommand(std::string_view script,
                                             const CommandOptions& options) {
  return buildShellCommand(script, options.shell.empty() ? "/bin/sh" : options.shell);
}

}  // namespace vq::execpty::detail
