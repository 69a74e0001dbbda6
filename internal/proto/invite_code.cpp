#include "internal/proto/invite_code.h"

#include "internal/base/base64url.h"
#include "internal/base/constant_time.h"
#include "internal/base/hex.h"
#include "internal/base/utf8.h"
#include "internal/proto/crypto.h"

namespace vq::proto {
namespace {

// Removes every white-space character, the byte-order mark and the zero-width
// space, which chat programs and editors insert into long pasted strings.
std::string StripInvisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto r = utf8::Decode(text, pos);
    if (!utf8::IsSpace(r.cp) && r.cp != U'\ufeff' && r.cp != U'\u200b') {
      if (r.cp == U'\ufffd' && r.size == 1) {
        utf8::Append(out, U'\ufffd');
      } else {
        out.append(text.substr(pos, r.size));
      }
    }
    pos += r.size;
  }
  return out;
}

}  // namespace

std::string inviteCodeCheck8(std::string_view payload) {
  std::string input("vq1", 3);
  input.push_back('\0');
  input.append(payload);
  return hex::Encode(Sha256(input).substr(0, 4));
}

Result<Invitation> DecodeInviteCode(std::string_view text) {
  if (text.size() > kInviteCodeRawLimit) {
    return Error("输入内容过长（超过 4096 字节），请确认仅粘贴单条一次性邀请码");
  }
  std::string code = StripInvisible(text);
  if (code.empty()) return Error("请先粘贴协助者发来的一次性邀请码（以 vq1: 开头）");
  if (code.size() < kInviteCodeMinSize || code.size() > kInviteCodeMaxSize) {
    return Error("邀请码长度不正确，请确认已完整复制整条邀请码");
  }
  std::string_view view(code);
  if (view.substr(0, kInviteCodePrefix.size()) != kInviteCodePrefix) {
    return Error("邀请码缺少 vq1: 前缀或版本不受支持，请核对协助者发来的完整邀请码");
  }
  std::string_view body = view.substr(kInviteCodePrefix.size());
  std::size_t dot = body.find('.');
  if (dot == std::string_view::npos || body.find('.', dot + 1) != std::string_view::npos) {
    return Error("邀请码格式损坏（缺少校验分隔符），请确认已完整复制");
  }
  std::string_view payload = body.substr(0, dot);
  std::string_view check = body.substr(dot + 1);
  if (check.size() != 8) return Error("邀请码校验段长度错误，可能复制不完整");
  bool check_ok = true;
  for (char c : check) check_ok &= hex::IsLowerHexDigit(c);
  if (!check_ok) return Error("邀请码校验段格式错误，可能被误改或复制不完整");
  if (!ConstantTimeEqual(inviteCodeCheck8(payload), check)) {
    return Error("邀请码校验未通过（可能复制截断或字符被改动），请重新完整复制");
  }
  auto json = base64url::Decode(payload);
  if (!json.has_value()) return Error("邀请码内容解码失败，请确认未遗漏字符");
  Invitation inv;
  if (auto st = DecodeStrictJSON(*json, kInviteCodePayloadLimit, inv); !st.has_value()) {
    return Error::Wrap("邀请码数据结构非法或包含未授权字段：%w", st.error());
  }
  VQ_TRY(ValidateInvitation(inv, /*strict_pin=*/true));
  return inv;
}

}  // namespace vq::proto
