// What a session's SSH connections are served with: the shared terminal and the
// screenshot service of the controller; the SSH server runs commands and serves SFTP
// in the user's home directory by itself.
#include "internal/base/env.h"
#include "internal/execpty/command.h"
#include "internal/execpty/job.h"
#include "internal/execpty/terminal.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/screenshot/service.h"
#include "internal/sshcore/server.h"
#include "internal/sshcore/tunnel.h"

namespace vq::hostui {

Result<std::shared_ptr<execpty::Terminal>> newSessionTerminal() {
  auto job = execpty::newKillOnCloseJob();
  if (!job) return Error("kill-on-close job unavailable");
  execpty::TerminalOptions opts;
  if (auto home = env::UserHomeDir()) opts.home = *home;
  return execpty::NewTerminal(std::move(job), std::move(opts));
}

void closeTerminal(const std::shared_ptr<execpty::Terminal>& term) {
  if (term) term->Close();
}

std::shared_ptr<screenshot::Service> newScreenshotService(const ControllerOptions& options,
                                                          ScreenshotEventFn on_event) {
  screenshot::ServiceOptions so;
  so.capture = options.capture;
  return screenshot::NewService(
      [on_event = std::move(on_event)](const screenshot::Event& e) {
        on_event(e.OK, e.Code, e.CapturedAt);
      },
      std::move(so));
}

void Controller::acceptAndServeTunnel(const Session& s, std::string tunnel_id) {
  auto conn = sshcore::DialRelayTunnel(
      s.token, *s.rt->dialer, s.host_token,
      relayproto::HostTunnelTarget(hostPeer(*s.rt), s.session_id, tunnel_id));
  // A tunnel that cannot be opened changes nothing: the operator's side may ask again.
  if (!conn) return;

  std::shared_ptr<screenshot::Service> ss;
  {
    MutexLock lk(mu_);
    ss = ss_;
  }
  std::string home = env::UserHomeDir().value_or(std::string());

  sshcore::ServeOptions opts;
  opts.host_key = s.signer;
  opts.operator_key = s.rt->op_pub_key;
  opts.terminal = s.term;
  opts.screenshots = ss;
  // Commands and SFTP are the server's own, both in this directory: the one the
  // terminal starts in, read the same way (on Windows from the wide environment).
  opts.services.home_dir = home;
  opts.on_connected = [this] {
    {
      MutexLock lk(mu_);
      ++progress_.active_ssh;
      if (state_ == UIState::waiting) {
        state_ = UIState::assisting;
        status_line_ = "协助者已连接，正在维护电脑";
      }
    }
    notify();
  };
  opts.on_disconnected = [this] {
    {
      MutexLock lk(mu_);
      if (progress_.active_ssh > 0) --progress_.active_ssh;
      if (progress_.active_ssh == 0 && state_ == UIState::assisting) {
        state_ = UIState::waiting;
        status_line_ = "协助者已暂时断开，保持打开可重新连接";
      }
    }
    notify();
  };
  sshcore::ServeOneSSHConn(s.token, std::move(*conn), std::move(opts));
}

}  // namespace vq::hostui
