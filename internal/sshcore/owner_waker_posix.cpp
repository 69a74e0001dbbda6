#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/sshcore/channel_io.h"

namespace vq::sshcore {

Result<std::shared_ptr<OwnerWaker>> OwnerWaker::Create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  return std::shared_ptr<OwnerWaker>(new OwnerWaker(fd, fd));
}

OwnerWaker::~OwnerWaker() { ::close(fd_); }

void OwnerWaker::signal() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_fd_, &one, sizeof one);
}

// One read resets the counter, however many signals it holds.
void OwnerWaker::consume() {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

}  // namespace vq::sshcore
