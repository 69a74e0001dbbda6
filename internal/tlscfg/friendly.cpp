#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "internal/httpc/url_error.h"
#include "internal/tlscfg/dialer.h"

namespace vq::tlscfg {
namespace {

bool ContainsAny(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* n) { return text.find(n) != std::string::npos; });
}

}  // namespace

std::string FriendlyNetError(const std::optional<Error>& err) {
  if (!err) return "";
  // A request error names the operation and URL; the failure is its cause.
  const Error* look = &*err;
  for (const Error* e = look; e != nullptr; e = e->cause()) {
    if (ErrorDetail<httpc::URLError>(*e) != nullptr && e->cause() != nullptr) {
      look = e->cause();
      break;
    }
  }
  std::string text = look->message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto kind = [&](ErrorKind k) { return errors::HasKind(*look, k); };

  // The order matters: a certificate failure that also mentions a time-out is a
  // certificate failure.
  if (kind(ErrorKind::certificate) ||
      ContainsAny(text, {"fingerprint mismatch", "pinned", "x509:", "certificate"})) {
    return "协助服务器安全证书校验未通过，请确认使用的是协助者最新发送的协助包";
  }
  if (errors::Is(*look, ErrDeadlineExceeded) || kind(ErrorKind::timeout) ||
      ContainsAny(text, {"deadline exceeded", "i/o timeout"})) {
    return "连接协助服务器超时，请检查网络连接或切换网络后重试";
  }
  if (kind(ErrorKind::eof) || kind(ErrorKind::reset) ||
      ContainsAny(text, {"eof", "connection reset"})) {
    return "连接协助服务器时被网络中断，请检查本机网络、关闭代理/防火墙拦截或切换手机热点后重试";
  }
  if (kind(ErrorKind::no_such_host) || ContainsAny(text, {"no such host"})) {
    return "无法解析协助服务器地址，请检查本机网络或 DNS 后重试";
  }
  if (kind(ErrorKind::refused) || ContainsAny(text, {"connection refused"})) {
    return "暂时无法连上协助服务器，请稍后重试或联系协助者确认服务状态";
  }
  return "无法连接协助服务器，请检查网络连接后重试";
}

}  // namespace vq::tlscfg
