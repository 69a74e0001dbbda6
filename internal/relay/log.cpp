#include "internal/relay/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "internal/base/rfc3339.h"

namespace vq::relay {
namespace {

std::atomic<bool> quiet{false};

bool safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '/' || c == '[' || c == ']' || c == '@' ||
         c == '+' || c == ',';
}

}  // namespace

std::string LogValue(std::string_view value) {
  bool bare = !value.empty();
  for (char c : value) bare = bare && safe(c);
  if (bare) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u >= 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", u);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string LogLine(std::string_view event, std::initializer_list<LogField> fields) {
  std::string line = "event=" + LogValue(event);
  for (const auto& [k, v] : fields) {
    if (v.empty()) continue;
    line += ' ';
    line += k;
    line += '=';
    line += LogValue(v);
  }
  return line;
}

void Log(std::string_view event, std::initializer_list<LogField> fields) {
  if (quiet.load(std::memory_order_relaxed)) return;
  std::string line = rfc3339::FormatUTC(std::chrono::time_point_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now())) +
                     " " + LogLine(event, fields) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void SetLogQuiet(bool q) { quiet.store(q, std::memory_order_relaxed); }

}  // namespace vq::relay
