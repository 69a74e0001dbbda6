#include "cmd/velmoro-quist-host/x_watch.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>

#include "internal/base/deadline.h"

namespace vq::testing_x {
namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
}  // namespace

XWatch::XWatch(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  if (dpy_ == nullptr) return;
  XSelectInput(D(dpy_), DefaultRootWindow(D(dpy_)), SubstructureNotifyMask);
  XFlush(D(dpy_));
}

XWatch::~XWatch() {
  if (dpy_ != nullptr) XCloseDisplay(D(dpy_));
}

unsigned long XWatch::WaitForWindow(const std::string& title, std::chrono::milliseconds bound) {
  if (dpy_ == nullptr) return 0;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    while (XPending(D(dpy_)) > 0) {
      XEvent ev;
      XNextEvent(D(dpy_), &ev);
      if (ev.type == MapNotify && titleOf(ev.xmap.window) == title) return ev.xmap.window;
    }
    int ms = PollTimeoutMs(deadline);
    if (ms == 0) return 0;
    pollfd pfd{ConnectionNumber(D(dpy_)), POLLIN, 0};
    ::poll(&pfd, 1, ms);
  }
}

void XWatch::Close(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(D(dpy_), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(D(dpy_), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(D(dpy_), window, False, NoEventMask, &ev);
  XFlush(D(dpy_));
}

std::string XWatch::titleOf(unsigned long window) {
  Atom utf8 = XInternAtom(D(dpy_), "UTF8_STRING", False);
  Atom name = XInternAtom(D(dpy_), "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(D(dpy_), window, name, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

void MovePointerAway(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  Screen* s = DefaultScreenOfDisplay(dpy);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, WidthOfScreen(s) - 1,
               HeightOfScreen(s) - 1);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace vq::testing_x
