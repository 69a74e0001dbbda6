#include "internal/proto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace vq::proto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(std::move(text));
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool FitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

Status CheckParams(std::string_view key, std::string_view nonce, std::string_view aad,
                   std::string_view text) {
  if (key.size() != 32) return Error("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kGCMNonceSize) return Error("AES-256-GCM needs a 12-byte nonce");
  if (!FitsInt(aad.size()) || !FitsInt(text.size())) return Error("AES-256-GCM input too long");
  return Ok();
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // Cannot fail for SHA-256 with a valid output buffer.
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_sha256(), nullptr);
  return out;
}

Result<std::string> SealAES256GCM(std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view plaintext) {
  VQ_TRY(CheckParams(key, nonce, aad, plaintext));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("EVP_CIPHER_CTX_new");
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSSLError("AES-256-GCM set-up");
  }
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSSLError("AES-256-GCM associated data");
  }
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return OpenSSLError("AES-256-GCM encrypt");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    return OpenSSLError("AES-256-GCM encrypt");
  }
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize),
                          dst + written) != 1) {
    return OpenSSLError("AES-256-GCM tag");
  }
  return out;
}

Result<std::string> OpenAES256GCM(std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view sealed) {
  VQ_TRY(CheckParams(key, nonce, aad, sealed));
  if (sealed.size() < kGCMTagSize) return Error("message authentication failed");
  std::string_view body = sealed.substr(0, sealed.size() - kGCMTagSize);
  std::string tag(sealed.substr(body.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("EVP_CIPHER_CTX_new");
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSSLError("AES-256-GCM set-up");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return OpenSSLError("AES-256-GCM associated data");
  }
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(body), static_cast<int>(body.size())) != 1) {
      return OpenSSLError("AES-256-GCM decrypt");
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize),
                          tag.data()) != 1) {
    return OpenSSLError("AES-256-GCM tag");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    ERR_clear_error();
    return Error("message authentication failed");
  }
  return out;
}

}  // namespace vq::proto
