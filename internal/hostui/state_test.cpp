#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "internal/hostui/controller.h"
#include "internal/hostui/test_peer.h"

namespace vq::hostui {
namespace {

using namespace std::chrono_literals;
using Peer = ControllerTestPeer;

constexpr std::string_view kIdleNoticeStart = "允许后无需再次确认";
constexpr std::string_view kActiveNoticeStart = "当前已开启限时远程协助";

TEST(FormatCountdownTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {2h, "02:00:00"}, {3599s, "59:59"},    {59900ms, "00:59"},  {0s, "00:00"},
      {-5s, "00:00"},   {100h, "100:00:00"}, {3600s, "01:00:00"}, {3661s + 999ms, "01:01:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCountdown(c.d), c.want) << c.d.count();
  }
}

TEST(SnapshotTest, ActionFlagsAndNoticeByState) {
  // consent, restart, stop, close, change, enterNew, with genericMode off and on.
  struct Row {
    UIState s;
    bool consent, restart, stop, close;
    bool change_if_generic, enter_new_if_generic;
    bool idle_notice;
  } rows[] = {
      {UIState::awaiting_invite, false, false, false, true, false, false, true},
      {UIState::awaiting_consent, true, false, false, true, true, false, true},
      {UIState::connecting, false, false, true, false, false, false, false},
      {UIState::waiting, false, false, true, false, false, false, false},
      {UIState::assisting, false, false, true, false, false, false, false},
      {UIState::reconnecting, false, false, true, false, false, false, false},
      {UIState::stopping, false, false, false, false, false, false, false},
      {UIState::ended_retryable, false, true, false, true, true, false, true},
      {UIState::fatal_error, false, false, false, true, false, true, false},
      {UIState::exited, false, false, false, false, false, false, false},
  };
  auto c = NewGenericController();
  for (const auto& r : rows) {
    for (bool generic : {false, true}) {
      Peer::SetState(*c, r.s);
      Peer::SetGeneric(*c, generic);
      auto s = c->Snapshot();
      SCOPED_TRACE(std::string(UIStateName(r.s)) + (generic ? " generic" : ""));
      EXPECT_EQ(s.State, r.s);
      EXPECT_EQ(s.GenericMode, generic);
      EXPECT_EQ(s.CanConsent, r.consent);
      EXPECT_EQ(s.CanRestart, r.restart);
      EXPECT_EQ(s.CanStop, r.stop);
      EXPECT_EQ(s.CanClose, r.close);
      EXPECT_EQ(s.CanChangeInvite, r.change_if_generic && generic);
      EXPECT_EQ(s.CanEnterNewInvite, r.enter_new_if_generic && generic);
      EXPECT_THAT(s.Notice, testing::StartsWith(std::string(r.idle_notice ? kIdleNoticeStart
                                                                          : kActiveNoticeStart)));
    }
  }
}

TEST(SnapshotTest, NoticeTextsAreExact) {
  auto c = NewGenericController();
  EXPECT_EQ(c->Snapshot().Notice,
            "允许后无需再次确认，协助者可直接操作命令行、互传文件与按需单张截图（默认限时 2 "
            "小时，到期自动断开）；期间可能看到敏感数据，但不会私自收集或外传，如发生单张截图"
            "窗口下方会显示一行状态。如介意请直接关闭并删除本程序；协助中途可随时点击「停止协"
            "助」或关闭窗口立即断开。");
  Peer::SetState(*c, UIState::waiting);
  EXPECT_EQ(c->Snapshot().Notice,
            "当前已开启限时远程协助，允许后无需再次确认，协助者可直接操作命令行、互传文件与按需"
            "单张截图（可能看到敏感数据，但不会私自收集或外传）；中途可随时点击「停止协助并断开"
            "」或关闭窗口立即断开连接。");
}

TEST(SnapshotTest, InvitationFieldsAndExpiry) {
  struct Case {
    const char* expires_at;
    const char* display;
    bool warning;
  } cases[] = {
      {"2199-12-19T15:50:57Z", "2199-12-19 23:50（北京时间 UTC+8）", false},
      {"2020-01-01T00:00:00Z", "2020-01-01 08:00（北京时间 UTC+8）", true},
      {"2020-01-01T07:30:00+08:00", "2020-01-01 07:30（北京时间 UTC+8）", true},
      // Displayed after trimming, but no warning: only the stored text counts.
      {" 2020-01-01T00:00:00Z", "2020-01-01 08:00（北京时间 UTC+8）", false},
      {"next tuesday", "next tuesday", false},
      {"", "", false},
  };
  auto c = NewGenericController();
  Peer::SetState(*c, UIState::awaiting_consent);
  for (const auto& k : cases) {
    auto rt = std::make_shared<InviteRuntime>();
    rt->invite.Alias = "张三的电脑";
    rt->invite.PeerID = "peer-0001";
    rt->invite.ExpiresAt = k.expires_at;
    Peer::SetInvite(*c, rt);
    auto s = c->Snapshot();
    SCOPED_TRACE(k.expires_at);
    EXPECT_EQ(s.Alias, "张三的电脑");
    EXPECT_EQ(s.PeerID, "peer-0001");
    EXPECT_EQ(s.ExpiresAtDisplay, k.display);
    EXPECT_EQ(s.ExpiredWarning, k.warning);
  }
  auto none = NewGenericController()->Snapshot();
  EXPECT_EQ(none.Alias, "");
  EXPECT_EQ(none.PeerID, "");
  EXPECT_EQ(none.ExpiresAtDisplay, "");
  EXPECT_FALSE(none.ExpiredWarning);
}

TEST(SnapshotTest, RemainingCountsDownAndStopsAtZero) {
  auto c = NewGenericController();
  EXPECT_FALSE(c->Snapshot().HasCountdown);
  EXPECT_EQ(c->Snapshot().Remaining, 0ns);
  Peer::SetCountdown(*c, std::chrono::steady_clock::now() + 10min);
  auto s = c->Snapshot();
  EXPECT_TRUE(s.HasCountdown);
  EXPECT_GT(s.Remaining, 9min);
  EXPECT_LE(s.Remaining, 10min);
  Peer::SetCountdown(*c, std::chrono::steady_clock::now() - 1s);
  s = c->Snapshot();
  EXPECT_TRUE(s.HasCountdown);
  EXPECT_EQ(s.Remaining, 0ns);
}

TEST(SnapshotTest, ScreenshotLine) {
  auto c = NewGenericController();
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 900ms;

  Peer::ScreenshotEvent(*c, false, "screenshot_busy", at);
  auto s = c->Snapshot();
  EXPECT_EQ(s.ScreenshotSeq, 1u);
  EXPECT_EQ(s.ScreenshotCount, 0);
  EXPECT_EQ(s.ScreenshotLine, "协助者请求截图过于频繁（间隔需满 1 秒），已自动拒绝");

  Peer::ScreenshotEvent(*c, true, "", at);
  Peer::ScreenshotEvent(*c, true, "", at);
  s = c->Snapshot();
  EXPECT_EQ(s.ScreenshotSeq, 3u);
  EXPECT_EQ(s.ScreenshotCount, 2);
  EXPECT_EQ(s.ScreenshotLine, "最近截图：09:05:07（共 2 次）");

  struct Case {
    const char* code;
    const char* line;
  } failures[] = {
      {"screenshot_unsupported",
       "协助者请求截图，当前系统环境不支持截图（无图形界面或缺少截图工具）"},
      {"screenshot_busy ", "协助者请求截图，但本次抓图未成功（不影响命令行与文件协助）"},
      {"", "协助者请求截图，但本次抓图未成功（不影响命令行与文件协助）"},
      {"capture_failed", "协助者请求截图，但本次抓图未成功（不影响命令行与文件协助）"},
  };
  for (const auto& f : failures) {
    Peer::ScreenshotEvent(*c, false, f.code, at);
    EXPECT_EQ(c->Snapshot().ScreenshotLine, f.line) << f.code;
  }
  s = c->Snapshot();
  EXPECT_EQ(s.ScreenshotSeq, 7u);
  EXPECT_EQ(s.ScreenshotCount, 2);
}

TEST(SnapshotTest, ChangeCallbackMayTakeSnapshot) {
  auto c = NewGenericController();
  std::atomic<int> calls{0};
  Controller* raw = c.get();
  c->SetCallbacks(
      [&](const Snapshot& s) {
        // Runs without the controller's lock: taking a snapshot here must not block.
        EXPECT_EQ(raw->Snapshot().ScreenshotSeq, s.ScreenshotSeq);
        ++calls;
      },
      nullptr);
  Peer::ScreenshotEvent(*c, false, "x", std::chrono::system_clock::now());
  EXPECT_EQ(calls.load(), 1);
}

TEST(ConstructorsTest, GenericAndFatal) {
  auto g = NewGenericController()->Snapshot();
  EXPECT_EQ(g.State, UIState::awaiting_invite);
  EXPECT_TRUE(g.GenericMode);
  EXPECT_EQ(g.StatusLine, "请粘贴协助者发来的一次性邀请码，或选择本地 invite.json 文件");
  EXPECT_EQ(g.DetailLine, "在您核对信息并同意开始前，不会创建任何本地状态目录，也不会连接服务器。");

  auto f = NewFatalController("参数冲突")->Snapshot();
  EXPECT_EQ(f.State, UIState::fatal_error);
  EXPECT_FALSE(f.GenericMode);
  EXPECT_EQ(f.StatusLine, "无法启动临时远程协助");
  EXPECT_EQ(f.DetailLine, "参数冲突");
  EXPECT_TRUE(f.CanClose);
  EXPECT_FALSE(f.CanEnterNewInvite);
  EXPECT_FALSE(f.CanConsent || f.CanRestart || f.CanStop || f.CanChangeInvite);
}

TEST(StopTest, IdleStatesCloseOnlyWithExit) {
  for (UIState st : {UIState::awaiting_invite, UIState::awaiting_consent, UIState::ended_retryable,
                     UIState::fatal_error}) {
    SCOPED_TRACE(std::string(UIStateName(st)));
    auto c = NewGenericController();
    Peer::SetState(*c, st);
    int exits = 0, changes = 0;
    c->SetCallbacks([&](const Snapshot&) { ++changes; }, [&] { ++exits; });
    c->Stop(false);
    EXPECT_EQ(c->Snapshot().State, st);
    EXPECT_EQ(changes, 0);
    c->Stop(true);
    auto s = c->Snapshot();
    EXPECT_EQ(s.State, UIState::exited);
    EXPECT_EQ(s.StatusLine, "");
    EXPECT_EQ(s.DetailLine, "");
    EXPECT_TRUE(s.ExitRequested);
    EXPECT_EQ(exits, 1);
    c->Stop(true);
    EXPECT_EQ(exits, 1);
  }
}

TEST(LockTest, ChangeInviteAndReleaseLockReleaseOnce) {
  auto c = NewGenericController();
  int released = 0;
  Peer::SetState(*c, UIState::ended_retryable);
  Peer::SetInvite(*c, std::make_shared<InviteRuntime>());
  Peer::SetLockRelease(*c, [&] { ++released; });
  c->ChangeInvite();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(c->Snapshot().State, UIState::awaiting_invite);
  EXPECT_EQ(c->Snapshot().PeerID, "");
  c->ReleaseLock();
  EXPECT_EQ(released, 1);

  Peer::SetLockRelease(*c, [&] { ++released; });
  c->ReleaseLock();
  c->ReleaseLock();
  EXPECT_EQ(released, 2);
}

TEST(LockTest, ChangeInviteOnlyInGenericIdleStates) {
  for (UIState st : {UIState::connecting, UIState::waiting, UIState::assisting,
                     UIState::reconnecting, UIState::stopping, UIState::awaiting_invite}) {
    auto c = NewGenericController();
    Peer::SetState(*c, st);
    c->ChangeInvite();
    EXPECT_EQ(c->Snapshot().State, st) << UIStateName(st);
  }
  auto f = NewFatalController("x");
  f->ChangeInvite();
  EXPECT_EQ(f->Snapshot().State, UIState::fatal_error);
}

}  // namespace
}  // namespace vq::hostui
