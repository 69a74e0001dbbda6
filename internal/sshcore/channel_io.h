// The meeting point of a channel's workers and the connection's owner thread.
//
// A libssh session must only ever be used by one thread, and libssh calls back
// re-entrantly from its own reads and writes. So the owner thread alone talks to
// libssh, and the workers that serve a channel (shell pumps, command, SFTP,
// screenshot) only talk to a ChannelIO: they read what the owner delivered and post
// data, stderr, EOF, exit-status and close, in that order, to one FIFO that the
// owner drains within the peer's window. Writers block while about 1 MiB is queued.
// Inbound data is taken only while less than about 1 MiB waits unread; the rest stays
// in libssh, whose window to the peer then closes, and is taken out whole once the
// reader has made room (never more than max_whole_in at once), so the host holds a
// bounded amount per channel whatever the reader's speed.
//
// Every byte crosses threads here, so the hand-off is kept to what is needed: the
// owner is woken only when a channel's queue stops being empty (it comes back to a
// queue it left behind by itself), a blocked writer only once half the queue has
// gone, and a reader only once there is as much as it waits for (ReadExactly waits
// for the whole length, where it fits). Written strings are taken over when the
// writer gives them up (WriteOwned).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace vq::sshcore {

// Wakes the owner thread: a descriptor in libssh's poll set, signalled only while
// the owner sleeps in the poll or is about to. A busy owner looks for work anyway
// before it sleeps: it announces the sleep first (PrepareToSleep), and a wake since
// it last woke makes it turn once more instead. So a stream of wakes while the owner
// works costs no system call, and a sleeping owner gets one signal however many
// wakes come. libssh polls sockets only on Windows, so the descriptor is an eventfd
// on POSIX and the read end of a loopback socket pair on Windows
// (owner_waker_posix.cpp, owner_waker_windows.cpp); the handshake is the same on
// both.
class OwnerWaker {
 public:
  static Result<std::shared_ptr<OwnerWaker>> Create();
  ~OwnerWaker();
  OwnerWaker(const OwnerWaker&) = delete;
  OwnerWaker& operator=(const OwnerWaker&) = delete;

  // The descriptor to poll for reading (a SOCKET held in an int on Windows).
  int fd() const { return fd_; }
  // Any thread, after making its work visible to the owner.
  void Wake();
  // Owner, right before a poll that may wait: false when a wake came since Awake,
  // whose work the owner has not looked for yet (the poll must not wait then).
  bool PrepareToSleep();
  // Owner, right after the poll, before it looks for work.
  void Awake();
  // Owner: called when the descriptor is readable.
  void Drain();

 private:
  // `fd` is polled; `signal_fd` is written by Wake (the same eventfd, or the other
  // end of the pair).
  OwnerWaker(int fd, int signal_fd) : fd_(fd), signal_fd_(signal_fd) {}
  // Makes fd() readable; never blocks.
  void signal();
  // Takes every pending signal off fd(); never blocks.
  void consume();

  enum State : int { kAwake, kWoken, kSleeping };

  const int fd_;
  const int signal_fd_;
  std::atomic<int> state_{kAwake};
};

class ChannelIO {
 public:
  struct Limits {
    // Worker writes block while this much output waits for the owner.
    std::size_t max_queued_out = 1 << 20;
    // The owner holds inbound data back while this much waits for the worker.
    std::size_t max_buffered_in = 1 << 20;
    // What the owner may take whole at once at most: more than libssh ever holds for
    // a peer that keeps to the window (its window of 1,280,000 bytes is re-opened
    // while up to half of that still waits in its buffer).
    std::size_t max_whole_in = 4 << 20;
  };

  explicit ChannelIO(std::shared_ptr<OwnerWaker> waker) : ChannelIO(std::move(waker), Limits{}) {}
  ChannelIO(std::shared_ptr<OwnerWaker> waker, Limits limits);
  ChannelIO(const ChannelIO&) = delete;
  ChannelIO& operator=(const ChannelIO&) = delete;

  // --- worker side ---------------------------------------------------------------
  // The channel's data as a stream: reads see the peer's data then ErrEOF; writes
  // go out as channel data; CloseWrite sends EOF.
  ByteStream& Stream() { return stream_; }
  // The channel's extended data (stderr) as a write-only stream.
  ByteStream& Stderr() { return stderr_; }
  // A read of the channel's data that also ends, with the context's error, when
  // `stop` fires first.
  Result<std::size_t> ReadUntil(const Context& stop, char* buf, std::size_t len);

  // The finish step: the first call queues exit-status (a 32-bit value, so -1 goes
  // out as 4294967295) and the close behind everything already queued, and ends
  // reading and writing for every worker; later calls do nothing. True for the call
  // that did it.
  bool Finish(std::uint32_t status);
  bool Finished() const;

  // --- owner side ----------------------------------------------------------------
  // Offers inbound data: takes the front of it, as much as fits under the limit, and
  // returns how much. Once nobody reads any more, all of it is taken and dropped.
  std::size_t Deliver(std::string_view data);
  // True when `n` more bytes may be taken whole: they fit under the limit, or the
  // reader has taken everything (so a hold larger than the limit cannot stall), and
  // they are no more than max_whole_in, which they never are but from a peer that
  // ignored the window.
  bool CanTake(std::size_t n) const;
  std::size_t MaxWholeInput() const { return limits_.max_whole_in; }
  // Takes data whole, after CanTake(piece.size()): what the owner read out of libssh.
  void DeliverWhole(std::string piece);
  // The peer's EOF, after every byte delivered before it.
  void DeliverEOF();
  // The owner leaves `waiting` bytes with libssh: the reader wakes it once they can
  // be taken whole.
  void Hold(std::size_t waiting);
  // True while the owner holds data that can now be taken whole.
  bool WantsInput() const;
  // The owner has taken back everything libssh held.
  void Resumed();

  // Inbound bytes waiting for the reader, and the memory holding them.
  struct InputFootprint {
    std::size_t held = 0;
    std::size_t allocated = 0;
  };
  InputFootprint Input() const;
  // The same over every channel of the process.
  static InputFootprint AllInput();

  struct Op {
    enum class Kind { data, stderr_data, eof, exit_status, close };
    Kind kind;
    std::string bytes;
    std::size_t offset = 0;
    std::uint32_t status = 0;
  };
  // The oldest queued operation, or nullptr. The pointer stays valid until Pop():
  // workers only append.
  Op* Front();
  // Data bytes of the front operation have been written.
  void Advance(std::size_t n);
  // Data bytes queued and not yet written: the writers' limit applies to these.
  std::size_t QueuedOutput() const;
  void Pop();

  // The channel or the connection is gone: blocked workers wake, every later call
  // fails, queued output is dropped.
  void Abort();

 private:
  class DataStream final : public ByteStream {
   public:
    explicit DataStream(ChannelIO& io) : io_(io) {}
    Result<std::size_t> Read(char* buf, std::size_t len) override {
      return io_.read(buf, len, nullptr);
    }
    Status ReadExactly(char* buf, std::size_t len) override { return io_.readExactly(buf, len); }
    Status Write(std::string_view data) override {
      return io_.post(Op::Kind::data, io_.copyOf(data));
    }
    Status WriteOwned(std::string data) override {
      return io_.post(Op::Kind::data, std::move(data));
    }
    Status CloseWrite() override { return io_.post(Op::Kind::eof, {}); }
    std::string TakeSpare() override { return io_.takeSpare(); }

   private:
    ChannelIO& io_;
  };
  class ErrStream final : public ByteStream {
   public:
    explicit ErrStream(ChannelIO& io) : io_(io) {}
    Result<std::size_t> Read(char*, std::size_t) override { return ErrEOF; }
    Status Write(std::string_view data) override {
      return io_.post(Op::Kind::stderr_data, std::string(data));
    }
    Status WriteOwned(std::string data) override {
      return io_.post(Op::Kind::stderr_data, std::move(data));
    }
    Status CloseWrite() override { return Ok(); }

   private:
    ChannelIO& io_;
  };

  Result<std::size_t> read(char* buf, std::size_t len, const Context* stop);
  Status readExactly(char* buf, std::size_t len);
  Status post(Op::Kind kind, std::string data);
  std::string takeSpare();
  // A copy of written data: a large piece goes into a spare, so that bulk written
  // from a buffer of the writer's own (a command's output) allocates nothing.
  std::string copyOf(std::string_view data);
  // A reader waiting for `want` bytes can go on: they are there, or the stream or
  // the channel has ended, or no more will come before it has read what is there.
  bool inputReady(std::size_t want) const VQ_REQUIRES(mu_);
  void awaitInput(std::size_t want, const Context* stop) VQ_REQUIRES(mu_);
  // True when a waiting reader should be woken: what it waits for has come. The
  // notifications are sent after the lock is let go, so the woken thread does not
  // run into it.
  bool readerToWake() const VQ_REQUIRES(mu_);
  // Whole pieces taken out under the lock and copied to `at` in the reader's buffer
  // after it, so that the owner's deliveries do not wait for the copy.
  struct TakenPiece {
    std::size_t at;
    std::string bytes;
  };
  using TakenPieces = std::vector<TakenPiece>;
  // Takes up to `len` waiting bytes: parts of pieces are copied at once, whole
  // pieces go to `taken`. How many.
  std::size_t takeInput(char* buf, std::size_t len, TakenPieces& taken) VQ_REQUIRES(mu_);
  static void copyTaken(char* buf, TakenPieces& taken);
  // True when blocked writers should be woken: half the queue is free again.
  bool writersToWake() const VQ_REQUIRES(mu_);
  std::size_t room() const VQ_REQUIRES(mu_);
  bool canTake(std::size_t n) const VQ_REQUIRES(mu_);
  void dropInput() VQ_REQUIRES(mu_);
  void popInput() VQ_REQUIRES(mu_);
  void pushInput(std::string piece) VQ_REQUIRES(mu_);

  const std::shared_ptr<OwnerWaker> waker_;
  const Limits limits_;
  DataStream stream_{*this};
  ErrStream stderr_{*this};

  mutable Mutex mu_;
  CondVar readable_;  // the reader waits for input
  CondVar writable_;  // writers wait for room in the output queue
  int readers_waiting_ VQ_GUARDED_BY(mu_) = 0;
  std::size_t read_want_ VQ_GUARDED_BY(mu_) = 1;  // what the waiting reader needs
  int writers_waiting_ VQ_GUARDED_BY(mu_) = 0;
  // Inbound data in the pieces it arrived in, each freed once read, so a reader
  // that never quite catches up still keeps only what waits.
  std::deque<std::string> in_ VQ_GUARDED_BY(mu_);
  std::size_t in_off_ VQ_GUARDED_BY(mu_) = 0;  // read from the front piece
  std::size_t in_held_ VQ_GUARDED_BY(mu_) = 0;
  std::size_t in_allocated_ VQ_GUARDED_BY(mu_) = 0;
  bool in_eof_ VQ_GUARDED_BY(mu_) = false;
  bool held_ VQ_GUARDED_BY(mu_) = false;
  std::size_t waiting_ VQ_GUARDED_BY(mu_) = 0;  // what libssh holds while held_
  std::deque<Op> out_ VQ_GUARDED_BY(mu_);
  // Strings of written data the owner is done with, for the writers' next packets.
  std::vector<std::string> spare_ VQ_GUARDED_BY(mu_);
  std::atomic<std::size_t> out_ops_{0};  // out_.size(), for a look without the lock
  std::size_t out_bytes_ VQ_GUARDED_BY(mu_) = 0;
  bool eof_sent_ VQ_GUARDED_BY(mu_) = false;
  bool finished_ VQ_GUARDED_BY(mu_) = false;
  bool aborted_ VQ_GUARDED_BY(mu_) = false;
};

}  // namespace vq::sshcore
