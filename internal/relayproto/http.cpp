#include "internal/relayproto/http.h"

#include <algorithm>

#include "internal/httpc/client.h"
#include "internal/proto/records.h"
#include "internal/tlscfg/dialer.h"

namespace vq::relayproto {

namespace {

class ResponseBody : public ReplyBody {
 public:
  explicit ResponseBody(std::unique_ptr<httpc::Response> r) : r_(std::move(r)) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override { return r_->Read(buf, len); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<httpc::Response> r_;
};

class Client : public RelayHTTP {
 public:
  Client(std::shared_ptr<httpc::Transport> t, std::chrono::nanoseconds limit)
      : cli_(std::move(t), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)) {
  }

  Result<RelayReply> Do(const Context& token, std::string_view method, const std::string& url,
                        const std::vector<Header>& headers, std::string body) override {
    httpc::Request req;
    req.method = std::string(method);
    req.url = url;
    for (const auto& h : headers) req.headers.emplace_back(h.name, h.value);
    req.body = std::move(body);
    VQ_ASSIGN_OR_RETURN(std::unique_ptr<httpc::Response> resp, cli_.Do(token, req));
    RelayReply out;
    out.status = resp->Status();
    out.body = std::make_shared<ResponseBody>(std::move(resp));
    return out;
  }

 private:
  httpc::Client cli_;
};

}  // namespace

Result<std::shared_ptr<RelayHTTP>> NewRelayHTTP(
    const std::shared_ptr<tlscfg::EndpointDialer>& dialer, std::chrono::nanoseconds overall_limit) {
  return std::shared_ptr<RelayHTTP>(
      std::make_shared<Client>(dialer->HTTPTransport(), overall_limit));
}

Result<std::string> ReadAtMost(ReplyBody& body, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    auto n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) {
      body.Close();
      if (n.error().SameAs(ErrEOF)) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
  body.Close();
  return out;
}

std::string ReadErrorCode(ReplyBody& body) {
  auto text = ReadAtMost(body, kErrorBodyLimit);
  if (!text) return std::string();
  auto env = proto::DecodeErrorEnvelope(*text);
  return env ? env->Code : std::string();
}

}  // namespace vq::relayproto
