// GDI capture: of a real desktop, where a window painted pure red fills the screen
// and the capture must show it red, at the size the system reports, fully opaque;
// and through stand-in GDI functions that fail at each step, where every object
// made before the failure must be released, in reverse order.
#include "internal/screenshot/capture_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// --- Stand-in GDI ------------------------------------------------------------

// What the stand-ins do and what they were asked. Handles are fixed values that
// the log names, so an object released with the wrong handle shows in the log.
struct FakeGDI {
  int width = 4;
  int height = 3;
  std::string fail;  // the function that fails: returns null or zero
  std::vector<std::string> calls;
  std::vector<std::uint8_t> header;  // the 44 bytes GetDIBits was given
};
FakeGDI* fake = nullptr;

HDC const kScreen = reinterpret_cast<HDC>(std::uintptr_t{0x10});
HDC const kMem = reinterpret_cast<HDC>(std::uintptr_t{0x20});
HBITMAP const kBitmap = reinterpret_cast<HBITMAP>(std::uintptr_t{0x30});
HGDIOBJ const kPrevious = reinterpret_cast<HGDIOBJ>(std::uintptr_t{0x40});

std::string name(const void* h) {
  const auto v = reinterpret_cast<std::uintptr_t>(h);
  switch (v) {
    case 0:
      return "null";
    case 0x10:
      return "screen";
    case 0x20:
      return "mem";
    case 0x30:
      return "bitmap";
    case 0x40:
      return "previous";
    default:
      return "handle " + std::to_string(v);
  }
}

bool failing(const char* fn) { return fake->fail == fn; }

BOOL WINAPI fakeSetProcessDPIAware() {
  fake->calls.push_back("SetProcessDPIAware");
  return TRUE;
}
int WINAPI fakeGetSystemMetrics(int index) {
  fake->calls.push_back("GetSystemMetrics(" + std::to_string(index) + ")");
  return index == 0 ? fake->width : index == 1 ? fake->height : 0;
}
HDC WINAPI fakeGetDC(HWND w) {
  fake->calls.push_back("GetDC(" + name(w) + ")");
  return failing("GetDC") ? nullptr : kScreen;
}
int WINAPI fakeReleaseDC(HWND w, HDC dc) {
  fake->calls.push_back("ReleaseDC(" + name(w) + "," + name(dc) + ")");
  return 1;
}
HDC WINAPI fakeCreateCompatibleDC(HDC dc) {
  fake->calls.push_back("CreateCompatibleDC(" + name(dc) + ")");
  return failing("CreateCompatibleDC") ? nullptr : kMem;
}
HBITMAP WINAPI fakeCreateCompatibleBitmap(HDC dc, int w, int h) {
  fake->calls.push_back("CreateCompatibleBitmap(" + name(dc) + "," + std::to_string(w) + "," +
                        std::to_string(h) + ")");
  return failing("CreateCompatibleBitmap") ? nullptr : kBitmap;
}
HGDIOBJ WINAPI fakeSelectObject(HDC dc, HGDIOBJ obj) {
  fake->calls.push_back("SelectObject(" + name(dc) + "," + name(obj) + ")");
  return obj == kBitmap ? kPrevious : kBitmap;
}
BOOL WINAPI fakeBitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  char r[16];
  std::snprintf(r, sizeof r, "%08lx", static_cast<unsigned long>(rop));
  fake->calls.push_back("BitBlt(" + name(dst) + "," + std::to_string(x) + "," + std::to_string(y) +
                        "," + std::to_string(w) + "," + std::to_string(h) + "," + name(src) + "," +
                        std::to_string(sx) + "," + std::to_string(sy) + "," + r + ")");
  return failing("BitBlt") ? FALSE : TRUE;
}
int WINAPI fakeGetDIBits(HDC dc, HBITMAP bm, UINT start, UINT lines, LPVOID bits, void* info,
                         UINT usage) {
  fake->calls.push_back("GetDIBits(" + name(dc) + "," + name(bm) + "," + std::to_string(start) +
                        "," + std::to_string(lines) + "," + std::to_string(usage) + ")");
  const auto* b = static_cast<const std::uint8_t*>(info);
  fake->header.assign(b, b + 44);
  if (failing("GetDIBits")) return 0;
  // Pixel i is stored as blue i, green i+1, red i+2 and an unused byte of 0.
  auto* out = static_cast<std::uint8_t*>(bits);
  const int pixels = fake->width * fake->height;
  for (int i = 0; i < pixels; ++i, out += 4) {
    out[0] = static_cast<std::uint8_t>(i);
    out[1] = static_cast<std::uint8_t>(i + 1);
    out[2] = static_cast<std::uint8_t>(i + 2);
    out[3] = 0;
  }
  return static_cast<int>(lines);
}
BOOL WINAPI fakeDeleteObject(HGDIOBJ obj) {
  fake->calls.push_back("DeleteObject(" + name(obj) + ")");
  return TRUE;
}
BOOL WINAPI fakeDeleteDC(HDC dc) {
  fake->calls.push_back("DeleteDC(" + name(dc) + ")");
  return TRUE;
}

detail::GDI fakeTable() {
  detail::GDI g;
  g.SetProcessDPIAware = fakeSetProcessDPIAware;
  g.GetSystemMetrics = fakeGetSystemMetrics;
  g.GetDC = fakeGetDC;
  g.ReleaseDC = fakeReleaseDC;
  g.CreateCompatibleDC = fakeCreateCompatibleDC;
  g.CreateCompatibleBitmap = fakeCreateCompatibleBitmap;
  g.SelectObject = fakeSelectObject;
  g.BitBlt = fakeBitBlt;
  g.GetDIBits = fakeGetDIBits;
  g.DeleteObject = fakeDeleteObject;
  g.DeleteDC = fakeDeleteDC;
  g.ok = true;
  return g;
}

std::int64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int size, bool is_signed) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  if (is_signed && size == 4) return static_cast<std::int32_t>(v);
  return static_cast<std::int64_t>(v);
}

TEST(GdiCapture, EveryWayOutReleasesWhatWasMadeInReverseOrder) {
  const std::vector<std::string> made = {
      "SetProcessDPIAware",          "GetSystemMetrics(0)",
      "GetSystemMetrics(1)",         "GetDC(null)",
      "CreateCompatibleDC(screen)",  "CreateCompatibleBitmap(screen,4,3)",
      "SelectObject(mem,bitmap)",    "BitBlt(mem,0,0,4,3,screen,0,0,40cc0020)",
      "GetDIBits(mem,bitmap,0,3,0)",
  };
  const std::vector<std::string> released = {
      "SelectObject(mem,previous)",
      "DeleteObject(bitmap)",
      "DeleteDC(mem)",
      "ReleaseDC(null,screen)",
  };
  struct Case {
    const char* name;
    int width, height;
    std::string fail;
    std::string code, message;
    std::size_t steps;     // calls of `made` that happen
    std::size_t releases;  // how many of `released`, counted from its end
  };
  const std::vector<Case> cases = {
      {"no width", 0, 3, "", "screenshot_unsupported", "no active display detected", 3, 0},
      {"negative height", 4, -1, "", "screenshot_unsupported", "no active display detected", 3, 0},
      {"GetDC", 4, 3, "GetDC", "screenshot_failed", "GetDC failed", 4, 0},
      {"CreateCompatibleDC", 4, 3, "CreateCompatibleDC", "screenshot_failed",
       "CreateCompatibleDC failed", 5, 1},
      {"CreateCompatibleBitmap", 4, 3, "CreateCompatibleBitmap", "screenshot_failed",
       "CreateCompatibleBitmap failed", 6, 2},
      {"BitBlt", 4, 3, "BitBlt", "screenshot_failed", "BitBlt failed", 8, 4},
      {"GetDIBits", 4, 3, "GetDIBits", "screenshot_failed", "GetDIBits failed", 9, 4},
      {"success", 4, 3, "", "", "", 9, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGDI f;
    f.width = c.width;
    f.height = c.height;
    f.fail = c.fail;
    fake = &f;
    Result<Image> got = detail::captureGDI(fakeTable());
    fake = nullptr;

    std::vector<std::string> want(made.begin(), made.begin() + static_cast<long>(c.steps));
    want.insert(want.end(), released.end() - static_cast<long>(c.releases), released.end());
    EXPECT_THAT(f.calls, testing::ElementsAreArray(want));

    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      const CaptureCode* code = errors::As<CaptureCode>(got.error());
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(code->code, c.code);
      EXPECT_EQ(got.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->width, 4);
    EXPECT_EQ(got->height, 3);
    EXPECT_EQ(got->x0, 0);
    EXPECT_EQ(got->y0, 0);
    ASSERT_EQ(got->pix.size(), 4u * 3u * 4u);
    for (int i = 0; i < 12; ++i) {
      const std::uint8_t* p = got->pix.data() + i * 4;
      EXPECT_EQ(p[0], i + 2) << "red of pixel " << i;
      EXPECT_EQ(p[1], i + 1) << "green of pixel " << i;
      EXPECT_EQ(p[2], i) << "blue of pixel " << i;
      EXPECT_EQ(p[3], 255) << "alpha of pixel " << i;
    }
    // The BITMAPINFO as GetDIBits reads it, field by field at its offsets.
    ASSERT_EQ(f.header.size(), 44u);
    EXPECT_EQ(le(f.header, 0, 4, false), 40) << "BiSize";
    EXPECT_EQ(le(f.header, 4, 4, true), 4) << "BiWidth";
    EXPECT_EQ(le(f.header, 8, 4, true), -3) << "BiHeight: rows top to bottom";
    EXPECT_EQ(le(f.header, 12, 2, false), 1) << "BiPlanes";
    EXPECT_EQ(le(f.header, 14, 2, false), 32) << "BiBitCount";
    for (std::size_t at = 16; at < 44; at += 4) {
      EXPECT_EQ(le(f.header, at, 4, false), 0) << "offset " << at;
    }
  }
}

}  // namespace
}  // namespace vq::screenshot
