// The toolkit's own settings ("QtProject"), which its file dialog reads when it is
// created. Reading them writes nothing on Linux. On Windows the toolkit's registry
// reader opens its first key for writing, and so creates the empty key
// HKCU\Software\QtProject\OrganizationDefaults even when nothing was ever stored: a
// write before consent.
#pragma once

namespace vq::hostui {

// Keeps the toolkit's settings as they were across a read: the keys that were not
// there when this was made, and are still empty when it goes, are removed again.
// Anything that holds a value, or was there before, stays.
class ToolkitSettingsUntouched {
 public:
  ToolkitSettingsUntouched();
  ~ToolkitSettingsUntouched();
  ToolkitSettingsUntouched(const ToolkitSettingsUntouched&) = delete;
  ToolkitSettingsUntouched& operator=(const ToolkitSettingsUntouched&) = delete;

 private:
  // Read only by the Windows half; the POSIX half has nothing to restore.
  [[maybe_unused]] bool existed_ = true;
};

}  // namespace vq::hostui
