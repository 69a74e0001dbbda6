#include "internal/execpty/command.h"
#include "internal/execpty/platform.h"

namespace vq::execpty::detail {

Result<PreparedCommand> buildPlatformCommand(std::string_view script, const CommandOptions&) {
  return buildPowerShellCommand(script);
}

}  // namespace vq::execpty::detail
