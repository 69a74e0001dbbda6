#include "internal/hostui/host_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/utf8.h"
#include "internal/hostui/capture.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/fonts.h"
#include "internal/hostui/invite_file_dialog.h"

namespace vq::hostui {
namespace {

QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const char* const kTitle = "临时远程协助";

const char* const kNoticeBeforeSession =
    "允许后无需再次确认，协助者可直接操作命令行、互传文件与按需单张截图（默认限时 2 "
    "小时，到期自动断开）。\n期间可能看到敏感数据，但不会私自收集或外传；如发生单张截图下方会显示"
    "一行状态。\n如介意请直接关闭并删除本程序；协助中途可随时停止或关闭窗口立即断开。";
const char* const kNoticeDuringSession =
    "当前已开启限时远程协助，允许后无需再次确认，协助者可直接操作命令行、互传文件与按需单张截图。"
    "\n期间可能看到敏感数据，但不会私自收集或外传；如发生单张截图下方会显示一行状态。\n中途可随时"
    "点击「停止协助并断开」或关闭窗口立即断开连接。";

constexpr int kMargin = 20;

// The column every page is: fills the window, centres its content, margin 20, gap 12.
QVBoxLayout* makeColumn(QWidget* page) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  column->setSpacing(12);
  return column;
}

QLabel* addText(QVBoxLayout* column, int pixels, const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setFont(FontOfSize(pixels));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(label);
  return label;
}

QWidget* addRow(QVBoxLayout* column, int gap, std::initializer_list<QPushButton*> buttons) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(gap);
  for (QPushButton* b : buttons) layout->addWidget(b);
  column->addWidget(row, 0, Qt::AlignHCenter);
  return row;
}

void setShown(QWidget* w, bool shown) {
  if (w->isHidden() == shown) w->setVisible(shown);
}

// `text` as `label` shows it. A label wraps only where a line may break, and its
// longest unbreakable run is its minimum width: a long path or address in a message
// (a Windows path has no break opportunity at all) would widen the window beyond its
// size. Such a run, when wider than the column, gets zero-width break opportunities
// between its characters and wraps at the column's edge.
QString wrappable(QLabel* label, const QString& text, int column_width) {
  label->ensurePolished();  // the style sheet's font weight counts
  const QFontMetrics metrics(label->font());
  const int width = column_width - 2 * (label->frameWidth() + label->margin()) -
                    label->contentsMargins().left() - label->contentsMargins().right();
  QString out;
  QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = lines.toNextBoundary();
    if (end <= start) end = text.size();
    const QString run = text.mid(start, end - start);
    if (metrics.horizontalAdvance(run.trimmed()) <= width) {
      out += run;
    } else {
      QTextBoundaryFinder chars(QTextBoundaryFinder::Grapheme, run);
      qsizetype from = 0;
      for (qsizetype to = chars.toNextBoundary(); to > from; to = chars.toNextBoundary()) {
        if (from > 0) out += QChar(0x200B);  // ZERO WIDTH SPACE
        out += run.mid(from, to - from);
        from = to;
      }
    }
    start = end;
  }
  return out;
}

constexpr int kColumnWidth = HostWindow::kWidth - 2 * kMargin;

void setText(QLabel* label, const QString& text, int column_width = kColumnWidth) {
  QString shown = wrappable(label, text, column_width);
  if (label->text() != shown) label->setText(shown);
}

// Shown only when there is something to say.
void setOptionalText(QLabel* label, const QString& text) {
  setText(label, text);
  setShown(label, !text.isEmpty());
}

}  // namespace

// A text that may quote outside input of any length (an unknown key of an invitation
// file, thousands of characters): as tall as its lines as long as the page has room,
// and beyond that it scrolls, so that the sentence it starts with is seen at once and
// nothing below it leaves the window.
class ScrollingText final : public QScrollArea {
 public:
  ScrollingText(QVBoxLayout* column, int pixels) : label_(new QLabel) {
    label_->setFont(FontOfSize(pixels));
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label_->setTextFormat(Qt::PlainText);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setWidget(label_);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The page shows through, as behind the other texts.
    viewport()->setAutoFillBackground(false);
    label_->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(this);
    hide();
  }

  QLabel* label() const { return label_; }

  // Shown only when there is something to say.
  void SetText(const QString& text) {
    // Room for a scroll bar is kept at once: the lines must not move when it comes.
    setText(label_, text, kColumnWidth - scrollBarWidth());
    setShown(this, !text.isEmpty());
    updateGeometry();
  }

  // The height the page leaves; the text scrolls beyond it.
  void SetRoom(int pixels) {
    room_ = pixels;
    updateGeometry();
  }

  QSize sizeHint() const override {
    const int lines = label_->heightForWidth(kColumnWidth - scrollBarWidth());
    return {kColumnWidth, std::min(lines, room_)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int scrollBarWidth() const { return verticalScrollBar()->sizeHint().width(); }

  QLabel* label_;
  int room_ = QWIDGETSIZE_MAX;
};

namespace {

// Gives `text` the whole lines that the rest of `page` leaves in the window, at least
// a few.
void fitToWindow(QWidget* page, ScrollingText* text) {
  if (text->isHidden()) return;
  text->SetRoom(0);
  const int others = page->layout()->totalHeightForWidth(HostWindow::kWidth);
  // A label lays its lines out as the font metrics' wrapped bounding box does.
  const QFontMetrics metrics(text->label()->font());
  const int one =
      metrics.boundingRect(QRect(0, 0, kColumnWidth, 0), Qt::TextWordWrap, "x").height();
  const int line =
      metrics.boundingRect(QRect(0, 0, kColumnWidth, 0), Qt::TextWordWrap, "x\nx").height() - one;
  const int lines = std::max(3, (HostWindow::kHeight - others - (one - line)) / line);
  text->SetRoom(one + (lines - 1) * line);
}

const char* const kButtonStyle =
    "QPushButton { padding: 7px 18px; border-radius: 4px; border: 1px solid #c4c8cf;"
    " background: #ffffff; color: #1f2328; }"
    "QPushButton:hover { background: #f2f4f7; }"
    "QPushButton:pressed { background: #e6e9ee; }"
    "QPushButton:disabled { color: #8c929b; background: #f4f5f7; border-color: #dcdfe4; }"
    "QPushButton[primary=\"true\"] { background: #1a6fe0; border-color: #1a6fe0; color: #ffffff;"
    " font-weight: 600; }"
    "QPushButton[primary=\"true\"]:hover { background: #155fc4; }"
    "QPushButton[primary=\"true\"]:pressed { background: #114fa3; }"
    // The focus frame a keyboard user follows; the padding keeps the size.
    "QPushButton:focus { border: 2px solid #1a6fe0; padding: 6px 17px; }"
    "QPushButton[primary=\"true\"]:focus { border: 2px solid #0b3d91; }";

}  // namespace

// The file-dialog task waits here for the dialog that runs on the UI thread; the
// window's destruction releases it too, so the task never outlives the window.
struct HostWindow::DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu
  QString path;            // guarded by mu
};

HostWindow::HostWindow(ControllerPort& controller, WindowOptions options)
    : controller_(controller), options_(std::move(options)), handle_(std::make_shared<Handle>()) {
  // The change callback only asks for a redraw, the exit callback only posts the
  // quit: both arrive from whatever thread changed the controller.
  std::weak_ptr<Handle> weak = handle_;
  controller_.SetCallbacks(
      [weak](const hostui::Snapshot&) {
        if (auto h = weak.lock()) {
          std::lock_guard<std::mutex> lock(h->mu);
          if (h->window != nullptr) h->window->RequestRedraw();
        }
      },
      [weak] {
        if (auto h = weak.lock()) {
          std::lock_guard<std::mutex> lock(h->mu);
          if (h->window != nullptr) {
            QMetaObject::invokeMethod(
                h->window, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
          }
        }
      });

  setWindowTitle(QString::fromUtf8(kTitle));
  setStyleSheet(QString::fromUtf8(kButtonStyle));
  pages_ = new QStackedLayout(this);
  buildInvitePage();
  buildFailurePage();
  buildSessionPage();
  resize(kWidth, kHeight);
  // Larger, but never smaller: the texts of every page are laid out for this size,
  // and a smaller window would cut off the notice the user consents to.
  setMinimumSize(kWidth, kHeight);

  countdown_timer_.setSingleShot(true);
  connect(&countdown_timer_, &QTimer::timeout, this, [this] { redraw(); });

  {
    std::lock_guard<std::mutex> lock(handle_->mu);
    handle_->window = this;
  }
  redraw();

  if (!options_.capture_path.isEmpty()) {
    QTimer::singleShot(options_.capture_delay, this, [this] { capture(); });
  }
}

HostWindow::~HostWindow() {
  // The dialog outlives every window: destroyed, it would store its state.
  ReleaseInviteFileDialog(*this);
  controller_.SetCallbacks(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(handle_->mu);
    handle_->window = nullptr;
  }
  if (dialog_wait_) {
    std::lock_guard<std::mutex> lock(dialog_wait_->mu);
    dialog_wait_->abandoned = true;
    dialog_wait_->cv.notify_all();
  }
  tasks_.Wait();
}

void HostWindow::RequestRedraw() {
  // Many requests before the redraw runs make one redraw.
  if (redraw_queued_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this, [this] { redraw(); }, Qt::QueuedConnection);
}

void HostWindow::StopOnSignal() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!signalled_.exchange(true)) controller_.Stop(true);
      },
      Qt::QueuedConnection);
}

void HostWindow::closeEvent(QCloseEvent* event) {
  controller_.Stop(true);
  event->accept();
}

QPushButton* HostWindow::makeButton(const QString& text, bool primary,
                                    std::function<void()> action) {
  auto* button = new QPushButton(text);
  button->setFont(FontOfSize(14));
  button->setProperty("primary", primary);
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  if (action) {
    // Acting inside clicked() could change the view under the button that is still
    // delivering its signal; the action runs once the click handling has returned.
    connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] {
      QMetaObject::invokeMethod(this, action, Qt::QueuedConnection);
    });
  } else {
    button->setEnabled(false);
  }
  return button;
}

void HostWindow::buildInvitePage() {
  invite_page_ = new QWidget;
  QVBoxLayout* column = makeColumn(invite_page_);
  column->addStretch(1);
  QLabel* title = addText(column, 18, QString::fromUtf8("临时远程协助（通用版）"));
  title->setStyleSheet("font-weight: 600;");
  addText(column, 13,
          QString::fromUtf8("请粘贴协助者发来的一次性邀请码（以 vq1: 开头），或选择本地 "
                            "invite.json 文件。\n在您核对信息并点击「允许并开始本次协助」前，绝不"
                            "创建本地状态目录，也不会连接任何服务器。"));

  code_edit_ = new QPlainTextEdit;
  code_edit_->setObjectName("codeEdit");
  code_edit_->setFont(FontOfSize(13));
  code_edit_->setPlaceholderText(QString::fromUtf8("在此粘贴以 vq1: 开头的一次性邀请码…"));
  code_edit_->setFixedSize(600, 110);
  code_edit_->setTabChangesFocus(true);
  connect(code_edit_, &QPlainTextEdit::textChanged, this,
          [this] { code_.Set(code_edit_->toPlainText().toStdString()); });
  column->addWidget(code_edit_, 0, Qt::AlignHCenter);

  invite_error_ = new ScrollingText(column, 13);
  invite_error_->setObjectName("inviteError");
  invite_error_->label()->setStyleSheet("color: #c62828;");

  addRow(column, 10,
         {
             makeButton(QString::fromUtf8("从剪贴板粘贴"), false,
                        [this] {
                          setCode(QGuiApplication::clipboard()->text().toStdString());
                          RequestRedraw();
                        }),
             makeButton(QString::fromUtf8("确认邀请码"), true,
                        [this] {
                          Status st = controller_.SubmitInviteCode(code_.Get());
                          if (st.has_value()) setCode("");
                          RequestRedraw();
                        }),
             makeButton(QString::fromUtf8("选择本地 invite.json"), false,
                        [this] { startFileDialog(); }),
             makeButton(QString::fromUtf8("退出关闭"), false, [this] { controller_.Stop(true); }),
         });
  column->addStretch(1);
  pages_->addWidget(invite_page_);
}

void HostWindow::buildFailurePage() {
  failure_page_ = new QWidget;
  QVBoxLayout* column = makeColumn(failure_page_);
  column->addStretch(1);
  failure_alias_ = addText(column, 14);
  failure_status_ = addText(column, 17);
  failure_status_->setObjectName("failureStatus");
  failure_status_->setStyleSheet("font-weight: 600; color: #b3261e;");
  failure_detail_ = new ScrollingText(column, 14);
  failure_detail_->setObjectName("failureDetail");
  enter_new_invite_ = makeButton(QString::fromUtf8("输入新邀请码"), true, [this] {
    controller_.ChangeInvite();
    RequestRedraw();
  });
  addRow(column, 16, {enter_new_invite_, makeButton(QString::fromUtf8("关闭窗口"), false, [this] {
                        controller_.Stop(true);
                      })});
  column->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{failure_alias_, enter_new_invite_}) {
    w->hide();
  }
  pages_->addWidget(failure_page_);
}

void HostWindow::buildSessionPage() {
  session_page_ = new QWidget;
  QVBoxLayout* column = makeColumn(session_page_);
  column->addStretch(1);
  session_alias_ = addText(column, 14);
  expiry_ = addText(column, 13);
  expired_warning_ = addText(
      column, 13,
      QString::fromUtf8("提示：本机时间已超过邀请标注的有效期，最终以协助服务器时间为准。"));
  expired_warning_->setStyleSheet("color: #b26a00;");
  notice_ = addText(column, 14);
  notice_->setObjectName("notice");
  // A paragraph reads better left-aligned in a panel than as centred ragged lines.
  notice_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  notice_->setStyleSheet(
      "QLabel { background: #f7f9fc; border: 1px solid #dfe4ec; border-radius: 6px;"
      " padding: 8px 12px; color: #30363d; }");
  status_ = addText(column, 16);
  status_->setObjectName("status");
  status_->setStyleSheet("font-weight: 600; color: #1f2328;");
  detail_ = new ScrollingText(column, 13);
  screenshot_ = addText(column, 13);

  auto consent = [this] {
    controller_.ConsentAndStart();
    RequestRedraw();
  };
  auto change = [this] {
    controller_.ChangeInvite();
    RequestRedraw();
  };
  auto stop_and_exit = [this] { controller_.Stop(true); };

  consent_change_ = makeButton(QString::fromUtf8("更换邀请码"), false, change);
  consent_row_ =
      addRow(column, 12,
             {makeButton(QString::fromUtf8("允许并开始本次协助"), true, consent), consent_change_,
              makeButton(QString::fromUtf8("退出关闭"), false, stop_and_exit)});
  connecting_row_ = addRow(column, 12,
                           {makeButton(QString::fromUtf8("正在连接…"), false, nullptr),
                            makeButton(QString::fromUtf8("停止并关闭"), false, stop_and_exit)});
  active_row_ = addRow(column, 12, {makeButton(QString::fromUtf8("停止协助并断开"), true, [this] {
                         controller_.Stop(false);
                         RequestRedraw();
                       })});
  stopping_row_ = addRow(column, 12, {makeButton(QString::fromUtf8("正在断开…"), false, nullptr)});
  ended_change_ = makeButton(QString::fromUtf8("更换邀请码"), false, change);
  ended_row_ = addRow(column, 12,
                      {makeButton(QString::fromUtf8("重新开始"), true, consent), ended_change_,
                       makeButton(QString::fromUtf8("关闭窗口"), false, stop_and_exit)});
  column->addStretch(1);
  // Only the current state's lines and row show; the others must not count towards
  // the window's minimum size before the first redraw.
  for (QWidget* w : std::initializer_list<QWidget*>{session_alias_, expiry_, expired_warning_,
                                                    screenshot_, consent_row_, connecting_row_,
                                                    active_row_, stopping_row_, ended_row_}) {
    w->hide();
  }
  pages_->addWidget(session_page_);
}

void HostWindow::redraw() {
  redraw_queued_.store(false);
  hostui::Snapshot s = controller_.Snapshot();
  // The countdown changes every second without any notification from the controller.
  if (s.HasCountdown && !countdown_timer_.isActive()) {
    countdown_timer_.start(options_.countdown_redraw);
  }
  apply(s);
}

void HostWindow::apply(const hostui::Snapshot& s) {
  QWidget* const page_before = pages_->currentWidget();
  QWidget* const focus_before = focusWidget();
  QWidget* page = session_page_;
  switch (s.State) {
    case UIState::awaiting_invite:
      applyInvite(s);
      page = invite_page_;
      break;
    case UIState::fatal_error:
      applyFailure(s);
      page = failure_page_;
      break;
    default:
      applySession(s);
      break;
  }
  pages_->setCurrentWidget(page);
  // The keyboard focus never comes to rest on a button by itself. A focused button
  // that goes hands it to the next one, which may be 「允许并开始本次协助」 or
  // 「重新开始」, and a stray Space would then give consent. On a new page, or when the
  // focus moved, it rests on the page (on the invitation page in the code field);
  // Tab reaches the buttons.
  if (page != page_before || focusWidget() != focus_before ||
      (focus_before != nullptr && !focus_before->isVisibleTo(this))) {
    if (page == invite_page_) {
      code_edit_->setFocus(Qt::OtherFocusReason);
    } else {
      page->setFocus(Qt::OtherFocusReason);
    }
  }
}

void HostWindow::applyInvite(const hostui::Snapshot& s) {
  QString text = q(code_.Get());
  if (code_edit_->toPlainText() != text) code_edit_->setPlainText(text);
  invite_error_->SetText(
      s.InviteError.empty() ? QString() : QString::fromUtf8("校验未通过：") + q(s.InviteError));
  fitToWindow(invite_page_, invite_error_);
}

void HostWindow::applyFailure(const hostui::Snapshot& s) {
  setOptionalText(
      failure_alias_,
      s.Alias.empty()
          ? QString()
          : QString::fromUtf8("客户备注：%1 · 核对 ID：%2").arg(q(s.Alias), q(s.PeerID)));
  setText(failure_status_, q(s.StatusLine));
  failure_detail_->SetText(q(s.DetailLine));
  setShown(enter_new_invite_, s.CanEnterNewInvite);
  fitToWindow(failure_page_, failure_detail_);
}

void HostWindow::applySession(const hostui::Snapshot& s) {
  const bool consent = s.State == UIState::awaiting_consent;
  setOptionalText(session_alias_,
                  s.Alias.empty()
                      ? QString()
                      : QString::fromUtf8("客户备注：%1 · 核对 ID：%2（请先与协助者核对一致）")
                            .arg(q(s.Alias), q(s.PeerID)));
  setOptionalText(
      expiry_,
      consent && !s.ExpiresAtDisplay.empty()
          ? QString::fromUtf8("邀请有效期至：%1 · 授权后默认限时 2 小时").arg(q(s.ExpiresAtDisplay))
          : QString());
  setShown(expired_warning_, consent && s.ExpiredWarning);
  const bool before = s.State == UIState::awaiting_consent || s.State == UIState::ended_retryable;
  setText(notice_, QString::fromUtf8(before ? kNoticeBeforeSession : kNoticeDuringSession));
  setOptionalText(
      status_,
      s.HasCountdown
          ? QString::fromUtf8("%1 · 剩余 %2").arg(q(s.StatusLine), q(FormatCountdown(s.Remaining)))
          : q(s.StatusLine));
  detail_->SetText(q(s.DetailLine));
  setOptionalText(screenshot_, q(s.ScreenshotLine));

  setShown(consent_row_, consent);
  setShown(consent_change_, s.CanChangeInvite);
  setShown(connecting_row_, s.State == UIState::connecting);
  setShown(active_row_, s.State == UIState::waiting || s.State == UIState::assisting ||
                            s.State == UIState::reconnecting);
  setShown(stopping_row_, s.State == UIState::stopping);
  setShown(ended_row_, s.State == UIState::ended_retryable);
  setShown(ended_change_, s.CanChangeInvite);
  fitToWindow(session_page_, detail_);
}

void HostWindow::setCode(const std::string& code) {
  code_.Set(code);
  QString text = q(code);
  if (code_edit_->toPlainText() != text) code_edit_->setPlainText(text);
}

void HostWindow::startFileDialog() {
  bool expected = false;
  if (!file_dialog_open_.compare_exchange_strong(expected, true)) return;
  file_dialogs_started_.fetch_add(1);
  dialog_wait_ = std::make_shared<DialogWait>();
  tasks_.Go([this, wait = dialog_wait_] { runFileDialogTask(wait); });
}

void HostWindow::runFileDialogTask(std::shared_ptr<DialogWait> wait) {
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear_flag{file_dialog_open_};

  // The dialog is a widget and lives on the UI thread; this task only waits for it.
  QMetaObject::invokeMethod(
      this,
      [this, wait] {
        QString path = ChooseInviteFile(*this);
        std::lock_guard<std::mutex> lock(wait->mu);
        wait->done = true;
        wait->path = path;
        wait->cv.notify_all();
      },
      Qt::QueuedConnection);

  QString path;
  {
    std::unique_lock<std::mutex> lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->done || wait->abandoned; });
    if (!wait->done) return;
    path = wait->path;
  }
  std::string chosen = path.toStdString();
  if (utf8::TrimSpace(chosen).empty()) return;  // cancelled
  (void)controller_.SubmitInviteFile(chosen);
  std::lock_guard<std::mutex> lock(handle_->mu);
  if (handle_->window != nullptr) RequestRedraw();
}

void HostWindow::capture() {
  Result<QByteArray> png = RenderPng(*this);
  // A picture that cannot be written changes nothing: the program still exits.
  if (png.has_value()) (void)WritePrivateFile(options_.capture_path, *png);
  controller_.Stop(true);
}

namespace {

class RealPort final : public ControllerPort {
 public:
  explicit RealPort(Controller& c) : c_(c) {}
  void SetCallbacks(OnChange on_change, OnExit on_exit) override {
    c_.SetCallbacks(std::move(on_change), std::move(on_exit));
  }
  hostui::Snapshot Snapshot() override { return c_.Snapshot(); }
  Status SubmitInviteCode(std::string_view code) override { return c_.SubmitInviteCode(code); }
  Status SubmitInviteFile(const std::string& path) override { return c_.SubmitInviteFile(path); }
  void ChangeInvite() override { c_.ChangeInvite(); }
  void ConsentAndStart() override { c_.ConsentAndStart(); }
  void Stop(bool exit) override { c_.Stop(exit); }

 private:
  Controller& c_;
};

}  // namespace

std::unique_ptr<ControllerPort> PortOf(Controller& controller) {
  return std::make_unique<RealPort>(controller);
}

}  // namespace vq::hostui
