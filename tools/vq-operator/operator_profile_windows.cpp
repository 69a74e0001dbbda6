#include "internal/base/env.h"
#include "tools/vq-operator/operator_profile.h"

namespace vq::opclient {

Result<std::string> OperatorConfigDir() {
  // The roaming profile's folder, read in UTF-16: a Chinese user name stays whole.
  std::string base = env::Get("APPDATA");
  if (base.empty()) {
    VQ_ASSIGN_OR_RETURN(std::string home, env::UserHomeDir());
    base = home + "\\AppData\\Roaming";
  }
  return base + "\\vq-operator";
}

Result<std::string> DefaultProfilePath() {
  VQ_ASSIGN_OR_RETURN(std::string dir, OperatorConfigDir());
  return dir + "\\profile.json";
}

}  // namespace vq::opclient
