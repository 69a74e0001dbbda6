#include "tools/vq-operator/operator_profile.h"

#include <algorithm>

#include "internal/base/env.h"
#include "internal/base/hex.h"
#include "internal/proto/json_fields.h"
#include "tools/cliutil/cliutil.h"

namespace vq::opclient {
namespace {

constexpr const char* kSetHint = "vq-operator profile set --relay URL --pin PIN --token-file FILE";

// The host part of an https URL, empty when the URL is not one.
std::string_view HttpsHost(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return {};
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.rfind(':'));
}

}  // namespace

Result<std::string> DefaultProfilePath() {
  std::string base = env::Get("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') {
    VQ_ASSIGN_OR_RETURN(std::string home, env::UserHomeDir());
    base = home + "/.config";
  }
  return base + "/vq-operator/profile.json";
}

std::string TrimToken(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return std::string(text);
}

Status ValidateOperatorProfile(const OperatorProfile& p) {
  if (HttpsHost(p.RelayURL).empty()) {
    return Error("relay URL \"" + p.RelayURL + "\" is not https://HOST[:PORT]");
  }
  if (p.TLSPin.size() != 64 || !std::all_of(p.TLSPin.begin(), p.TLSPin.end(),
                                            [](char c) { return hex::IsLowerHexDigit(c); })) {
    return Error("pin must be the 64 lower-case hex digits that \"vq-relay pin\" prints");
  }
  if (p.Token.empty()) return Error("the operator token is empty");
  // The token goes into an HTTP header: anything outside visible ASCII would either
  // break the request or let a pasted line smuggle a second header in.
  for (unsigned char c : p.Token) {
    if (c <= 0x20 || c >= 0x7f) {
      return Error("the operator token holds a blank or a character outside visible ASCII");
    }
  }
  return Ok();
}

Result<OperatorProfile> LoadOperatorProfile(const std::string& path) {
  auto text = cliutil::ReadSecretFile(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::not_found) {
      return Error("no operator profile at " + path + ": make one with \"" + kSetHint + "\"",
                   ErrorKind::not_found);
    }
    return text.error();
  }
  OperatorProfile p;
  if (auto st = proto::json::Decode(
          *text, proto::json::Keys::lenient, proto::json::Rest::refuse,
          {{"relay_url", &p.RelayURL}, {"tls_pin", &p.TLSPin}, {"operator_token", &p.Token}});
      !st) {
    return Error::Wrap("operator profile " + path + " is damaged: %w", st.error());
  }
  if (auto st = ValidateOperatorProfile(p); !st) {
    return Error::Wrap("operator profile " + path + ": %w (set it again with \"" + kSetHint + "\")",
                       st.error());
  }
  return p;
}

Status SaveOperatorProfile(const std::string& path, const OperatorProfile& p) {
  VQ_TRY(ValidateOperatorProfile(p));
  proto::json::Value v;
  v["relay_url"] = p.RelayURL;
  v["tls_pin"] = p.TLSPin;
  v["operator_token"] = p.Token;
  return cliutil::WriteSecretFile(path, proto::json::WriteIndented(v, 2) + "\n");
}

}  // namespace vq::opclient
