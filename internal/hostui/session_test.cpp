// Sessions against the in-process HTTPS test relay: start-up, relay refusals, the
// event stream and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/filelock/filelock.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/host_state.h"
#include "internal/hostui/test_peer.h"
#include "internal/proto/records.h"
#include "testing/clock/stepped_clock.h"
#include "testing/controller/controller_testing.h"
#include "testing/relay/relay.h"

namespace vq::hostui {
namespace {

using namespace std::chrono_literals;
using testrelay::CloseWithoutAnswer;
using testrelay::Delayed;
using testrelay::Endpoint;
using testrelay::NeverAnswer;
using testrelay::Refusal;
using testrelay::Reply;
using testrelay::WithStatus;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vq::testing::SteppedClock;

using testing::ending::kExpired;
using testing::ending::kGenericEnd;
using testing::ending::kLoss;
using testing::ending::kStoppedByOperator;
using testing::ending::kUserStop;

// Waits of a few tens of milliseconds; the limits stay long enough that no quiet
// moment of a test (the test relay sends no pings) ends its stream or its session.
Timings Fast() {
  Timings t = testing::ScaledTimings(25);
  t.sse_read_timeout = 5s;
  t.disconnect_cutoff = 5s;
  t.control_request_timeout = 5s;
  return t;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest()
      : home_("VELMORO_QUIST_HOST_HOME", tmp_.Join("states").c_str()),
        inv_(testing::MakeInvite(relay_.URL(), relay_.Pin(), key_.pub_b64)),
        dir_(tmp_.Join("states") + "/" + inv_.PeerID),
        state_file_(dir_ + "/host_state.json") {}

  // A controller for the invitation, as the program entry builds it.
  // With a stepped clock, the session's expiry, countdown, reconnect waits and loss
  // limit move only when the test advances it.
  void Make(Timings t = Fast(), std::shared_ptr<SteppedClock> clock = nullptr) {
    c_.reset();
    ControllerOptions o;
    o.timings = t;
    if (clock) o.clock = clock;
    auto c = NewController(dir_, nullptr, nullptr, inv_, o);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    c_ = std::move(*c);
    c_->SetDeferredLock(dir_ + "/session.lock");
    rec_ = std::make_unique<testing::Recorder>();
    rec_->Attach(*c_);
  }
  // Consent, then the relay's "ready" on the stream.
  void StartReady() {
    int streams = relay_.OpenEventStreams();
    c_->ConsentAndStart();
    ASSERT_TRUE(rec_->WaitState(UIState::connecting));
    ASSERT_TRUE(relay_.WaitEventStreams(streams_opened_ + 1, 10s)) << streams;
    ++streams_opened_;
    relay_.PushEvent("ready", "{}");
    ASSERT_TRUE(rec_->WaitState(UIState::waiting));
  }
  HostState Record() { return decodeHostState(ReadFile(state_file_)).value(); }
  Snapshot Snap() { return c_->Snapshot(); }
  bool WaitEnded(std::chrono::milliseconds t = 10s) {
    return rec_->WaitFor(
        [](const Snapshot& s) {
          return s.State == UIState::ended_retryable || s.State == UIState::fatal_error ||
                 s.State == UIState::exited;
        },
        t);
  }

  testing::TempDir tmp_;
  testing::EnvGuard home_;
  testing::EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  testrelay::Relay relay_;
  testing::SSHKey key_;
  proto::Invitation inv_;
  std::string dir_, state_file_;
  int streams_opened_ = 0;
  std::unique_ptr<testing::Recorder> rec_;
  std::unique_ptr<Controller> c_;  // last: destroyed first
};

TEST_F(SessionTest, FirstConsentWritesTheRecordBeforeTheClaim) {
  Make();
  EXPECT_FALSE(fs::exists(dir_));
  relay_.QueueReply(Endpoint::claim, NeverAnswer());
  c_->ConsentAndStart();
  c_->ConsentAndStart();  // a second click while connecting does nothing
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::claim, 1, 10s));
  // The claim has arrived but is unanswered: the record is already there.
  EXPECT_TRUE(fs::exists(dir_ + "/session.lock"));
  HostState r = Record();
  EXPECT_FALSE(r.Claimed);
  EXPECT_EQ(r.LastSessionSeq, 0);
  EXPECT_EQ(r.HostToken.size(), 43u);
  EXPECT_EQ(r.RelayURL, relay_.URL());
  EXPECT_EQ(fs::status(state_file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto claim = relay_.RequestsTo(Endpoint::claim).at(0);
  auto body = proto::DecodeHostClaimRequest(claim.body).value();
  EXPECT_EQ(body.PeerID, inv_.PeerID);
  EXPECT_EQ(body.ClaimToken, inv_.ClaimToken);
  EXPECT_EQ(body.HostToken, r.HostToken);
  EXPECT_EQ(claim.Header("Authorization"), "");
  EXPECT_EQ(claim.Header("Content-Type"), "application/json");

  // Stopping ends the pending claim; no network error is shown.
  c_->Stop(false);
  ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
  EXPECT_EQ(Snap().DetailLine, kUserStop);
  EXPECT_TRUE(relay_.RequestsTo(Endpoint::session_end).empty());  // no session yet

  // The next consent claims again, starts, and records both.
  StartReady();
  r = Record();
  EXPECT_TRUE(r.Claimed);
  EXPECT_EQ(r.LastSessionSeq, 1);
  EXPECT_EQ(relay_.RequestsTo(Endpoint::claim).size(), 2u);
  auto start = relay_.RequestsTo(Endpoint::session_start).at(0);
  EXPECT_EQ(start.Header("Authorization"), "Bearer " + r.HostToken);
  auto sreq = proto::DecodeHostSessionStartRequest(start.body).value();
  EXPECT_EQ(sreq.SessionSeq, 1);
  EXPECT_EQ(sreq.DurationSeconds, 7200);
  EXPECT_EQ(sreq.SessionID.size(), 22u);
  auto ticket =
      operatorlib::OpenTicket(inv_.PairKey, inv_.PeerID, sreq.SessionID, sreq.TicketCipher);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  EXPECT_EQ(ticket->SessionSeq, 1);
  EXPECT_EQ(ticket->Protocol, "velmoro-quist-ssh-v1");
  EXPECT_EQ(ticket->HostOS, "windows");
  EXPECT_EQ(ticket->HostArch, "amd64");
  EXPECT_EQ(base64url::Decode(ticket->HostPubKey)->size(), 51u);
  auto events = relay_.RequestsTo(Endpoint::events).at(0);
  EXPECT_EQ(events.query, "peer_id=" + inv_.PeerID + "&session_id=" + sreq.SessionID);
  EXPECT_EQ(events.Header("Accept"), "text/event-stream");
  EXPECT_EQ(events.Header("Authorization"), "Bearer " + r.HostToken);
  auto s = Snap();
  EXPECT_EQ(s.StatusLine, "已就绪，等待协助者连接");
  EXPECT_TRUE(s.HasCountdown);
  EXPECT_TRUE(s.CanStop);
}

TEST_F(SessionTest, FailedStartsUseUpSequenceNumbersAndNeverReclaim) {
  Make();
  relay_.SetReply(Endpoint::session_start, WithStatus(503));
  for (int i = 1; i <= 3; ++i) {
    c_->ConsentAndStart();
    ASSERT_TRUE(relay_.WaitRequests(Endpoint::session_start, i, 10s));
    ASSERT_TRUE(rec_->WaitFor([](const Snapshot& s) {
      return s.State == UIState::ended_retryable && !s.DetailLine.empty();
    }));
    auto s = Snap();
    EXPECT_EQ(s.StatusLine, "本次协助已结束");
    EXPECT_EQ(s.DetailLine, "协助服务器暂不可用（HTTP 503 ），请稍后重试。");
    EXPECT_TRUE(s.CanRestart);
    EXPECT_EQ(Record().LastSessionSeq, i);
  }
  relay_.ClearReplies();
  StartReady();
  EXPECT_EQ(Record().LastSessionSeq, 4);
  auto starts = relay_.RequestsTo(Endpoint::session_start);
  EXPECT_EQ(proto::DecodeHostSessionStartRequest(starts.back().body)->SessionSeq, 4);
  EXPECT_EQ(relay_.RequestsTo(Endpoint::claim).size(), 1u);
}

TEST_F(SessionTest, BindingMismatchKeepsTheRecord) {
  fs::create_directories(dir_);
  HostState other{inv_.PeerID, "https://127.0.0.1:1", inv_.TLSPin, "", "tok", true, 9};
  std::ofstream(state_file_, std::ios::binary) << encodeHostState(other) << "  ";
  const std::string before = ReadFile(state_file_);
  Make();
  c_->ConsentAndStart();
  ASSERT_TRUE(rec_->WaitState(UIState::fatal_error));
  auto s = Snap();
  EXPECT_EQ(s.StatusLine, "协助包已永久失效");
  EXPECT_EQ(s.DetailLine,
            "检测到本机已有同编号的历史协助记录，但与当前邀请的服务器、证书指纹或校验信息不一致"
            "（中继服务器地址不一致），已安全拒绝复用并保留原记录。请联系协助者重新签发新的邀请。");
  EXPECT_EQ(ReadFile(state_file_), before);
  EXPECT_TRUE(relay_.Requests().empty());
}

TEST_F(SessionTest, CountdownFollowsTheRelaysRemainder) {
  struct Case {
    const char* body;
    std::chrono::seconds want;
  } cases[] = {
      {R"({"session_id":"x","remaining_seconds":600})", 600s},
      {R"({"remaining_seconds":0})", 7200s},
      {R"({"session_seq":3,"extra":[1]})", 7200s},
      {R"({"remaining_seconds":-5})", 7200s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto clock = std::make_shared<SteppedClock>();
    Make(Fast(), clock);
    relay_.QueueReply(Endpoint::session_start, WithStatus(200, k.body));
    StartReady();
    EXPECT_EQ(Snap().Remaining, k.want);
    EXPECT_EQ(FormatCountdown(Snap().Remaining).size(), k.want >= 3600s ? 8u : 5u);
    clock->Advance(90s);
    EXPECT_EQ(Snap().Remaining, k.want - 90s);
  }
  // More time than a clock can count is a long session, not one that is over at once.
  Make();
  relay_.QueueReply(Endpoint::session_start,
                    WithStatus(200, R"({"remaining_seconds":9223372036854775807})"));
  StartReady();
  EXPECT_GT(Snap().Remaining, 24h * 365);
}

TEST_F(SessionTest, StartReplyThatIsNotJSONEndsRetryable) {
  Make();
  relay_.QueueReply(Endpoint::session_start, WithStatus(200, "<html>"));
  c_->ConsentAndStart();
  ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
  EXPECT_FALSE(Snap().DetailLine.empty());
  EXPECT_EQ(relay_.RequestsTo(Endpoint::events).size(), 0u);
}

// A start reply whose body is cut off shows the sentence of the network failure
// that cut it, as any other failed request does.
TEST_F(SessionTest, StartReplyCutOffShowsTheNetworkFailure) {
  using testrelay::Cut;
  const Reply whole = WithStatus(200, R"({"session_id":"x","remaining_seconds":600})");
  struct Case {
    const char* name;
    Reply reply;
    std::string detail;
  } cases[] = {
      {"stalls", testrelay::CutOff(whole, 10, Cut::stall),
       "连接协助服务器超时，请检查网络连接或切换网络后重试"},
      {"resets", testrelay::CutOff(whole, 10, Cut::reset),
       "连接协助服务器时被网络中断，请检查本机网络、关闭代理/防火墙拦截或切换手机热点后重试"},
      {"closes", testrelay::CutOff(whole, 10, Cut::close),
       "连接协助服务器时被网络中断，请检查本机网络、关闭代理/防火墙拦截或切换手机热点后重试"},
  };
  Timings t = Fast();
  t.control_request_timeout = 500ms;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Make(t);
    relay_.QueueReply(Endpoint::session_start, k.reply);
    c_->ConsentAndStart();
    ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
    EXPECT_EQ(Snap().DetailLine, k.detail);
  }
  EXPECT_TRUE(relay_.RequestsTo(Endpoint::events).empty());
}

TEST_F(SessionTest, RelayRefusals) {
  constexpr char kResend[] = "，请联系协助者重新发送新的协助包。";
  struct Case {
    Endpoint where;
    Reply reply;
    UIState state;
    std::string detail;
  } cases[] = {
      {Endpoint::claim, Refusal(401, "whatever"), UIState::fatal_error,
       std::string("协助包凭证无效或已被吊销") + kResend},
      {Endpoint::claim, Refusal(410, "peer_revoked"), UIState::fatal_error,
       std::string("此协助包已被撤回失效") + kResend},
      {Endpoint::session_start, Refusal(410, "invite_expired"), UIState::fatal_error,
       std::string("此一次性协助邀请已过期") + kResend},
      {Endpoint::claim, Refusal(409, "invite_already_claimed"), UIState::fatal_error,
       std::string("此协助包已在其他电脑登记使用") + kResend},
      {Endpoint::session_start, Refusal(410, "session_not_active"), UIState::ended_retryable,
       "本次会话已结束或已过期，您可以按提示重新开始协助。"},
      {Endpoint::claim, Refusal(409, "other"), UIState::ended_retryable,
       "协助服务器暂不可用（HTTP 409 other），请稍后重试。"},
      {Endpoint::claim, Refusal(201, "odd"), UIState::ended_retryable,
       "协助服务器暂不可用（HTTP 201 odd），请稍后重试。"},
      {Endpoint::session_start, WithStatus(503, "not json"), UIState::ended_retryable,
       "协助服务器暂不可用（HTTP 503 ），请稍后重试。"},
      {Endpoint::events, Refusal(401, ""), UIState::fatal_error,
       std::string("协助包凭证无效或已被吊销") + kResend},
      {Endpoint::events, Refusal(500, "boom"), UIState::ended_retryable,
       "协助服务器暂不可用（HTTP 500 boom），请稍后重试。"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.detail);
    // A fresh invitation each time, so every case starts by claiming.
    inv_ = testing::MakeInvite(relay_.URL(), relay_.Pin(), key_.pub_b64);
    dir_ = tmp_.Join("states") + "/" + inv_.PeerID;
    state_file_ = dir_ + "/host_state.json";
    Make();
    const auto events_before = relay_.RequestsTo(Endpoint::events).size();
    relay_.QueueReply(k.where, k.reply);
    c_->ConsentAndStart();
    ASSERT_TRUE(rec_->WaitFor([](const Snapshot& s) {
      return s.State == UIState::ended_retryable || s.State == UIState::fatal_error;
    }));
    auto s = Snap();
    EXPECT_EQ(s.State, k.state);
    EXPECT_EQ(s.DetailLine, k.detail);
    EXPECT_EQ(s.CanRestart, k.state == UIState::ended_retryable);
    if (k.where == Endpoint::events) {
      // A refusal of the stream is final: no second attempt.
      EXPECT_EQ(relay_.RequestsTo(Endpoint::events).size(), events_before + 1);
    }
    // A refused claim stays unclaimed, so the next attempt claims again.
    if (k.where == Endpoint::claim) {
      EXPECT_FALSE(Record().Claimed);
    }
  }
}

TEST_F(SessionTest, LockHeldElsewhere) {
  auto release = filelock::TryAcquire(dir_ + "/session.lock");
  ASSERT_TRUE(release.has_value());
  Make();
  c_->ConsentAndStart();
  auto s = Snap();
  EXPECT_EQ(s.State, UIState::ended_retryable);
  EXPECT_EQ(s.StatusLine, "本协助包正在另一个实例运行");
  EXPECT_EQ(s.DetailLine, "本协助包已在另一个窗口运行，请先关闭原窗口后再重试。");
  EXPECT_FALSE(fs::exists(state_file_));
  (*release)();
  StartReady();
}

// Every "end" reason, and the framing of the lines that carry it. Each row pushes its
// text after "ready", then a closing "end" of its own, so that a row whose text must
// change nothing still ends observably.
TEST_F(SessionTest, EndEventsAndFraming) {
  const std::string marker = "event: end\ndata: {\"reason\":\"stopped_by_operator\"}\n\n";
  struct Case {
    const char* name;
    std::string raw;
    UIState state;
    std::string detail;
  } cases[] = {
      {"expired", "event: end\ndata: {\"reason\":\"expired\"}\n\n", UIState::ended_retryable,
       kExpired},
      {"revoked", "event: end\ndata: {\"reason\":\"revoked\"}\n\n", UIState::fatal_error,
       "协助包已被撤回失效，已立即断开所有连接。如需协助请联系协助者重发新包。"},
      {"operator_revoked", "event: end\ndata: {\"reason\":\"operator_revoked\"}\n\n",
       UIState::fatal_error,
       "协助包已被撤回失效，已立即断开所有连接。如需协助请联系协助者重发新包。"},
      {"replaced", "event: end\ndata: {\"reason\":\"replaced\"}\n\n", UIState::ended_retryable,
       "当前会话已被新会话替代，旧连接已关闭。"},
      {"server_shutdown", "event: end\ndata: {\"reason\":\"server_shutdown\"}\n\n",
       UIState::ended_retryable, "协助服务器正在维护重启，请稍后重新开始。"},
      {"stopped_by_operator", marker, UIState::ended_retryable, kStoppedByOperator},
      {"unknown reason", "event: end\ndata: {\"reason\":\"later\"}\n\n", UIState::ended_retryable,
       kGenericEnd},
      {"no payload", "event: end\n\n", UIState::ended_retryable, kGenericEnd},
      {"undecodable", "event: end\ndata: {\n\n", UIState::ended_retryable, kGenericEnd},
      {"superseded is ignored", "event: end\ndata: {\"reason\":\"sse_superseded\"}\n\n",
       UIState::ended_retryable, kStoppedByOperator},
      {"crlf", "event: end\r\ndata: {\"reason\":\"replaced\"}\r\n\r\n", UIState::ended_retryable,
       "当前会话已被新会话替代，旧连接已关闭。"},
      {"trimmed data", "event:end\ndata:   {\"reason\":\"expired\"} \t\n\n",
       UIState::ended_retryable, kExpired},
      {"two data lines", "event: end\ndata: {\"reason\":\ndata: \"replaced\"}\n\n",
       UIState::ended_retryable, "当前会话已被新会话替代，旧连接已关闭。"},
      {"capitals ignored", "EVENT: end\nData: {\"reason\":\"expired\"}\n\n",
       UIState::ended_retryable, kStoppedByOperator},
      {"data only ignored", "data: {\"reason\":\"expired\"}\n\n", UIState::ended_retryable,
       kStoppedByOperator},
      // The blank line does not close the block: the marker's lines join it and the
      // two payloads together are no JSON.
      {"blank-only line", "event: end\ndata: {\"reason\":\"expired\"}\n  \n",
       UIState::ended_retryable, kGenericEnd},
      {"comments and pings", ": keep-alive\nevent: ping\ndata: {}\n\n", UIState::ended_retryable,
       kStoppedByOperator},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Make();
    StartReady();
    relay_.PushRaw(k.raw + marker);
    ASSERT_TRUE(WaitEnded());
    auto s = Snap();
    EXPECT_EQ(s.State, k.state);
    EXPECT_EQ(s.DetailLine, k.detail);
    EXPECT_FALSE(s.HasCountdown);
  }
}

TEST_F(SessionTest, EndCutBeforeItsEmptyLineReconnects) {
  Make();
  StartReady();
  relay_.PushRaw("event: end\ndata: {\"reason\":\"expired\"}\n");
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::events, 1, 10s));
  // Make sure the partial block has been read before the stream goes.
  relay_.PushRaw(": flush\n");
  relay_.CutEventStreams();
  ASSERT_TRUE(rec_->WaitState(UIState::reconnecting));
  EXPECT_EQ(Snap().StatusLine, "网络短暂波动，正在重连（45 秒内无恢复将自动断开）…");
  ASSERT_TRUE(relay_.WaitEventStreams(2, 10s));
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec_->WaitState(UIState::waiting));
  EXPECT_THAT(rec_->States(), ::testing::ElementsAre(UIState::connecting, UIState::waiting,
                                                     UIState::reconnecting, UIState::waiting));
}

TEST_F(SessionTest, ForeignDialOpensNothing) {
  Make();
  StartReady();
  std::string sid =
      proto::DecodeHostSessionStartRequest(relay_.RequestsTo(Endpoint::session_start).at(0).body)
          ->SessionID;
  relay_.PushEvent("dial", R"({"tunnel_id":"t-foreign","session_id":"someone-else"})");
  relay_.PushEvent("dial", R"({"tunnel_id":"","session_id":")" + sid + R"("})");
  relay_.PushEvent("dial", "not json");
  relay_.PushEvent("dial", R"({"tunnel_id":"t-mine","session_id":")" + sid + R"("})");
  auto tunnel = relay_.NextTunnel(10s);
  ASSERT_NE(tunnel, nullptr);
  auto reqs = relay_.RequestsTo(Endpoint::tunnel);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "peer_id=" + inv_.PeerID + "&session_id=" + sid + "&tunnel_id=t-mine");
  EXPECT_EQ(Snap().State, UIState::waiting);
}

TEST_F(SessionTest, TunnelsAtOnceAreBounded) {
  Make();
  StartReady();
  const std::string sid =
      proto::DecodeHostSessionStartRequest(relay_.RequestsTo(Endpoint::session_start).at(0).body)
          ->SessionID;
  auto dial = [&](int i) {
    relay_.PushEvent(
        "dial", R"({"tunnel_id":"t)" + std::to_string(i) + R"(","session_id":")" + sid + R"("})");
  };
  // Upgrades the relay never answers hold their tunnels in set-up.
  relay_.SetReply(Endpoint::tunnel, NeverAnswer());
  for (int i = 0; i < kMaxTunnels; ++i) dial(i);
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::tunnel, kMaxTunnels, 10s));
  const int connections = relay_.Connections();

  // Dials beyond the bound are dropped before anything is opened; the "ready" behind
  // them shows that they have been read.
  ControllerTestPeer::SetState(*c_, UIState::reconnecting);
  for (int i = kMaxTunnels; i < kMaxTunnels + 8; ++i) dial(i);
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec_->WaitState(UIState::waiting));
  EXPECT_EQ(ControllerTestPeer::Tunnels(*c_), kMaxTunnels);
  EXPECT_FALSE(relay_.WaitRequests(Endpoint::tunnel, kMaxTunnels + 1, 300ms));
  EXPECT_EQ(relay_.Connections(), connections);

  // Tunnels that end make room again.
  relay_.ClearReplies();
  relay_.CloseAllConnections();
  ASSERT_TRUE(relay_.WaitEventStreams(2, 10s));
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec_->WaitState(UIState::waiting));
  const auto deadline = Clock::now() + 10s;
  while (ControllerTestPeer::Tunnels(*c_) > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ControllerTestPeer::Tunnels(*c_), 0);
  dial(1000);
  EXPECT_NE(relay_.NextTunnel(10s), nullptr);
}

TEST_F(SessionTest, ReconnectWaitsGrowThenStay) {
  Timings t = Fast();
  t.reconnect_first_wait = 100ms;
  t.reconnect_double_below = 600ms;
  t.disconnect_cutoff = 20s;
  auto clock = std::make_shared<SteppedClock>();
  Make(t, clock);
  StartReady();
  relay_.SetReply(Endpoint::events, CloseWithoutAnswer());
  relay_.CutEventStreams();
  // The stream that broke waits its own pause; then every failed attempt waits twice
  // as long as the one before, until the wait has reached the doubling's bound.
  const std::vector<Clock::duration> want = {
      t.broken_stream_wait, 100ms, 200ms, 400ms, 800ms, 800ms, 800ms};
  std::vector<Clock::duration> waited;
  const auto requests = relay_.RequestsTo(Endpoint::events).size();
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto wait = clock->NextWait();
    ASSERT_TRUE(wait.has_value()) << "wait " << i << " never came";
    waited.push_back(*wait);
    clock->Advance(*wait);
  }
  EXPECT_EQ(waited, want);
  // One attempt after each wait but the last, which is still being waited for.
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::events, requests + want.size() - 1, 10s));
  EXPECT_EQ(Snap().State, UIState::reconnecting);
}

// The limit counts from the last whole line: a line gives the stream a whole limit
// more, and silence for that long ends it.
TEST_F(SessionTest, SilenceCountsAsLoss) {
  Timings t = Fast();
  t.sse_read_timeout = 35s;
  t.disconnect_cutoff = 45s;
  auto clock = std::make_shared<SteppedClock>();
  Make(t, clock);
  StartReady();
  // An event the stream carries, read once the page shows it.
  auto event_read = [&] {
    ControllerTestPeer::SetState(*c_, UIState::reconnecting);
    relay_.PushEvent("ready", "{}");
    return rec_->WaitState(UIState::waiting);
  };
  clock->Advance(20s);
  ASSERT_TRUE(event_read());
  // The limit since the stream began has passed, not since its last line: the same
  // stream still carries the next event (a cut one would leave it for a stream that
  // the stepped clock never lets come).
  clock->Advance(35s - 1ms);
  ASSERT_TRUE(event_read());
  clock->Advance(35s);
  ASSERT_TRUE(rec_->WaitState(UIState::reconnecting));
  auto pause = clock->NextWait();
  ASSERT_TRUE(pause.has_value());
  clock->Advance(*pause);
  ASSERT_TRUE(relay_.WaitEventStreams(2, 10s));
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec_->WaitState(UIState::waiting));
}

// A relay that takes the stream's request and never answers it is silent like a
// stream without lines: the first attempt as much as a later one.
TEST_F(SessionTest, AnUnansweredStreamRequestCountsAsLoss) {
  Timings t = Fast();
  t.sse_read_timeout = 35s;
  t.disconnect_cutoff = 45s;
  auto clock = std::make_shared<SteppedClock>();
  Make(t, clock);
  relay_.QueueReply(Endpoint::events, NeverAnswer());
  c_->ConsentAndStart();
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::events, 1, 10s));
  clock->Advance(35s - 1ms);
  EXPECT_EQ(Snap().State, UIState::connecting);
  clock->Advance(1ms);
  ASSERT_TRUE(rec_->WaitState(UIState::reconnecting));
  auto pause = clock->NextWait();
  ASSERT_TRUE(pause.has_value());
  clock->Advance(*pause);
  ASSERT_TRUE(relay_.WaitEventStreams(1, 10s));
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec_->WaitState(UIState::waiting));
  EXPECT_THAT(rec_->States(),
              ::testing::ElementsAre(UIState::connecting, UIState::reconnecting, UIState::waiting));

  // When every attempt goes unanswered, the loss ends the session at its bound,
  // counted from the first attempt given up, while a later one hangs.
  clock = std::make_shared<SteppedClock>();
  Make(t, clock);
  relay_.SetReply(Endpoint::events, NeverAnswer());
  const auto before = relay_.RequestsTo(Endpoint::events).size();
  c_->ConsentAndStart();
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::events, before + 1, 10s));
  clock->Advance(35s);
  ASSERT_TRUE(rec_->WaitState(UIState::reconnecting));
  pause = clock->NextWait();
  ASSERT_TRUE(pause.has_value());
  clock->Advance(*pause);
  // It went round the loop instead of waiting on the first request.
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::events, before + 2, 10s));
  clock->Advance(45s - *pause - 1ms);
  EXPECT_EQ(Snap().State, UIState::reconnecting);
  clock->Advance(1ms);
  ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
  EXPECT_EQ(Snap().DetailLine, kLoss);
}

// Bytes that never make a line are no sign of life: the watchdog cuts the stream.
TEST_F(SessionTest, AnEndlessLineCountsAsSilence) {
  Timings t = Fast();
  t.sse_read_timeout = 300ms;
  t.disconnect_cutoff = 30s;
  Make(t);
  StartReady();
  std::atomic<bool> trickle{true};
  std::thread relay_thread([&] {
    while (trickle) {
      relay_.PushRaw(std::string(64, 'x'));
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool cut = rec_->WaitState(UIState::reconnecting);
  trickle = false;
  relay_thread.join();
  ASSERT_TRUE(cut);
  // What is left of the line goes to the next stream, where its end lets "ready" in.
  relay_.PushRaw("\n");
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec_->WaitState(UIState::waiting));
}

TEST_F(SessionTest, LossStopsTheSessionWhileAnAttemptHangs) {
  Timings t = Fast();
  t.disconnect_cutoff = 45s;
  t.sse_read_timeout = 1h;  // the attempt hangs for the whole test
  auto clock = std::make_shared<SteppedClock>();
  Make(t, clock);
  StartReady();
  relay_.SetReply(Endpoint::events, NeverAnswer());
  const auto requests = relay_.RequestsTo(Endpoint::events).size();
  relay_.CutEventStreams();
  auto pause = clock->NextWait();
  ASSERT_TRUE(pause.has_value());
  clock->Advance(*pause);
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::events, requests + 1, 10s));
  ASSERT_TRUE(rec_->WaitState(UIState::reconnecting));
  // The limit counts from the loss, not from the attempt that hangs.
  clock->Advance(t.disconnect_cutoff - *pause - 1ms);
  EXPECT_EQ(Snap().State, UIState::reconnecting);
  clock->Advance(1ms);
  ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
  auto s = Snap();
  EXPECT_EQ(s.DetailLine, kLoss);
  EXPECT_EQ(s.StatusLine, "本次协助已结束");
  EXPECT_THAT(rec_->States(), ::testing::Contains(UIState::stopping));
  // The session was stopped, so the relay was told.
  EXPECT_TRUE(relay_.WaitRequests(Endpoint::session_end, 1, 10s));
}

TEST_F(SessionTest, ExpiryWhileReconnecting) {
  Timings t = Fast();
  t.disconnect_cutoff = 30s;
  auto clock = std::make_shared<SteppedClock>();
  Make(t, clock);
  relay_.QueueReply(Endpoint::session_start, WithStatus(200, R"({"remaining_seconds":20})"));
  StartReady();
  relay_.SetReply(Endpoint::events, CloseWithoutAnswer());
  relay_.CutEventStreams();
  ASSERT_TRUE(rec_->WaitSeen([](const Snapshot& s) { return s.State == UIState::reconnecting; }));
  clock->Advance(19s);
  EXPECT_EQ(Snap().State, UIState::reconnecting);
  clock->Advance(1s);
  ASSERT_TRUE(rec_->WaitSeen([](const Snapshot& s) {
    return s.State == UIState::stopping && s.StatusLine == "正在自动断开连接…";
  }));
  ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
  EXPECT_EQ(Snap().DetailLine, kExpired);
}

TEST_F(SessionTest, TwoQuickStopsMakeOneTeardown) {
  Make();
  StartReady();
  auto start =
      proto::DecodeHostSessionStartRequest(relay_.RequestsTo(Endpoint::session_start).at(0).body)
          .value();
  c_->Stop(false);
  c_->Stop(false);
  ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
  auto s = Snap();
  EXPECT_EQ(s.StatusLine, "本次协助已结束");
  EXPECT_EQ(s.DetailLine, kUserStop);
  EXPECT_EQ(s.ActiveSSH, 0);
  auto ends = relay_.RequestsTo(Endpoint::session_end);
  ASSERT_EQ(ends.size(), 1u);
  auto end = proto::DecodeHostSessionEndRequest(ends[0].body).value();
  EXPECT_EQ(end.SessionID, start.SessionID);
  EXPECT_EQ(end.PeerID, inv_.PeerID);
  EXPECT_EQ(ends[0].Header("Authorization"), "Bearer " + Record().HostToken);
  EXPECT_THAT(rec_->States(), ::testing::ElementsAre(UIState::connecting, UIState::waiting,
                                                     UIState::stopping, UIState::ended_retryable));
  EXPECT_EQ(rec_->Exits(), 0);
}

TEST_F(SessionTest, ExitDuringAStopEndsInExited) {
  Timings t = Fast();
  t.teardown_wait = 2s;
  Make(t);
  StartReady();
  relay_.SetReply(Endpoint::session_end, Delayed(Reply(), 300ms));
  c_->Stop(false);
  EXPECT_EQ(Snap().State, UIState::stopping);
  c_->Stop(true);
  ASSERT_TRUE(rec_->WaitState(UIState::exited));
  auto s = Snap();
  EXPECT_TRUE(s.ExitRequested);
  EXPECT_EQ(s.StatusLine, "正在断开连接并关闭全部终端…");
  ASSERT_TRUE(rec_->WaitExits(1));
  c_->Stop(true);
  EXPECT_EQ(rec_->Exits(), 1);
  EXPECT_EQ(relay_.RequestsTo(Endpoint::session_end).size(), 1u);
}

// The end request's own limit is far beyond the wait for the stop's end: only the
// stop's bound lets the session end while the relay holds the request.
TEST_F(SessionTest, SilentRelayDelaysTheEndByTheBoundOnly) {
  Timings t = Fast();
  t.teardown_wait = 2s;
  t.session_end_timeout = 1h;
  auto clock = std::make_shared<SteppedClock>();
  Make(t, clock);
  StartReady();
  relay_.SetReply(Endpoint::session_end, NeverAnswer());
  c_->Stop(false);
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::session_end, 1, 10s));
  auto wait = clock->NextWait();
  ASSERT_TRUE(wait.has_value()) << "the stop does not wait on the clock";
  EXPECT_EQ(*wait, 2s);
  clock->Advance(*wait - 1ms);
  EXPECT_EQ(Snap().State, UIState::stopping);
  clock->Advance(1ms);
  ASSERT_TRUE(rec_->WaitState(UIState::ended_retryable));
  EXPECT_EQ(Snap().DetailLine, kUserStop);
}

TEST_F(SessionTest, ExitWhileConnectingSendsNoEnd) {
  Make();
  relay_.QueueReply(Endpoint::claim, NeverAnswer());
  c_->ConsentAndStart();
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::claim, 1, 10s));
  c_->Stop(true);
  ASSERT_TRUE(rec_->WaitState(UIState::exited));
  EXPECT_TRUE(rec_->WaitExits(1));
  EXPECT_TRUE(relay_.RequestsTo(Endpoint::session_end).empty());
}

TEST_F(SessionTest, ChangeInviteReleasesTheLock) {
  auto c = NewGenericController([] {
    ControllerOptions o;
    o.timings = Fast();
    return o;
  }());
  testing::Recorder rec;
  rec.Attach(*c);
  ASSERT_TRUE(c->SubmitInviteCode(operatorlib::MakeInviteCode(inv_)).has_value());
  c->ConsentAndStart();
  ASSERT_TRUE(relay_.WaitEventStreams(1, 10s));
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec.WaitState(UIState::waiting));
  c->ChangeInvite();  // nothing while a session runs
  EXPECT_EQ(c->Snapshot().State, UIState::waiting);
  EXPECT_EQ(filelock::IsLockedIfExists(dir_ + "/session.lock").value(), true);
  c->Stop(false);
  ASSERT_TRUE(rec.WaitState(UIState::ended_retryable));
  // Ended, the lock stays held until the invitation is dropped.
  EXPECT_EQ(filelock::IsLockedIfExists(dir_ + "/session.lock").value(), true);
  c->ChangeInvite();
  auto s = c->Snapshot();
  EXPECT_EQ(s.State, UIState::awaiting_invite);
  EXPECT_EQ(s.PeerID, "");
  EXPECT_EQ(filelock::IsLockedIfExists(dir_ + "/session.lock").value(), false);
}

TEST_F(SessionTest, DestroyedMidSession) {
  Make();
  StartReady();
  relay_.PushEvent("ping", "{}");
  // Joins every task of the running session; sanitizers see what stays behind.
  c_.reset();
  EXPECT_EQ(rec_->Exits(), 0);
}

}  // namespace
}  // namespace vq::hostui
