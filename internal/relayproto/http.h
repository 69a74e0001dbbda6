// The host's HTTP exchanges with the relay: one request, a status and a body that
// another thread may cut off, and how a refusal's body is read.
//
//   auto cli = relayproto::NewRelayHTTP(dialer, std::chrono::seconds(15));
//   auto reply = (*cli)->Do(ctx, "POST", url, {{"Content-Type", "application/json"}}, body);
//   if (reply && reply->status != 200) code = relayproto::ReadErrorCode(*reply->body);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vq::tlscfg {
class EndpointDialer;
}

namespace vq::relayproto {

// One reply's body. Read comes from the thread that sent the request; Close from any
// thread.
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  // At least one byte and at most len; the end of the body is ErrEOF.
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  // Releases the body; a Read blocked on another thread fails at once. More than once
  // is fine.
  virtual void Close() = 0;
};

struct RelayReply {
  int status = 0;
  std::shared_ptr<ReplyBody> body;  // never null
};

struct Header {
  std::string name;
  std::string value;
};

// An HTTP/1.1 client whose every connection comes from the invitation's dialer. Do
// may be called from several threads at once.
class RelayHTTP {
 public:
  virtual ~RelayHTTP() = default;
  // Sends one request; a transport failure (the overall limit, a fired token) is the
  // error. The body ends with the request's token too.
  virtual Result<RelayReply> Do(const Context& token, std::string_view method,
                                const std::string& url, const std::vector<Header>& headers,
                                std::string body) = 0;
};

// A client over the dialer's transport; overall_limit zero means none (the event
// stream, whose wait for the reply's head the caller bounds by firing the token).
Result<std::shared_ptr<RelayHTTP>> NewRelayHTTP(
    const std::shared_ptr<tlscfg::EndpointDialer>& dialer, std::chrono::nanoseconds overall_limit);

// Up to `limit` bytes of the body (fewer when it ends first), then closes it. A read
// that fails other than at the body's end (a time-out, a reset) is the error: a body
// cut off is not a short body.
Result<std::string> ReadAtMost(ReplyBody& body, std::size_t limit);

// The relay's error bodies are small: what lies beyond this is not read.
inline constexpr std::size_t kErrorBodyLimit = 4096;

// The code of a relay's error reply, from at most the first kErrorBodyLimit bytes of
// its body; empty when the body cannot be read or decoded. Closes the body.
std::string ReadErrorCode(ReplyBody& body);

}  // namespace vq::relayproto
