// A TLS server (by default on 127.0.0.1, port chosen by the system) that runs a
// handler for every connection whose handshake succeeds, each on its own thread.
// The tests' scriptable relay, and tests that want a real TLS peer, listen through it.
//
// Destroying the server stops accepting, force-closes every live connection and
// joins every thread, so handlers must return once their connection fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/tlscfg/tls_conn.h"
#include "testing/certs/certs.h"

namespace vq::testrelay {

struct TlsServerOptions {
  testcerts::Cert cert = testcerts::RelayLeaf();
  // PEM certificates sent after the leaf (intermediates).
  std::string chain_pem;
  // Offer TLS 1.2 only (a server the host must refuse).
  bool tls12_only = false;
  // An IPv4 or IPv6 address, and a port (0: chosen by the system).
  std::string host = "127.0.0.1";
  int port = 0;
};

class TlsServer {
 public:
  // Runs on the connection's own thread once the handshake is done. When it
  // returns false the connection is closed; true hands it over to whoever the
  // handler gave it to (who must end it by the time the server is destroyed).
  using Handler = std::function<bool(std::shared_ptr<tlscfg::TlsConn> conn, std::uint64_t id)>;

  // For tests: a server that cannot start aborts the program.
  TlsServer(TlsServerOptions options, Handler handler);
  // The same, with a failure (a bad certificate, an address in use) as an error.
  static Result<std::unique_ptr<TlsServer>> Listen(TlsServerOptions options, Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int Port() const { return port_; }
  // TCP connections accepted so far, and handshakes that failed.
  int Accepted();
  int FailedHandshakes();
  // Waits until `n` handshakes have failed; false after the timeout.
  bool WaitFailedHandshakes(int n, std::chrono::milliseconds timeout);
  // Force-closes every live connection (the server keeps accepting).
  void CloseAll();
  // Ends one live connection with a TCP reset: the peer reads what had arrived, then
  // "connection reset by peer".
  void Reset(std::uint64_t id);

 private:
  struct Unstarted {};
  TlsServer(Unstarted, TlsServerOptions options, Handler handler);
  Status Init();
  void AcceptLoop();
  void Serve(int fd, std::uint64_t id);

  TlsServerOptions options_;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;

  Mutex mu_;
  CondVar cv_;
  bool stopping_ VQ_GUARDED_BY(mu_) = false;
  int accepted_ VQ_GUARDED_BY(mu_) = 0;
  int failed_ VQ_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::shared_ptr<tlscfg::TlsConn>> live_ VQ_GUARDED_BY(mu_);
  std::map<std::uint64_t, int> sockets_ VQ_GUARDED_BY(mu_);  // of the live connections

  TaskGroup tasks_;
  std::thread acceptor_;
};

}  // namespace vq::testrelay
