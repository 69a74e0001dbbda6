// An HTTP/1.1 client whose connections all come from a caller-supplied dial hook
// (the relay's pinned TLS dialer), with an idle pool, per-request cancellation, an
// optional overall limit per request and streaming response bodies.
//
//   auto transport = dialer->HTTPTransport();
//   httpc::Client control(transport, std::chrono::seconds(15));
//   httpc::Request req{"POST", base + "/v1/host/claim",
//                      {{"Content-Type", "application/json"}}, body};
//   auto resp = control.Do(ctx, req);  // Result<std::unique_ptr<Response>>
//   if (resp) {
//     (*resp)->Status();
//     auto text = (*resp)->ReadAtMost(4096);
//     (*resp)->Close();
//   }
//
// Errors of Do and of body reads are wrapped as `Post "URL": cause` and carry a
// URLError detail; once the request's context (or the client's limit) fires they
// give the context's error as cause.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/timer.h"
#include "internal/httpc/response_reader.h"
#include "internal/httpc/url_error.h"

namespace vq::httpc {

using DialFunc = std::function<Result<std::shared_ptr<Conn>>(const Context&)>;

struct TransportOptions {
  int max_idle = 16;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Bounds each dial (TCP and TLS handshake) that a request makes.
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(10);
};

// Dials connections and keeps idle ones for reuse. Shared by the clients using it.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> New(DialFunc dial, TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Closes every idle connection now.
  void CloseIdleConnections();
  int IdleCount();

  // A connection for one request: an idle one that is still sound, else a new
  // one. `reused` tells which.
  Result<std::shared_ptr<Conn>> Get(const Context& ctx, bool* reused);
  // Hands back a connection whose response was read to its end.
  void Put(std::shared_ptr<Conn> conn);

 private:
  Transport(DialFunc dial, TransportOptions options);
  void Expire(std::uint64_t id);

  struct Idle {
    std::uint64_t id;
    std::shared_ptr<Conn> conn;
    Timer timer;
  };
  DialFunc dial_;
  TransportOptions options_;
  Mutex mu_;
  std::list<Idle> idle_ VQ_GUARDED_BY(mu_);  // most recently returned last
  std::uint64_t next_id_ VQ_GUARDED_BY(mu_) = 1;
};

struct Request {
  std::string method = "GET";
  std::string url;  // https://host[:port]/path?query
  Headers headers;
  std::string body;  // sent with a Content-Length when non-empty or for POST/PUT
};

// A response whose body is read as it arrives. Close (or destruction) ends it: a
// body read to its end gives its connection back to the pool, anything else closes
// the connection. Close may be called from another thread while a read is blocked;
// that read then fails at once.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status() const { return head_.status; }
  const std::string& Reason() const { return head_.reason; }
  const Headers& HeaderList() const { return head_.headers; }
  std::string Header(std::string_view name) const { return HeaderValue(head_.headers, name); }

  // Some body bytes (at least one, at most len); ErrEOF at the end.
  Result<std::size_t> Read(char* buf, std::size_t len);
  // The next line including its "\n"; a last line without "\n" comes back as it
  // is; ErrEOF once nothing is left. Lines may be of any length.
  Result<std::string> ReadLine();
  // Up to n bytes: fewer only when the body ends first.
  Result<std::string> ReadAtMost(std::size_t n);
  void Close();

 private:
  friend class Client;
  Response() = default;
  class ReadScope;
  Result<std::size_t> ReadRaw(char* buf, std::size_t len);
  Result<std::size_t> ReadLocked(char* buf, std::size_t len);
  Error Fail(const Error& cause);

  ResponseHead head_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<ResponseReader> reader_;
  std::shared_ptr<Transport> transport_;
  Context ctx_;
  CancelFunc cancel_;
  Context::Registration cancel_reg_;
  URLError where_;
  std::string pending_;  // read from the body, not yet handed out

  Mutex mu_;
  bool closed_ VQ_GUARDED_BY(mu_) = false;
  bool reading_ VQ_GUARDED_BY(mu_) = false;
};

class Client {
 public:
  // timeout: the overall limit of one request, body reading included; zero for
  // none (the event stream, whose caller bounds the wait for the head itself by
  // firing ctx).
  explicit Client(std::shared_ptr<Transport> transport,
                  std::chrono::steady_clock::duration timeout = {})
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Sends the request and reads the response head. ctx ends the request and any
  // later body read when it fires.
  Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace vq::httpc
