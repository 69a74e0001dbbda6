#include "cmd/velmoro-quist-host/display_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vq::testing_x {
namespace {

// A Unix socket address; an abstract one (no file) when `path` starts with '\0'.
socklen_t unixAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len = unixAddress(path, addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Moves what `from` has to `to`, descriptors passed along included: the toolkit
// hands shared-memory segments to the X server as descriptors. False when either
// side is gone.
bool forward(int from, int to) {
  std::array<char, 65536> buf;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 16)> control;
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n = ::recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  std::vector<int> passed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        passed.push_back(fd);
      }
    }
  }
  bool ok = true;
  const char* p = buf.data();
  while (ok && n > 0) {
    msghdr out{};
    iovec out_iov{const_cast<char*>(p), static_cast<std::size_t>(n)};
    out.msg_iov = &out_iov;
    out.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 16)> out_control;
    if (!passed.empty()) {
      out.msg_control = out_control.data();
      out.msg_controllen = CMSG_SPACE(sizeof(int) * passed.size());
      cmsghdr* c = CMSG_FIRSTHDR(&out);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * passed.size());
      std::memcpy(CMSG_DATA(c), passed.data(), sizeof(int) * passed.size());
    }
    ssize_t w = ::sendmsg(to, &out, MSG_NOSIGNAL);
    if (w <= 0) ok = false;
    for (int fd : passed) ::close(fd);
    passed.clear();
    p += w;
    n -= w;
  }
  for (int fd : passed) ::close(fd);
  return ok;
}

}  // namespace

DisplayGate::DisplayGate(const std::string& display, Rule rule)
    : upstream_("/tmp/.X11-unix/X" + display.substr(display.find(':') + 1)) {
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) return;
  // A display of our own, reserved as X servers reserve theirs (the lock file keeps
  // the next server started with -displayfd off it). It listens on the abstract
  // socket that clients try first, so no file appears in /tmp/.X11-unix.
  for (int n = 500; n < 1000 && name_.empty(); ++n) {
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lock_fd < 0) continue;
    char pid[16];
    int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
    [[maybe_unused]] ssize_t w = ::write(lock_fd, pid, static_cast<std::size_t>(len));
    ::close(lock_fd);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t addr_len =
        unixAddress(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(n), addr);
    if (listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0 &&
        ::listen(listen_fd_, 16) == 0) {
      name_ = ":" + std::to_string(n);
      lock_file_ = lock;
    } else {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
      ::unlink(lock.c_str());
    }
  }
  if (name_.empty()) return;
  thread_ = std::thread([this, rule] { serve(rule); });
}

DisplayGate::~DisplayGate() {
  if (thread_.joinable()) {
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(stop_fds_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!lock_file_.empty()) ::unlink(lock_file_.c_str());
}

void DisplayGate::serve(Rule rule) {
  struct Link {
    int client;
    int server;
  };
  std::vector<Link> links;
  int accepted = 0;
  auto drop = [](Link& l) {
    ::close(l.client);
    ::close(l.server);
    l.client = l.server = -1;
  };
  for (;;) {
    std::vector<pollfd> fds = {{stop_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Link& l : links) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    for (std::size_t i = 0; i < links.size(); ++i) {
      for (int side = 0; side < 2; ++side) {
        const pollfd& p = fds[2 + 2 * i + static_cast<std::size_t>(side)];
        if (p.revents == 0 || links[i].client < 0) continue;
        int from = side == 0 ? links[i].client : links[i].server;
        int to = side == 0 ? links[i].server : links[i].client;
        if (!forward(from, to)) drop(links[i]);
      }
    }
    std::erase_if(links, [](const Link& l) { return l.client < 0; });
    if ((fds[1].revents & POLLIN) != 0) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // A client that has gone counts as gone even when its end of file is not
        // read yet: its close came before this connection.
        for (Link& l : links) {
          pollfd p{l.client, POLLIN, 0};
          while (l.client >= 0 && ::poll(&p, 1, 0) > 0) {
            if (!forward(l.client, l.server)) drop(l);
          }
        }
        std::erase_if(links, [](const Link& l) { return l.client < 0; });
        const bool passes = accepted == 0 || (rule == Rule::refuseWhenIdle && !links.empty());
        ++accepted;
        int s = passes ? connectUnix(upstream_) : -1;
        if (s < 0) {
          ++refused_;
          ::close(c);
        } else {
          links.push_back({c, s});
        }
      }
    }
    std::erase_if(links, [](const Link& l) { return l.client < 0; });
  }
  for (Link& l : links) drop(l);
}

}  // namespace vq::testing_x
