#include "internal/base/base64url.h"

#include <array>

namespace vq::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> MakeReverse(const char* alphabet) {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = i;
  return r;
}
constexpr std::array<int, 256> kReverse = MakeReverse(kAlphabet);
constexpr std::array<int, 256> kStdReverse = MakeReverse(kStdAlphabet);

std::string encodeWith(const char* alphabet, std::string_view bytes, bool pad) {
  const char* kAlphabet = alphabet;
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest == 1) {
    unsigned v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string Encode(std::string_view bytes) { return encodeWith(kAlphabet, bytes, false); }

Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int nbits = 0;
  std::size_t nchars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    nbits += 6;
    ++nchars;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((acc >> nbits) & 0xFF));
    }
  }
  if (nchars % 4 == 1) return Error("illegal base64 data: truncated input");
  if (nbits > 0 && (acc & ((1u << nbits) - 1)) != 0) {
    return Error("illegal base64 data: non-zero trailing bits");
  }
  return out;
}

}  // namespace vq::base64url

namespace vq::base64std {

std::string Encode(std::string_view bytes) {
  return base64url::encodeWith(base64url::kStdAlphabet, bytes, true);
}

Result<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("illegal base64 data: truncated input");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  unsigned acc = 0;
  int nbits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int v = base64url::kStdReverse[static_cast<unsigned char>(body[i])];
    if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((acc >> nbits) & 0xFF));
    }
  }
  // Padding stands for exactly the characters the last group lacks.
  if (body.size() % 4 == 1 || (pad > 0 && body.size() % 4 != 4 - pad)) {
    return Error("illegal base64 data: bad padding");
  }
  if (nbits > 0 && (acc & ((1u << nbits) - 1)) != 0) {
    return Error("illegal base64 data: non-zero trailing bits");
  }
  return out;
}

}  // namespace vq::base64std
