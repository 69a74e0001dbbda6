// The helpdesk kit: the one zip a helpdesk's Windows PC needs, holding vq-operator.exe,
// velmoro-quist-host.exe (which "vq-operator package" puts into every user's help
// package) and a short readme for the staff in Chinese and English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::opclient {

inline constexpr char kOperatorProgramName[] = "vq-operator.exe";
inline constexpr char kKitReadmeName[] = "README-helpdesk.txt";

// The staff's readme, as Notepad shows it right: UTF-8 with a byte order mark, lines
// ended by CR LF.
std::string KitReadme();

// The kit's zip, the given time on every entry.
Result<std::string> MakeHelpdeskKit(std::string_view operator_exe, std::string_view host_exe,
                                    std::int64_t unix_time);

}  // namespace vq::opclient
