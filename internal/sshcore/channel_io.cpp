#include "internal/sshcore/channel_io.h"

#include <cstring>

namespace vq::sshcore {
namespace {

Error channelClosedError() { return Error::Wrap("channel closed: %w", ErrClosed); }

// Small writes queued behind each other are joined up to this size: every piece the
// owner writes is a packet of its own, with its own encryption and send.
constexpr std::size_t kJoinedPiece = 64 * 1024;
// Deliveries up to this size are copied under the lock: cheaper than taking it twice.
constexpr std::size_t kSmallDelivery = 4096;
// Written strings kept for the writers to fill again, at most, and the sizes worth
// keeping: a channel keeps at most 2 x 256 KiB more for them.
constexpr std::size_t kSpares = 2;
constexpr std::size_t kSpareMin = 16 * 1024;
constexpr std::size_t kSpareMax = 256 * 1024 + 64;

std::atomic<std::size_t> all_input_held{0};
std::atomic<std::size_t> all_input_allocated{0};

}  // namespace

// Every exchange is acquire-release: a wake's work is visible to the owner after
// whichever of its own exchanges reads that wake's state.
void OwnerWaker::Wake() {
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) signal();
}

bool OwnerWaker::PrepareToSleep() {
  if (state_.exchange(kSleeping, std::memory_order_acq_rel) != kWoken) return true;
  // A wake between the exchange and this one signalled, for it saw the sleep: the
  // next poll takes that signal off and returns at once, which costs a turn.
  state_.exchange(kAwake, std::memory_order_acq_rel);
  return false;
}

void OwnerWaker::Awake() { state_.exchange(kAwake, std::memory_order_acq_rel); }

void OwnerWaker::Drain() { consume(); }

ChannelIO::ChannelIO(std::shared_ptr<OwnerWaker> waker, Limits limits)
    : waker_(std::move(waker)), limits_(limits) {}

Result<std::size_t> ChannelIO::ReadUntil(const Context& stop, char* buf, std::size_t len) {
  return read(buf, len, &stop);
}

bool ChannelIO::inputReady(std::size_t want) const {
  // Held data, or a full buffer, comes in only once the reader has made room: it
  // must not wait for more than is there.
  return in_held_ >= want || in_eof_ || finished_ || aborted_ ||
         (in_held_ > 0 && (held_ || in_held_ >= limits_.max_buffered_in));
}

void ChannelIO::awaitInput(std::size_t want, const Context* stop) {
  auto ready = [&]() VQ_REQUIRES(mu_) {
    return inputReady(want) || (stop != nullptr && stop->Done());
  };
  if (ready()) return;
  // One reader at a time; should a second wait beside it, every delivery wakes both.
  read_want_ = readers_waiting_++ == 0 ? want : 1;
  readable_.Wait(mu_, ready);
  --readers_waiting_;
}

bool ChannelIO::readerToWake() const { return readers_waiting_ > 0 && inputReady(read_want_); }

std::size_t ChannelIO::takeInput(char* buf, std::size_t len, TakenPieces& taken) {
  std::size_t n = 0;
  while (n < len && !in_.empty()) {
    std::string& front = in_.front();
    std::size_t k = std::min(len - n, front.size() - in_off_);
    if (in_off_ == 0 && k == front.size()) {
      // A whole piece is copied once the lock is let go.
      in_allocated_ -= front.capacity();
      all_input_allocated -= front.capacity();
      taken.push_back(TakenPiece{n, std::move(front)});
      in_.pop_front();
    } else {
      std::memcpy(buf + n, front.data() + in_off_, k);
      in_off_ += k;
      if (in_off_ == front.size()) popInput();
    }
    n += k;
  }
  in_held_ -= n;
  all_input_held -= n;
  return n;
}

void ChannelIO::copyTaken(char* buf, TakenPieces& taken) {
  for (TakenPiece& t : taken) std::memcpy(buf + t.at, t.bytes.data(), t.bytes.size());
  taken.clear();
}

Result<std::size_t> ChannelIO::read(char* buf, std::size_t len, const Context* stop) {
  if (len == 0) return std::size_t{0};
  Context::Registration reg;
  if (stop != nullptr) {
    // Taking the lock orders the wake-up after the reader's check.
    reg = stop->OnCancel([this] {
      { MutexLock lk(mu_); }
      readable_.NotifyAll();
    });
  }
  bool wake = false;
  std::size_t n = 0;
  TakenPieces taken;
  {
    MutexLock lk(mu_);
    awaitInput(1, stop);
    if (finished_ || aborted_) return channelClosedError();
    if (in_held_ == 0 && stop != nullptr && stop->Done()) return *stop->Err();
    if (in_held_ == 0) return ErrEOF;
    n = takeInput(buf, len, taken);
    wake = held_ && canTake(waiting_);
  }
  if (wake) waker_->Wake();
  copyTaken(buf, taken);
  return n;
}

Status ChannelIO::readExactly(char* buf, std::size_t len) {
  std::size_t got = 0;
  TakenPieces taken;
  while (got < len) {
    bool wake = false;
    std::size_t at = got;
    {
      MutexLock lk(mu_);
      awaitInput(len - got, nullptr);
      if (finished_ || aborted_) return channelClosedError();
      if (in_held_ == 0) {
        if (got > 0) return Error("unexpected EOF", ErrorKind::eof);
        return ErrEOF;
      }
      got += takeInput(buf + at, len - at, taken);
      wake = held_ && canTake(waiting_);
    }
    if (wake) waker_->Wake();
    copyTaken(buf + at, taken);
  }
  return Ok();
}

bool ChannelIO::writersToWake() const {
  return writers_waiting_ > 0 && out_bytes_ <= limits_.max_queued_out / 2;
}

Status ChannelIO::post(Op::Kind kind, std::string data) {
  bool wake = false;
  {
    MutexLock lk(mu_);
    if (kind != Op::Kind::eof) {
      auto room = [&]() VQ_REQUIRES(mu_) {
        return out_bytes_ < limits_.max_queued_out || finished_ || aborted_;
      };
      if (!room()) {
        ++writers_waiting_;
        writable_.Wait(mu_, room);
        --writers_waiting_;
      }
    }
    if (finished_ || aborted_) return channelClosedError();
    if (eof_sent_) return Error("write after EOF on channel");
    if (kind != Op::Kind::eof && data.empty()) return Ok();
    // The owner comes back by itself to a queue it has not emptied: it stopped at
    // the peer's window, at libssh's full buffer or at its turn's share, and each
    // of them wakes its loop.
    wake = out_.empty();
    if (kind == Op::Kind::eof) {
      eof_sent_ = true;
      out_.push_back(Op{kind, {}, 0, 0});
      out_ops_.store(out_.size(), std::memory_order_release);
    } else {
      // A string handed over with much unused room (a short read into a large
      // buffer) would hold more than the queue counts.
      out_bytes_ += data.size();
      // The front is the owner's to read without the lock; anything behind it is
      // still the workers' alone.
      Op* last = out_.size() >= 2 ? &out_.back() : nullptr;
      if (last != nullptr && last->kind == kind &&
          last->bytes.size() + data.size() <= kJoinedPiece) {
        last->bytes += data;
      } else {
        if (data.capacity() > 2 * data.size() + 4096) data.shrink_to_fit();
        out_.push_back(Op{kind, std::move(data), 0, 0});
        out_ops_.store(out_.size(), std::memory_order_release);
      }
    }
  }
  if (wake) waker_->Wake();
  return Ok();
}

bool ChannelIO::Finish(std::uint32_t status) {
  {
    MutexLock lk(mu_);
    if (finished_) return false;
    finished_ = true;
    dropInput();  // nobody reads it any more
    if (!aborted_) {
      out_.push_back(Op{Op::Kind::exit_status, {}, 0, status});
      out_.push_back(Op{Op::Kind::close, {}, 0, 0});
      out_ops_.store(out_.size(), std::memory_order_release);
    }
  }
  readable_.NotifyAll();
  writable_.NotifyAll();
  waker_->Wake();
  return true;
}

bool ChannelIO::Finished() const {
  MutexLock lk(mu_);
  return finished_;
}

std::size_t ChannelIO::room() const {
  return in_held_ >= limits_.max_buffered_in ? 0 : limits_.max_buffered_in - in_held_;
}

bool ChannelIO::canTake(std::size_t n) const {
  return n <= limits_.max_whole_in && (finished_ || aborted_ || in_held_ == 0 || n <= room());
}

void ChannelIO::popInput() {
  in_allocated_ -= in_.front().capacity();
  all_input_allocated -= in_.front().capacity();
  in_.pop_front();
  in_off_ = 0;
}

void ChannelIO::dropInput() {
  while (!in_.empty()) popInput();
  all_input_held -= in_held_;
  in_held_ = 0;
}

void ChannelIO::pushInput(std::string piece) {
  in_held_ += piece.size();
  in_allocated_ += piece.capacity();
  all_input_held += piece.size();
  all_input_allocated += piece.capacity();
  in_.push_back(std::move(piece));
}

std::size_t ChannelIO::Deliver(std::string_view data) {
  std::size_t n = 0;
  bool notify = false;
  {
    MutexLock lk(mu_);
    if (finished_ || aborted_) return data.size();  // nobody reads any more: drop it
    n = std::min(data.size(), room());
    if (n == 0) return 0;
    if (n <= kSmallDelivery) {
      pushInput(std::string(data.substr(0, n)));
      notify = readerToWake();
    }
  }
  if (n > kSmallDelivery) {
    // Copied between two locks, so that the reader is not held up by the copy. The
    // room can only have grown meanwhile: the owner alone adds input.
    std::string piece(data.substr(0, n));
    MutexLock lk(mu_);
    if (finished_ || aborted_) return data.size();
    pushInput(std::move(piece));
    notify = readerToWake();
  }
  if (notify) readable_.NotifyAll();
  return n;
}

bool ChannelIO::CanTake(std::size_t n) const {
  MutexLock lk(mu_);
  return canTake(n);
}

void ChannelIO::DeliverWhole(std::string piece) {
  bool notify = false;
  {
    MutexLock lk(mu_);
    if (finished_ || aborted_ || piece.empty()) return;
    pushInput(std::move(piece));
    notify = readerToWake();
  }
  if (notify) readable_.NotifyAll();
}

void ChannelIO::DeliverEOF() {
  bool notify = false;
  {
    MutexLock lk(mu_);
    in_eof_ = true;
    notify = readerToWake();
  }
  if (notify) readable_.NotifyAll();
}

void ChannelIO::Hold(std::size_t waiting) {
  bool notify = false;
  {
    MutexLock lk(mu_);
    held_ = true;
    waiting_ = waiting;
    notify = readerToWake();  // a reader waiting for more takes what is there
  }
  if (notify) readable_.NotifyAll();
}

void ChannelIO::Resumed() {
  MutexLock lk(mu_);
  held_ = false;
  waiting_ = 0;
}

bool ChannelIO::WantsInput() const {
  MutexLock lk(mu_);
  return held_ && canTake(waiting_);
}

ChannelIO::InputFootprint ChannelIO::Input() const {
  MutexLock lk(mu_);
  return InputFootprint{in_held_, in_allocated_};
}

ChannelIO::InputFootprint ChannelIO::AllInput() {
  return InputFootprint{all_input_held.load(), all_input_allocated.load()};
}

ChannelIO::Op* ChannelIO::Front() {
  // The owner looks after every poll, mostly at an empty queue: that look takes no
  // lock. A write it misses here has woken it (see post).
  if (out_ops_.load(std::memory_order_acquire) == 0) return nullptr;
  MutexLock lk(mu_);
  return out_.empty() ? nullptr : &out_.front();
}

void ChannelIO::Advance(std::size_t n) {
  bool notify = false;
  {
    MutexLock lk(mu_);
    out_.front().offset += n;
    out_bytes_ -= n;
    notify = writersToWake();
  }
  if (notify) writable_.NotifyAll();
}

std::size_t ChannelIO::QueuedOutput() const {
  MutexLock lk(mu_);
  return out_bytes_;
}

std::string ChannelIO::takeSpare() {
  MutexLock lk(mu_);
  if (spare_.empty()) return {};
  std::string s = std::move(spare_.back());
  spare_.pop_back();
  return s;
}

std::string ChannelIO::copyOf(std::string_view data) {
  if (data.size() < kSpareMin) return std::string(data);
  std::string s = takeSpare();
  s.assign(data);
  return s;
}

void ChannelIO::Pop() {
  bool notify = false;
  {
    MutexLock lk(mu_);
    Op& op = out_.front();
    out_bytes_ -= op.bytes.size() - op.offset;
    if (op.kind == Op::Kind::data && spare_.size() < kSpares && op.bytes.size() >= kSpareMin &&
        op.bytes.capacity() <= kSpareMax) {
      spare_.push_back(std::move(op.bytes));
    }
    out_.pop_front();
    out_ops_.store(out_.size(), std::memory_order_release);
    notify = writersToWake();
  }
  if (notify) writable_.NotifyAll();
}

void ChannelIO::Abort() {
  {
    MutexLock lk(mu_);
    aborted_ = true;
    dropInput();
    out_.clear();
    spare_.clear();
    out_ops_.store(0, std::memory_order_release);
    out_bytes_ = 0;
  }
  readable_.NotifyAll();
  writable_.NotifyAll();
}

}  // namespace vq::sshcore
