#include "internal/httpc/response_reader.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>

#include "internal/httpc/beast_stream.h"

namespace vq::httpc {

namespace http = boost::beast::http;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

struct ResponseReader::Impl {
  explicit Impl(ByteStream& s) : stream(s) {}
  ConnStream stream;
  boost::beast::flat_buffer buffer{1 << 20};
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::optional<Error> failed;

  void NewParser(bool head_request) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    if (head_request) parser->skip(true);
  }

  // The error behind a failed Beast call: the connection's own when it had one.
  Error ErrorOf(const boost::system::error_code& ec, bool in_body) {
    std::optional<Error> io = stream.TakeError();
    if (io && !errors::Is(*io, ErrEOF)) return *io;
    if (ec == http::error::end_of_stream) return ErrEOF;
    if (ec == http::error::partial_message || (io && in_body)) {
      return Error("unexpected EOF", ErrorKind::eof);
    }
    if (io) return Error("unexpected EOF", ErrorKind::eof);
    return Error("malformed HTTP response: " + ec.message());
  }
};

ResponseReader::ResponseReader(ByteStream& stream) : impl_(std::make_unique<Impl>(stream)) {}
ResponseReader::~ResponseReader() = default;

Result<ResponseHead> ResponseReader::ReadHead(bool head_request) {
  for (;;) {
    impl_->NewParser(head_request);
    boost::system::error_code ec;
    http::read_header(impl_->stream, impl_->buffer, *impl_->parser, ec);
    if (ec) return impl_->ErrorOf(ec, false);
    const auto& msg = impl_->parser->get();
    int status = static_cast<int>(msg.result_int());
    if (status >= 100 && status < 200 && status != 101) continue;
    ResponseHead head;
    head.status = status;
    head.reason = std::string(msg.reason());
    for (const auto& f : msg) {
      head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return head;
  }
}

Result<std::size_t> ResponseReader::ReadBody(char* buf, std::size_t len) {
  if (impl_->failed) return *impl_->failed;
  if (!impl_->parser) return ErrEOF;
  auto& p = *impl_->parser;
  while (!p.is_done()) {
    p.get().body().data = buf;
    p.get().body().size = len;
    boost::system::error_code ec;
    http::read_some(impl_->stream, impl_->buffer, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t n = len - p.get().body().size;
    if (ec) {
      Error e = impl_->ErrorOf(ec, true);
      if (errors::Is(e, ErrEOF)) e = Error("unexpected EOF", ErrorKind::eof);
      impl_->failed = e;
      if (n > 0) return n;
      return e;
    }
    if (n > 0) return n;
  }
  return ErrEOF;
}

bool ResponseReader::BodyDone() const { return impl_->parser && impl_->parser->is_done(); }

bool ResponseReader::KeepAlive() const {
  return BodyDone() && !impl_->failed && impl_->parser->get().keep_alive();
}

std::string ResponseReader::TakeBuffered() {
  auto data = impl_->buffer.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  impl_->buffer.consume(data.size());
  return out;
}

}  // namespace vq::httpc
