// Reads one HTTP/1.1 response from a connection: the head, then the body in pieces
// as it arrives (content-length, chunked or up to the end of the connection).
//
// Reading goes through a buffer, so bytes the peer sent behind the response (for
// instance right behind a 101 head) stay available through TakeBuffered().
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compare without regard to case), or empty.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
};

class ResponseReader {
 public:
  explicit ResponseReader(ByteStream& stream);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads the status line and headers, skipping interim 1xx replies other than
  // 101. `head_request`: the reply has no body whatever its headers say.
  Result<ResponseHead> ReadHead(bool head_request = false);

  // Some body bytes (at least one, at most len); ErrEOF at the end of the body.
  Result<std::size_t> ReadBody(char* buf, std::size_t len);

  // The body has been read to its end.
  bool BodyDone() const;
  // The connection may carry another request once the body is done.
  bool KeepAlive() const;
  // Bytes received behind what was parsed; they leave the reader.
  std::string TakeBuffered();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::httpc
