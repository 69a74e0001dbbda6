#include "internal/relayproto/tunnel_upgrade.h"

#include <charconv>
#include <limits>

#include "internal/base/utf8.h"
#include "internal/httpc/response_reader.h"
#include "internal/relayproto/http.h"

namespace vq::relayproto {
namespace {

// The refusal's body as the control replies' bodies are read, so that both take the
// relay's error envelope the same way.
class UpgradeReplyBody : public ReplyBody {
 public:
  explicit UpgradeReplyBody(httpc::ResponseReader& reader) : reader_(reader) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    return reader_.ReadBody(buf, len);
  }
  // The connection is the exchange's, closed by it.
  void Close() override {}

 private:
  httpc::ResponseReader& reader_;
};

}  // namespace

std::string APIError::Message() const {
  if (!Code.empty()) return "relay HTTP " + std::to_string(Status) + " (" + Code + ")";
  return "relay HTTP " + std::to_string(Status);
}

Error MakeAPIError(APIError e) {
  std::string msg = e.Message();
  return Error::WithDetail(std::move(e), std::move(msg));
}

std::chrono::steady_clock::duration parseRetryAfterHeader(std::string_view text) {
  using Dur = std::chrono::steady_clock::duration;
  text = utf8::TrimASCIISpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || secs <= 0) {
    return Dur::zero();
  }
  constexpr std::int64_t kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count();
  if (secs > kMaxSecs) return Dur::max();
  return std::chrono::seconds(secs);
}

Result<Upgraded> upgradeTunnelOnce(const Context& ctx, const tlscfg::EndpointDialer& dialer,
                                   std::string_view bearer_token, std::string_view target,
                                   const TunnelTimings& timings) {
  VQ_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, dialer.DialTLS(ctx));
  // Until the hand-over a cancellation ends the exchange; after it, the tunnel is
  // the caller's and no callback of ours may touch it. ForceClose fails every
  // blocked call at once.
  auto reg = ctx.OnCancel([conn] { conn->ForceClose(); });
  conn->SetDeadline(std::chrono::steady_clock::now() + timings.upgrade_deadline);

  std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + dialer.PrimaryURL().Host +
      "\r\nAuthorization: Bearer " + std::string(bearer_token) +
      "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(kTunnelUpgradeToken) + "\r\n\r\n";
  if (auto st = conn->Write(request); !st) {
    conn->ForceClose();
    return Error::Wrap("initiate tunnel upgrade: %w", st.error());
  }

  httpc::ResponseReader reader(*conn);
  auto head = reader.ReadHead();
  if (!head) {
    conn->ForceClose();
    return Error::Wrap("read tunnel upgrade response: %w", head.error());
  }
  if (head->status == 101) {
    conn->SetDeadline(std::nullopt);
    reg.Reset();
    return Upgraded{std::move(conn), reader.TakeBuffered()};
  }
  APIError api;
  api.Status = head->status;
  UpgradeReplyBody body(reader);
  api.Code = ReadErrorCode(body);
  api.RetryAfter = parseRetryAfterHeader(httpc::HeaderValue(head->headers, "Retry-After"));
  conn->ForceClose();
  return MakeAPIError(std::move(api));
}

Result<Upgraded> UpgradeTunnel(const Context& ctx, const tlscfg::EndpointDialer& dialer,
                               std::string_view bearer_token, std::string_view target,
                               const TunnelTimings& timings) {
  for (int attempt = 1;; ++attempt) {
    auto up = upgradeTunnelOnce(ctx, dialer, bearer_token, target, timings);
    if (up) return up;
    const APIError* api = errors::As<APIError>(up.error());
    if (api == nullptr || api->Status != 429 || api->Code != "rate_limited" ||
        attempt >= timings.attempts) {
      return up.error();
    }
    std::chrono::steady_clock::duration wait =
        attempt == 1 ? timings.first_wait : timings.second_wait;
    if (api->RetryAfter > std::chrono::steady_clock::duration::zero()) {
      // Compared in seconds first: a huge hint must not overflow when scaled.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(api->RetryAfter).count();
      auto max_secs = timings.max_wait / timings.retry_after_second + 1;
      wait = secs >= max_secs ? timings.max_wait
                              : std::min(timings.max_wait, secs * timings.retry_after_second);
    }
    if (timings.on_wait) timings.on_wait(wait);
    if (!ctx.Wait(wait)) return ctx.Err().value_or(ErrCanceled);
  }
}

}  // namespace vq::relayproto
