// The host window: renders the controller's Snapshot and forwards the user's actions.
//
// The view is a function of the latest Snapshot, but its widgets are persistent: one
// page per kind of view (no invitation, failure, session), whose texts, visibility and
// enabled state are updated on every redraw. Recreating widgets on each redraw (twice
// a second while a countdown runs) would lose focus and input-method state, and a
// button must never be deleted from inside its own click handler.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/hostui/snapshot.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;

namespace vq::hostui {

class Controller;
class ScrollingText;

// What the window needs of a controller: the callbacks, snapshots and the user's
// operations. The window works only through these.
class ControllerPort {
 public:
  virtual ~ControllerPort() = default;
  virtual void SetCallbacks(OnChange on_change, OnExit on_exit) = 0;
  virtual hostui::Snapshot Snapshot() = 0;
  virtual Status SubmitInviteCode(std::string_view code) = 0;
  virtual Status SubmitInviteFile(const std::string& path) = 0;
  virtual void ChangeInvite() = 0;
  virtual void ConsentAndStart() = 0;
  virtual void Stop(bool exit) = 0;
};

// The port of a real controller.
std::unique_ptr<ControllerPort> PortOf(Controller& controller);

struct WindowOptions {
  // Redraw period while a countdown runs.
  std::chrono::milliseconds countdown_redraw{500};
  // When not empty: after capture_delay, the window's picture goes to this file (PNG,
  // 0600) and the controller is stopped with exit requested.
  QString capture_path;
  std::chrono::milliseconds capture_delay{1200};
};

// The code field's text. The field and the buttons read and write it only under its
// lock, so that the text survives redraws and a paste replaces it whole.
class CodeBuffer {
 public:
  std::string Get() const {
    MutexLock lock(mu_);
    return text_;
  }
  void Set(std::string text) {
    MutexLock lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable Mutex mu_;
  std::string text_ VQ_GUARDED_BY(mu_);
};

class HostWindow : public QWidget {
 public:
  static constexpr int kWidth = 680;
  static constexpr int kHeight = 440;

  // Registers the controller's callbacks; the controller must outlive the window.
  explicit HostWindow(ControllerPort& controller, WindowOptions options = {});
  ~HostWindow() override;

  // Both may be called from any thread: they only post to the UI thread.
  void RequestRedraw();
  // The interrupt/terminate request: Stop with exit requested, once.
  void StopOnSignal();

  bool FileDialogOpen() const { return file_dialog_open_.load(); }
  // How many file-dialog tasks were started so far.
  int FileDialogsStarted() const { return file_dialogs_started_.load(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Lets callbacks from any thread reach the window only while it exists.
  struct Handle {
    std::mutex mu;
    HostWindow* window = nullptr;  // guarded by mu
  };
  struct DialogWait;

  void buildInvitePage();
  void buildFailurePage();
  void buildSessionPage();
  void redraw();
  void apply(const hostui::Snapshot& s);
  void applyInvite(const hostui::Snapshot& s);
  void applyFailure(const hostui::Snapshot& s);
  void applySession(const hostui::Snapshot& s);

  // A button whose click is acted on after the click handler has returned.
  QPushButton* makeButton(const QString& text, bool primary, std::function<void()> action);
  void setCode(const std::string& code);
  void startFileDialog();
  void runFileDialogTask(std::shared_ptr<DialogWait> wait);
  void capture();

  ControllerPort& controller_;
  const WindowOptions options_;
  std::shared_ptr<Handle> handle_;
  CodeBuffer code_;
  std::atomic<bool> file_dialog_open_{false};
  std::atomic<int> file_dialogs_started_{0};
  std::atomic<bool> redraw_queued_{false};
  std::atomic<bool> signalled_{false};
  std::shared_ptr<DialogWait> dialog_wait_;  // UI thread only
  QTimer countdown_timer_;

  QStackedLayout* pages_ = nullptr;
  QWidget* invite_page_ = nullptr;
  QWidget* failure_page_ = nullptr;
  QWidget* session_page_ = nullptr;

  // "awaiting_invite"
  QPlainTextEdit* code_edit_ = nullptr;
  ScrollingText* invite_error_ = nullptr;

  // "fatal_error"
  QLabel* failure_alias_ = nullptr;
  QLabel* failure_status_ = nullptr;
  ScrollingText* failure_detail_ = nullptr;
  QPushButton* enter_new_invite_ = nullptr;

  // every other state
  QLabel* session_alias_ = nullptr;
  QLabel* expiry_ = nullptr;
  QLabel* expired_warning_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* status_ = nullptr;
  ScrollingText* detail_ = nullptr;
  QLabel* screenshot_ = nullptr;
  QWidget* consent_row_ = nullptr;
  QPushButton* consent_change_ = nullptr;
  QWidget* connecting_row_ = nullptr;
  QWidget* active_row_ = nullptr;
  QWidget* stopping_row_ = nullptr;
  QWidget* ended_row_ = nullptr;
  QPushButton* ended_change_ = nullptr;

  // Declared last: the file-dialog task is joined before the state it uses goes.
  TaskGroup tasks_;
};

}  // namespace vq::hostui
