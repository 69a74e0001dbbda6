// The program's windows as a window manager sees them on an X server, for the
// program's tests. Kept apart because Xlib's macros (Status, Bool, None) clash with
// Qt and GoogleTest.
#pragma once

#include <chrono>
#include <string>

namespace vq::testing_x {

class XWatch {
 public:
  // Starts watching for windows that are mapped on `display` (":N").
  explicit XWatch(const std::string& display);
  ~XWatch();
  XWatch(const XWatch&) = delete;
  XWatch& operator=(const XWatch&) = delete;

  // The first top-level window with this title (_NET_WM_NAME) mapped since the
  // watch started, or 0 after `bound`.
  unsigned long WaitForWindow(const std::string& title, std::chrono::milliseconds bound);

  // What a window manager sends when the user clicks the close box.
  void Close(unsigned long window);

 private:
  std::string titleOf(unsigned long window);
  void* dpy_;
};

// Moves the pointer to the bottom right corner, away from where windows appear.
void MovePointerAway(const std::string& display);

}  // namespace vq::testing_x
