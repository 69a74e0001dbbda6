// The zip's clock: local time, as zip keeps it, from the system's own thread-safe call.
#pragma once

#include <ctime>

namespace vq::helppackage {

bool localTime(std::time_t t, std::tm* out);

}  // namespace vq::helppackage
