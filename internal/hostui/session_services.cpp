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
  // Commands run through execpty::RunCommand in the home directory (the server's
  // default).
  if (term && term->term) opts.terminal = term->term;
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
