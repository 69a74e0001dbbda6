// A test against vq-relay run as its own program and the operator's tool, as a
// helpdesk works: the relay on loopback with its state folder, an operator added
// with `vq-relay operator add` whose token goes into an operator profile, an operator
// key made by ssh-keygen and an invitation minted through that profile. The test
// target defines VQ_RELAY_BIN and VQ_OPERATOR_BIN, the programs' paths.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::e2e {

class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(const char* dir_prefix) : dir_(dir_prefix) {}

  // The relay on the port (0: any free one), its state kept in dir_/relay across
  // restarts; relay_port_ is the port it listens on. Its admin listener takes a free
  // port too, so that tests run side by side.
  void StartRelay(int port, std::chrono::seconds ready_within) {
    std::filesystem::remove(dir_.Join("relay/relay.json"));
    auto p =
        vq::testing::Process::Start({{VQ_RELAY_BIN, "serve", "--state-dir", dir_.Join("relay"),
                                      "--listen", "127.0.0.1:" + std::to_string(port),
                                      "--admin-listen", "127.0.0.1:0", "--ping-interval", "300ms"},
                                     {},
                                     ""});
    ASSERT_TRUE(p) << p.error().message();
    relay_ = std::move(*p);
    // admin_url is the last line it prints once it listens.
    ASSERT_TRUE(relay_->WaitForStdout("admin_url ", ready_within)) << relay_->Stderr();
    auto out = relay_->Stdout();
    auto at = out.find("relay_url https://127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    relay_port_ = std::stoi(out.substr(at + 28));
  }

  // `vq-relay COMMAND ...` on the relay's state folder.
  vq::testing::Outcome Relay(std::vector<std::string> args) {
    args.insert(args.begin(), VQ_RELAY_BIN);
    args.insert(args.end(), {"--state-dir", dir_.Join("relay")});
    auto out = vq::testing::RunProgram({args, {}, ""}, "", std::chrono::seconds(30));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : vq::testing::Outcome{};
  }

  // The operator "helpdesk" at the running relay, its token kept only in the
  // operator profile ProfilePath(); an operator key in dir_/op_key and an
  // invitation for the relay in dir_/op.
  void MintInvitation(const std::string& alias) {
    auto added = Relay({"operator", "add", "helpdesk"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    auto prof = Operator({"profile", "set", "--profile", ProfilePath(), "--relay-info",
                          dir_.Join("relay/relay.json"), "--token", "-"},
                         added.out);
    ASSERT_EQ(prof.exit_code, 0) << prof.err;
    auto keygen = vq::testing::RunProgram({{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                            "operator", "-f", dir_.Join("op_key")},
                                           {},
                                           ""},
                                          "", std::chrono::seconds(20));
    ASSERT_TRUE(keygen && keygen->exit_code == 0);
    auto inv = Operator(
        {"invite", "--profile", ProfilePath(), "--key", dir_.Join("op_key.pub"), "--alias", alias});
    ASSERT_EQ(inv.exit_code, 0) << inv.err;
  }

  std::string ProfilePath() { return dir_.Join("op-profile.json"); }

  vq::testing::Outcome Operator(std::vector<std::string> args, std::string stdin_data = "") {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto out = vq::testing::RunProgram({args, {"VQ_OPERATOR_DIR=" + dir_.Join("op")}, ""},
                                       stdin_data, std::chrono::seconds(120));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : vq::testing::Outcome{};
  }

  std::unique_ptr<vq::testing::Process> StartOperator(std::vector<std::string> args) {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto p = vq::testing::Process::Start({args, {"VQ_OPERATOR_DIR=" + dir_.Join("op")}, ""});
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  vq::testing::TempDir dir_;
  std::unique_ptr<vq::testing::Process> relay_;
  int relay_port_ = 0;
};

}  // namespace vq::e2e
