// The vq-relay program run as its own process by its tests: `serve` on a scratch
// state folder, the sub-commands on the same folder. The test target defines
// VQ_RELAY_BIN, the program's path.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/sshclient/sshclient.h"

namespace vq::relaycmd::testing {

using namespace std::chrono_literals;

class RelayProcess {
 public:
  explicit RelayProcess(std::string state_dir) : dir_(std::move(state_dir)) {}

  // serve on 127.0.0.1:port (0: a free port), ready when it returns.
  void Start(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VQ_RELAY_BIN,      "serve",
                                     "--state-dir",     dir_,
                                     "--listen",        "127.0.0.1:" + std::to_string(port),
                                     "--admin-listen",  "127.0.0.1:0",
                                     "--ping-interval", "300ms"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = vq::testing::Process::Start({argv, {}, ""});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    ASSERT_TRUE(proc_->WaitForStdout("admin_url", 20s)) << proc_->Stderr();
    std::string out = proc_->Stdout();
    url_ = field(out, "relay_url ");
    pin_ = field(out, "tls_pin ");
    admin_ = field(out, "admin_url ");
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  }
  // The exit code after the signal.
  int Signal(int sig) {
    proc_->Kill(sig);
    auto code = proc_->Wait(20s);
    EXPECT_TRUE(code) << "vq-relay did not stop";
    return code ? *code : -1;
  }
  vq::testing::Outcome Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), VQ_RELAY_BIN);
    args.push_back("--state-dir");
    args.push_back(dir_);
    auto out = vq::testing::RunProgram({args, {}, ""}, "", 30s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : vq::testing::Outcome{};
  }
  // A new operator's token.
  std::string AddOperator(const std::string& name, bool admin = false) const {
    std::vector<std::string> a = {"operator", "add", name};
    if (admin) a.push_back("--admin");
    auto out = Cli(a);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::string t = out.out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  const std::string& URL() const { return url_; }
  const std::string& Pin() const { return pin_; }
  const std::string& AdminURL() const { return admin_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  vq::testing::Process& Proc() { return *proc_; }

 private:
  static std::string field(const std::string& out, const std::string& key) {
    auto at = out.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return out.substr(at, out.find('\n', at) - at);
  }

  std::string dir_;
  std::unique_ptr<vq::testing::Process> proc_;
  std::string url_, pin_, admin_;
  int port_ = 0;
};

}  // namespace vq::relaycmd::testing
