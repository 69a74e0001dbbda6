#include "bench/relay-load/bench_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vq::relaybench {

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read " + path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Result<RelayInfo> ReadRelayInfo(const std::string& relay_json, const std::string& token_file) {
  auto info_text = ReadAll(relay_json);
  auto token = ReadAll(token_file);
  if (!info_text || !token) return !info_text ? info_text.error() : token.error();
  nlohmann::json info = nlohmann::json::parse(*info_text, nullptr, false);
  if (!info.is_object() || !info["relay_url"].is_string() || !info["tls_pin"].is_string()) {
    return Error(relay_json + " holds no relay_url and tls_pin");
  }
  return RelayInfo{info["relay_url"], info["tls_pin"], *token};
}

long CpuTicks(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

}  // namespace vq::relaybench
