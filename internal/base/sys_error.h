// Errors from operating-system calls, with the kind callers test (a missing file or
// directory is ErrorKind::not_found).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace vq {

// "what: <system message>" for a C library / POSIX errno value.
Error ErrnoError(std::string_view what, int err);
// "op path: <system message>", the shape of every failed file operation.
Error PathError(std::string_view op, std::string_view path, int err);

#ifdef _WIN32
// The same for a Windows system error code (GetLastError()).
Error WinError(std::string_view what, unsigned long code);
Error WinPathError(std::string_view op, std::string_view path, unsigned long code);
// A UTF-8 path in the wide form the W functions take. A NUL character, which no
// path can hold, fails ("invalid argument"); invalid UTF-8 fails too.
Result<std::wstring> ToWide(std::string_view utf8);
// The UTF-8 form of a wide string from a W function; an unpaired surrogate becomes
// U+FFFD.
std::string FromWide(std::wstring_view wide);
#endif

}  // namespace vq
