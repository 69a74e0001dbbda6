// The relay event stream: connect, read, react, reconnect; and the tunnel task each
// "dial" event starts.

#include <utility>
#include <vector>

#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/hostui/sse_framing.h"
#include "internal/relayproto/events.h"
#include "internal/tlscfg/dialer.h"

namespace vq::hostui {

namespace {

// The idle watchdog of one stream: a timer on the controller's clock that cuts the
// stream once no whole line has come for the silence limit. A line only notes its
// time, so it never waits for the watchdog; a timer that fires while the stream is
// still alive is armed again for what is left, once per limit at most.
struct StreamWatch {
  Mutex mu;
  Clock::time_point last_line VQ_GUARDED_BY(mu);
  Timer timer VQ_GUARDED_BY(mu);
  bool finished VQ_GUARDED_BY(mu) = false;  // handed back: never touched again
};

void armWatch(const std::shared_ptr<StreamWatch>& w, const std::shared_ptr<Clock>& clock,
              std::chrono::nanoseconds idle, const std::shared_ptr<relayproto::ReplyBody>& body)
    VQ_REQUIRES(w->mu) {
  w->timer = clock->AfterFunc(w->last_line + idle - clock->Now(), [w, clock, idle, body] {
    {
      MutexLock lk(w->mu);
      if (w->finished) return;
      if (clock->Now() < w->last_line + idle) return armWatch(w, clock, idle, body);
    }
    body->Close();
  });
}

}  // namespace

std::chrono::steady_clock::time_point Controller::getExpiresAt() const {
  MutexLock lk(mu_);
  return progress_.expires_at;
}

void Controller::runSSELoop(const std::shared_ptr<const Session>& session) {
  const Session& s = *session;
  const Context& token = s.token;
  // No overall limit, so that a stream may last the whole session.
  auto cli = relayproto::NewRelayHTTP(s.rt->dialer, std::chrono::nanoseconds::zero());
  if (!cli) return transitionEndedRetryable(token, "构建事件流请求失败");
  const relayproto::EventStreamRequest request =
      relayproto::HostEventStream(hostPeer(*s.rt), s.host_token, s.session_id);

  auto wait = timings_.reconnect_first_wait;
  for (;;) {
    if (token.Done()) return;
    if (clock_->Now() > getExpiresAt()) {
      return triggerAutoStop(std::string(kExpiredText));
    }
    std::uint64_t generation;
    {
      MutexLock lk(mu_);
      generation = ++progress_.stream_gen;
    }
    // The wait for the reply's head counts like a silence, on the same clock: a relay
    // that takes the request and never answers is a lost stream like any other. The
    // attempt's own token ends the request and, later, its body.
    auto [attempt, end_attempt] = WithCancel(token);
    struct EndAttempt {
      CancelFunc end;
      ~EndAttempt() { end(); }
    } attempt_ends{end_attempt};
    Timer head_watch = clock_->AfterFunc(timings_.sse_read_timeout, [end = end_attempt] { end(); });
    auto reply = (*cli)->Do(attempt, "GET", request.url, request.headers, "");
    head_watch.Stop();
    if (token.Done()) {
      if (reply) reply->body->Close();
      return;
    }
    if (!reply) {
      if (!enterReconnectingOrStop(token)) return;
      if (!clock_->Wait(token, wait)) return;
      if (wait < timings_.reconnect_double_below) wait *= 2;
      continue;
    }
    if (reply->status != 200) {
      std::string code = relayproto::ReadErrorCode(*reply->body);
      return handleControlError(token, reply->status, code);
    }
    StreamOutcome out = consumeSSEStream(session, generation, reply->body);
    reply->body->Close();
    if (token.Done()) return;
    if (!out.reconnect) {
      if (out.fatal) return transitionFatal(token, std::move(out.message));
      return transitionEndedRetryable(token, std::move(out.message));
    }
    if (!enterReconnectingOrStop(token)) return;
    if (!clock_->Wait(token, timings_.broken_stream_wait)) return;
    wait = timings_.reconnect_first_wait;
  }
}

Controller::StreamOutcome Controller::consumeSSEStream(
    const std::shared_ptr<const Session>& session, std::uint64_t generation,
    const std::shared_ptr<relayproto::ReplyBody>& body) {
  auto watch = std::make_shared<StreamWatch>();
  {
    MutexLock lk(watch->mu);
    watch->last_line = clock_->Now();
    armWatch(watch, clock_, timings_.sse_read_timeout, body);
  }
  struct Finish {
    std::shared_ptr<StreamWatch> w;
    ~Finish() {
      MutexLock lk(w->mu);
      w->finished = true;
      w->timer.Stop();
    }
  } finish{watch};
  // A stop ends a read that waits for the relay at once.
  auto reg = session->token.OnCancel([body] { body->Close(); });

  // The watchdog hears of whole lines only: a relay that trickles one endless line
  // is as silent as one that sends nothing.
  LineReader reader([&](char* buf, std::size_t len) { return body->Read(buf, len); },
                    [&] {
                      MutexLock lk(watch->mu);
                      watch->last_line = clock_->Now();
                    });
  SSEFramer framer;
  for (;;) {
    auto line = reader.Next();
    if (!line) return StreamOutcome{};
    auto ev = framer.Line(*line);
    if (!ev) continue;
    EventOutcome r = handleSSEEvent(session, generation, ev->name, ev->data);
    if (r.terminal) return StreamOutcome{std::move(r.message), r.fatal, false};
  }
}

Controller::EventOutcome Controller::handleSSEEvent(const std::shared_ptr<const Session>& session,
                                                    std::uint64_t generation, std::string_view name,
                                                    std::string_view data) {
  {
    MutexLock lk(mu_);
    if (generation != progress_.stream_gen) return {};
  }
  if (name == "dial") {
    auto dial = relayproto::DecodeDialEvent(data);
    if (!dial || dial->tunnel_id.empty() || dial->session_id != session->session_id) return {};
    std::string tunnel_id = std::move(dial->tunnel_id);
    {
      MutexLock lk(mu_);
      if (progress_.tunnels >= kMaxTunnels) return {};
      ++progress_.tunnels;
    }
    tunnel_wg_.Add(1);
    tasks_.Go([this, session, tunnel_id] {
      acceptAndServeTunnel(*session, tunnel_id);
      {
        MutexLock lk(mu_);
        --progress_.tunnels;
      }
      tunnel_wg_.Done();
    });
    return {};
  }
  if (name == "ready") {
    {
      MutexLock lk(mu_);
      progress_.disconnect_start.reset();
      if (progress_.disconnect_timer.Armed()) {
        progress_.disconnect_timer.Stop();
        progress_.disconnect_timer = Timer();
      }
      // A stop that has begun decides the end; a late "ready" must not undo it.
      if (!sessionRunning(state_)) return {};
      if (progress_.active_ssh <= 0) {
        state_ = UIState::waiting;
        status_line_ = "已就绪，等待协助者连接";
      } else {
        state_ = UIState::assisting;
        status_line_ = "协助者已连接，正在维护电脑";
      }
      detail_line_.clear();
    }
    notify();
    return {};
  }
  if (name == "end") {
    const std::string reason = relayproto::EndReason(data);
    if (reason == "sse_superseded") return {};
    if (reason == "expired") return {std::string(kExpiredText), false, true};
    if (reason == "revoked" || reason == "operator_revoked") {
      return {std::string(kRevokedText), true, true};
    }
    if (reason == "replaced") return {"当前会话已被新会话替代，旧连接已关闭。", false, true};
    if (reason == "server_shutdown") {
      return {"协助服务器正在维护重启，请稍后重新开始。", false, true};
    }
    if (reason == "stopped_by_operator") {
      return {
          "协助者已结束本次协助会话，所有连接和终端已关闭。如需重新协助请点击「重新开始」，或"
          "关闭窗口并删除本程序。",
          false, true};
    }
    return {"本次协助会话已结束，所有连接和终端已关闭。", false, true};
  }
  return {};
}

bool Controller::enterReconnectingOrStop(const Context& token) {
  if (token.Done()) return false;
  const auto now = clock_->Now();
  bool give_up = false;
  {
    MutexLock lk(mu_);
    if (!progress_.disconnect_start) {
      progress_.disconnect_start = now;
      progress_.disconnect_timer.Stop();
      // The timer ends the session on time even while the loop hangs in an attempt.
      progress_.disconnect_timer = clock_->AfterFunc(
          timings_.disconnect_cutoff,
          [this, gate = gate_, token] { gate->Run([&] { onDisconnectTimer(token); }); });
    }
    if (now - *progress_.disconnect_start < timings_.disconnect_cutoff) {
      if (sessionRunning(state_) && !progress_.stop_in_progress) {
        state_ = UIState::reconnecting;
        status_line_ = "网络短暂波动，正在重连（45 秒内无恢复将自动断开）…";
        detail_line_.clear();
      }
    } else {
      give_up = true;
    }
  }
  if (give_up) {
    triggerAutoStop(std::string(kLossText));
    return false;
  }
  notify();
  return true;
}

void Controller::onDisconnectTimer(const Context& token) {
  bool due;
  {
    MutexLock lk(mu_);
    due = progress_.disconnect_start &&
          clock_->Now() - *progress_.disconnect_start >= timings_.disconnect_cutoff;
  }
  if (due && !token.Done()) triggerAutoStop(std::string(kLossText));
}

}  // namespace vq::hostui
