#include "bench/relay-load/relay_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>

#include "internal/base/hex.h"

namespace vq::relaybench {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string LeafPin(SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  if (len <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return hex::Encode(std::string_view(reinterpret_cast<char*>(md), md_len));
}

// An error's text; a wait the watchdog below ended reads as a time-out.
std::string Why(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "no answer within the time limit";
  }
  return ec.message();
}

// Closes the stream's socket once `limit` has passed, which fails whatever the
// coroutine waits on; cancelled by the destructor.
class Watchdog {
 public:
  Watchdog(TlsStream& s, Clock::duration limit) : timer_(s.get_executor()) {
    timer_.expires_after(limit);
    timer_.async_wait([&s](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        s.lowest_layer().close(ignored);
      }
    });
  }
  ~Watchdog() { timer_.cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  asio::steady_timer timer_;
};

}  // namespace

TlsClient::TlsClient(std::string host, std::string port, std::string pin)
    : host_(std::move(host)),
      port_(std::move(port)),
      pin_(std::move(pin)),
      ctx_(ssl::context::tls_client) {}

Result<std::shared_ptr<TlsClient>> TlsClient::Make(std::string host, std::string port,
                                                   std::string pin) {
  std::shared_ptr<TlsClient> c(new TlsClient(std::move(host), std::move(port), std::move(pin)));
  SSL_CTX* ctx = c->ctx_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kCipherSuite) != 1) {
    return Error("the TLS client configuration was refused");
  }
  // Idle connections of the load client keep no buffers, like the host's.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the pin is checked instead
  return c;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> TlsClient::Connect(asio::any_io_executor ex,
                                                                       Clock::duration limit,
                                                                       std::string source) {
  auto s = std::make_unique<TlsStream>(ex, ctx_);
  Watchdog dog(*s, limit);
  // An address is taken as it is: the resolver's hop to its own thread would be
  // timed with every connect.
  boost::system::error_code ec;
  tcp::endpoint to;
  if (auto addr = asio::ip::make_address(host_, ec); !ec) {
    to = tcp::endpoint(addr, static_cast<unsigned short>(std::atoi(port_.c_str())));
  } else {
    tcp::resolver resolver(ex);
    auto [rerr, eps] = co_await resolver.async_resolve(host_, port_, kTuple);
    if (rerr || eps.empty()) co_return Error("resolving " + host_ + ": " + rerr.message());
    to = *eps.begin();
  }
  ec.clear();
  auto& sock = s->lowest_layer();
  sock.open(to.protocol(), ec);
  if (!ec && !source.empty()) {
    auto from = asio::ip::make_address(source, ec);
    if (!ec) sock.bind(tcp::endpoint(from, 0), ec);
  }
  if (ec) co_return Error("a socket from " + source + ": " + ec.message());
  auto [cerr] = co_await sock.async_connect(to, kTuple);
  if (cerr) co_return Error("connecting to " + host_ + ":" + port_ + ": " + Why(cerr));
  s->lowest_layer().set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(s->native_handle(), host_.c_str());
  auto [herr] = co_await s->async_handshake(ssl::stream_base::client, kTuple);
  if (herr) co_return Error("TLS handshake: " + Why(herr));
  if (!pin_.empty() && LeafPin(s->native_handle()) != pin_) {
    co_return Error("the server's certificate does not match the pin");
  }
  co_return std::move(s);
}

Result<std::pair<std::string, std::string>> SplitURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return Error("not an https URL: " + std::string(url));
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find('/'));
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(url), std::string("443")};
  std::string host(url.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(url.substr(colon + 1))};
}

namespace {

std::string Head(std::string_view method, std::string_view target, std::string_view bearer) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: relay\r\n");
  if (!bearer.empty()) r.append("Authorization: Bearer ").append(bearer).append("\r\n");
  return r;
}

}  // namespace

std::string Post(std::string_view target, std::string_view bearer, std::string_view body) {
  std::string r = Head("POST", target, bearer);
  r.append("Content-Type: application/json\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n\r\n")
      .append(body);
  return r;
}

std::string Get(std::string_view target, std::string_view bearer) {
  return Head("GET", target, bearer).append("\r\n");
}

std::string Upgrade(std::string_view target, std::string_view bearer) {
  return Head("GET", target, bearer)
      .append("Connection: Upgrade\r\nUpgrade: velmoro-quist-tunnel-v1\r\n\r\n");
}

asio::awaitable<Result<Response>> ReadHead(TlsStream& s, std::string& buf, Clock::duration limit) {
  Watchdog dog(s, limit);
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 64 * 1024) co_return Error("response head too large");
    char tmp[4096];
    auto [err, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
    if (err) co_return Error("reading a response: " + Why(err));
    buf.append(tmp, n);
  }
  std::string_view head(buf.data(), end);
  Response r;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") {
    co_return Error("not an HTTP response: " + std::string(status_line.substr(0, 40)));
  }
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers[Lower(line.substr(0, colon))] = std::string(v);
    }
    pos = e + 2;
  }
  buf.erase(0, end + 4);
  co_return r;
}

asio::awaitable<Result<Response>> Exchange(TlsStream& s, std::string_view request, std::string& buf,
                                           Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  {
    Watchdog dog(s, limit);
    auto [err, n] = co_await asio::async_write(s, asio::buffer(request), kTuple);
    if (err) co_return Error("writing a request: " + Why(err));
  }
  auto r = co_await ReadHead(s, buf, deadline - Clock::now());
  if (!r || r->status == 101) co_return r;
  auto te = r->headers.find("transfer-encoding");
  if (te != r->headers.end() && Lower(te->second).find("chunked") != std::string::npos) {
    co_return r;
  }
  std::size_t length = 0;
  if (auto cl = r->headers.find("content-length"); cl != r->headers.end()) {
    length = std::strtoull(cl->second.c_str(), nullptr, 10);
  }
  Watchdog dog(s, deadline - Clock::now());
  while (buf.size() < length) {
    char tmp[4096];
    auto [err, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
    if (err) co_return Error("reading a response body: " + Why(err));
    buf.append(tmp, n);
  }
  r->body = buf.substr(0, length);
  buf.erase(0, length);
  co_return r;
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
    TlsStream& s, asio::mutable_buffer b, Clock::duration limit) {
  Watchdog dog(s, limit);
  co_return co_await s.async_read_some(b, kTuple);
}

bool EventReader::Feed(std::string_view bytes) {
  raw_.append(bytes);
  std::size_t pos = 0;
  while (!ended_ && pos < raw_.size()) {
    if (in_chunk_) {
      std::size_t take = std::min(chunk_left_, raw_.size() - pos);
      events_.append(raw_, pos, take);
      pos += take;
      chunk_left_ -= take;
      if (chunk_left_ > 0) break;
      if (raw_.size() - pos < 2) break;  // the chunk's CRLF is still to come
      if (raw_.compare(pos, 2, "\r\n") != 0) return false;
      pos += 2;
      in_chunk_ = false;
      continue;
    }
    auto e = raw_.find("\r\n", pos);
    if (e == std::string::npos) {
      if (raw_.size() - pos > 64) return false;
      break;
    }
    char* stop = nullptr;
    std::string size_line = raw_.substr(pos, e - pos);
    unsigned long long n = std::strtoull(size_line.c_str(), &stop, 16);
    if (stop == size_line.c_str()) return false;
    if (n == 0) {
      ended_ = true;
      pos = e + 2;
      break;
    }
    if (n > (1u << 20)) return false;
    chunk_left_ = n;
    in_chunk_ = true;
    pos = e + 2;
  }
  raw_.erase(0, pos);
  return true;
}

bool EventReader::Next(Event* out) {
  auto end = events_.find("\n\n");
  if (end == std::string::npos) return false;
  std::string_view block(events_.data(), end);
  Event ev;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    auto e = block.find('\n', pos);
    if (e == std::string_view::npos) e = block.size();
    std::string_view line = block.substr(pos, e - pos);
    if (line.substr(0, 6) == "event:") {
      ev.name = std::string(line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6));
    } else if (line.substr(0, 5) == "data:") {
      if (!ev.data.empty()) ev.data += '\n';
      ev.data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
    }
    pos = e + 1;
  }
  events_.erase(0, end + 2);
  *out = std::move(ev);
  return true;
}

}  // namespace vq::relaybench
