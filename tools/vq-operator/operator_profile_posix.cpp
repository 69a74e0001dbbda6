#include "internal/base/env.h"
#include "tools/vq-operator/operator_profile.h"

namespace vq::opclient {

Result<std::string> OperatorConfigDir() {
  std::string base = env::Get("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') {
    VQ_ASSIGN_OR_RETURN(std::string home, env::UserHomeDir());
    base = home + "/.config";
  }
  return base + "/vq-operator";
}

Result<std::string> DefaultProfilePath() {
  VQ_ASSIGN_OR_RETURN(std::string dir, OperatorConfigDir());
  return dir + "/profile.json";
}

}  // namespace vq::opclient
