// What a session's SSH connections are served with: the shared terminal, one-shot
// commands, SFTP in the user's home directory and screenshots, each adapted from its
// own module to the SSH server's channel interfaces.
#include "internal/execpty/command.h"
#include "internal/execpty/job.h"
#include "internal/execpty/terminal.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/screenshot/service.h"
#include "internal/sshcore/server.h"
#include "internal/sshcore/sftp_server.h"
#include "internal/sshcore/tunnel.h"

namespace vq::hostui {

struct SessionTerminal {
  std::shared_ptr<execpty::Terminal> term;
};

struct ScreenshotHolder {
  std::shared_ptr<screenshot::Service> svc;
};

namespace {

class ShellAdapter : public sshcore::ShellTerminal {
 public:
  explicit ShellAdapter(std::shared_ptr<execpty::Terminal> t) : t_(std::move(t)) {}

  class Sub : public Subscription {
   public:
    explicit Sub(std::shared_ptr<execpty::SubscriberQueue> q) : q(std::move(q)) {}
    std::optional<std::string> Next() override {
      auto chunk = q->Next(Context());
      if (!chunk) return std::nullopt;
      return std::move(*chunk);
    }
    std::shared_ptr<execpty::SubscriberQueue> q;
  };

  Result<Attachment> Attach(std::uint16_t rows, std::uint16_t cols) override {
    VQ_ASSIGN_OR_RETURN(execpty::Attachment a, t_->Attach(rows, cols));
    return Attachment{std::move(a.history), std::make_shared<Sub>(std::move(a.queue))};
  }
  void Detach(const std::shared_ptr<Subscription>& s) override {
    if (auto* sub = dynamic_cast<Sub*>(s.get())) t_->Detach(sub->q);
  }
  Status Write(std::string_view keys) override {
    VQ_TRY(t_->Write(keys));
    return Ok();
  }
  void Resize(std::uint16_t rows, std::uint16_t cols) override { t_->Resize(rows, cols); }

 private:
  std::shared_ptr<execpty::Terminal> t_;
};

class SftpAdapter : public sshcore::SftpSession {
 public:
  explicit SftpAdapter(std::unique_ptr<sshcore::SFTPServer> s) : s_(std::move(s)) {}
  Status Serve() override { return s_->Serve(); }

 private:
  std::unique_ptr<sshcore::SFTPServer> s_;
};

}  // namespace

Result<std::shared_ptr<SessionTerminal>> newSessionTerminal() {
  auto job = execpty::newKillOnCloseJob();
  if (!job) return Error("kill-on-close job unavailable");
  execpty::TerminalOptions opts;
  if (auto home = userHomeDir()) opts.home = *home;
  auto t = std::make_shared<SessionTerminal>();
  t->term = execpty::NewTerminal(std::move(job), std::move(opts));
  return t;
}

void closeTerminal(const std::shared_ptr<SessionTerminal>& term) {
  if (term && term->term) term->term->Close();
}

std::shared_ptr<ScreenshotHolder> newScreenshotHolder(const ControllerOptions& options,
                                                      ScreenshotEventFn onEvent) {
  screenshot::ServiceOptions so;
  so.capture = options.capture;
  auto h = std::make_shared<ScreenshotHolder>();
  h->svc = screenshot::NewService(
      [onEvent = std::move(onEvent)](const screenshot::Event& e) {
        onEvent(e.OK, e.Code, e.CapturedAt);
      },
      std::move(so));
  return h;
}

void Controller::acceptAndServeTunnel(const SessionEnv& env, std::string tunnelID) {
  const std::string target = "/v1/tunnel/host?" + encodeQuery({{"peer_id", env.rt->invite.PeerID},
                                                               {"session_id", env.sessionID},
                                                               {"tunnel_id", tunnelID}});
  auto conn = sshcore::DialRelayTunnel(env.token, *env.rt->dialer, env.hostToken, target);
  // A tunnel that cannot be opened changes nothing: the operator's side may ask again.
  if (!conn) return;

  std::shared_ptr<SessionTerminal> term;
  std::shared_ptr<ScreenshotHolder> ss;
  {
    MutexLock lk(mu_);
    term = term_;
    ss = ss_;
  }
  std::string home = userHomeDir().value_or(std::string());

  sshcore::ServeOptions opts;
  opts.host_key = env.signer;
  opts.operator_key = env.rt->opPubKey;
  if (term && term->term) opts.services.terminal = std::make_shared<ShellAdapter>(term->term);
  opts.services.run_command = [home](const Context& ctx, const std::string& command,
                                     std::shared_ptr<ByteStream> in, ByteStream& out,
                                     ByteStream& err) {
    execpty::CommandOptions co;
    co.home = home;
    std::int64_t status = execpty::RunCommand(
        ctx, command,
        // The copier of the input may outlive this call, so it keeps the stream.
        [in](const Context&, char* buf, std::size_t len) { return in->Read(buf, len); },
        [&out](std::string_view d) { return out.Write(d); },
        [&err](std::string_view d) { return err.Write(d); }, co);
    return static_cast<int>(status);
  };
  if (ss) opts.screenshots = ss->svc;
  opts.services.sftp = [](ByteStream& stream,
                          const std::string& wd) -> Result<std::unique_ptr<sshcore::SftpSession>> {
    VQ_ASSIGN_OR_RETURN(std::unique_ptr<sshcore::SFTPServer> s,
                        sshcore::SFTPServer::Create(stream, wd));
    return std::unique_ptr<sshcore::SftpSession>(std::make_unique<SftpAdapter>(std::move(s)));
  };
  opts.services.home_dir = home;
  opts.on_connected = [this] {
    {
      MutexLock lk(mu_);
      ++activeSSH_;
      if (state_ == UIState::waiting) {
        state_ = UIState::assisting;
        statusLine_ = "协助者已连接，正在维护电脑";
      }
    }
    notify();
  };
  opts.on_disconnected = [this] {
    {
      MutexLock lk(mu_);
      if (activeSSH_ > 0) --activeSSH_;
      if (activeSSH_ == 0 && state_ == UIState::assisting) {
        state_ = UIState::waiting;
        statusLine_ = "协助者已暂时断开，保持打开可重新连接";
      }
    }
    notify();
  };
  sshcore::ServeOneSSHConn(env.token, std::move(*conn), std::move(opts));
}

}  // namespace vq::hostui
