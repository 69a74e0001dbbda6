// GDI capture of a real desktop: a window painted pure red fills the screen, and the
// capture must show it red, at the size the system reports, fully opaque.
#include <gtest/gtest.h>
#include <windows.h>

#include "internal/screenshot/capture.h"

namespace vq::screenshot {
namespace {

LRESULT CALLBACK PaintRed(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(hwnd, &r);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(reinterpret_cast<HDC>(wp), &r, red);
    DeleteObject(red);
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class RedScreen {
 public:
  RedScreen() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = PaintRed;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"vq-red-screen";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"red", WS_POPUP | WS_VISIBLE, 0, 0,
                            GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr,
                            nullptr, wc.hInstance, nullptr);
    UpdateWindow(hwnd_);
    Pump();
  }
  ~RedScreen() {
    DestroyWindow(hwnd_);
    Pump();
  }
  HWND hwnd() const { return hwnd_; }
  static void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  HWND hwnd_ = nullptr;
};

TEST(GdiCapture, RedWindowComesBackRedAtScreenSizeAndOpaque) {
  RedScreen screen;
  ASSERT_NE(screen.hwnd(), nullptr);
  proto::ScreenshotRequest req;
  Image img;
  // The window manager of the X server paints on its own schedule: look until the
  // centre is red, within a bound.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto got = capturePlatform(Context(), req);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    img = std::move(*got);
    std::size_t centre = (static_cast<std::size_t>(img.height / 2) * img.width + img.width / 2) * 4;
    if (img.pix[centre] == 255 && img.pix[centre + 1] == 0 && img.pix[centre + 2] == 0) break;
    RedScreen::Pump();
    Sleep(50);
  }
  // SetProcessDPIAware is part of the capture, so the metrics read now are physical.
  EXPECT_EQ(img.width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(img.height, GetSystemMetrics(SM_CYSCREEN));
  ASSERT_EQ(img.pix.size(), static_cast<std::size_t>(img.width) * img.height * 4);
  std::size_t red = 0, opaque = 0;
  for (std::size_t i = 0; i < img.pix.size(); i += 4) {
    red += img.pix[i] == 255 && img.pix[i + 1] == 0 && img.pix[i + 2] == 0;
    opaque += img.pix[i + 3] == 255;
  }
  std::size_t pixels = img.pix.size() / 4;
  EXPECT_EQ(opaque, pixels);
  EXPECT_GT(red, pixels * 9 / 10) << "channel order or capture area wrong";
}

}  // namespace
}  // namespace vq::screenshot
