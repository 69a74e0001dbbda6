// One SSH session channel: its request table and the work it becomes.
//
// A session channel becomes exactly one thing: the interactive shell on the shared
// terminal, one command, an SFTP server in the user's home directory, or one
// screenshot exchange. Whatever it did, it ends with one "exit-status" and the close
// of the channel (the finish step, once).
//
// Requests are decided on the connection's owner thread (libssh replies with the
// callback's answer); the work runs on worker tasks that only touch the channel's
// ChannelIO, so a channel closed by the peer never takes a running command down with
// it: the command runs on until it ends or the connection's context fires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/execpty/command.h"
#include "internal/execpty/terminal.h"
#include "internal/sshcore/channel_io.h"

namespace vq::sshcore {

// Runs one "exec" command, as execpty::RunCommand does (the working directory is
// bound by whoever makes the runner): the result is the channel's exit status, sent
// as its 32-bit form (-1 as 4294967295).
using CommandRunner = std::function<std::int64_t(
    const Context& ctx, std::string_view command, const execpty::Reader& input,
    const execpty::Writer& output, const execpty::Writer& error_output)>;

// One screenshot exchange on the channel's stream; the result is the exit status.
using ScreenshotChannel = std::function<int(const Context& ctx, ByteStream& stream)>;

// An SFTP server made for one channel.
class SftpSession {
 public:
  virtual ~SftpSession() = default;
  // Serves until the stream ends: ok for a clean end (end of data included).
  virtual Status Serve() = 0;
};
using SftpFactory = std::function<Result<std::unique_ptr<SftpSession>>(
    ByteStream& stream, const std::string& working_dir)>;

// What the channels of one connection may become. Empty members refuse their kind of
// request.
struct SessionServices {
  // The consent's persistent terminal, shared by every shell channel.
  std::shared_ptr<execpty::Terminal> terminal;
  CommandRunner run_command;
  ScreenshotChannel screenshot;
  SftpFactory sftp;
  // The SFTP working directory; empty means the user's home directory.
  std::string home_dir;
};

struct Dims {
  std::uint16_t rows;
  std::uint16_t cols;
  bool operator==(const Dims&) const = default;
};

// A "pty-req" and a "window-change" as libssh decoded them (it hands over no terminal
// modes); the channel uses only Cols and Rows.
struct ptyRequest {
  std::string Term;
  std::uint32_t Cols = 0;
  std::uint32_t Rows = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::string Modes;
};
struct windowRequest {
  std::uint32_t Cols = 0;
  std::uint32_t Rows = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
};

// Rows 1..500 and columns 1..1000 stay; anything else falls back to 30 by 120.
Dims clampDims(std::uint32_t rows, std::uint32_t cols);

// Longest "exec" command accepted, in bytes.
inline constexpr std::size_t kMaxExecCommand = 131072;

class SessionChannel {
 public:
  // `ctx` is the connection's context; workers are started in `workers`, which the
  // connection joins before it reports its end. `slot` (may be null) is kept while
  // the request loop runs and while the work runs: let go by End() and by each
  // worker once its work is over, before it finishes the channel, so that a client
  // that has seen the channel's end finds its place free.
  SessionChannel(Context ctx, const SessionServices& services, TaskGroup& workers,
                 std::shared_ptr<ChannelIO> io, std::shared_ptr<const void> slot = nullptr);

  // The request table. Each returns the reply (true: success); the caller sends it
  // only when the peer asked for one.
  bool PtyRequest(const ptyRequest& req);
  bool WindowChange(const windowRequest& req);
  bool Shell();
  bool Exec(std::string_view command);
  bool Subsystem(std::string_view name);

  // The request loop is over (the peer closed the channel, or the connection ends):
  // finish(0), which does nothing when the work already finished the channel.
  void End();

  bool Started() const { return started_; }
  Dims Size() const { return dims_; }

 private:
  // Shared with the workers, which may outlive this object.
  struct Core {
    explicit Core(std::shared_ptr<ChannelIO> io) : io(std::move(io)) {}
    void finish(std::uint32_t status);
    void onFinish(std::function<void()> fn);

    const std::shared_ptr<ChannelIO> io;
    Mutex mu;
    std::function<void()> on_finish VQ_GUARDED_BY(mu);
  };

  Context ctx_;
  const SessionServices& services_;
  TaskGroup& workers_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<const void> slot_;
  bool started_ = false;
  bool pty_ = false;
  Dims dims_{30, 120};
};

}  // namespace vq::sshcore
