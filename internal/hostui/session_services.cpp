// What a session's SSH connections are served with: the shared terminal, commands and
// SFTP in the user's home directory and the controller's screenshot service, built
// once at the consent and handed to the SSH layer for every tunnel.
#include "internal/hostui/session_services.h"

#include <utility>

#include "internal/base/env.h"
#include "internal/execpty/command.h"
#include "internal/execpty/job.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/sftp/sftp_server.h"
#include "internal/sshcore/server.h"
#include "internal/sshcore/tunnel.h"

namespace vq::hostui {
namespace {

class TerminalSubscription final : public sshcore::TerminalAttachment {
 public:
  TerminalSubscription(std::shared_ptr<execpty::Terminal> term,
                       std::shared_ptr<execpty::SubscriberQueue> queue)
      : term_(std::move(term)), queue_(std::move(queue)) {}
  Result<std::string> Next(const Context& ctx) override { return queue_->Next(ctx); }
  void Detach() override { term_->Detach(queue_); }

 private:
  const std::shared_ptr<execpty::Terminal> term_;
  const std::shared_ptr<execpty::SubscriberQueue> queue_;
};

class ConsentTerminal final : public sshcore::SharedTerminal {
 public:
  explicit ConsentTerminal(std::shared_ptr<execpty::Terminal> term) : term_(std::move(term)) {}
  Result<Attached> Attach(std::uint16_t rows, std::uint16_t cols) override {
    VQ_ASSIGN_OR_RETURN(execpty::Attachment a, term_->Attach(rows, cols));
    return Attached{std::move(a.history),
                    std::make_shared<TerminalSubscription>(term_, std::move(a.queue))};
  }
  Status Write(const Context& ctx, std::string_view data) override {
    VQ_TRY(term_->Write(ctx, data));
    return {};
  }
  void Resize(std::uint16_t rows, std::uint16_t cols) override { term_->Resize(rows, cols); }

 private:
  const std::shared_ptr<execpty::Terminal> term_;
};

class SftpChannel final : public sshcore::SftpSession {
 public:
  explicit SftpChannel(std::unique_ptr<sftp::SFTPServer> server) : server_(std::move(server)) {}
  Status Serve() override { return server_->Serve(); }

 private:
  std::unique_ptr<sftp::SFTPServer> server_;
};

}  // namespace

sshcore::SessionServices NewSessionServices(std::shared_ptr<execpty::Terminal> terminal,
                                            std::shared_ptr<screenshot::Service> screenshots,
                                            const std::string& home_dir) {
  sshcore::SessionServices sv;
  if (terminal) sv.terminal = std::make_shared<ConsentTerminal>(std::move(terminal));
  // Commands start where the shell does.
  sv.run_command = [home_dir](const Context& ctx, std::string_view command,
                              const sshcore::ChannelReader& in, const sshcore::ChannelWriter& out,
                              const sshcore::ChannelWriter& err) {
    execpty::CommandOptions o;
    o.home = home_dir;
    return execpty::RunCommand(ctx, command, in, out, err, o);
  };
  if (!home_dir.empty()) {
    sv.sftp = [home_dir](ByteStream& stream) -> Result<std::unique_ptr<sshcore::SftpSession>> {
      VQ_ASSIGN_OR_RETURN(
          std::unique_ptr<sftp::SFTPServer> server,
          sftp::SFTPServer::Create(stream, home_dir, sftp::SFTPOptions{.reads_on_reader = true}));
      return std::unique_ptr<sshcore::SftpSession>(
          std::make_unique<SftpChannel>(std::move(server)));
    };
  }
  if (screenshots) {
    sv.screenshot = [svc = std::move(screenshots)](const Context& ctx, ByteStream& stream) {
      return screenshot::ServeSSHChannel(ctx, stream, *svc);
    };
  }
  return sv;
}

Result<SessionParts> newSessionParts(std::shared_ptr<screenshot::Service> screenshots) {
  auto job = execpty::newKillOnCloseJob();
  if (!job) return Error("kill-on-close job unavailable");
  // The one reading of the home directory for the whole consent (on Windows from the
  // wide environment): the shell, commands and SFTP all start there.
  std::string home = env::UserHomeDir().value_or(std::string());
  execpty::TerminalOptions opts;
  opts.home = home;
  SessionParts parts;
  parts.term = execpty::NewTerminal(std::move(job), std::move(opts));
  parts.services = std::make_shared<const sshcore::SessionServices>(
      NewSessionServices(parts.term, std::move(screenshots), home));
  return parts;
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

  sshcore::ServeOptions opts;
  opts.host_key = s.signer;
  opts.operator_key = s.rt->op_pub_key;
  opts.services = s.services;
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
