#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "internal/base/env.h"
#include "internal/base/pump.h"
#include "internal/base/sys_error.h"
#include "internal/base/task_group.h"
#include "tools/cliutil/cliutil.h"
#include "tools/vq-operator/operator_profile.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {

const SshFlavor kSshFlavor = SshFlavor::windows;

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

Result<std::wstring> wide(std::string_view s) { return ToWide(s); }

// Standard input and output as one stream: the proxy's side of the tunnel.
class StdioStream final : public ByteStream {
 public:
  StdioStream() : in_(::GetStdHandle(STD_INPUT_HANDLE)), out_(::GetStdHandle(STD_OUTPUT_HANDLE)) {}

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    DWORD n = 0;
    if (!::ReadFile(in_, buf, static_cast<DWORD>(std::min<std::size_t>(len, 1 << 20)), &n,
                    nullptr)) {
      DWORD err = ::GetLastError();
      // A pipe whose writer has gone ends that way.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return ErrEOF;
      return WinError("reading standard input", err);
    }
    if (n == 0) return ErrEOF;
    return static_cast<std::size_t>(n);
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      if (!::WriteFile(out_, data.data(),
                       static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20)), &n,
                       nullptr)) {
        return WinError("writing standard output", ::GetLastError());
      }
      data.remove_prefix(n);
    }
    return Ok();
  }

  Status CloseWrite() override {
    if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
    out_ = INVALID_HANDLE_VALUE;
    return Ok();
  }

 private:
  HANDLE in_;
  HANDLE out_;
};

Status spawn(const std::string& program, const std::vector<std::string>& argv, STARTUPINFOW* si,
             OwnedHandle* process) {
  VQ_ASSIGN_OR_RETURN(std::wstring app, wide(program));
  VQ_ASSIGN_OR_RETURN(std::wstring line, wide(WindowsCommandLine(argv)));
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, si,
                        &pi)) {
    return WinPathError("starting", program, ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  process->reset(pi.hProcess);
  return Ok();
}

int exitStatus(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

std::vector<std::string> startProcess(int argc, char** argv) {
  // The console shows what the tool prints (UTF-8) as it is, Chinese aliases too.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (w == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(FromWide(w[i]));
  ::LocalFree(w);
  return out;
}

std::string selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return "vq-operator.exe";
  buf.resize(n);
  return FromWide(buf);
}

Result<std::string> defaultOperatorDir() {
  VQ_ASSIGN_OR_RETURN(std::string dir, OperatorConfigDir());
  return dir + "\\operator";
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string d(dir);
  if (!d.empty() && d.back() != '\\' && d.back() != '/') d += '\\';
  return d + std::string(name);
}

bool fileExists(const std::string& path) {
  auto w = wide(path);
  return w && ::GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool canRead(const std::string& path) { return fileExists(path); }

Result<std::string> findSshProgram(std::string_view name) {
  const std::string exe = std::string(name) + ".exe";
  std::string root = env::Get("SystemRoot");
  if (root.empty()) {
    wchar_t buf[MAX_PATH];
    UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) root = FromWide(std::wstring_view(buf, n));
  }
  if (!root.empty()) {
    std::string inbox = root + "\\System32\\OpenSSH\\" + exe;
    if (fileExists(inbox)) return inbox;
  }
  std::string path = env::Get("PATH");
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(';', at);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(at, end - at);
    at = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::string candidate = joinPath(dir, exe);
    if (fileExists(candidate)) return candidate;
  }
  return Error("no " + exe +
               " found: install Windows' OpenSSH client (Settings > Apps > Optional features > "
               "OpenSSH Client), or put " +
               exe + " on PATH");
}

Result<int> runProgram(const std::string& program, const std::vector<std::string>& argv) {
  std::fflush(stdout);
  std::fflush(stderr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  OwnedHandle process;
  VQ_TRY(spawn(program, argv, &si, &process));
  // Ctrl+C belongs to ssh.exe, which shares the console: this process waits for it.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  return exitStatus(process.get());
}

Result<Captured> runCaptured(const std::string& program, const std::vector<std::string>& argv,
                             std::string_view input, std::size_t limit) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inherit, 0)) {
    return WinError("CreatePipe", ::GetLastError());
  }
  OwnedHandle in_r(in_read), in_w(in_write);
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) {
    return WinError("CreatePipe", ::GetLastError());
  }
  OwnedHandle out_r(out_read), out_w(out_write);
  // Only the child's ends go to the child.
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  OwnedHandle process;
  VQ_TRY(spawn(program, argv, &si, &process));
  in_r.reset();
  out_w.reset();
  DWORD wrote = 0;
  ::WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &wrote, nullptr);
  in_w.reset();
  Captured c;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(out_read, buf, sizeof buf, &n, nullptr) || n == 0) break;
    c.out.append(buf, n);
    if (c.out.size() > limit) {
      c.truncated = true;
      break;
    }
  }
  out_r.reset();
  c.exit_status = exitStatus(process.get());
  return c;
}

Status checkPrivateKey(const std::string& path) {
  if (!fileExists(path)) return Error("cannot read the private key " + path + ": no such file");
  if (auto st = cliutil::CheckOwnerOnly(path); !st) {
    // ssh.exe refuses a key that others may read; the operator's own key is made
    // theirs alone rather than leaving them with the client's long complaint.
    if (auto fixed = cliutil::MakeOwnerOnly(path); !fixed) {
      return Error("ssh.exe will refuse the private key: " + st.error().message() +
                   "; changing that failed: " + fixed.error().message());
    }
    std::fprintf(stderr,
                 "vq-operator: note: the private key %s is now readable by you alone, as "
                 "ssh.exe requires\n",
                 path.c_str());
  }
  return Ok();
}

Result<std::string> readSecretInput(std::size_t limit) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  bool console = ::GetConsoleMode(in, &mode) != 0;
  if (console) {
    std::fputs("operator token (not shown): ", stderr);
    ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  struct Restore {
    HANDLE in;
    bool console;
    DWORD mode;
    ~Restore() {
      if (!console) return;
      ::SetConsoleMode(in, mode);
      std::fputs("\n", stderr);
    }
  } restore{in, console, mode};
  std::string text;
  char buf[4096];
  for (;;) {
    if (console && text.find('\n') != std::string::npos) break;
    DWORD n = 0;
    if (!::ReadFile(in, buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return WinError("reading the token from standard input", err);
    }
    if (n == 0) break;
    text.append(buf, n);
    if (text.size() > limit) return Error("standard input holds more than a token");
  }
  return text;
}

std::string localTime(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_s(&tm, &t);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

void proxyStdio(std::shared_ptr<Conn> tunnel) {
  // Windows' pipes cannot be polled with the relay's socket: a thread per
  // direction. The host's side ending is the end: ssh learns of it from the end of
  // its input, which this process's exit gives it.
  StdioStream stdio;
  TaskGroup tasks;
  tasks.Go([&] {
    Status st = net::Pump(*tunnel, stdio);
    std::fflush(stdout);
    std::_Exit(st ? 0 : 1);
  });
  if (!net::Pump(stdio, *tunnel)) tunnel->ForceClose();
  tasks.Wait();
  std::_Exit(1);
}

}  // namespace vq::opclient
