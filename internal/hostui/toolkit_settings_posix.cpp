#include "internal/hostui/toolkit_settings.h"

namespace vq::hostui {

// The toolkit reads its settings file and creates nothing unless it stores a value.
ToolkitSettingsUntouched::ToolkitSettingsUntouched() = default;
ToolkitSettingsUntouched::~ToolkitSettingsUntouched() = default;

}  // namespace vq::hostui
