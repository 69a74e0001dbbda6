#include "tools/helppackage/local_time.h"

namespace vq::helppackage {

bool localTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

}  // namespace vq::helppackage
