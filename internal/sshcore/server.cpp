#include "internal/sshcore/server.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/ssh2.h>
#ifndef _WIN32
#include <poll.h>  // POLLIN; on Windows the winsock2.h that libssh.h includes has it
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <string>

#include "internal/base/constant_time.h"
#include "internal/base/deadline.h"
#include "internal/base/task_group.h"
#include "internal/sshcore/buffered_conn.h"
#include "internal/sshcore/channel_io.h"
#include "internal/sshcore/conn_bridge.h"
#include "internal/sshcore/heap.h"
#include "internal/sshcore/owner_transport.h"

namespace vq::sshcore {
namespace {

// Output written to one channel in one owner turn at most, so a fast stream cannot
// starve the other channels of the connection.
constexpr std::size_t kTurnBudget = 512 * 1024;
// While a terminal is open on the connection, what the other channels may have sent
// that the peer has not yet taken (as its window adjustments tell): a bulk transfer
// whose client is the slowest part of the way otherwise keeps the peer's whole window
// (2 MiB from OpenSSH) queued in front of it, and every keystroke's echo waits behind
// that. A few tenths of a millisecond of a fast transfer, and more than the way's
// round trip; OpenSSH's client gives its window back every 96 KiB it takes. Through
// the relay, 256 KiB left the echo's 99th percentile above a millisecond with the
// slower ciphers (AES-CTR with its HMAC); the transfer beside the terminal runs at
// about 60 % of its speed alone with this bound.
constexpr std::size_t kBulkBesideTerminal = 128 * 1024;
// A peer that gives its window back only once much of it is used would never see more
// than that: a channel held at the bound this long without a window adjustment goes
// without it from then on.
constexpr std::chrono::milliseconds kBulkPatience{50};

// The one global request that is answered with a success.
constexpr const char* kKeepaliveRequest = "keepalive@velmoro-quist";
// Why a channel of any type but "session" is refused.
constexpr const char* kOnlySessionChannels = "only session channels are supported";
// Why a session channel beyond kMaxSessionChannels is refused.
constexpr const char* kTooManySessions = "too many session channels";

// Counts the session channels of a connection that hold one of its places.
class SessionSlot {
 public:
  explicit SessionSlot(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    ++*count_;
  }
  ~SessionSlot() { --*count_; }
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

 private:
  const std::shared_ptr<std::atomic<int>> count_;
};

struct OwnedChannel {
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cbs{};
  std::shared_ptr<ChannelIO> io;
  std::unique_ptr<SessionChannel> session;
  class ConnServer* server = nullptr;
  bool terminal = false;        // a pty was asked for: a person types and reads here
  std::size_t peak_window = 0;  // the largest window the peer has given: its size
  // Held at kBulkBesideTerminal since then, without a window adjustment.
  std::optional<std::chrono::steady_clock::time_point> bulk_held_since;
  bool unbounded = false;     // the peer did not adjust in time: kBulkBesideTerminal is off
  bool libssh_holds = false;  // inbound data left in libssh's buffer
  bool eof_pending = false;   // the peer's EOF, behind that data
  bool peer_closed = false;
  bool close_sent = false;
  bool ended = false;  // the request loop is over
};

class ConnServer {
 public:
  ConnServer(const Context& ctx, std::shared_ptr<Conn> conn, ServeOptions& opts)
      : ctx_(ctx), conn_(std::move(conn)), opts_(opts) {
    // Not a child of ctx: the session's cancellation reaches the channels only
    // through Run's cut, after the tunnel is closed (see there).
    auto [c, cancel] = WithCancel(Context());
    conn_ctx_ = c;
    cancel_conn_ = cancel;
  }

  void Run();

  // --- libssh callbacks (owner thread, possibly re-entrant) -------------------
  int authNone(const char* user);
  int authPassword();
  int authPubkey(const char* user, ssh_key key, char state);
  ssh_string gssapiSelect();
  int onMessage(ssh_message msg);
  // A session channel's open request: accepted, or refused with its reason.
  void openSession(ssh_message msg);

  int onData(OwnedChannel& oc, void* data, std::uint32_t len, int is_stderr);
  void onEOF(OwnedChannel& oc);
  void onClose(OwnedChannel& oc);
  int onPty(OwnedChannel& oc, const ptyRequest& req);
  int onWindowChange(OwnedChannel& oc, const windowRequest& req);
  // "shell" comes as a message, which may go unanswered (see onShell).
  int onShell(OwnedChannel& oc, ssh_message msg);
  OwnedChannel* channelFor(ssh_channel ch);
  int onExec(OwnedChannel& oc, const char* command);
  int onSubsystem(OwnedChannel& oc, const char* name);

  void wake() { waker_->Drain(); }

 private:
  bool handshake();
  // One round of the loop: the tunnel moves what it can, then the event is polled
  // for at most timeout_ms (-1: no limit). False once the connection is over: cut
  // from outside, or its tunnel has ended.
  bool pollOnce(int timeout_ms);
  // pollOnce bounded by the handshake's deadline; false also once it has passed.
  bool pollInHandshake();
  void serve();
  void teardown();
  void announce();
  // Counts one failed attempt; the last one allowed disconnects at once, so the
  // client cannot try again.
  void authFailed();
  // One pass over the channels; true when some output could go out at once but
  // waits for the next turn (its share of this one is used up).
  bool turn();
  // True when output is left that the peer's window would take now.
  bool flush(OwnedChannel& oc);
  void drainHeld(OwnedChannel& oc);
  // Everything libssh held for the channel has been taken: the EOF behind it follows.
  void released(OwnedChannel& oc);
  void freeChannel(OwnedChannel& oc);

  Context ctx_;
  Context conn_ctx_;
  CancelFunc cancel_conn_;
  std::shared_ptr<Conn> conn_;
  ServeOptions& opts_;

  // The tunnel's way to libssh: a connection with a non-blocking face is libssh's
  // transport itself; any other gets a bridge with pump threads.
  std::unique_ptr<OwnerTransport> transport_;
  std::unique_ptr<ConnBridge> bridge_;
  std::shared_ptr<OwnerWaker> waker_;
  Context::Clock::time_point handshake_deadline_;
  std::atomic<bool> cut_{false};  // the context fired
  ssh_bind bind_ = nullptr;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_server_callbacks_struct server_cbs_{};

  bool overrun_ = false;        // a channel's peer ignored the window
  bool terminal_open_ = false;  // this turn: a terminal channel is open
  bool bulk_held_ = false;      // this turn: a channel is held at kBulkBesideTerminal
  bool none_probe_seen_ = false;
  int auth_failures_ = 0;
  bool authenticated_ = false;
  bool announced_ = false;

  // std::list: callbacks may add channels while a turn walks the list.
  std::list<std::unique_ptr<OwnedChannel>> channels_;
  // The session channels that hold a place (SessionSlot): shared with the workers,
  // whose work may outlast its channel.
  std::shared_ptr<std::atomic<int>> sessions_ = std::make_shared<std::atomic<int>>(0);
  // Declared last: destroyed (joined) first.
  TaskGroup workers_;
};

ConnServer* serverOf(void* userdata) { return static_cast<ConnServer*>(userdata); }

// Our descriptors are ints, which hold a SOCKET's 32 significant bits on Windows:
// widen without sign extension.
socket_t libsshSocket(int fd) { return static_cast<socket_t>(static_cast<unsigned int>(fd)); }
OwnedChannel& channelOf(void* userdata) { return *static_cast<OwnedChannel*>(userdata); }

// --- authentication ---------------------------------------------------------------

int ConnServer::authNone(const char*) {
  // Clients start with "none" to learn the methods; only later ones count.
  if (!none_probe_seen_) {
    none_probe_seen_ = true;
    return SSH_AUTH_DENIED;
  }
  authFailed();
  return SSH_AUTH_DENIED;
}

int ConnServer::authPassword() {
  authFailed();
  return SSH_AUTH_DENIED;
}

ssh_string ConnServer::gssapiSelect() {
  // libssh offers GSSAPI whatever the method mask says; refuse it as an attempt.
  authFailed();
  return nullptr;
}

int ConnServer::authPubkey(const char* user, ssh_key key, char state) {
  bool user_ok = user != nullptr && std::strcmp(user, kOperatorUser) == 0;
  bool key_ok = false;
  if (auto blob = PublicKeyBlob(key)) key_ok = ConstantTimeEqual(*blob, opts_.operator_key);
  if (!user_ok || !key_ok) {
    // "operator authentication refused": the client only sees a failure.
    authFailed();
    return SSH_AUTH_DENIED;
  }
  // A probe (no signature yet) learns that the key would do; the signed request,
  // whose signature libssh has verified, logs in.
  if (state == SSH_PUBLICKEY_STATE_VALID) authenticated_ = true;
  return SSH_AUTH_SUCCESS;
}

void ConnServer::authFailed() {
  if (++auth_failures_ >= kMaxAuthFailures) ssh_disconnect(session_);
}

// --- global requests, other channel types, leftover requests -----------------------

int ConnServer::onMessage(ssh_message msg) {
  switch (ssh_message_type(msg)) {
    case SSH_REQUEST_AUTH:
      // keyboard-interactive, hostbased and unknown methods.
      authFailed();
      if (ssh_is_connected(session_)) {
        ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
        ssh_message_reply_default(msg);
      }
      return 0;
    case SSH_REQUEST_GLOBAL: {
      // Every global request arrives here (our libssh hands over all of them). Only
      // the operator's keepalive earns a success; every other type, port forwarding
      // and keepalive@openssh.com included, gets the default reply, a failure.
      // Neither carries a payload, and each goes out only when the client asked
      // for a reply.
      const char* type = ssh_message_global_request_name(msg);
      if (type != nullptr && std::strcmp(type, kKeepaliveRequest) == 0) {
        ssh_message_global_request_reply_success(msg, 0);
        return 0;
      }
      return 1;
    }
    case SSH_REQUEST_CHANNEL_OPEN:
      // Only session channels are served; every other type, port forwarding
      // included, is refused and the connection goes on.
      if (ssh_message_subtype(msg) == SSH_CHANNEL_SESSION) {
        openSession(msg);
        return 0;
      }
      ssh_message_channel_request_open_reply_reject(msg, SSH2_OPEN_UNKNOWN_CHANNEL_TYPE,
                                                    kOnlySessionChannels);
      return 0;
    case SSH_REQUEST_CHANNEL:
      if (ssh_message_subtype(msg) == SSH_CHANNEL_REQUEST_SHELL) {
        if (OwnedChannel* oc = channelFor(ssh_message_channel_request_channel(msg))) {
          return onShell(*oc, msg);
        }
      }
      return 1;
    default:
      // Channel requests without a handler (x11-req, agent forwarding, unknown
      // types): refused.
      return 1;
  }
}

void ConnServer::openSession(ssh_message msg) {
  if (!authenticated_) {
    ssh_message_reply_default(msg);
    return;
  }
  // A channel closed by the client keeps its place while its work runs on: each
  // place costs threads, a process and buffers.
  if (*sessions_ >= kMaxSessionChannels) {
    ssh_message_channel_request_open_reply_reject(msg, SSH2_OPEN_RESOURCE_SHORTAGE,
                                                  kTooManySessions);
    return;
  }
  announce();
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) {
    ssh_message_reply_default(msg);
    return;
  }
  auto oc = std::make_unique<OwnedChannel>();
  oc->ch = ch;
  oc->server = this;
  oc->io = std::make_shared<ChannelIO>(waker_);
  oc->session = std::make_unique<SessionChannel>(conn_ctx_, *opts_.services, workers_, oc->io,
                                                 std::make_shared<SessionSlot>(sessions_));
  ssh_channel_callbacks_struct& cb = oc->cbs;
  cb.userdata = oc.get();
  cb.channel_data_function = [](ssh_session, ssh_channel, void* data, std::uint32_t len,
                                int is_stderr, void* ud) {
    auto& c = channelOf(ud);
    return c.server->onData(c, data, len, is_stderr);
  };
  cb.channel_eof_function = [](ssh_session, ssh_channel, void* ud) {
    auto& c = channelOf(ud);
    c.server->onEOF(c);
  };
  cb.channel_close_function = [](ssh_session, ssh_channel, void* ud) {
    auto& c = channelOf(ud);
    c.server->onClose(c);
  };
  // libssh passes a terminal's size in characters as width and height, in pixels as
  // pxwidth and pxheight.
  cb.channel_pty_request_function = [](ssh_session, ssh_channel, const char* term, int width,
                                       int height, int pxwidth, int pxheight, void* ud) {
    auto& c = channelOf(ud);
    ptyRequest req;
    req.Term = term == nullptr ? "" : term;
    req.Cols = static_cast<std::uint32_t>(width);
    req.Rows = static_cast<std::uint32_t>(height);
    req.Width = static_cast<std::uint32_t>(pxwidth);
    req.Height = static_cast<std::uint32_t>(pxheight);
    return c.server->onPty(c, req);
  };
  cb.channel_pty_window_change_function = [](ssh_session, ssh_channel, int width, int height,
                                             int pxwidth, int pxheight, void* ud) {
    auto& c = channelOf(ud);
    windowRequest req{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                      static_cast<std::uint32_t>(pxwidth), static_cast<std::uint32_t>(pxheight)};
    return c.server->onWindowChange(c, req);
  };
  cb.channel_exec_request_function = [](ssh_session, ssh_channel, const char* command, void* ud) {
    auto& c = channelOf(ud);
    return c.server->onExec(c, command);
  };
  cb.channel_subsystem_request_function = [](ssh_session, ssh_channel, const char* name, void* ud) {
    auto& c = channelOf(ud);
    return c.server->onSubsystem(c, name);
  };
  // Environment variables are never taken: commands run with the host's own.
  cb.channel_env_request_function = [](ssh_session, ssh_channel, const char*, const char*, void*) {
    return -1;
  };
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(ch, &cb);
  channels_.push_back(std::move(oc));
  // A failed confirmation is a failed session: the loop ends and frees the channel.
  ssh_message_channel_request_open_reply_accept_channel(msg, ch);
}

// --- channel callbacks ---------------------------------------------------------------

int ConnServer::onData(OwnedChannel& oc, void* data, std::uint32_t len, int is_stderr) {
  if (is_stderr) return static_cast<int>(len);  // a client's extended data means nothing here
  if (len > oc.io->MaxWholeInput()) {
    // libssh holds more than it does for a peer that keeps to the window: the peer
    // ignored it. Nothing of it is kept, and the connection ends.
    overrun_ = true;
    return static_cast<int>(len);
  }
  // `data` is everything libssh buffers for the channel, held-back bytes first, so
  // taking its front keeps the order.
  std::size_t taken = oc.io->Deliver(std::string_view(static_cast<const char*>(data), len));
  if (taken == len) {
    if (oc.libssh_holds) released(oc);
  } else {
    // The rest stays in libssh's buffer, which keeps the window from re-opening
    // until the worker catches up.
    oc.libssh_holds = true;
    oc.io->Hold(len - taken);
  }
  return static_cast<int>(taken);
}

void ConnServer::released(OwnedChannel& oc) {
  oc.libssh_holds = false;
  oc.io->Resumed();
  if (oc.eof_pending) {
    oc.eof_pending = false;
    oc.io->DeliverEOF();
  }
}

void ConnServer::onEOF(OwnedChannel& oc) {
  if (oc.libssh_holds) {
    oc.eof_pending = true;
  } else {
    oc.io->DeliverEOF();
  }
}

void ConnServer::onClose(OwnedChannel& oc) {
  oc.peer_closed = true;
  if (!oc.ended) {
    oc.ended = true;
    oc.session->End();
  }
}

int ConnServer::onPty(OwnedChannel& oc, const ptyRequest& req) {
  if (!oc.session->PtyRequest(req)) return -1;
  oc.terminal = true;
  return 0;
}

int ConnServer::onWindowChange(OwnedChannel& oc, const windowRequest& req) {
  return oc.session->WindowChange(req) ? 0 : -1;
}

OwnedChannel* ConnServer::channelFor(ssh_channel ch) {
  for (auto& oc : channels_) {
    if (oc->ch == ch) return oc.get();
  }
  return nullptr;
}

int ConnServer::onShell(OwnedChannel& oc, ssh_message msg) {
  if (oc.session->Shell()) {
    ssh_message_channel_request_reply_success(msg);
    return 0;
  }
  if (oc.io->Finished()) {
    // A failed attach wrote its reason and finished the channel with status 6.
    // Its close is the answer: OpenSSH's client ends at once on a refused shell
    // and would lose both the reason and the status, and nothing may follow a
    // channel's close anyway.
    flush(oc);
    return 0;
  }
  return 1;  // refused
}

int ConnServer::onExec(OwnedChannel& oc, const char* command) {
  return oc.session->Exec(command == nullptr ? "" : command) ? 0 : 1;
}

int ConnServer::onSubsystem(OwnedChannel& oc, const char* name) {
  return oc.session->Subsystem(name == nullptr ? "" : name) ? 0 : 1;
}

// --- the owner loop ----------------------------------------------------------------

void ConnServer::announce() {
  if (announced_) return;
  announced_ = true;
  conn_->SetDeadline(std::nullopt);  // no deadline while serving
  if (opts_.on_connected) opts_.on_connected();
}

bool ConnServer::handshake() {
  if (!waker_) return false;
  int libssh_fd;
  if (conn_->NonBlocking() != nullptr) {
    transport_ = std::make_unique<OwnerTransport>(conn_);
    libssh_fd = transport_->Descriptor();
  } else {
    auto bridge = ConnBridge::Start(conn_);
    if (!bridge) return false;
    bridge_ = std::move(*bridge);
    libssh_fd = bridge_->TakeLibsshFd();
  }

  bind_ = ssh_bind_new();
  session_ = ssh_new();
  if (bind_ == nullptr || session_ == nullptr) return false;
  // The system's libssh server configuration is not ours to follow.
  bool process_config = false;
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_key key = opts_.host_key ? opts_.host_key->Dup() : nullptr;
  if (key == nullptr) return false;
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    return false;
  }
  if (ssh_bind_accept_fd(bind_, session_, libsshSocket(libssh_fd)) != SSH_OK) return false;
  if (transport_ && !transport_->Attach(session_)) return false;

  server_cbs_.userdata = this;
  server_cbs_.auth_none_function = [](ssh_session, const char* user, void* ud) {
    return serverOf(ud)->authNone(user);
  };
  server_cbs_.auth_password_function = [](ssh_session, const char*, const char*, void* ud) {
    return serverOf(ud)->authPassword();
  };
  server_cbs_.auth_pubkey_function = [](ssh_session, const char* user, ssh_key key, char state,
                                        void* ud) {
    return serverOf(ud)->authPubkey(user, key, state);
  };
  server_cbs_.gssapi_select_oid_function = [](ssh_session, const char*, int, ssh_string*,
                                              void* ud) { return serverOf(ud)->gssapiSelect(); };
  ssh_callbacks_init(&server_cbs_);
  ssh_set_server_callbacks(session_, &server_cbs_);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_set_message_callback(
      session_, [](ssh_session, ssh_message msg, void* ud) { return serverOf(ud)->onMessage(msg); },
      this);

  // The key exchange runs in the event loop too, so that the tunnel moves while it
  // waits. Its first call comes before the session joins the event: it makes the
  // session's poll context, which ssh_event_add_session moves into the event (and
  // without which it adds nothing).
  ssh_set_blocking(session_, 0);
  int kex = ssh_handle_key_exchange(session_);
  event_ = ssh_event_new();
  if (event_ == nullptr) return false;
  if (ssh_event_add_session(event_, session_) != SSH_OK) return false;
  ssh_event_add_fd(
      event_, libsshSocket(waker_->fd()), POLLIN,
      [](socket_t, int, void* ud) {
        serverOf(ud)->wake();
        return 0;
      },
      this);
  if (transport_) transport_->Poll(event_);
  while (kex == SSH_AGAIN) {
    if (!pollInHandshake()) return false;
    kex = ssh_handle_key_exchange(session_);
  }
  if (kex != SSH_OK) return false;

  // Authentication runs in the event loop; announce() ends this phase.
  while (!authenticated_) {
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return false;
    if (!pollInHandshake()) return false;
  }
  return true;
}

bool ConnServer::pollOnce(int timeout_ms) {
  if (transport_ && transport_->Turn()) timeout_ms = 0;
  if (cut_ || (transport_ && transport_->Failed())) return false;
  // Workers signal the waker's descriptor only while the loop sleeps; a wake that
  // came while it was busy turns it once more without the poll waiting.
  if (timeout_ms != 0 && !waker_->PrepareToSleep()) timeout_ms = 0;
  ssh_event_dopoll(event_, timeout_ms);
  waker_->Awake();
  return !cut_;
}

bool ConnServer::pollInHandshake() {
  // No pump's deadline cuts a tunnel that is libssh's transport: the poll's time-out
  // is the bound.
  int ms = PollTimeoutMs(handshake_deadline_);
  if (ms == 0) return false;
  return pollOnce(ms);
}

bool ConnServer::turn() {
  bool more = false;
  terminal_open_ = false;
  bulk_held_ = false;
  for (auto& oc : channels_) terminal_open_ = terminal_open_ || (oc->terminal && !oc->close_sent);
  for (auto it = channels_.begin(); it != channels_.end();) {
    OwnedChannel& oc = **it;
    if (oc.libssh_holds && oc.io->WantsInput()) drainHeld(oc);
    if (flush(oc)) more = true;
    if (oc.close_sent && oc.peer_closed) {
      freeChannel(oc);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  return more;
}

void ConnServer::drainHeld(OwnedChannel& oc) {
  // libssh re-opens the window after every read to a fixed size, without counting
  // what it still buffers: a read of part of its buffer would let the peer add a
  // window's worth on top each time. So the buffer is only ever taken out whole, at
  // once, when the worker can take all of it; until then the window stays closed.
  // The poll does not read the connection while the buffer holds data, and neither
  // does the read, so nothing arrives between the two.
  int avail = ssh_channel_poll(oc.ch, 0);
  if (avail <= 0) {
    released(oc);
    return;
  }
  std::size_t n = static_cast<std::size_t>(avail);
  if (!oc.io->CanTake(n)) {
    oc.io->Hold(n);
    return;
  }
  std::string piece(n, '\0');
  int got = ssh_channel_read_nonblocking(oc.ch, piece.data(), static_cast<std::uint32_t>(n), 0);
  if (got <= 0) return;  // the session failed: the loop ends
  piece.resize(static_cast<std::size_t>(got));
  oc.io->DeliverWhole(std::move(piece));
  released(oc);
}

bool ConnServer::flush(OwnedChannel& oc) {
  std::size_t budget = kTurnBudget;
  while (ChannelIO::Op* op = oc.io->Front()) {
    using Kind = ChannelIO::Op::Kind;
    switch (op->kind) {
      case Kind::data:
      case Kind::stderr_data: {
        if (oc.close_sent || oc.peer_closed) {
          oc.io->Pop();
          continue;
        }
        std::size_t window = ssh_channel_window_size(oc.ch);
        oc.peak_window = std::max(oc.peak_window, window);
        if (terminal_open_ && !oc.terminal && !oc.unbounded) {
          std::size_t untaken = oc.peak_window - window;
          if (untaken < kBulkBesideTerminal) {
            oc.bulk_held_since.reset();
            window = std::min(window, kBulkBesideTerminal - untaken);
          } else {
            auto now = std::chrono::steady_clock::now();
            if (!oc.bulk_held_since) oc.bulk_held_since = now;
            if (now - *oc.bulk_held_since < kBulkPatience) {
              bulk_held_ = true;
              return false;  // a window adjustment, or the patience's end, wakes the loop
            }
            oc.unbounded = true;
          }
        }
        if (window == 0) return false;  // a window adjustment wakes the loop
        if (budget == 0) return true;
        std::size_t n = std::min({op->bytes.size() - op->offset, window, budget});
        const char* p = op->bytes.data() + op->offset;
        int rc = op->kind == Kind::data
                     ? ssh_channel_write(oc.ch, p, static_cast<std::uint32_t>(n))
                     : ssh_channel_write_stderr(oc.ch, p, static_cast<std::uint32_t>(n));
        if (rc == SSH_ERROR) {
          oc.io->Abort();
          return false;
        }
        if (rc == 0) return false;
        oc.io->Advance(static_cast<std::size_t>(rc));
        budget -= static_cast<std::size_t>(rc);
        if (op->offset == op->bytes.size()) oc.io->Pop();
        break;
      }
      case Kind::eof:
        if (!oc.close_sent && !oc.peer_closed) ssh_channel_send_eof(oc.ch);
        oc.io->Pop();
        break;
      case Kind::exit_status:
        // The status is a uint32 on the wire: -1 travels as 4294967295.
        if (!oc.close_sent && !oc.peer_closed) {
          ssh_channel_request_send_exit_status(oc.ch, static_cast<int>(op->status));
        }
        oc.io->Pop();
        break;
      case Kind::close:
        // Non-blocking, ssh_channel_close sends the EOF first and, when flushing it
        // would block, returns SSH_AGAIN before it has sent the close. Called again
        // once the output has moved (its POLLOUT wakes the loop), it sends the close
        // and not the EOF a second time.
        if (!oc.close_sent && ssh_channel_close(oc.ch) == SSH_AGAIN &&
            ssh_channel_is_open(oc.ch) != 0) {
          return false;
        }
        oc.close_sent = true;
        oc.io->Pop();
        break;
    }
  }
  return false;
}

void ConnServer::freeChannel(OwnedChannel& oc) {
  if (!oc.ended) {
    oc.ended = true;
    oc.session->End();
  }
  oc.io->Abort();
  ssh_remove_channel_callbacks(oc.ch, &oc.cbs);
  ssh_channel_free(oc.ch);
  oc.ch = nullptr;
}

void ConnServer::serve() {
  announce();
  auto ended = [this] { return (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; };
  for (;;) {
    bool more = turn();
    // Writes in the turn may have read the connection's end (libssh reads while it
    // writes): look again before sleeping, for its socket has left the poll set.
    if (ended() || overrun_) break;
    int timeout_ms = more ? 0 : bulk_held_ ? static_cast<int>(kBulkPatience.count()) : -1;
    if (!pollOnce(timeout_ms)) break;
  }
}

void ConnServer::teardown() {
  cancel_conn_();
  // Channels first: every request loop ends (finish(0) where nothing finished the
  // channel), blocked workers wake, and libssh frees nothing that is still ours.
  for (auto& oc : channels_) freeChannel(*oc);
  channels_.clear();
  if (event_ != nullptr) {
    if (waker_) ssh_event_remove_fd(event_, libsshSocket(waker_->fd()));
    if (transport_) transport_->Detach();
    if (session_ != nullptr) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (session_ != nullptr) {
    if (ssh_is_connected(session_)) {
      if (overrun_) ssh_session_set_disconnect_message(session_, "peer ignored channel window");
      ssh_disconnect(session_);
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  if (bind_ != nullptr) {
    ssh_bind_free(bind_);
    bind_ = nullptr;
  }
  if (transport_) {
    // What libssh wrote last (its disconnect) goes out if the tunnel takes it now.
    transport_->Finish();
    transport_.reset();
  }
  bridge_.reset();  // cuts and joins the pumps
}

void ConnServer::Run() {
  if (auto waker = OwnerWaker::Create()) waker_ = std::move(*waker);
  // A fired context cuts the tunnel and wakes the owner loop, which ends. The
  // channels hear of it only then: a worker woken first would finish its channel,
  // and the owner loop could still send that exit status and close, so that the
  // operator saw a clean end instead of the cut.
  Context::Registration cut = ctx_.OnCancel([this] {
    ForceCloseConn(conn_);
    cut_ = true;
    if (waker_) waker_->Wake();
    cancel_conn_();
  });
  handshake_deadline_ = Context::Clock::now() + opts_.timings.handshake;
  // Bounds the pumps of a bridge as well.
  conn_->SetDeadline(handshake_deadline_);
  bool ok = handshake();
  if (ok) serve();
  teardown();
  workers_.Wait();
  if (ok && opts_.on_disconnected) opts_.on_disconnected();
  cut.Reset();
  ForceCloseConn(conn_);
}

}  // namespace

void ServeOneSSHConn(const Context& ctx, std::shared_ptr<Conn> conn, ServeOptions opts) {
  if (!conn) return;
  if (!opts.services) opts.services = std::make_shared<const SessionServices>();
  {
    ConnServer server(ctx, std::move(conn), opts);
    server.Run();
  }
  // The connection's threads and buffers are gone: what they freed goes back.
  ReturnFreedHeap();
}

}  // namespace vq::sshcore
