#include <windows.h>

#include <string>

#include "internal/base/sys_error.h"

namespace vq {
namespace {

ErrorKind KindOfWinError(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::not_found;
    case ERROR_TIMEOUT:
      return ErrorKind::timeout;
    default:
      return ErrorKind::other;
  }
}

// The system's own sentence for a code, in English where the system has it, with the
// trailing line break that FormatMessage adds removed.
std::string SystemMessage(unsigned long code) {
  char* buf = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&buf), 0,
      nullptr);
  if (n == 0 || buf == nullptr) {
    n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace

Error WinError(std::string_view what, unsigned long code) {
  std::string text(what);
  text += ": ";
  text += SystemMessage(code);
  return Error(std::move(text), KindOfWinError(code));
}

Result<std::wstring> ToWide(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return Error("invalid argument");
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > 0x7fffffff) return Error("invalid argument");
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return WinError("convert path", GetLastError());
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

std::string FromWide(std::wstring_view wide) {
  if (wide.empty() || wide.size() > 0x7fffffff) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

Error WinPathError(std::string_view op, std::string_view path, unsigned long code) {
  std::string what(op);
  what += ' ';
  what += path;
  return WinError(what, code);
}

}  // namespace vq
