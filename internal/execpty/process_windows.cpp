// Processes on Windows: pipes, hidden processes and temporary files.
#include <windows.h>

#include <chrono>
#include <cstdint>

#include "internal/base/deadline.h"
#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/base/sys_error.h"
#include "internal/execpty/command.h"
#include "internal/execpty/windows_layer.h"

namespace vq::execpty::detail {

Result<std::wstring> wide(std::string_view s) { return ToWide(s); }

// ---- Pipes ----

Result<PipePair> makePipe(bool we_read, bool inheritable) {
  // Anonymous pipes cannot be overlapped: a uniquely named one stands in for them.
  static std::atomic<unsigned> counter{0};
  VQ_ASSIGN_OR_RETURN(std::string rnd, SecureRandomBytes(8));
  std::string name = "\\\\.\\pipe\\vq-execpty-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + "-" + hex::Encode(rnd);
  VQ_ASSIGN_OR_RETURN(std::wstring wname, wide(name));
  DWORD mode = (we_read ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  PipePair p;
  p.ours = Handle(
      CreateNamedPipeW(wname.c_str(), mode,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 65536, 65536, 0, nullptr));
  if (!p.ours) return WinError("CreateNamedPipe", GetLastError());
  SECURITY_ATTRIBUTES sa = {};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = inheritable ? TRUE : FALSE;
  p.theirs = Handle(CreateFileW(wname.c_str(), we_read ? GENERIC_WRITE : GENERIC_READ, 0, &sa,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.theirs) return WinError("CreateFile pipe", GetLastError());
  return p;
}

PipeStream::PipeStream(Handle h)
    : h_(std::move(h)),
      read_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PipeStream::~PipeStream() = default;

Result<DWORD> PipeStream::finish(OVERLAPPED& ov, HANDLE h, HANDLE stopped) {
  HANDLE waits[3] = {ov.hEvent, cancel_.get(), stopped};
  DWORD w = WaitForMultipleObjects(stopped != nullptr ? 3 : 2, waits, FALSE, INFINITE);
  DWORD n = 0;
  if (w != WAIT_OBJECT_0) {
    // Interrupted or stopped: take the call back before `ov` goes out of scope.
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    if (w == WAIT_OBJECT_0 + 2) return ErrCanceled;
    return ErrClosed;
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) {
      return ErrEOF;
    }
    if (err == ERROR_OPERATION_ABORTED) return ErrClosed;
    return WinError("pipe", err);
  }
  return n;
}

Result<std::size_t> PipeStream::Read(char* buf, std::size_t len) {
  for (;;) {
    if (interrupted_.load() || !h_) return ErrClosed;
    OVERLAPPED ov = {};
    ov.hEvent = read_event_.get();
    ResetEvent(ov.hEvent);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1 << 20));
    if (!ReadFile(h_.get(), buf, want, nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return ErrEOF;
      if (err != ERROR_IO_PENDING) return WinError("ReadFile", err);
    }
    VQ_ASSIGN_OR_RETURN(DWORD n, finish(ov, h_.get()));
    if (n > 0) return static_cast<std::size_t>(n);
    // A zero-byte message from the writer: nothing to hand on.
  }
}

Result<std::size_t> PipeStream::Write(std::string_view data) { return write(data, nullptr); }

Result<std::size_t> PipeStream::WriteUntil(const Context& stop, std::string_view data) {
  return write(data, &stop);
}

Result<std::size_t> PipeStream::write(std::string_view data, const Context* stop) {
  Handle stopped;
  // Declared after the event, so it is dropped (and a running callback waited for)
  // before the event is closed.
  Context::Registration reg;
  if (stop != nullptr) {
    stopped = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopped) return WinError("CreateEvent", GetLastError());
    reg = stop->OnCancel([h = stopped.get()] { SetEvent(h); });
  }
  std::size_t total = data.size();
  while (!data.empty()) {
    if (interrupted_.load() || !h_) return ErrClosed;
    if (stop != nullptr && stop->Done()) return *stop->Err();
    OVERLAPPED ov = {};
    ov.hEvent = write_event_.get();
    ResetEvent(ov.hEvent);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!WriteFile(h_.get(), data.data(), want, nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return WinError("WriteFile", err);
    }
    auto n = finish(ov, h_.get(), stopped.get());
    if (!n) {
      if (errors::Is(n.error(), ErrEOF)) return WinError("WriteFile", ERROR_BROKEN_PIPE);
      if (stop != nullptr && errors::Is(n.error(), ErrCanceled)) return *stop->Err();
      return n.error();
    }
    data.remove_prefix(*n);
  }
  return total;
}

void PipeStream::Interrupt() {
  interrupted_.store(true);
  SetEvent(cancel_.get());
}

void PipeStream::Close() { h_.reset(); }

// ---- Processes ----

WinProcess::~WinProcess() { Terminate(); }

bool WinProcess::Wait(const Context& ctx, Deadline deadline) {
  Handle fired(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Declared after the event, so it is dropped (and a running callback waited for)
  // before the event is closed.
  Context::Registration reg = ctx.OnCancel([&] { SetEvent(fired.get()); });
  for (;;) {
    int ms = PollTimeoutMs(deadline);
    DWORD timeout = ms < 0 ? INFINITE : static_cast<DWORD>(ms);
    HANDLE waits[2] = {process_.get(), fired.get()};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeout);
    if (w == WAIT_OBJECT_0) return true;
    if (w == WAIT_OBJECT_0 + 1 || w == WAIT_FAILED) return false;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

std::optional<ExitState> WinProcess::exitState() {
  if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
  return ExitState{.has_code = true, .code = code};
}

void WinProcess::Terminate() {
  if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process_.get(), 1);
}

bool WinProcess::WithRunning(const std::function<void(int)>& fn) {
  if (WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) return false;
  fn(static_cast<int>(pid_));
  return true;
}

Result<std::wstring> lookPath(std::string_view name) {
  VQ_ASSIGN_OR_RETURN(std::wstring wname, wide(name));
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::wstring candidate = dir;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += wname;
    DWORD attrs = GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return candidate;
  }
  return Error("exec: \"" + std::string(name) + "\": executable file not found in %PATH%",
               ErrorKind::not_found);
}

Result<StartedProcess> startProcess(const ProcessSpec& spec) {
  VQ_ASSIGN_OR_RETURN(std::wstring app, lookPath(spec.program));
  VQ_ASSIGN_OR_RETURN(std::wstring cmdline, wide(windowsCommandLine(spec.program, spec.args)));
  std::wstring dir;
  if (!spec.dir.empty()) {
    VQ_ASSIGN_OR_RETURN(dir, wide(spec.dir));
  }
  VQ_ASSIGN_OR_RETURN(PipePair in, makePipe(/*we_read=*/false, /*inheritable=*/true));
  VQ_ASSIGN_OR_RETURN(PipePair out, makePipe(true, true));
  VQ_ASSIGN_OR_RETURN(PipePair err, makePipe(true, true));

  // Only the three pipe ends reach the child, whatever else is inheritable.
  HANDLE inherit[3] = {in.theirs.get(), out.theirs.get(), err.theirs.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return WinError("InitializeProcThreadAttributeList", GetLastError());
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    return WinError("UpdateProcThreadAttribute", GetLastError());
  }

  SysProcAttr hidden = hiddenSysProcAttr();
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (hidden.hide_window ? STARTF_USESHOWWINDOW : 0);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.theirs.get();
  si.StartupInfo.hStdOutput = out.theirs.get();
  si.StartupInfo.hStdError = err.theirs.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(
          app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
          hidden.creation_flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
          nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return WinError("exec: \"" + spec.program + "\"", GetLastError());
  }
  CloseHandle(pi.hThread);
  StartedProcess p;
  p.process = std::make_unique<WinProcess>(Handle(pi.hProcess), pi.dwProcessId);
  p.stdin_w = std::make_unique<PipeStream>(std::move(in.ours));
  p.stdout_r = std::make_unique<PipeStream>(std::move(out.ours));
  p.stderr_r = std::make_unique<PipeStream>(std::move(err.ours));
  return p;  // the child's ends close here: the child holds its own copies
}

}  // namespace vq::execpty::detail
