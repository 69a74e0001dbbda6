#include "internal/hostui/host_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTreeView>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/hostui/capture.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/fonts.h"
#include "internal/hostui/test_peer.h"
#include "internal/hostui/toolkit_texts.h"
#include "internal/hostui/window.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/invite_code.h"

namespace vq::hostui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

QString u(const char* s) { return QString::fromUtf8(s); }

// A controller stand-in whose snapshot the test sets and which records the calls the
// window makes, for the views of states that need a relay to reach.
class ScriptedPort : public ControllerPort {
 public:
  void SetCallbacks(Controller::OnChange on_change, Controller::OnExit on_exit) override {
    std::lock_guard<std::mutex> lock(mu_);
    on_change_ = std::move(on_change);
    on_exit_ = std::move(on_exit);
  }
  hostui::Snapshot Snapshot() override {
    std::lock_guard<std::mutex> lock(mu_);
    hostui::Snapshot s = snap_;
    if (s.HasCountdown) {
      auto left = deadline_ - std::chrono::steady_clock::now();
      s.Remaining = left < 0s ? 0s : std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
    ++snapshots_;
    return s;
  }
  Status SubmitInviteCode(std::string_view code) override {
    record("SubmitInviteCode:" + std::string(code));
    std::function<Status(std::string_view)> f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = submit_code_;
    }
    return f ? f(code) : Ok();
  }
  Status SubmitInviteFile(const std::string& path) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      file_thread_ = std::this_thread::get_id();
    }
    record("SubmitInviteFile:" + path);
    return Ok();
  }
  void ChangeInvite() override { record("ChangeInvite"); }
  void ConsentAndStart() override { record("ConsentAndStart"); }
  void Stop(bool exit) override { record(exit ? "Stop(true)" : "Stop(false)"); }

  // Replaces the snapshot and notifies, as the controller does after a change.
  void Change(hostui::Snapshot s) {
    Controller::OnChange cb;
    {
      std::lock_guard<std::mutex> lock(mu_);
      snap_ = std::move(s);
      cb = on_change_;
    }
    if (cb) cb(snap_copy());
  }
  void CountdownTo(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
  }
  void OnSubmitCode(std::function<Status(std::string_view)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    submit_code_ = std::move(f);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  int Snapshots() {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshots_;
  }
  std::thread::id FileThread() {
    std::lock_guard<std::mutex> lock(mu_);
    return file_thread_;
  }
  bool HasCallbacks() {
    std::lock_guard<std::mutex> lock(mu_);
    return on_change_ != nullptr && on_exit_ != nullptr;
  }

 private:
  hostui::Snapshot snap_copy() {
    std::lock_guard<std::mutex> lock(mu_);
    return snap_;
  }
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  hostui::Snapshot snap_;
  std::chrono::steady_clock::time_point deadline_;
  Controller::OnChange on_change_;
  Controller::OnExit on_exit_;
  std::function<Status(std::string_view)> submit_code_;
  std::vector<std::string> calls_;
  int snapshots_ = 0;
  std::thread::id file_thread_;
};

struct Button {
  QString text;
  bool primary;
  bool enabled;
  bool operator==(const Button& o) const {
    return text == o.text && primary == o.primary && enabled == o.enabled;
  }
  friend void PrintTo(const Button& b, std::ostream* os) {
    *os << b.text.toStdString() << (b.primary ? " [primary]" : "")
        << (b.enabled ? "" : " [disabled]");
  }
};
Button Primary(const char* t) { return {u(t), true, true}; }
Button Plain(const char* t) { return {u(t), false, true}; }
Button Inert(const char* t) { return {u(t), false, false}; }

// What the user sees, top to bottom: the texts and the buttons of the current page.
struct View {
  std::vector<QString> texts;
  std::vector<Button> buttons;
  std::vector<QPushButton*> button_widgets;
  QPlainTextEdit* code_edit = nullptr;
};

void collect(QLayout* layout, View& view) {
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    if (w == nullptr || w->isHidden()) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      view.texts.push_back(label->text());
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      view.buttons.push_back(
          {button->text(), button->property("primary").toBool(), button->isEnabled()});
      view.button_widgets.push_back(button);
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) {
      view.code_edit = edit;
    } else if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
      if (auto* text = qobject_cast<QLabel*>(scroll->widget())) view.texts.push_back(text->text());
    } else if (w->layout() != nullptr) {
      collect(w->layout(), view);
    }
  }
}

View Visible(HostWindow& window) {
  View view;
  auto* pages = qobject_cast<QStackedLayout*>(window.layout());
  collect(pages->currentWidget()->layout(), view);
  return view;
}

QPushButton* FindButton(HostWindow& window, const char* text) {
  View v = Visible(window);
  for (QPushButton* b : v.button_widgets) {
    if (b->text() == u(text)) return b;
  }
  ADD_FAILURE() << "no visible button " << text;
  return nullptr;
}

// Lets queued redraws and actions run until `pred` holds, at most 5 s.
template <typename Pred>
bool Eventually(Pred pred) {
  return QTest::qWaitFor(pred, 5000);
}

void Click(HostWindow& window, const char* text) {
  QPushButton* b = FindButton(window, text);
  ASSERT_NE(b, nullptr);
  QTest::mouseClick(b, Qt::LeftButton);
}

const char* const kNoticeBefore =
    "允许后无需再次确认，协助者可直接操作命令行、互传文件与按需单张截图（默认限时 2 "
    "小时，到期自动断开）。\n期间可能看到敏感数据，但不会私自收集或外传；如发生单张截图下方会显示"
    "一行状态。\n如介意请直接关闭并删除本程序；协助中途可随时停止或关闭窗口立即断开。";
const char* const kNoticeDuring =
    "当前已开启限时远程协助，允许后无需再次确认，协助者可直接操作命令行、互传文件与按需单张截图。"
    "\n期间可能看到敏感数据，但不会私自收集或外传；如发生单张截图下方会显示一行状态。\n中途可随时"
    "点击「停止协助并断开」或关闭窗口立即断开连接。";
const char* const kInviteTitle = "临时远程协助（通用版）";
const char* const kInviteIntro =
    "请粘贴协助者发来的一次性邀请码（以 vq1: 开头），或选择本地 invite.json 文件。\n在您核对信息并"
    "点击「允许并开始本次协助」前，绝不创建本地状态目录，也不会连接任何服务器。";

// Pictures of the views for people to look at, kept by CI beside the test results.
void SaveArtifact(QWidget& window, const std::string& name) {
  QDir dir(QStringLiteral(VQ_UI_ARTIFACT_DIR));
  dir.mkpath(".");
  Result<QByteArray> png = RenderPng(window);
  ASSERT_TRUE(png.has_value());
  ASSERT_TRUE(
      WritePrivateFile(dir.filePath(QString::fromStdString(name) + ".png"), *png).has_value());
}

Snapshot Snap(UIState state) {
  Snapshot s;
  s.State = state;
  return s;
}

class WindowTest : public ::testing::Test {
 protected:
  void Show(Snapshot s) {
    port_.Change(std::move(s));
    window_ = std::make_unique<HostWindow>(port_, options_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // The next snapshot, and the redraw it asks for.
  void Change(Snapshot s) {
    int before = port_.Snapshots();
    port_.Change(std::move(s));
    ASSERT_TRUE(Eventually([&] { return port_.Snapshots() > before; }));
  }
  ScriptedPort port_;
  WindowOptions options_;
  std::unique_ptr<HostWindow> window_;
};

// ---- the views of every state ----

struct StateCase {
  const char* name;
  Snapshot snap;
  std::vector<QString> texts;
  std::vector<Button> buttons;
  friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

Snapshot WithInvitation(UIState state, bool alias = true) {
  Snapshot s = Snap(state);
  if (alias) s.Alias = "张三的电脑";
  s.PeerID = "pc-zhang-0001";
  s.ExpiresAtDisplay = "2030-01-02 20:04（北京时间 UTC+8）";
  s.ExpiredWarning = true;
  return s;
}

std::vector<StateCase> StateCases() {
  std::vector<StateCase> cases;
  const QString alias_c =
      u("客户备注：张三的电脑 · 核对 ID：pc-zhang-0001（请先与协助者核对一致）");
  const QString expiry =
      u("邀请有效期至：2030-01-02 20:04（北京时间 UTC+8） · 授权后默认限时 2 小时");
  const QString warning = u("提示：本机时间已超过邀请标注的有效期，最终以协助服务器时间为准。");

  {
    Snapshot s = Snap(UIState::awaiting_invite);
    s.StatusLine = "请粘贴协助者发来的一次性邀请码，或选择本地 invite.json 文件";
    s.CanClose = true;
    cases.push_back({"awaiting_invite",
                     s,
                     {u(kInviteTitle), u(kInviteIntro)},
                     {Plain("从剪贴板粘贴"), Primary("确认邀请码"), Plain("选择本地 invite.json"),
                      Plain("退出关闭")}});
    s.InviteError = "邀请码格式错误";
    cases.push_back({"awaiting_invite_refused",
                     s,
                     {u(kInviteTitle), u(kInviteIntro), u("校验未通过：邀请码格式错误")},
                     {Plain("从剪贴板粘贴"), Primary("确认邀请码"), Plain("选择本地 invite.json"),
                      Plain("退出关闭")}});
  }
  {
    Snapshot s = WithInvitation(UIState::fatal_error);
    s.StatusLine = "协助包已永久失效";
    s.DetailLine = "邀请已被撤销";
    cases.push_back({"fatal_error_startup",
                     s,
                     {u("客户备注：张三的电脑 · 核对 ID：pc-zhang-0001"), u("协助包已永久失效"),
                      u("邀请已被撤销")},
                     {Plain("关闭窗口")}});
    Snapshot g = WithInvitation(UIState::fatal_error, /*alias=*/false);
    g.StatusLine = "协助包已永久失效";
    g.CanEnterNewInvite = true;
    cases.push_back({"fatal_error_generic_without_alias",
                     g,
                     {u("协助包已永久失效")},
                     {Primary("输入新邀请码"), Plain("关闭窗口")}});
  }
  {
    Snapshot s = WithInvitation(UIState::awaiting_consent);
    s.StatusLine = "等待您的确认（尚未连接任何服务器）";
    s.DetailLine = "点击「允许并开始本次协助」后才会连接协助服务器并开启限时协助（默认 2 小时）。";
    cases.push_back({"awaiting_consent",
                     s,
                     {alias_c, expiry, warning, u(kNoticeBefore), u(s.StatusLine.c_str()),
                      u(s.DetailLine.c_str())},
                     {Primary("允许并开始本次协助"), Plain("退出关闭")}});
    Snapshot g = WithInvitation(UIState::awaiting_consent, /*alias=*/false);
    g.ExpiresAtDisplay.clear();
    g.ExpiredWarning = false;
    g.StatusLine = s.StatusLine;
    g.CanChangeInvite = true;
    cases.push_back({"awaiting_consent_generic_without_alias",
                     g,
                     {u(kNoticeBefore), u(s.StatusLine.c_str())},
                     {Primary("允许并开始本次协助"), Plain("更换邀请码"), Plain("退出关闭")}});
  }
  {
    Snapshot s = WithInvitation(UIState::connecting);
    s.StatusLine = "正在连接协助服务器并开启本次限时协助（默认 2 小时）…";
    cases.push_back({"connecting",
                     s,
                     {alias_c, u(kNoticeDuring), u(s.StatusLine.c_str())},
                     {Inert("正在连接…"), Plain("停止并关闭")}});
  }
  for (auto [state, name, line] :
       {std::tuple{UIState::waiting, "waiting", "已就绪，等待协助者连接"},
        std::tuple{UIState::assisting, "assisting", "协助者已连接，正在维护电脑"},
        std::tuple{UIState::reconnecting, "reconnecting",
                   "网络短暂波动，正在重连（45 秒内无恢复将自动断开）…"}}) {
    Snapshot s = WithInvitation(state);
    s.StatusLine = line;
    s.ScreenshotLine = "最近截图：14:03:09（共 2 次）";
    cases.push_back({name,
                     s,
                     {alias_c, u(kNoticeDuring), u(line), u("最近截图：14:03:09（共 2 次）")},
                     {Primary("停止协助并断开")}});
  }
  {
    Snapshot s = WithInvitation(UIState::stopping);
    s.StatusLine = "正在断开连接并关闭全部终端…";
    cases.push_back({"stopping",
                     s,
                     {alias_c, u(kNoticeDuring), u(s.StatusLine.c_str())},
                     {Inert("正在断开…")}});
  }
  {
    Snapshot s = WithInvitation(UIState::ended_retryable);
    s.StatusLine = "本次协助已结束";
    s.DetailLine = "协助服务器暂时无法访问";
    cases.push_back({"ended_retryable",
                     s,
                     {alias_c, u(kNoticeBefore), u("本次协助已结束"), u("协助服务器暂时无法访问")},
                     {Primary("重新开始"), Plain("关闭窗口")}});
    s.CanChangeInvite = true;
    cases.push_back({"ended_retryable_generic",
                     s,
                     {alias_c, u(kNoticeBefore), u("本次协助已结束"), u("协助服务器暂时无法访问")},
                     {Primary("重新开始"), Plain("更换邀请码"), Plain("关闭窗口")}});
  }
  {
    Snapshot s = WithInvitation(UIState::exited);
    cases.push_back({"exited", s, {alias_c, u(kNoticeDuring)}, {}});
  }
  return cases;
}

class StateViewTest : public WindowTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateViewTest, ShowsTheTextsAndButtonsOfTheState) {
  const StateCase& c = GetParam();
  Show(c.snap);
  View v = Visible(*window_);
  EXPECT_THAT(v.texts, ElementsAreArray(c.texts));
  EXPECT_THAT(v.buttons, ElementsAreArray(c.buttons));
  EXPECT_EQ(v.code_edit != nullptr, c.snap.State == UIState::awaiting_invite);
  // Everything fits the window: nothing is clipped at 680x440.
  EXPECT_EQ(window_->size(), QSize(680, 440));
  QWidget* page = qobject_cast<QStackedLayout*>(window_->layout())->currentWidget();
  EXPECT_LE(page->layout()->totalMinimumSize().width(), 680);
  EXPECT_LE(page->layout()->totalHeightForWidth(680), 440);
  for (QLabel* label : page->findChildren<QLabel*>()) {
    if (label->isVisibleTo(window_.get())) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()))
          << label->text().toStdString();
    }
  }
  SaveArtifact(*window_, std::string("offscreen-") + c.name);
}

// The same views reached by redraws from one window, in the order a session takes and
// back, so that nothing of one state lingers into the next.
TEST_F(WindowTest, RedrawsMoveBetweenAllStates) {
  std::vector<StateCase> cases = StateCases();
  Show(Snap(UIState::awaiting_invite));
  for (int round = 0; round < 2; ++round) {
    for (const StateCase& c : cases) {
      SCOPED_TRACE(c.name);
      Change(c.snap);
      View v = Visible(*window_);
      EXPECT_THAT(v.texts, ElementsAreArray(c.texts));
      EXPECT_THAT(v.buttons, ElementsAreArray(c.buttons));
    }
    std::reverse(cases.begin(), cases.end());
  }
}

INSTANTIATE_TEST_SUITE_P(States, StateViewTest, ::testing::ValuesIn(StateCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, WindowHasTitleAndContentSize) {
  Show(Snap(UIState::awaiting_invite));
  EXPECT_EQ(window_->windowTitle(), u("临时远程协助"));
  EXPECT_EQ(window_->size(), QSize(680, 440));
  // It may grow, never shrink below what its texts are laid out for.
  window_->resize(420, 300);
  EXPECT_EQ(window_->size(), QSize(680, 440));
  window_->resize(900, 600);
  EXPECT_EQ(window_->size(), QSize(900, 600));
  window_->resize(680, 440);
  View v = Visible(*window_);
  ASSERT_NE(v.code_edit, nullptr);
  EXPECT_EQ(v.code_edit->placeholderText(), u("在此粘贴以 vq1: 开头的一次性邀请码…"));
  EXPECT_EQ(v.code_edit->size(), QSize(600, 110));
}

TEST_F(WindowTest, CountdownRefreshesWithoutNotifications) {
  options_.countdown_redraw = 20ms;
  Snapshot s = WithInvitation(UIState::assisting);
  s.StatusLine = "协助者已连接，正在维护电脑";
  s.HasCountdown = true;
  port_.CountdownTo(std::chrono::steady_clock::now() + 2h + 1500ms);
  Show(s);
  auto status = [&] { return Visible(*window_).texts.at(2); };
  const QString first = status();
  EXPECT_THAT(first.toStdString(),
              ::testing::StartsWith("协助者已连接，正在维护电脑 · 剩余 02:00:0"));
  // The deadline moves on, the controller says nothing, and the line still changes.
  EXPECT_TRUE(Eventually([&] { return status() != first; })) << first.toStdString();
  EXPECT_THAT(status().toStdString(), ::testing::StartsWith("协助者已连接，正在维护电脑 · 剩余 0"));
}

// ---- what the user does ----

TEST_F(WindowTest, PasteThenConfirmSubmitsTheClipboardTextUnchanged) {
  Snapshot idle = Snap(UIState::awaiting_invite);
  Show(idle);
  port_.OnSubmitCode([&](std::string_view code) -> Status {
    if (code != "  vq1:good\n") {
      Snapshot refused = idle;
      refused.InviteError = "邀请码需以 vq1: 开头";
      port_.Change(refused);
      return Error("邀请码需以 vq1: 开头");
    }
    port_.Change(WithInvitation(UIState::awaiting_consent));
    return Ok();
  });

  QGuiApplication::clipboard()->setText(u("not-a-code"));
  Click(*window_, "从剪贴板粘贴");
  ASSERT_TRUE(
      Eventually([&] { return Visible(*window_).code_edit->toPlainText() == "not-a-code"; }));
  Click(*window_, "确认邀请码");
  ASSERT_TRUE(Eventually([&] { return Visible(*window_).texts.size() == 3; }));
  View refused = Visible(*window_);
  EXPECT_EQ(refused.texts[2], u("校验未通过：邀请码需以 vq1: 开头"));
  // A refused code stays for the user to correct.
  EXPECT_EQ(refused.code_edit->toPlainText(), u("not-a-code"));

  // Pasting replaces the whole field, blanks and line break included.
  QGuiApplication::clipboard()->setText(u("  vq1:good\n"));
  Click(*window_, "从剪贴板粘贴");
  ASSERT_TRUE(
      Eventually([&] { return Visible(*window_).code_edit->toPlainText() == "  vq1:good\n"; }));
  Click(*window_, "确认邀请码");
  ASSERT_TRUE(Eventually([&] { return Visible(*window_).code_edit == nullptr; }));
  EXPECT_THAT(port_.Calls(),
              ElementsAre("SubmitInviteCode:not-a-code", "SubmitInviteCode:  vq1:good\n"));

  // Back in "awaiting_invite" (the user changes the invitation), the field is empty.
  Change(idle);
  EXPECT_EQ(Visible(*window_).code_edit->toPlainText(), u(""));
}

// The toolkit's own menus speak Chinese too: the code field's context menu.
TEST_F(WindowTest, ContextMenusOfTheToolkitAreChinese) {
  ASSERT_FALSE(ToolkitTranslationFile().isEmpty())
      << "the toolkit's Chinese translation is missing";
  Show(Snap(UIState::awaiting_invite));
  std::unique_ptr<QMenu> menu(Visible(*window_).code_edit->createStandardContextMenu());
  QStringList texts;
  for (QAction* a : menu->actions()) {
    // The shortcut ("\tCtrl+C") stands behind the text.
    if (!a->isSeparator()) texts << a->text().section('\t', 0, 0);
  }
  ASSERT_FALSE(texts.isEmpty());
  EXPECT_TRUE(texts.contains(u("复制(&C)"))) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(u("全选"))) << texts.join(" | ").toStdString();
  for (const QString& t : texts) {
    // Only the accelerator letter in "(&C)" may be Latin.
    QString words = QString(t).remove(QRegularExpression(R"(\(&[A-Z]\))"));
    EXPECT_FALSE(words.contains(QRegularExpression("[A-Za-z]"))) << t.toStdString();
  }
}

TEST_F(WindowTest, TypedCodeSurvivesRedrawsFromOtherThreads) {
  Show(Snap(UIState::awaiting_invite));
  View v = Visible(*window_);
  v.code_edit->setFocus();
  QTest::keyClicks(v.code_edit, "vq1:typed");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) port_.Change(Snap(UIState::awaiting_invite));
    });
  }
  for (auto& t : threads) t.join();
  int after = port_.Snapshots();
  port_.Change(Snap(UIState::awaiting_invite));
  ASSERT_TRUE(Eventually([&] { return port_.Snapshots() > after; }));
  EXPECT_EQ(v.code_edit->toPlainText(), u("vq1:typed"));
  EXPECT_TRUE(v.code_edit->hasFocus());
  QTest::keyClicks(v.code_edit, "+more");
  Click(*window_, "确认邀请码");
  ASSERT_TRUE(Eventually([&] { return !port_.Calls().empty(); }));
  EXPECT_THAT(port_.Calls(), ElementsAre("SubmitInviteCode:vq1:typed+more"));
}

struct ActionCase {
  const char* name;
  Snapshot snap;
  const char* button;
  const char* call;
  bool redraws;  // the window asks for a redraw on its own after the call
  friend void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ActionCase> ActionCases() {
  Snapshot invite = Snap(UIState::awaiting_invite);
  Snapshot consent = WithInvitation(UIState::awaiting_consent);
  consent.CanChangeInvite = true;
  Snapshot ended = WithInvitation(UIState::ended_retryable);
  ended.CanChangeInvite = true;
  Snapshot fatal = Snap(UIState::fatal_error);
  fatal.CanEnterNewInvite = true;
  return {
      {"exit_without_invitation", invite, "退出关闭", "Stop(true)", false},
      {"consent", consent, "允许并开始本次协助", "ConsentAndStart", true},
      {"change_before_consent", consent, "更换邀请码", "ChangeInvite", true},
      {"exit_before_consent", consent, "退出关闭", "Stop(true)", false},
      {"stop_while_connecting", Snap(UIState::connecting), "停止并关闭", "Stop(true)", false},
      {"stop_keeps_window_waiting", Snap(UIState::waiting), "停止协助并断开", "Stop(false)", true},
      {"stop_keeps_window_assisting", Snap(UIState::assisting), "停止协助并断开", "Stop(false)",
       true},
      {"stop_keeps_window_reconnecting", Snap(UIState::reconnecting), "停止协助并断开",
       "Stop(false)", true},
      {"restart", ended, "重新开始", "ConsentAndStart", true},
      {"change_after_session", ended, "更换邀请码", "ChangeInvite", true},
      {"close_after_session", ended, "关闭窗口", "Stop(true)", false},
      {"enter_new_invite", fatal, "输入新邀请码", "ChangeInvite", true},
      {"close_after_failure", fatal, "关闭窗口", "Stop(true)", false},
  };
}

class ButtonActionTest : public WindowTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ButtonActionTest, ClickCallsTheOperation) {
  const ActionCase& c = GetParam();
  Show(c.snap);
  int before = port_.Snapshots();
  Click(*window_, c.button);
  ASSERT_TRUE(Eventually([&] { return !port_.Calls().empty(); }));
  EXPECT_THAT(port_.Calls(), ElementsAre(c.call));
  if (c.redraws) {
    EXPECT_TRUE(Eventually([&] { return port_.Snapshots() > before; }));
  }
  // No button closes the window by itself: only the controller's exit does.
  EXPECT_TRUE(window_->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Buttons, ButtonActionTest, ::testing::ValuesIn(ActionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Consent is given by a deliberate press. The keyboard focus never passes on to
// 「允许并开始本次协助」 or 「重新开始」 by itself: not when the page comes up, not after
// the code was confirmed from the keyboard, not after the session was stopped so.
TEST_F(WindowTest, KeyboardFocusNeverRestsOnConsent) {
  auto space = [] {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, Qt::Key_Space);
    QTest::qWait(0);
  };
  auto no_consent = [&] {
    for (const std::string& call : port_.Calls()) EXPECT_NE(call, "ConsentAndStart");
  };
  Show(WithInvitation(UIState::awaiting_consent));
  QApplication::setActiveWindow(window_.get());
  ASSERT_TRUE(Eventually([&] { return QApplication::focusWidget() != nullptr; }));
  space();
  no_consent();

  port_.OnSubmitCode([&](std::string_view) -> Status {
    port_.Change(WithInvitation(UIState::awaiting_consent));
    return Ok();
  });
  Change(Snap(UIState::awaiting_invite));
  EXPECT_EQ(QApplication::focusWidget(), Visible(*window_).code_edit);
  FindButton(*window_, "确认邀请码")->setFocus();
  space();  // confirms the code
  ASSERT_TRUE(Eventually([&] { return Visible(*window_).code_edit == nullptr; }));
  space();
  no_consent();

  Change(WithInvitation(UIState::assisting));
  FindButton(*window_, "停止协助并断开")->setFocus();
  space();  // stops
  ASSERT_TRUE(Eventually([&] { return port_.Calls().back() == "Stop(false)"; }));
  Change(WithInvitation(UIState::ended_retryable));
  space();
  no_consent();
  // Tab still reaches the button, and Space on it consents.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), FindButton(*window_, "重新开始"));
  space();
  ASSERT_TRUE(Eventually([&] { return port_.Calls().back() == "ConsentAndStart"; }));
}

// Whoever uses the keyboard sees which button Space would press.
TEST_F(WindowTest, FocusedButtonsAreSeen) {
  Show(WithInvitation(UIState::ended_retryable));
  QApplication::setActiveWindow(window_.get());
  ASSERT_TRUE(Eventually([&] { return QApplication::focusWidget() != nullptr; }));
  for (const char* text : {"重新开始", "关闭窗口"}) {
    SCOPED_TRACE(text);
    QPushButton* button = FindButton(*window_, text);
    ASSERT_NE(button, nullptr);
    window_->setFocus();
    const QImage plain = button->grab().toImage();
    button->setFocus();
    ASSERT_TRUE(button->hasFocus());
    EXPECT_NE(button->grab().toImage(), plain);
    EXPECT_EQ(button->size(), button->sizeHint());
  }
  SaveArtifact(*window_, "offscreen-focused-button");
}

TEST_F(WindowTest, InertButtonsDoNothing) {
  for (auto [state, text] :
       {std::pair{UIState::connecting, "正在连接…"}, std::pair{UIState::stopping, "正在断开…"}}) {
    Show(Snap(state));
    FindButton(*window_, text)->click();
    QTest::qWait(0);
    EXPECT_THAT(port_.Calls(), IsEmpty()) << text;
  }
}

TEST_F(WindowTest, ClosingTheWindowStopsWithExit) {
  Show(WithInvitation(UIState::assisting));
  window_->close();
  EXPECT_THAT(port_.Calls(), ElementsAre("Stop(true)"));
}

TEST_F(WindowTest, SignalsStopOnce) {
  Show(WithInvitation(UIState::waiting));
  std::thread other([&] { window_->StopOnSignal(); });
  other.join();
  window_->StopOnSignal();
  ASSERT_TRUE(Eventually([&] { return !port_.Calls().empty(); }));
  QTest::qWait(0);
  EXPECT_THAT(port_.Calls(), ElementsAre("Stop(true)"));
}

TEST_F(WindowTest, DestroyedWindowDropsLateCallbacks) {
  Show(Snap(UIState::awaiting_invite));
  window_.reset();
  EXPECT_FALSE(port_.HasCallbacks());
}

// ---- the file dialog ----

// Acts on the modal file dialog from inside its own event loop.
class DialogDriver {
 public:
  explicit DialogDriver(HostWindow& window, std::function<void(QFileDialog&)> act)
      : window_(window), act_(std::move(act)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* dialog = window_.findChild<QFileDialog*>();
      if (dialog == nullptr || !dialog->isVisible() || acted_) return;
      acted_ = true;
      act_(*dialog);
    });
    timer_.start();
    // A test that went wrong must not leave the modal loop running for ever.
    QTimer::singleShot(10000, &timer_, [this] {
      if (auto* dialog = window_.findChild<QFileDialog*>(); dialog && dialog->isVisible()) {
        ADD_FAILURE() << "file dialog still open";
        dialog->reject();
      }
    });
  }
  bool Acted() const { return acted_; }

 private:
  HostWindow& window_;
  std::function<void(QFileDialog&)> act_;
  QTimer timer_;
  bool acted_ = false;
};

TEST_F(WindowTest, ChosenFileIsSubmittedOffTheUIThreadAndASecondClickWaits) {
  Show(Snap(UIState::awaiting_invite));
  QTemporaryDir dir;
  const QString file = dir.filePath("invite.json");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();

  QString title;
  QStringList filters;
  QFileDialog::FileMode mode{};
  int started_during_dialog = -1;
  DialogDriver driver(*window_, [&](QFileDialog& d) {
    title = d.windowTitle();
    filters = d.nameFilters();
    mode = d.fileMode();
    // A second click while the dialog is up: its queued action runs before the
    // check queued after it.
    FindButton(*window_, "选择本地 invite.json")->click();
    QMetaObject::invokeMethod(
        &d,
        [&, dialog = &d] {
          started_during_dialog = window_->FileDialogsStarted();
          // As a user types the path into the name field (selectFile waits for the
          // directory model to load).
          auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
          ASSERT_NE(name, nullptr);
          name->setText(file);
          static_cast<QDialog*>(dialog)->accept();
        },
        Qt::QueuedConnection);
  });
  Click(*window_, "选择本地 invite.json");
  ASSERT_TRUE(Eventually([&] { return !port_.Calls().empty() && !window_->FileDialogOpen(); }));
  EXPECT_EQ(title, u("选择本地 invite.json 协助邀请文件"));
  EXPECT_THAT(filters, ElementsAre(u("JSON 邀请文件 (*.json)")));
  EXPECT_EQ(mode, QFileDialog::ExistingFile);
  EXPECT_EQ(started_during_dialog, 1);
  EXPECT_THAT(port_.Calls(),
              ElementsAre("SubmitInviteFile:" + QDir::cleanPath(file).toStdString()));
  EXPECT_NE(port_.FileThread(), std::this_thread::get_id());
  EXPECT_EQ(window_->FileDialogsStarted(), 1);
}

TEST_F(WindowTest, CancelledDialogChangesNothing) {
  Snapshot s = Snap(UIState::awaiting_invite);
  s.InviteError = "邀请码格式错误";
  Show(s);
  DialogDriver driver(*window_, [](QFileDialog& d) { d.reject(); });
  Click(*window_, "选择本地 invite.json");
  ASSERT_TRUE(Eventually([&] { return driver.Acted() && !window_->FileDialogOpen(); }));
  EXPECT_THAT(port_.Calls(), IsEmpty());
  EXPECT_EQ(Visible(*window_).texts.back(), u("校验未通过：邀请码格式错误"));
  // The flag is back: the next click opens a dialog again.
  DialogDriver again(*window_, [](QFileDialog& d) { d.reject(); });
  Click(*window_, "选择本地 invite.json");
  ASSERT_TRUE(Eventually([&] { return again.Acted() && !window_->FileDialogOpen(); }));
  EXPECT_EQ(window_->FileDialogsStarted(), 2);
}

// As a user picks the file: types its name, the completion offers it, Enter. The
// dialog goes and leaves nothing of itself on the screen.
TEST_F(WindowTest, TypedNameIsChosenAndNothingStaysOnScreen) {
  QTemporaryDir dir;
  QFile f(dir.filePath("invite.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  Show(Snap(UIState::awaiting_invite));
  bool offered = false;
  DialogDriver driver(*window_, [&](QFileDialog& d) {
    d.setDirectory(dir.path());
    auto* name = d.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    ASSERT_TRUE(Eventually([&] {
      auto* tree = d.findChild<QTreeView*>("treeView");
      return tree->model()->rowCount(tree->rootIndex()) == 1;
    }));
    name->setFocus();
    QTest::keyClicks(name, "inv");
    offered = Eventually(
        [&] { return name->completer() != nullptr && name->completer()->popup()->isVisible(); });
    QTest::keyClicks(name, "ite.json");
    QTest::keyClick(name, Qt::Key_Return);
  });
  Click(*window_, "选择本地 invite.json");
  ASSERT_TRUE(Eventually([&] { return !port_.Calls().empty() && !window_->FileDialogOpen(); }));
  EXPECT_TRUE(offered);
  EXPECT_THAT(port_.Calls(),
              ElementsAre("SubmitInviteFile:" +
                          QDir::cleanPath(dir.filePath("invite.json")).toStdString()));
  // The completer's popup closes with the dialog, a few events later.
  std::vector<std::string> shown;
  (void)Eventually([&] {
    shown.clear();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w != window_.get()) shown.push_back(w->metaObject()->className());
    }
    return shown.empty();
  });
  EXPECT_THAT(shown, IsEmpty());
}

// Before consent nothing is written, and the toolkit's file dialog stores its state
// in the user's settings. Opening it, cancelling, choosing a file and closing the
// window must leave an empty home empty. In a child process: the toolkit reads where
// the settings live once per process. The home folder has a long name, as a user's
// may: the dialog's places show it whole.
TEST(FileDialogTest, LeavesTheUsersHomeUntouched) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the toolkit keeps its settings in the registry: "
                  "FileDialogLeavesNoRegistryKey";
#endif
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString home = dir.filePath(u("张三的个人文件夹-Documents-and-Settings"));
  ASSERT_TRUE(QDir().mkpath(home));
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=WindowTest.CancelledDialogChangesNothing:"
               "WindowTest.ChosenFileIsSubmittedOffTheUIThreadAndASecondClickWaits:"
               "WindowTest.FileDialogIsChineseAndNothingIsCutShort"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QString out = QString::fromUtf8(child.readAll());
  ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 3 tests")) << out.toStdString();
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path().toStdString())) {
    if (e.path() != std::filesystem::path(home.toStdString())) written.push_back(e.path().string());
  }
  EXPECT_THAT(written, IsEmpty());
}

#ifdef _WIN32
// On Windows the toolkit keeps its settings in the registry, and building a file
// dialog reads them, which creates the toolkit's key.
TEST_F(WindowTest, FileDialogLeavesNoRegistryKey) {
  auto exists = [] {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QtProject", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  };
  if (exists()) GTEST_SKIP() << "this user has the toolkit's settings already";
  Show(Snap(UIState::awaiting_invite));
  DialogDriver driver(*window_, [](QFileDialog& d) { d.reject(); });
  Click(*window_, "选择本地 invite.json");
  ASSERT_TRUE(Eventually([&] { return driver.Acted() && !window_->FileDialogOpen(); }));
  window_.reset();
  EXPECT_FALSE(exists());
}
#endif

// Every word of the file dialog is Chinese and no text in it is cut short: the
// labels, buttons, tool tips, menus, column heads, types, sizes and dates. What
// may stay Latin: file and folder names, "JSON", size units and accelerator keys.
TEST_F(WindowTest, FileDialogIsChineseAndNothingIsCutShort) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir(u("子目录")));
  QFile invite(dir.filePath("invite.json"));
  ASSERT_TRUE(invite.open(QIODevice::WriteOnly));
  invite.write(QByteArray(1536, ' '));
  invite.close();
  QFile other(dir.filePath("other.txt"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();

  Show(Snap(UIState::awaiting_invite));
  QStringList texts;
  std::vector<std::string> cut_short;
  DialogDriver driver(*window_, [&](QFileDialog& d) {
    d.setDirectory(dir.path());
    auto* tree = d.findChild<QTreeView*>("treeView");
    ASSERT_NE(tree, nullptr);
    QAbstractItemModel* model = tree->model();
    // The directory is read on a thread of the model's own.
    ASSERT_TRUE(Eventually([&] {
      QModelIndex root = tree->rootIndex();
      return model->rowCount(root) == 2 && model->data(model->index(0, 3, root)).isValid() &&
             !model->data(model->index(0, 3, root)).toString().isEmpty();
    }));
    // The columns follow their new contents a few events later; one that never
    // fits is reported below.
    (void)Eventually([&] {
      QHeaderView* header = tree->header();
      QAbstractItemView* view = tree;
      for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) continue;
        if (header->sectionSize(column) < header->sectionSizeHint(column) ||
            header->sectionSize(column) < view->sizeHintForColumn(column)) {
          return false;
        }
      }
      return true;
    });
    texts << d.windowTitle();
    for (QWidget* w : d.findChildren<QWidget*>()) {
      if (!w->isVisibleTo(&d)) continue;
      if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
      if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text() << b->toolTip();
      if (auto* c = qobject_cast<QComboBox*>(w)) {
        for (int i = 0; i < c->count(); ++i) texts << c->itemText(i);
      }
      if (auto* e = qobject_cast<QLineEdit*>(w)) texts << e->placeholderText();
      if (auto* v = qobject_cast<QListView*>(w); v != nullptr && v->model() != nullptr) {
        for (int i = 0; i < v->model()->rowCount(v->rootIndex()); ++i) {
          texts << v->model()->index(i, 0, v->rootIndex()).data().toString();
        }
      }
    }
    for (QAction* a : d.findChildren<QAction*>()) texts << a->text();
    QHeaderView* header = tree->header();
    QAbstractItemView* view = tree;  // where the column's size hint is public
    QModelIndex root = tree->rootIndex();
    for (int column = 0; column < header->count(); ++column) {
      if (header->isSectionHidden(column)) continue;
      const QString head = model->headerData(column, Qt::Horizontal).toString();
      texts << head;
      for (int row = 0; row < model->rowCount(root); ++row) {
        texts << model->index(row, column, root).data().toString();
      }
      if (header->sectionSize(column) < header->sectionSizeHint(column) ||
          header->sectionSize(column) < view->sizeHintForColumn(column)) {
        cut_short.push_back(head.toStdString() + ": " +
                            std::to_string(header->sectionSize(column)) + " < " +
                            std::to_string(header->sectionSizeHint(column)) + " / " +
                            std::to_string(view->sizeHintForColumn(column)));
      }
    }
    auto* places = d.findChild<QListView*>("sidebar");
    ASSERT_NE(places, nullptr);
    QAbstractItemView* places_view = places;
    if (places->viewport()->width() < places_view->sizeHintForColumn(0)) {
      cut_short.push_back("places: " + std::to_string(places->viewport()->width()) + " < " +
                          std::to_string(places_view->sizeHintForColumn(0)));
    }
    SaveArtifact(d, "offscreen-file-dialog");
    d.reject();
  });
  Click(*window_, "选择本地 invite.json");
  ASSERT_TRUE(Eventually([&] { return driver.Acted() && !window_->FileDialogOpen(); }));
  EXPECT_THAT(cut_short, IsEmpty());
  const QString home_name = QFileInfo(QDir::homePath()).fileName();
  std::vector<std::string> english;
  for (QString t : texts) {
    const QString shown = t;
    t.remove(QRegularExpression(R"(\(&?[A-Z]\))"));  // accelerator keys
    t.remove(QRegularExpression(R"(\d\s*(B|kB|KB|MB|GB|TB)\b)"));
    t.remove(QDir::toNativeSeparators(dir.path()));  // the folder shown
    t.remove(dir.path());
    for (const QString& name : {u("invite.json"), u("*.json"), u("JSON"), home_name}) {
      if (!name.isEmpty()) t.remove(name);
    }
    t.remove('&');
    if (t.contains(QRegularExpression("[A-Za-z]"))) english.push_back(shown.toStdString());
  }
  EXPECT_THAT(english, IsEmpty());
}

// ---- glyphs ----

// How many glyphs of `text` would be drawn as .notdef (glyph 0, the empty box) with
// `font` and the fallbacks the font database adds.
int NotdefGlyphs(const QString& text, const QFont& font) {
  int missing = 0;
  for (const QString& line : text.split('\n')) {
    QTextLayout layout(line, font);
    layout.beginLayout();
    QTextLine l = layout.createLine();
    l.setLineWidth(1e6);
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
      for (quint32 glyph : run.glyphIndexes()) missing += glyph == 0 ? 1 : 0;
    }
  }
  return missing;
}

TEST(GlyphTest, EveryVisibleTextHasGlyphs) {
  ScriptedPort port;
  HostWindow window(port);
  window.show();
  int checked = 0;
  for (const StateCase& c : StateCases()) {
    port.Change(c.snap);
    QTest::qWait(0);
    ASSERT_TRUE(Eventually([&] { return Visible(window).texts.size() == c.texts.size(); }));
    auto* pages = qobject_cast<QStackedLayout*>(window.layout());
    for (QWidget* w : pages->currentWidget()->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(&window)) continue;
      QString text;
      if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
      if (auto* button = qobject_cast<QPushButton*>(w)) text = button->text();
      if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) text = edit->placeholderText();
      if (text.isEmpty()) continue;
      ++checked;
      EXPECT_EQ(NotdefGlyphs(text, w->font()), 0)
          << c.name << ": .notdef glyphs in \"" << text.toStdString() << "\"";
    }
  }
  EXPECT_GT(checked, 40);
  EXPECT_EQ(NotdefGlyphs(window.windowTitle(), window.font()), 0);
}

// fontconfig would pick the Japanese forms under C.UTF-8; the window asks for the
// Simplified Chinese family by name.
TEST(GlyphTest, ChineseTextUsesTheSimplifiedChineseFamily) {
  if (!QFontDatabase::families().contains("Noto Sans CJK SC")) GTEST_SKIP() << "font not installed";
  ApplyChineseFont(*qApp);
  ApplyChineseFont(*qApp);
  QStringList families = QApplication::font().families();
  EXPECT_EQ(families.value(0).toStdString(), "Noto Sans CJK SC");
  EXPECT_EQ(families.count("Noto Sans CJK SC"), 1);
  QTextLayout layout(u("协助"), FontOfSize(14));
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QList<QGlyphRun> runs = layout.glyphRuns();
  ASSERT_EQ(runs.size(), 1);
  ASSERT_EQ(NotdefGlyphs(u("协助"), FontOfSize(14)), 0);  // a box font has no name to ask
  EXPECT_EQ(runs[0].rawFont().familyName().toStdString(), "Noto Sans CJK SC");
}

TEST(GlyphTest, CountsBoxesOfAFontWithoutChinese) {
  QFont latin("DejaVu Sans");
  latin.setStyleStrategy(QFont::NoFontMerging);
  EXPECT_GT(NotdefGlyphs(u("临时远程协助"), latin), 0);
  EXPECT_EQ(NotdefGlyphs(u("invite.json"), latin), 0);
}

// The glyph test really fails on a machine without a Chinese font: the same test in a
// child process that sees only a Latin font directory.
TEST(GlyphTest, FailsWhenNoChineseFontIsInstalled) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fontconfig to hide the Chinese fonts; Windows has its own font list";
#endif
  QTemporaryDir dir;
  QFile conf(dir.filePath("fonts.conf"));
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write(
      QString("<?xml version=\"1.0\"?><fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>"
              "<cachedir>%1</cachedir></fontconfig>")
          .arg(dir.filePath("cache"))
          .toUtf8());
  conf.close();
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("FONTCONFIG_FILE", conf.fileName());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=GlyphTest.EveryVisibleTextHasGlyphs"});
  ASSERT_TRUE(child.waitForFinished(60000));
  QString out = QString::fromUtf8(child.readAll());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
  EXPECT_NE(child.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains(".notdef glyphs in")) << out.toStdString();
}

// ---- long texts ----

// Messages may carry a path or an address without any break opportunity (a Windows
// path has none): they wrap inside the window instead of widening it.
TEST_F(WindowTest, LongUnbreakableTextsWrapInsideTheWindow) {
  const std::string path =
      "C:\\Users\\Administrator\\Downloads\\"
      "velmoro_quist_host_invitation_package_for_the_office_computer_2026_12_22\\invite.json";
  const std::string unknown_key =
      "邀请文件格式错误: json: unknown field \"" + std::string(150, 'x') + "\"";
  struct Case {
    const char* name;
    Snapshot snap;
    std::string text;  // the line that must wrap
  };
  std::vector<Case> cases;
  {
    Snapshot s = Snap(UIState::fatal_error);
    s.StatusLine = "无法启动临时远程协助";
    s.DetailLine = unknown_key;
    cases.push_back({"startup_failure_detail", s, s.DetailLine});
  }
  {
    Snapshot s = Snap(UIState::awaiting_invite);
    s.InviteError = "open " + path + ": 系统找不到指定的文件。";
    cases.push_back({"invite_error", s, "校验未通过：" + s.InviteError});
  }
  {
    Snapshot s = WithInvitation(UIState::ended_retryable);
    s.StatusLine = "本次协助已结束";
    s.DetailLine = "检查单实例锁失败：open " + path + ": Access is denied.";
    cases.push_back({"session_detail", s, s.DetailLine});
  }
  {
    Snapshot s = WithInvitation(UIState::assisting);
    s.StatusLine = path;
    s.HasCountdown = true;
    port_.CountdownTo(std::chrono::steady_clock::now() + 1h);
    cases.push_back({"status_with_countdown", s, path + " · 剩余 "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    Show(c.snap);
    EXPECT_EQ(window_->size(), QSize(680, 440));
    EXPECT_LE(window_->minimumSizeHint().width(), 680);
    QWidget* page = qobject_cast<QStackedLayout*>(window_->layout())->currentWidget();
    EXPECT_LE(page->layout()->totalHeightForWidth(680), 440);
    QLabel* wrapped = nullptr;
    for (QLabel* label : page->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(window_.get())) continue;
      QString text = label->text();
      text.remove(QChar(0x200B));
      if (text.startsWith(u(c.text.c_str()))) wrapped = label;
    }
    ASSERT_NE(wrapped, nullptr);
    EXPECT_LE(wrapped->width(), 640);
    EXPECT_GT(wrapped->height(), QFontMetrics(wrapped->font()).lineSpacing() * 3 / 2)
        << "on one line: " << wrapped->text().toStdString();
    EXPECT_GE(wrapped->height(), wrapped->heightForWidth(wrapped->width()));
    EXPECT_EQ(NotdefGlyphs(wrapped->text(), wrapped->font()), 0);
    SaveArtifact(*window_, std::string("offscreen-long-") + c.name);
  }
}

// A message may quote thousands of characters of outside input (an unknown key of an
// invitation file). Everything stays inside the 680x440 window: the sentence at its
// start is seen at once, the rest can be scrolled to, and the buttons stay reachable.
TEST_F(WindowTest, VeryLongTextsScrollInsideTheWindow) {
  const std::string sentence = "邀请文件格式错误: json: unknown field \"";
  const std::string unknown_key = sentence + std::string(3000, 'k') + "\"";
  const std::string chinese_key = sentence + [] {
    std::string s;
    for (int i = 0; i < 1500; ++i) s += "键";
    return s;
  }() + "\"";
  struct Case {
    const char* name;
    Snapshot snap;
    std::string text;  // the long line as shown
  };
  std::vector<Case> cases;
  for (const std::string& message : {unknown_key, chinese_key}) {
    Snapshot fatal = WithInvitation(UIState::fatal_error);
    fatal.StatusLine = "无法启动临时远程协助";
    fatal.DetailLine = message;
    cases.push_back({"startup_failure_detail", fatal, message});
    Snapshot invite = Snap(UIState::awaiting_invite);
    invite.InviteError = message;
    cases.push_back({"invite_error", invite, "校验未通过：" + message});
    Snapshot ended = WithInvitation(UIState::ended_retryable);
    ended.StatusLine = "本次协助已结束";
    ended.DetailLine = message;
    ended.ScreenshotLine = "最近截图：14:03:09（共 2 次）";
    cases.push_back({"session_detail", ended, message});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    Show(c.snap);
    QTest::qWait(0);
    EXPECT_EQ(window_->size(), QSize(680, 440));
    EXPECT_LE(window_->minimumSizeHint().height(), 440);
    QWidget* page = qobject_cast<QStackedLayout*>(window_->layout())->currentWidget();
    const QRect inside = page->rect().marginsRemoved(QMargins(19, 19, 19, 19));
    QLabel* long_label = nullptr;
    for (QWidget* w : page->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(window_.get())) continue;
      auto* label = qobject_cast<QLabel*>(w);
      if (label != nullptr && QString(label->text()).remove(QChar(0x200B)) == u(c.text.c_str())) {
        long_label = label;
        continue;  // inside its own scrolling area, checked below
      }
      if (w->parentWidget() != page && qobject_cast<QPushButton*>(w) == nullptr) continue;
      const QRect at(w->mapTo(page, QPoint(0, 0)), w->size());
      EXPECT_TRUE(inside.contains(at))
          << w->metaObject()->className() << " at " << at.y() << "+" << at.height();
    }
    ASSERT_NE(long_label, nullptr);
    // The sentence is seen at once: the top of the text lies inside the window, with
    // room for a few lines.
    const QPoint top = long_label->mapTo(page, QPoint(0, 0));
    EXPECT_TRUE(inside.contains(top)) << top.y();
    QWidget* shown_part = long_label->parentWidget();
    const QRect visible(shown_part->mapTo(page, QPoint(0, 0)), shown_part->size());
    EXPECT_TRUE(inside.contains(visible)) << visible.y() << "+" << visible.height();
    EXPECT_GE(visible.height(), 3 * QFontMetrics(long_label->font()).lineSpacing());
    // The rest can be scrolled to.
    auto* scroll = qobject_cast<QScrollArea*>(shown_part->parentWidget());
    ASSERT_NE(scroll, nullptr) << "the long text does not scroll";
    EXPECT_GE(long_label->height(), long_label->heightForWidth(long_label->width()));
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), long_label->height() - visible.height());
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisibleTo(window_.get()));
    SaveArtifact(*window_, std::string("offscreen-very-long-") + c.name);
  }
}

// ---- the same flows over the real controller ----

class RealControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    qputenv("VELMORO_QUIST_HOST_HOME", home_.path().toUtf8());
    controller_ = NewGenericController();
    port_ = PortOf(*controller_);
    window_ = std::make_unique<HostWindow>(*port_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void TearDown() override {
    window_.reset();
    qunsetenv("VELMORO_QUIST_HOST_HOME");
  }
  static std::string Code() {
    operatorlib::InvitationParams p;
    p.Alias = "赵六";
    p.RelayURL = "https://relay.example.test:8443";
    p.TLSPin = std::string(64, 'd');
    p.OperatorPubKey = operatorlib::Ed25519SSHPubKey(std::string(32, '\x07'));
    p.ExpiresAt = std::chrono::system_clock::now() + 24h;
    Result<proto::Invitation> inv = operatorlib::MakeInvitation(p);
    VQ_ASSERT(inv.has_value());
    return operatorlib::MakeInviteCode(*inv);
  }
  void Paste(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    Click(*window_, "从剪贴板粘贴");
    ASSERT_TRUE(Eventually([&] {
      return Visible(*window_).code_edit->toPlainText() == QString::fromStdString(text);
    }));
  }
  QTemporaryDir home_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<ControllerPort> port_;
  std::unique_ptr<HostWindow> window_;
};

TEST_F(RealControllerTest, RefusedCodeKeepsTheFieldAcceptedCodeAwaitsConsent) {
  const std::string bad = "vq1:bm90LWpzb24.abcdefgh";
  Result<proto::Invitation> decoded = proto::DecodeInviteCode(bad);
  ASSERT_FALSE(decoded.has_value());
  Paste(bad);
  Click(*window_, "确认邀请码");
  ASSERT_TRUE(Eventually([&] { return Visible(*window_).texts.size() == 3; }));
  EXPECT_EQ(Visible(*window_).texts[2].toStdString(), "校验未通过：" + decoded.error().message());
  EXPECT_EQ(Visible(*window_).code_edit->toPlainText().toStdString(), bad);

  Paste(" " + Code() + "\n");
  Click(*window_, "确认邀请码");
  ASSERT_TRUE(
      Eventually([&] { return controller_->Snapshot().State == UIState::awaiting_consent; }));
  ASSERT_TRUE(Eventually([&] { return Visible(*window_).code_edit == nullptr; }));
  View consent = Visible(*window_);
  EXPECT_EQ(consent.texts.at(0).toStdString().rfind("客户备注：赵六 · 核对 ID：", 0), 0u);
  EXPECT_THAT(consent.buttons,
              ElementsAre(Primary("允许并开始本次协助"), Plain("更换邀请码"), Plain("退出关闭")));
  // Intake writes nothing.
  EXPECT_TRUE(QDir(home_.path()).isEmpty());

  // Changing the invitation comes back to an empty field.
  Click(*window_, "更换邀请码");
  ASSERT_TRUE(Eventually([&] { return Visible(*window_).code_edit != nullptr; }));
  EXPECT_EQ(Visible(*window_).code_edit->toPlainText(), u(""));
  EXPECT_THAT(Visible(*window_).texts, ElementsAre(u(kInviteTitle), u(kInviteIntro)));
}

// ---- Run ----

TEST(RunTest, ExitButtonEndsTheLoopThroughTheController) {
  std::unique_ptr<Controller> c = NewGenericController();
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* hw = dynamic_cast<HostWindow*>(w); hw && hw->isVisible()) {
        FindButton(*hw, "退出关闭")->click();
      }
    }
  });
  Status st = hostui::Run(*c);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(c->Snapshot().State, UIState::exited);
}

TEST(RunTest, ClosingTheWindowEndsTheLoopWhileASessionRuns) {
  std::unique_ptr<Controller> c = NewGenericController();
  ControllerTestPeer::SetState(*c, UIState::assisting);
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (dynamic_cast<HostWindow*>(w) != nullptr && w->isVisible()) w->close();
    }
  });
  Status st = hostui::Run(*c);
  EXPECT_TRUE(st.has_value());
}

TEST(RunTest, TerminateSignalStopsWithExit) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals: on Windows the window listens for console control events";
#else
  std::unique_ptr<Controller> c = NewFatalController("启动失败");
  QTimer::singleShot(0, [] { ::raise(SIGTERM); });
  Status st = hostui::Run(*c);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(c->Snapshot().State, UIState::exited);
  // The previous disposition is back once Run has returned.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
#endif
}

TEST(RunTest, CaptureWritesAPrivatePngAndExits) {
  QTemporaryDir dir;
  const QString path = dir.filePath("window.png");
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(100000, 'x'));
    old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  }
  qputenv("VELMORO_QUIST_UI_CAPTURE_PNG", path.toUtf8());
  std::unique_ptr<Controller> c = NewGenericController();
  Status st = hostui::Run(*c);
  qunsetenv("VELMORO_QUIST_UI_CAPTURE_PNG");
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(c->Snapshot().State, UIState::exited);
  QImage image(path, "PNG");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(680, 440));
#ifndef _WIN32  // Windows has no permission bits
  EXPECT_EQ(std::filesystem::status(path.toStdString()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

}  // namespace
}  // namespace vq::hostui
