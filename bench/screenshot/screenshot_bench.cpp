// Screenshot latency on the X server named by $DISPLAY.
//
//   screenshot_bench paint PICTURE.png     puts the picture on the root window
//   screenshot_bench measure OUT.png [N]   times N captures of each kind (the first
//                                          of a kept connection included), writes the
//                                          last PNG to OUT.png and checks that it
//                                          decodes to the captured pixels
//   screenshot_bench check FILE.png W H    exits 0 when the PNG decodes whole at WxH
//
// `measure` prints one "key value" pair a line for the script that compares it
// with ImageMagick's import.

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/screenshot/capture_x11.h"
#include "internal/screenshot/encode.h"
#include "internal/screenshot/service.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
using vq::screenshot::Image;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int paint(const char* path) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path)) {
    std::fprintf(stderr, "paint: %s\n", im.message);
    return 1;
  }
  im.format = PNG_FORMAT_BGRA;  // the byte order of a 24-bit TrueColor visual's pixels
  std::vector<char> pix(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, pix.data(), 0, nullptr)) {
    std::fprintf(stderr, "paint: %s\n", im.message);
    return 1;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "paint: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const unsigned w = im.width, h = im.height;
  XImage* xi = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, pix.data(), w, h, 32,
                            static_cast<int>(w * 4));
  Pixmap pm = XCreatePixmap(dpy, root, w, h, 24);
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  XPutImage(dpy, pm, gc, xi, 0, 0, 0, 0, w, h);
  // The server keeps a background pixmap for as long as the window uses it.
  XSetWindowBackgroundPixmap(dpy, root, pm);
  XClearWindow(dpy, root);
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, pm);
  xi->data = nullptr;
  XDestroyImage(xi);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

bool samePixels(const std::string& png, const Image& img) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, png.data(), png.size())) return false;
  im.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pix(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, pix.data(), 0, nullptr)) return false;
  return static_cast<int>(im.width) == img.width && static_cast<int>(im.height) == img.height &&
         pix == img.pix;
}

int check(const char* path, int w, int h) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path)) {
    std::fprintf(stderr, "check: %s: %s\n", path, im.message);
    return 1;
  }
  im.format = PNG_FORMAT_RGB;
  std::vector<char> pix(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, pix.data(), 0, nullptr)) {
    std::fprintf(stderr, "check: %s: %s\n", path, im.message);
    return 1;
  }
  if (static_cast<int>(im.width) != w || static_cast<int>(im.height) != h) {
    std::fprintf(stderr, "check: %s is %ux%u, not %dx%d\n", path, im.width, im.height, w, h);
    return 1;
  }
  return 0;
}

int measure(const char* out_path, int n) {
  using namespace vq::screenshot;
  std::vector<double> grab_new, grab, png_enc, jpg_enc, png_total, jpg_total;
  std::string last_png;
  Image last_img;
  std::size_t jpg_size = 0;
  // A capture on a connection of its own: what every capture cost before they
  // were kept.
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto img = captureX11({});
    grab_new.push_back(ms(Clock::now() - t0));
    if (!img) {
      std::fprintf(stderr, "measure: %s\n", img.error().message().c_str());
      return 1;
    }
  }
  X11Capturer capturer;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto img = capturer.Capture();
    auto t1 = Clock::now();
    if (!img) {
      std::fprintf(stderr, "measure: %s\n", img.error().message().c_str());
      return 1;
    }
    auto png = encodePNG(*img);
    auto t2 = Clock::now();
    auto jpg = encodeJPEG(*img, 80);
    auto t3 = Clock::now();
    if (!png || !jpg) {
      std::fprintf(stderr, "measure: encoding failed\n");
      return 1;
    }
    grab.push_back(ms(t1 - t0));
    png_enc.push_back(ms(t2 - t1));
    jpg_enc.push_back(ms(t3 - t2));
    last_png = std::move(*png);
    jpg_size = jpg->size();
    if (i + 1 < n) {
      capturer.Recycle(std::move(*img));
    } else {
      last_img = std::move(*img);
    }
  }
  // The service end to end, as a channel sees it: capture, encode, digest.
  ServiceOptions o;
  o.timings.minInterval = std::chrono::seconds(0);
  auto svc = NewService(nullptr, o);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto p = svc->Capture(vq::Context(), {});
    auto t1 = Clock::now();
    auto j = svc->Capture(vq::Context(), {"jpeg", "", 0, 80});
    auto t2 = Clock::now();
    if (!p.response.OK || !j.response.OK) {
      std::fprintf(stderr, "measure: %s%s\n", p.response.Message.c_str(),
                   j.response.Message.c_str());
      return 1;
    }
    png_total.push_back(ms(t1 - t0));
    jpg_total.push_back(ms(t2 - t1));
  }
  std::ofstream(out_path, std::ios::binary)
      .write(last_png.data(), static_cast<std::streamsize>(last_png.size()));
  const bool ok = samePixels(last_png, last_img);
  std::printf("size %dx%d\n", last_img.width, last_img.height);
  std::printf("grab_new_connection_ms %.1f\n", median(grab_new));
  std::printf("grab_ms %.1f\n", median(grab));
  std::printf("png_encode_ms %.1f\n", median(png_enc));
  std::printf("png_total_ms %.1f\n", median(png_total));
  std::printf("png_bytes %zu\n", last_png.size());
  std::printf("jpeg_q80_encode_ms %.1f\n", median(jpg_enc));
  std::printf("jpeg_q80_total_ms %.1f\n", median(jpg_total));
  std::printf("jpeg_q80_bytes %zu\n", jpg_size);
  std::printf("png_decodes_to_capture %s\n", ok ? "yes" : "NO");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "paint") == 0) return paint(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) {
    return measure(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 7);
  }
  if (argc >= 5 && std::strcmp(argv[1], "check") == 0) {
    return check(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: screenshot_bench paint PICTURE.png | measure OUT.png [N] | check FILE.png W "
               "H\n");
  return 2;
}
