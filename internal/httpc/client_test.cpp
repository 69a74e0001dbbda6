#include "internal/httpc/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/tlscfg/dialer.h"
#include "testing/ports/ports.h"
#include "testing/relay/relay.h"

namespace vq::httpc {
namespace {

using namespace std::chrono_literals;
using testrelay::Endpoint;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    // The requests name the primary relay; TCP goes to the override.
    auto d = tlscfg::NewEndpointDialer("https://relay.test:" + std::to_string(relay_.Port()), "",
                                       relay_.URL(), "", relay_.Pin(), std::nullopt, true);
    EXPECT_TRUE(d.has_value());
    dialer_ = *d;
  }
  std::string URL(const std::string& path) { return dialer_->PrimaryURL().String() + path; }
  Request Post(Endpoint e, std::string body = "{}") {
    return Request{
        "POST", URL(testrelay::PathOf(e)), {{"Content-Type", "application/json"}}, std::move(body)};
  }
  Request Events() {
    return Request{"GET",
                   URL("/v1/host/events?peer_id=p&session_id=s"),
                   {{"Accept", "text/event-stream"}, {"Authorization", "Bearer tok"}},
                   ""};
  }

  testrelay::Relay relay_;
  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
};

TEST_F(HttpClientTest, SendsTheRequestAndReadsTheReply) {
  Client c(dialer_->HTTPTransport(), 15s);
  auto r = c.Do(Context(),
                Request{"POST",
                        URL("/v1/host/sessions/start"),
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}},
                        R"({"session_id":"abcdefgh","session_seq":3})"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->Status(), 200);
  EXPECT_EQ((*r)->Header("content-type"), "application/json");
  auto body = (*r)->ReadAtMost(16384);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(R"("session_id":"abcdefgh","session_seq":3)"), std::string::npos) << *body;

  auto reqs = relay_.RequestsTo(Endpoint::session_start);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/host/sessions/start");
  EXPECT_EQ(reqs[0].Header("Host"), "relay.test:" + std::to_string(relay_.Port()));
  EXPECT_EQ(reqs[0].sni, "relay.test");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "41");
  EXPECT_EQ(reqs[0].body, R"({"session_id":"abcdefgh","session_seq":3})");
}

TEST_F(HttpClientTest, AFiredContextEndsARequestTheRelayNeverAnswers) {
  relay_.SetReply(Endpoint::claim, testrelay::NeverAnswer());
  Client c(dialer_->HTTPTransport(), 15s);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread stopper([&, cancel = cancel] {
    relay_.WaitRequests(Endpoint::claim, 1, 10s);
    cancel();
  });
  // The client's own limit would end the request as a time-out: a cancellation
  // is the context's doing.
  auto r = c.Do(ctx, Post(Endpoint::claim));
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().message(), "Post \"" + URL("/v1/host/claim") + "\": context canceled");
  const URLError* where = errors::As<URLError>(r.error());
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->op, "Post");
}

TEST_F(HttpClientTest, TheClientLimitCoversTheHeadAndTheBody) {
  Client c(dialer_->HTTPTransport(), 800ms);  // room for a slow dial, still short
  relay_.SetReply(Endpoint::claim, testrelay::NeverAnswer());
  auto r = c.Do(Context(), Post(Endpoint::claim));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(tlscfg::FriendlyNetError(r.error()),
            "连接协助服务器超时，请检查网络连接或切换网络后重试");

  // An event stream stays silent: the limit ends the blocked body read too.
  auto s = c.Do(Context(), Events());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto line = (*s)->ReadLine();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(errors::Is(line.error(), ErrDeadlineExceeded)) << line.error().message();
}

TEST_F(HttpClientTest, PoolReusesOnlyConnectionsWhoseBodyWasReadToTheEnd) {
  auto transport = dialer_->HTTPTransport();
  Client c(transport, 15s);
  auto roundtrip = [&](Endpoint e, bool read_all) {
    auto r = c.Do(Context(), Post(e));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return;
    if (read_all) {
      EXPECT_TRUE((*r)->ReadAtMost(1 << 20).has_value());
    }
    (*r)->Close();
  };
  roundtrip(Endpoint::claim, true);
  EXPECT_EQ(transport->IdleCount(), 1);
  relay_.SetReply(Endpoint::session_start, testrelay::Chunked({"ab", "cd"}));
  roundtrip(Endpoint::session_start, true);  // chunked, read to the end
  roundtrip(Endpoint::session_end, false);   // abandoned: its connection is closed
  EXPECT_EQ(transport->IdleCount(), 0);
  roundtrip(Endpoint::claim, true);

  auto reqs = relay_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].conn_id, reqs[0].conn_id);
  EXPECT_EQ(reqs[2].conn_id, reqs[0].conn_id);
  EXPECT_NE(reqs[3].conn_id, reqs[2].conn_id);
  EXPECT_EQ(relay_.Connections(), 2);

  // The relay drops the idle connection: the next request notices and dials anew.
  relay_.CloseAllConnections();
  roundtrip(Endpoint::claim, true);
  EXPECT_EQ(relay_.Connections(), 3);
}

TEST_F(HttpClientTest, IdleLimitAndIdleTimeout) {
  std::shared_ptr<tlscfg::EndpointDialer> d = dialer_;
  auto dial = [d](const Context& ctx) { return d->DialTLS(ctx); };
  auto fill = [&](Client& c, int n) {
    std::vector<std::unique_ptr<Response>> open;
    for (int i = 0; i < n; ++i) {
      auto r = c.Do(Context(), Post(Endpoint::claim));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE((*r)->ReadAtMost(4096).has_value());
      open.push_back(std::move(*r));
    }
  };
  {
    TransportOptions opts;
    opts.max_idle = 2;
    auto transport = Transport::New(dial, opts);
    Client c(transport, 15s);
    fill(c, 3);  // three at once: three connections, two kept
    EXPECT_EQ(relay_.Connections(), 3);
    EXPECT_EQ(transport->IdleCount(), 2);
  }
  {
    TransportOptions opts;
    opts.idle_timeout = 100ms;
    auto transport = Transport::New(dial, opts);
    Client c(transport, 15s);
    fill(c, 1);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (transport->IdleCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(transport->IdleCount(), 0);
  }
}

TEST_F(HttpClientTest, StreamingBodyReadLineByLineAsTheRelayTrickles) {
  Client c(dialer_->HTTPTransport());  // no overall limit, like the event stream
  auto [ctx, cancel] = WithCancel(Context());
  auto r = c.Do(ctx, Events());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->Status(), 200);
  Response& body = **r;

  // Held back while the relay stalls the stream.
  relay_.StallEventStreams(true);
  relay_.PushEvent("ready", "{}");
  std::thread unstall([&] {
    std::this_thread::sleep_for(30ms);
    relay_.StallEventStreams(false);
  });
  EXPECT_EQ(*body.ReadLine(), "event: ready\n");
  unstall.join();
  EXPECT_EQ(*body.ReadLine(), "data: {}\n");
  EXPECT_EQ(*body.ReadLine(), "\n");
  // One line split over two chunks, with a pause between them.
  relay_.PushRaw("data: par");
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    relay_.PushRaw("tial\r\n");
  });
  EXPECT_EQ(*body.ReadLine(), "data: partial\r\n");
  later.join();

  // Firing the request's context ends a read that is blocked.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto blocked = body.ReadLine();
  stopper.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(errors::Is(blocked.error(), ErrCanceled)) << blocked.error().message();
}

TEST_F(HttpClientTest, StreamEndsCleanCutOrClosedFromAnotherThread) {
  Client c(dialer_->HTTPTransport());
  {
    auto r = c.Do(Context(), Events());
    ASSERT_TRUE(r.has_value());
    relay_.PushRaw("last line without end");
    relay_.EndEventStreams();
    EXPECT_EQ(*(*r)->ReadLine(), "last line without end");
    auto eof = (*r)->ReadLine();
    ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(errors::Is(eof.error(), ErrEOF));
  }
  {
    auto r = c.Do(Context(), Events());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(relay_.WaitEventStreams(2, 5s));
    relay_.CutEventStreams();
    auto cut = (*r)->ReadLine();
    ASSERT_FALSE(cut.has_value());
    EXPECT_FALSE(errors::Is(cut.error(), ErrEOF));
    EXPECT_EQ(
        tlscfg::FriendlyNetError(cut.error()),
        "连接协助服务器时被网络中断，请检查本机网络、关闭代理/防火墙拦截或切换手机热点后重试");
  }
  {
    auto r = c.Do(Context(), Events());
    ASSERT_TRUE(r.has_value());
    Response* body = r->get();
    std::thread closer([body] {
      std::this_thread::sleep_for(30ms);
      body->Close();
    });
    // The stream has no read limit and the relay keeps it open: only the close ends it.
    auto closed = body->ReadLine();
    closer.join();
    ASSERT_FALSE(closed.has_value());
    EXPECT_FALSE(errors::Is(closed.error(), ErrEOF));
  }
}

TEST_F(HttpClientTest, RefusedAndMalformedRequests) {
  Client c(dialer_->HTTPTransport(), 15s);
  relay_.QueueReply(Endpoint::claim, testrelay::Refusal(410, "peer_revoked"));
  auto r = c.Do(Context(), Post(Endpoint::claim));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Status(), 410);
  EXPECT_EQ(*(*r)->ReadAtMost(4096), R"({"code":"peer_revoked"})");

  auto bad = c.Do(Context(), Request{"GET", "http://relay.test/x", {}, ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(errors::As<URLError>(bad.error()), nullptr);
}

// A request that fails on its way keeps the failure as its cause, so callers can
// tell a refused connection from a wrong certificate or a relay that hung up.
TEST_F(HttpClientTest, FailuresKeepTheirCause) {
  const std::string pin = relay_.Pin();
  const std::string wrong_pin(64, 'a');
  const std::string relay = relay_.URL();
  const testports::HeldLoopbackPort nobody_listens;
  const std::string closed = "https://127.0.0.1:" + std::to_string(nobody_listens.Port());
  struct Case {
    const char* name;
    std::string url;
    std::string pin;
    bool hang_up;  // the relay closes the connection without answering
    const char* sentence;
  } cases[] = {
      {"connection refused", closed, pin, false,
       "暂时无法连上协助服务器，请稍后重试或联系协助者确认服务状态"},
      {"wrong pin", relay, wrong_pin, false,
       "协助服务器安全证书校验未通过，请确认使用的是协助者最新发送的协助包"},
      {"closed without an answer", relay, pin, true,
       "连接协助服务器时被网络中断，请检查本机网络、关闭代理/防火墙拦截或切换手机热点后重试"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = tlscfg::NewEndpointDialer(tc.url, "", "", "", tc.pin, std::nullopt, true);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    if (tc.hang_up) relay_.QueueReply(Endpoint::claim, testrelay::CloseWithoutAnswer());
    Client c((*d)->HTTPTransport(), 15s);
    auto r = c.Do(Context(), Request{"POST",
                                     (*d)->PrimaryURL().String() + "/v1/host/claim",
                                     {{"Content-Type", "application/json"}},
                                     "{}"});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(errors::Is(r.error(), ErrCanceled)) << r.error().message();
    EXPECT_EQ(r.error().message().find("context canceled"), std::string::npos)
        << r.error().message();
    EXPECT_NE(errors::As<URLError>(r.error()), nullptr);
    EXPECT_EQ(tlscfg::FriendlyNetError(r.error()), tc.sentence) << r.error().message();
  }
}

}  // namespace
}  // namespace vq::httpc
