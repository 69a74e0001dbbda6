// What both relay benchmarks read around the relay they measure: the relay's address
// and pin and the operator's token (the files bench/*/run writes), and the relay's CPU
// time from /proc.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace vq::relaybench {

// A file's text without its trailing line ends.
Result<std::string> ReadAll(const std::string& path);

struct RelayInfo {
  std::string url;    // "https://HOST:PORT"
  std::string pin;    // the leaf's SHA-256, lower-case hex
  std::string token;  // an operator's bearer token
};

// `relay_json` holds relay_url and tls_pin; `token_file` the token alone.
Result<RelayInfo> ReadRelayInfo(const std::string& relay_json, const std::string& token_file);

// utime + stime of process `pid` in clock ticks; -1 when it cannot be read.
long CpuTicks(int pid);

}  // namespace vq::relaybench
