// Kill-on-close jobs on Windows: job objects, and taskkill.exe for process trees.
#include <windows.h>

#include <cstddef>
#include <mutex>

#include "internal/base/mutex.h"
#include "internal/base/sys_error.h"
#include "internal/execpty/command.h"
#include "internal/execpty/job.h"
#include "internal/execpty/windows_layer.h"
#include "internal/execpty/winjob_layout.h"

namespace vq::execpty {
namespace {

// Our declaration must be the system's structure, field for field.
static_assert(sizeof(jobObjectExtendedLimitInformation) ==
              sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION));
static_assert(sizeof(jobObjectExtendedLimitInformation) == 144);
static_assert(offsetof(jobObjectExtendedLimitInformation, IoInfo) ==
              offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, IoInfo));
static_assert(offsetof(jobObjectExtendedLimitInformation, ProcessMemoryLimit) ==
              offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, ProcessMemoryLimit));
static_assert(offsetof(jobObjectExtendedLimitInformation, PeakJobMemoryUsed) ==
              offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, PeakJobMemoryUsed));
static_assert(offsetof(jobObjectBasicLimitInformation, LimitFlags) ==
              offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags));
static_assert(offsetof(jobObjectBasicLimitInformation, Affinity) ==
              offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, Affinity));
static_assert(offsetof(jobObjectBasicLimitInformation, SchedulingClass) ==
              offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, SchedulingClass));
static_assert(kJobObjectLimitKillOnJobClose == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
static_assert(kJobObjectExtendedLimitInformationClass == JobObjectExtendedLimitInformation);
static_assert(kProcessTerminateAndSetQuota == (PROCESS_TERMINATE | PROCESS_SET_QUOTA));

// The job functions of kernel32.dll, resolved on first use.
struct JobApi {
  using CreateJobObjectWFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR);
  using SetInformationJobObjectFn = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
  using AssignProcessToJobObjectFn = BOOL(WINAPI*)(HANDLE, HANDLE);
  using OpenProcessFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
  using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
  CreateJobObjectWFn CreateJobObjectW = nullptr;
  SetInformationJobObjectFn SetInformationJobObject = nullptr;
  AssignProcessToJobObjectFn AssignProcessToJobObject = nullptr;
  OpenProcessFn OpenProcess = nullptr;
  CloseHandleFn CloseHandle = nullptr;
  bool ok() const {
    return CreateJobObjectW && SetInformationJobObject && AssignProcessToJobObject && OpenProcess &&
           CloseHandle;
  }
};

template <typename Fn>
Fn resolve(HMODULE m, const char* name) {
  // Through the generic function pointer type, which every function pointer converts to.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

const JobApi& jobApi() {
  static JobApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    if (k32 == nullptr) return;
    api.CreateJobObjectW = resolve<JobApi::CreateJobObjectWFn>(k32, "CreateJobObjectW");
    api.SetInformationJobObject =
        resolve<JobApi::SetInformationJobObjectFn>(k32, "SetInformationJobObject");
    api.AssignProcessToJobObject =
        resolve<JobApi::AssignProcessToJobObjectFn>(k32, "AssignProcessToJobObject");
    api.OpenProcess = resolve<JobApi::OpenProcessFn>(k32, "OpenProcess");
    api.CloseHandle = resolve<JobApi::CloseHandleFn>(k32, "CloseHandle");
  });
  return api;
}

// winJob: the only handle of its job object (never inherited, never duplicated), so the
// system closes the job, killing what is in it, however the host process ends.
class WinJob final : public Job {
 public:
  explicit WinJob(HANDLE h) : handle_(h) {}
  ~WinJob() override { close(); }

  void assignPID(int pid) override {
    if (pid <= 0) return;
    const JobApi& api = jobApi();
    // Held across both calls: close() cannot release the handle under the assignment.
    MutexLock lk(mu_);
    if (handle_ == nullptr) return;
    HANDLE p = api.OpenProcess(kProcessTerminateAndSetQuota, FALSE, static_cast<DWORD>(pid));
    if (p == nullptr) return;
    api.AssignProcessToJobObject(handle_, p);
    api.CloseHandle(p);
  }

  void close() override {
    HANDLE h;
    {
      MutexLock lk(mu_);
      h = handle_;
      handle_ = nullptr;
    }
    if (h != nullptr) jobApi().CloseHandle(h);
  }

 private:
  Mutex mu_;
  HANDLE handle_ VQ_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Job> newKillOnCloseJob() {
  const JobApi& api = jobApi();
  if (!api.ok()) return nullptr;
  HANDLE h = api.CreateJobObjectW(nullptr, nullptr);
  if (h == nullptr) return nullptr;
  jobObjectExtendedLimitInformation info = killOnCloseLimits();
  if (!api.SetInformationJobObject(
          h, static_cast<JOBOBJECTINFOCLASS>(kJobObjectExtendedLimitInformationClass), &info,
          sizeof info)) {
    api.CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<WinJob>(h);
}

Status killProcessTree(int pid) {
  using detail::Handle;
  VQ_ASSIGN_OR_RETURN(std::wstring app, detail::lookPath("taskkill.exe"));
  VQ_ASSIGN_OR_RETURN(
      std::wstring cmdline,
      detail::wide(windowsCommandLine("taskkill.exe", {"/PID", std::to_string(pid), "/T", "/F"})));
  SysProcAttr hidden = hiddenSysProcAttr();
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = hidden.hide_window ? STARTF_USESHOWWINDOW : 0;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                      hidden.creation_flags | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                      &pi)) {
    return WinError("exec: \"taskkill.exe\"", GetLastError());
  }
  CloseHandle(pi.hThread);
  Handle process(pi.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) return WinError("taskkill.exe", GetLastError());
  if (code != 0) return Error("taskkill.exe: exit status " + std::to_string(code));
  return Ok();
}

}  // namespace vq::execpty
