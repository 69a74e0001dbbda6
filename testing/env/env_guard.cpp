#include "testing/env/env_guard.h"

namespace vq::testing {

EnvGuard::EnvGuard(const char* name) : name_(name), old_(get(name_)) {}

EnvGuard::EnvGuard(const char* name, const char* value) : EnvGuard(name) { Set(value); }

EnvGuard::~EnvGuard() { put(name_, old_ ? old_->c_str() : nullptr); }

void EnvGuard::Set(const char* value) { put(name_, value); }

}  // namespace vq::testing
