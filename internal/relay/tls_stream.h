// One TLS connection of the relay over an Asio socket, driven by coroutines.
//
// Asio's own ssl::stream keeps two 17 KiB buffers per connection for its whole life;
// a relay holding ten thousand idle event streams cannot afford that. Here OpenSSL
// reads straight from the socket (no read-ahead, buffers released while idle:
// SSL_MODE_RELEASE_BUFFERS) and writes its records into a string of the stream that
// one send takes whole, so what an idle connection holds is the SSL object and the
// socket. Bulk() switches a tunnel's legs to read-ahead with large reads.
//
// Thread safety: every call from the strand that owns the connection, except
// Kill(), which any thread may call while it holds a reference: it shuts the socket
// down (the descriptor stays open until the last owner lets go), which makes every
// pending and later call fail.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <typename T>
using Awaitable = asio::awaitable<T>;

// An address as the relay keeps and logs it: IPv4-mapped IPv6 as plain IPv4.
std::string ClientAddress(const asio::ip::address& a);

class TlsStream {
 public:
  // Takes the connected socket; the SSL object is made from ctx (server side). A
  // null ctx makes a plain stream (a node behind a proxy that ends TLS): the same
  // calls move the bytes as they are. `address` replaces the socket's peer address
  // (the client a trusted proxy named).
  static Result<std::shared_ptr<TlsStream>> New(tcp::socket socket, SSL_CTX* ctx,
                                                std::string address = {});
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Awaitable<Status> Handshake();
  // At least one byte into buf; 0 when the peer closed.
  Awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n);
  // What is readable without waiting; 0 when nothing is.
  Result<std::size_t> ReadNow(char* buf, std::size_t n);
  // All of data, sent before it returns.
  Awaitable<Status> Write(std::string_view data);
  // Read-ahead with large buffers, for a tunnel.
  void Bulk();
  // Moves the socket to the context of `ex` (nothing may be pending on it): a
  // tunnel's two legs then wait in one thread's reactor, and a byte moved is not a
  // wake-up of another thread.
  Status MoveTo(const asio::any_io_executor& ex);
  void Kill();
  int Descriptor() const { return fd_; }
  // The client's IP address in text.
  const std::string& Address() const { return address_; }

 private:
  TlsStream(tcp::socket socket, SSL* ssl, std::string address);
  Awaitable<Status> flush();
  Result<std::size_t> readPlain(char* buf, std::size_t n);
  Awaitable<bool> waitReadable();

  tcp::socket socket_;
  SSL* ssl_;  // null: plain
  int fd_;
  std::string address_;
  std::string out_;      // records OpenSSL wrote, not yet sent
  std::string sending_;  // records being sent
  bool writing_ = false;
  bool bulk_ = false;
  std::unique_ptr<asio::steady_timer> writer_done_;
};

// A deadline on the owner's strand: when it passes, `expire` runs there (closing
// connections). Arm re-arms; nothing runs once the Deadline is gone.
class Deadline {
 public:
  Deadline(asio::any_io_executor strand, std::function<void()> expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void Arm(std::chrono::steady_clock::duration d);
  void Disarm();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace vq::relay
