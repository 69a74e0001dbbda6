// Windows plumbing shared by the terminal, the command runner and the job. Included
// only by *_windows.cpp.
#pragma once

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/execpty/platform.h"

namespace vq::execpty::detail {

// Closes a handle on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose end in this process is overlapped, so that a blocked read or write can
// be interrupted, and whose other end is an ordinary synchronous handle (inheritable
// when it goes to a child's standard stream).
struct PipePair {
  Handle ours;
  Handle theirs;
};
// `we_read`: data flows from their end to ours.
Result<PipePair> makePipe(bool we_read, bool inheritable);

// Our overlapped end of a pipe.
class PipeStream final : public Stream {
 public:
  explicit PipeStream(Handle h);
  ~PipeStream() override;
  Result<std::size_t> Read(char* buf, std::size_t len) override;
  Result<std::size_t> Write(std::string_view data) override;
  Result<std::size_t> WriteUntil(const Context& stop, std::string_view data) override;
  void Interrupt() override;
  void Close() override;

 private:
  // Waits for one overlapped call: its byte count, ErrClosed once interrupted, or
  // ErrCanceled when `stopped` (an event, may be null) is set first.
  Result<DWORD> finish(OVERLAPPED& ov, HANDLE h, HANDLE stopped = nullptr);
  Result<std::size_t> write(std::string_view data, const Context* stop);

  Handle h_;
  Handle read_event_;
  Handle write_event_;
  Handle cancel_;  // manual-reset, set by Interrupt
  std::atomic<bool> interrupted_{false};
};

// A process we started, held by its handle (which keeps its id from being reused).
class WinProcess final : public Process {
 public:
  WinProcess(Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}
  ~WinProcess() override;
  int pid() const override { return static_cast<int>(pid_); }
  bool Wait(const Context& ctx, Deadline deadline) override;
  std::optional<ExitState> exitState() override;
  void Terminate() override;
  bool WithRunning(const std::function<void(int)>& fn) override;

 private:
  Handle process_;
  const DWORD pid_;
};

// The full path of `name` along %PATH%, the way a program is found by name; the
// current directory is not searched.
Result<std::wstring> lookPath(std::string_view name);

// A UTF-8 string in UTF-16; invalid input fails.
Result<std::wstring> wide(std::string_view s);

}  // namespace vq::execpty::detail
