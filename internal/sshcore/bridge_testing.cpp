#include "internal/sshcore/bridge_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace vq::sshcore {

void ExpectThenEnd(Conn& c, std::string_view text) {
  std::string got(text.size(), '\0');
  auto st = ReadFull(c, got.data(), got.size());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Megabytes are not worth printing.
  if (text.size() <= 256) {
    EXPECT_EQ(got, text);
  } else {
    EXPECT_TRUE(got == text) << got.size() << " bytes differ";
  }
  char more;
  auto n = c.Read(&more, 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), ErrEOF)) << n.error().message();
}

void OwnerLoop::Start(std::shared_ptr<Conn> conn, std::chrono::steady_clock::time_point bound) {
  ASSERT_EQ(ssh_init(), SSH_OK);  // sets up libssh's poll on Windows
  auto bridge = OwnerBridge::Start(std::move(conn));
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
  bridge_ = std::move(*bridge);
  libssh_ = net::AdoptSocket(bridge_->TakeLibsshFd());
  libssh_->SetDeadline(bound);
  // The owner loop polls an event of its own.
  event_ = ssh_event_new();
  ASSERT_NE(event_, nullptr);
  bridge_->Attach(event_);
  owner_ = std::thread([this, b = bridge_.get()] {
    while (!stop_ && !b->Over()) {
      b->Turn();
      ssh_event_dopoll(event_, 10);
    }
    over_ = b->Over();
  });
}

OwnerLoop::~OwnerLoop() {
  stop_ = true;
  if (owner_.joinable()) owner_.join();
  if (event_ != nullptr) {
    bridge_->Detach();
    ssh_event_free(event_);
  }
}

}  // namespace vq::sshcore
