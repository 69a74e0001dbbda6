#include "internal/sshcore/channel_io.h"

#include <cstring>

namespace vq::sshcore {
namespace {

Error channelClosedError() { return Error::Wrap("channel closed: %w", ErrClosed); }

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
      return in_off_ < in_.size() || in_eof_ || finished_ || aborted_ ||
             (stop != nullptr && stop->Done());
    });
    if (finished_ || aborted_) return channelClosedError();
    if (in_off_ == in_.size() && stop != nullptr && stop->Done()) return *stop->Err();
    if (in_off_ == in_.size()) return ErrEOF;
    n = std::min(len, in_.size() - in_off_);
    std::memcpy(buf, in_.data() + in_off_, n);
    in_off_ += n;
    if (in_off_ == in_.size()) {
      in_.clear();
      in_off_ = 0;
    }
    wake = held_ && in_.size() - in_off_ < limits_.max_buffered_in / 2;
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

bool ChannelIO::Deliver(std::string_view data, bool force) {
  {
    MutexLock lk(mu_);
    if (finished_ || aborted_) return true;  // nobody reads any more: drop it
    if (!force && in_.size() - in_off_ >= limits_.max_buffered_in) {
      held_ = true;
      return false;
    }
    in_.append(data);
  }
  cv_.NotifyAll();
  return true;
}

void ChannelIO::DeliverEOF() {
  {
    MutexLock lk(mu_);
    in_eof_ = true;
  }
  cv_.NotifyAll();
}

void ChannelIO::Resumed() {
  MutexLock lk(mu_);
  held_ = false;
}

bool ChannelIO::WantsInput() const {
  MutexLock lk(mu_);
  return held_ && (finished_ || aborted_ || in_.size() - in_off_ < limits_.max_buffered_in);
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
    out_.clear();
    out_bytes_ = 0;
  }
  cv_.NotifyAll();
}

}  // namespace vq::sshcore
