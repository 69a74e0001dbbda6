// One SSH session channel: its request table and the work it becomes.
//
// A session channel becomes exactly one thing: the interactive shell on the shared
// terminal, one command, an SFTP server, or one screenshot exchange, each served by
// what the host handed over (SessionServices); this layer knows only their faces.
// Whatever it did, it ends with one "exit-status" and the close of the channel (the
// finish step, once).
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
#include "internal/sshcore/channel_io.h"

namespace vq::sshcore {

// A command's standard input, read off the channel: up to `len` bytes into `buf`,
// ErrEOF at the end of the channel's data, the context's error once `stop` fires
// first (the command no longer needs input).
using ChannelReader =
    std::function<Result<std::size_t>(const Context& stop, char* buf, std::size_t len)>;
// Takes a command's standard output or standard error, in order, onto the channel's
// data or extended data; a failure means the peer takes no more.
using ChannelWriter = std::function<Status(std::string_view data)>;

// Runs one "exec" command (the working directory is bound by whoever makes the
// runner): the result is the channel's exit status, sent as its 32-bit form (-1 as
// 4294967295).
using CommandRunner = std::function<std::int64_t(
    const Context& ctx, std::string_view command, const ChannelReader& input,
    const ChannelWriter& output, const ChannelWriter& error_output)>;

// One screenshot exchange on the channel's stream; the result is the exit status.
using ScreenshotChannel = std::function<int(const Context& ctx, ByteStream& stream)>;

// An SFTP server made for one channel.
class SftpSession {
 public:
  virtual ~SftpSession() = default;
  // Serves until the stream ends: ok for a clean end (end of data included).
  virtual Status Serve() = 0;
};
// Makes the SFTP server of one channel over its stream (the working directory is
// bound by whoever makes the factory); an error refuses the subsystem.
using SftpFactory = std::function<Result<std::unique_ptr<SftpSession>>(ByteStream& stream)>;

// One shell channel's subscription to the shared terminal.
class TerminalAttachment {
 public:
  virtual ~TerminalAttachment() = default;
  // The next chunk of the live output; an error once the subscription is over
  // (detached, dropped for falling behind, the terminal ended) or `ctx` fired.
  virtual Result<std::string> Next(const Context& ctx) = 0;
  // Ends the subscription; fine more than once, and after another has taken its place.
  virtual void Detach() = 0;
};

// The consent's persistent terminal as the shell channels use it: one interactive
// shell, one subscriber at a time. Shared by every channel of every connection, so
// every method may be called from any thread.
class SharedTerminal {
 public:
  struct Attached {
    std::string history;  // the recent output, replayed before the live output
    std::shared_ptr<TerminalAttachment> live;
  };
  virtual ~SharedTerminal() = default;
  // Starts the shell if needed (at rows x cols; a running one keeps its size) and
  // makes the caller the only subscriber. The error's message is shown to the peer.
  virtual Result<Attached> Attach(std::uint16_t rows, std::uint16_t cols) = 0;
  // Keyboard input; gives up with ctx's error once `ctx` fires, also while a shell
  // that reads no input holds it.
  virtual Status Write(const Context& ctx, std::string_view data) = 0;
  // Resizes a running shell; otherwise does nothing.
  virtual void Resize(std::uint16_t rows, std::uint16_t cols) = 0;
};

// What the channels of one connection may become, made by the host for the whole
// session: the SSH layer only routes a channel's requests to them. Empty members
// refuse their kind of request.
struct SessionServices {
  // The consent's persistent terminal, shared by every shell channel.
  std::shared_ptr<SharedTerminal> terminal;
  CommandRunner run_command;
  ScreenshotChannel screenshot;
  SftpFactory sftp;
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
