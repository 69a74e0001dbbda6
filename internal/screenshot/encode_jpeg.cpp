// Baseline JPEG through libjpeg-turbo, which reads RGBA rows directly.

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "internal/screenshot/encode.h"

namespace vq::screenshot {
namespace {

// libjpeg reports errors through a callback that must not return; its default
// one exits the process. Ours jumps back to compressJPEG, whose frame holds only
// plain C objects, so the jump skips no destructor.
struct JPEGErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onJPEGError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JPEGErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void onJPEGMessage(j_common_ptr, int) {}

// Returns false with err->message set on failure. *out is malloc'ed by libjpeg.
bool compressJPEG(const Image& img, int quality, JSAMPROW* rows, unsigned char** out,
                  unsigned long* out_size, JPEGErrorManager* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = onJPEGError;
  err->pub.emit_message = onJPEGMessage;
  if (setjmp(err->jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);  // baseline tables only
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline,
                         cinfo.image_height - cinfo.next_scanline);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0 || img.width > JPEG_MAX_DIMENSION ||
      img.height > JPEG_MAX_DIMENSION ||
      img.pix.size() !=
          static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4) {
    return Error("jpeg: invalid image size");
  }
  if (quality < 1 || quality > 100) return Error("jpeg: quality out of range");
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(img.height));
  for (int y = 0; y < img.height; ++y) {
    rows[static_cast<std::size_t>(y)] = const_cast<JSAMPROW>(img.Row(y));
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  JPEGErrorManager err{};
  bool ok = compressJPEG(img, quality, rows.data(), &out, &out_size, &err);
  std::string bytes;
  if (ok) bytes.assign(reinterpret_cast<const char*>(out), out_size);
  std::free(out);
  if (!ok) return Error(std::string("jpeg: ") + err.message);
  return bytes;
}

}  // namespace vq::screenshot
