#include "internal/relay/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/hex.h"
#include "internal/proto/crypto.h"

namespace vq::relay {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path + ": " + std::strerror(errno), ErrorKind::not_found);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::string> ReadSecretFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error("cannot read " + path + ": " + std::strerror(errno), ErrorKind::not_found);
  }
  if ((st.st_mode & 077) != 0) {
    return Error(path + " is readable by others; it holds a secret (chmod 600 " + path + ")");
  }
  return ReadWholeFile(path);
}

std::string TokenDigest(std::string_view token) { return hex::Encode(proto::Sha256(token)); }

}  // namespace vq::relay
