// sftp_stdio HOME: serves SFTP on standard input and output with HOME as the working
// directory, the way "sftp -D" runs a server. A test and benchmark fixture.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/sftp/sftp_server.h"

namespace {

class StdioStream : public vq::ByteStream {
 public:
  vq::Result<std::size_t> Read(char* buf, std::size_t len) override {
    for (;;) {
      ssize_t n = ::read(0, buf, len);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return vq::ErrEOF;
      if (errno != EINTR) return vq::Error(std::strerror(errno));
    }
  }
  vq::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(1, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return vq::Error(std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return vq::Ok();
  }
  vq::Status CloseWrite() override {
    ::close(1);
    return vq::Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sftp_stdio HOME\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  StdioStream stream;
  auto server = vq::sftp::SFTPServer::Create(stream, argv[1]);
  if (!server) {
    std::fprintf(stderr, "sftp_stdio: %s\n", server.error().message().c_str());
    return 1;
  }
  vq::Status s = (*server)->Serve();
  if (!s) std::fprintf(stderr, "sftp_stdio: %s\n", s.error().message().c_str());
  return vq::sftp::SFTPExitStatus(s);
}
