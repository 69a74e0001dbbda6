// The terminal's console on Windows: a pseudo console (ConPTY) with powershell.exe
// started into it through the process thread attribute list.
#include <windows.h>

#include <mutex>
#include <thread>

#include "internal/base/sys_error.h"
#include "internal/execpty/terminal.h"
#include "internal/execpty/windows_layer.h"

namespace vq::execpty::detail {
namespace {

// Resolved at run time: systems before Windows 10 1809 lack them.
struct ConPtyApi {
  using CreateFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
  using ResizeFn = HRESULT(WINAPI*)(HPCON, COORD);
  using CloseFn = void(WINAPI*)(HPCON);
  using InitAttrsFn = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
  using UpdateAttrFn = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T,
                                     PVOID, PSIZE_T);
  CreateFn Create = nullptr;
  ResizeFn Resize = nullptr;
  CloseFn Close = nullptr;
  InitAttrsFn InitAttrs = nullptr;
  UpdateAttrFn UpdateAttr = nullptr;
  bool ok() const { return Create && Resize && Close && InitAttrs && UpdateAttr; }
};

template <typename Fn>
Fn resolve(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

const ConPtyApi& conPtyApi() {
  static ConPtyApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    if (k32 == nullptr) return;
    api.Create = resolve<ConPtyApi::CreateFn>(k32, "CreatePseudoConsole");
    api.Resize = resolve<ConPtyApi::ResizeFn>(k32, "ResizePseudoConsole");
    api.Close = resolve<ConPtyApi::CloseFn>(k32, "ClosePseudoConsole");
    api.InitAttrs = resolve<ConPtyApi::InitAttrsFn>(k32, "InitializeProcThreadAttributeList");
    api.UpdateAttr = resolve<ConPtyApi::UpdateAttrFn>(k32, "UpdateProcThreadAttribute");
  });
  return api;
}

COORD size(std::uint16_t rows, std::uint16_t cols) {
  return COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
}

class ConPtyConsole final : public Console {
 public:
  ConPtyConsole(HPCON hpc, Handle input, Handle output, std::unique_ptr<WinProcess> shell)
      : hpc_(hpc), input_(std::move(input)), output_(std::move(output)), shell_(std::move(shell)) {
    auto [ctx, cancel] = WithCancel(Context());
    stop_watch_ = std::move(cancel);
    // A pseudo console keeps its output open after its last process has ended, until
    // it is closed: when the shell exits by itself (the operator typed "exit"), the
    // reader would wait for ever and the terminal never end. So the shell's exit
    // closes the console, while the reader goes on draining the output that closing
    // waits for, the shell's last words included.
    watch_ = std::thread([this, ctx = ctx] {
      if (shell_->Wait(ctx, std::nullopt)) closeConsole();
    });
  }

  ~ConPtyConsole() override {
    stop_watch_();
    watch_.join();
    closeConsole();
  }

  Result<std::size_t> Read(char* buf, std::size_t len) override { return output_.Read(buf, len); }
  Result<std::size_t> Write(std::string_view data) override { return input_.Write(data); }
  Result<std::size_t> WriteUntil(const Context& stop, std::string_view data) override {
    return input_.WriteUntil(stop, data);
  }
  void Resize(std::uint16_t rows, std::uint16_t cols) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (hpc_ != nullptr) conPtyApi().Resize(hpc_, size(rows, cols));
  }
  void Close() override {
    input_.Interrupt();
    // The output is still being read while the console closes: closing waits for the
    // console's last output to be taken.
    closeConsole();
    output_.Interrupt();
  }
  Process& shell() override { return *shell_; }

 private:
  void closeConsole() {
    HPCON h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      h = hpc_;
      hpc_ = nullptr;
    }
    if (h != nullptr) conPtyApi().Close(h);
  }

  std::mutex mu_;
  HPCON hpc_;
  PipeStream input_;
  PipeStream output_;
  std::unique_ptr<WinProcess> shell_;
  CancelFunc stop_watch_;
  std::thread watch_;  // last: it uses the members above
};

}  // namespace

Result<std::shared_ptr<Console>> startConsole(std::uint16_t rows, std::uint16_t cols,
                                              const TerminalOptions& options) {
  const ConPtyApi& api = conPtyApi();
  if (!api.ok()) return Error("ConPTY requires Windows 10 1809 or later");
  std::wstring dir;
  if (!options.home.empty()) {
    VQ_ASSIGN_OR_RETURN(dir, wide(options.home));
  }
  VQ_ASSIGN_OR_RETURN(PipePair in, makePipe(/*we_read=*/false, /*inheritable=*/false));
  VQ_ASSIGN_OR_RETURN(PipePair out, makePipe(/*we_read=*/true, /*inheritable=*/false));
  HPCON hpc = nullptr;
  HRESULT hr = api.Create(size(rows, cols), in.theirs.get(), out.theirs.get(), 0, &hpc);
  if (FAILED(hr)) return WinError("CreatePseudoConsole", static_cast<unsigned long>(hr));
  // The console holds its own copies of its ends.
  in.theirs.reset();
  out.theirs.reset();
  struct ConsoleGuard {
    const ConPtyApi& api;
    HPCON h;
    ~ConsoleGuard() {
      if (h != nullptr) api.Close(h);
    }
  } console_guard{api, hpc};

  SIZE_T attr_size = 0;
  api.InitAttrs(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!api.InitAttrs(attrs, 1, 0, &attr_size)) {
    return WinError("InitializeProcThreadAttributeList", GetLastError());
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!api.UpdateAttr(attrs, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, hpc, sizeof hpc, nullptr,
                      nullptr)) {
    return WinError("UpdateProcThreadAttribute", GetLastError());
  }

  std::wstring cmdline = L"powershell.exe -NoLogo -NoProfile";
  // Found along %PATH% only, as the commands' powershell.exe is: the system's own
  // search for a bare name looks first beside the host's executable and in its
  // current directory, where a downloaded file of that name could stand.
  std::wstring app;
  if (options.shell.empty()) {
    VQ_ASSIGN_OR_RETURN(app, lookPath("powershell.exe"));
  } else {
    VQ_ASSIGN_OR_RETURN(cmdline, wide(options.shell));
  }
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi = {};
  // No environment block: the shell gets the host's environment.
  if (!CreateProcessW(app.empty() ? nullptr : app.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return WinError(options.shell.empty() ? "start powershell.exe" : "start the shell",
                    GetLastError());
  }
  CloseHandle(pi.hThread);
  auto shell = std::make_unique<WinProcess>(Handle(pi.hProcess), pi.dwProcessId);
  console_guard.h = nullptr;
  return std::shared_ptr<Console>(std::make_shared<ConPtyConsole>(
      hpc, std::move(in.ours), std::move(out.ours), std::move(shell)));
}

}  // namespace vq::execpty::detail
