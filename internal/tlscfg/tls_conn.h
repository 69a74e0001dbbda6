// A TLS connection over a non-blocking socket, usable by one reader and one writer
// thread at once.
//
// One SSL object must never run SSL_read and SSL_write at the same time (a TLS 1.3
// read may write, e.g. a KeyUpdate reply), so every OpenSSL call is serialised on
// one mutex. That mutex is never held while waiting: a call that wants to read or
// write releases it and polls the socket, with the deadline of its direction.
// ForceClose shuts the socket down, which wakes every poll at once; the descriptor
// and the SSL object are freed only when the last owner lets go.
//
// Its non-blocking face (NonBlocking()) runs the same calls under the same mutex
// without ever waiting; a read through it takes everything OpenSSL has decrypted,
// so that polling the socket again is enough. Once used, it switches the connection
// to bulk transfer: reads take many records per recv, and written records are held
// in a buffer until it fills or is flushed (TryFlush, TryCloseWrite, and the end of
// every blocking call).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vq::tlscfg {

class TlsConn;

// Takes ownership of a connected stream socket and of ssl (whose descriptor is set
// here). `keep` is held for as long as the connection lives (state the SSL's
// callbacks use).
std::shared_ptr<TlsConn> NewTlsConn(int fd, SSL* ssl, std::shared_ptr<const void> keep = nullptr);

class TlsConn : public Conn {
 public:
  // Runs the client or server handshake. The context's deadline bounds it and
  // firing the context ends it (the connection is then closed for good).
  virtual Status Handshake(const Context& ctx) = 0;
  // The protocol ALPN agreed on, or empty.
  virtual std::string NegotiatedProtocol() = 0;
  // TLS version text of the finished handshake ("TLSv1.3").
  virtual std::string Version() = 0;
  // The SNI name the client sent (meaningful on the server side), or empty.
  virtual std::string RequestedServerName() = 0;
};

// Where a certificate check run inside the handshake leaves its own error, so the
// handshake reports it instead of the bare "certificate verify failed". Every
// TlsConn attaches one to its SSL object at VerifyErrorIndex().
struct VerifyOutcome {
  std::optional<Error> error;
};
int VerifyErrorIndex();

}  // namespace vq::tlscfg
