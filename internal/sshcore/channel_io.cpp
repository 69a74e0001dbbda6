#include "internal/sshcore/channel_io.h"

#include <cstring>

namespace vq::sshcore {
namespace {

Error channelClosedError() { return Error::Wrap("channel closed: %w", ErrClosed); }

std::atomic<std::size_t> all_input_held{0};
std::atomic<std::size_t> all_input_allocated{0};

}  // namespace

void OwnerWaker::Wake() {
  if (pending_.exchange(true)) return;
  signal();
}

void OwnerWaker::Drain() {
  // Read first: a wake between clearing the flag and the read would be swallowed
  // by the read, and every later wake would see the flag still set. A wake after
  // the read finds the flag set, writes nothing, and its work is seen by the turn
  // that follows this drain.
  consume();
  pending_.store(false);
}

ChannelIO::ChannelIO(std::shared_ptr<OwnerWaker> waker, Limits limits)
    : waker_(std::move(waker)), limits_(limits) {}

Result<std::size_t> ChannelIO::ReadUntil(const Context& stop, char* buf, std::size_t len) {
  return read(buf, len, &stop);
}

Result<std::size_t> ChannelIO::read(char* buf, std::size_t len, const Context* stop) {
  if (len == 0) return std::size_t{0};
  Context::Registration reg;
  if (stop != nullptr) {
    // Taking the lock orders the wake-up after the reader's check.
    reg = stop->OnCancel([this] {
      { MutexLock lk(mu_); }
      cv_.NotifyAll();
    });
  }
  bool wake = false;
  std::size_t n = 0;
  {
    MutexLock lk(mu_);
    cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) {
      return in_held_ > 0 || in_eof_ || finished_ || aborted_ || (stop != nullptr && stop->Done());
    });
    if (finished_ || aborted_) return channelClosedError();
    if (in_held_ == 0 && stop != nullptr && stop->Done()) return *stop->Err();
    if (in_held_ == 0) return ErrEOF;
    while (n < len && !in_.empty()) {
      std::string& front = in_.front();
      std::size_t k = std::min(len - n, front.size() - in_off_);
      std::memcpy(buf + n, front.data() + in_off_, k);
      n += k;
      in_off_ += k;
      if (in_off_ == front.size()) popInput();
    }
    in_held_ -= n;
    all_input_held -= n;
    wake = held_ && canTake(waiting_);
  }
  if (wake) waker_->Wake();
  return n;
}

Status ChannelIO::post(Op::Kind kind, std::string_view data) {
  {
    MutexLock lk(mu_);
    if (kind != Op::Kind::eof) {
      cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) {
        return out_bytes_ < limits_.max_queued_out || finished_ || aborted_;
      });
    }
    if (finished_ || aborted_) return channelClosedError();
    if (eof_sent_) return Error("write after EOF on channel");
    if (kind == Op::Kind::eof) {
      eof_sent_ = true;
      out_.push_back(Op{kind, {}, 0, 0});
    } else {
      if (data.empty()) return Ok();
      out_.push_back(Op{kind, std::string(data), 0, 0});
      out_bytes_ += data.size();
    }
  }
  waker_->Wake();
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
    }
  }
  cv_.NotifyAll();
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
  return finished_ || aborted_ || in_held_ == 0 || n <= room();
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
  {
    MutexLock lk(mu_);
    if (finished_ || aborted_) return data.size();  // nobody reads any more: drop it
    n = std::min(data.size(), room());
    if (n == 0) return 0;
    pushInput(std::string(data.substr(0, n)));
  }
  cv_.NotifyAll();
  return n;
}

bool ChannelIO::CanTake(std::size_t n) const {
  MutexLock lk(mu_);
  return canTake(n);
}

void ChannelIO::DeliverWhole(std::string piece) {
  {
    MutexLock lk(mu_);
    if (finished_ || aborted_ || piece.empty()) return;
    pushInput(std::move(piece));
  }
  cv_.NotifyAll();
}

void ChannelIO::DeliverEOF() {
  {
    MutexLock lk(mu_);
    in_eof_ = true;
  }
  cv_.NotifyAll();
}

void ChannelIO::Hold(std::size_t waiting) {
  MutexLock lk(mu_);
  held_ = true;
  waiting_ = waiting;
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
  MutexLock lk(mu_);
  return out_.empty() ? nullptr : &out_.front();
}

void ChannelIO::Advance(std::size_t n) {
  {
    MutexLock lk(mu_);
    out_.front().offset += n;
    out_bytes_ -= n;
  }
  cv_.NotifyAll();
}

void ChannelIO::Pop() {
  {
    MutexLock lk(mu_);
    Op& op = out_.front();
    out_bytes_ -= op.bytes.size() - op.offset;
    out_.pop_front();
  }
  cv_.NotifyAll();
}

void ChannelIO::Abort() {
  {
    MutexLock lk(mu_);
    aborted_ = true;
    dropInput();
    out_.clear();
    out_bytes_ = 0;
  }
  cv_.NotifyAll();
}

}  // namespace vq::sshcore
