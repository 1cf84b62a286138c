/*
 * Decodes PNG, JPEG, GIF and WebP data in memory into row-major 8-bit RGBA, picking the decoder
 * from the leading bytes, and encodes RGBA back to PNG. read() sends the data to one reader per
 * format. Each reader fills Width and Height, and, unless only the header is wanted, Pixels at
 * four bytes per pixel. Full decodes pass the size through checkPixels before any pixel buffer is
 * allocated. A header read skips that check, so readImageInfo reports even images too large to
 * decode.
 */
#include "imaging/image.h"

// jpeglib.h needs FILE and size_t declared first.
#include <algorithm>
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <fmt/format.h>

namespace qelm::imaging {

namespace {

// Detects the format from its magic prefix and returns an empty view when none matches. WebP needs
// at least 12 bytes, with "RIFF" at offset 0 and "WEBP" at offset 8.
std::string_view formatOf(std::string_view d) {
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (d.starts_with("\xff\xd8\xff")) return "jpeg";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "gif";
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "webp";
  return {};
}

// The product is taken in 64 bits, so 50000 by 50000 (2.5e9) is compared with kMaxDecodedPixels
// instead of overflowing an int.
Status checkPixels(int w, int h) {
  if (w <= 0 || h <= 0) return Fail("image has invalid dimensions");
  if (static_cast<int64_t>(w) * h > kMaxDecodedPixels) return Failf("image is too large to decode: {}x{}", w, h);
  return {};
}

// ---- PNG (libpng's simplified reader, which keeps its own error jumps) ----

Result<RGBAImage> readPNG(std::string_view data, bool headerOnly) {
  // libpng's simplified API requires a zeroed structure with its version set before begin_read.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    std::string msg = img.message;
    png_image_free(&img);
    return Fail(msg);
  }
  RGBAImage out;
  out.Width = static_cast<int>(img.width);
  out.Height = static_cast<int>(img.height);
  if (headerOnly) {
    png_image_free(&img);
    return out;
  }
  if (auto st = checkPixels(out.Width, out.Height); !st) {
    png_image_free(&img);
    return Fail(st.error());
  }
  // Asking for RGBA makes libpng convert every colour type and bit depth to four 8-bit channels,
  // so PNG_IMAGE_SIZE is width * height * 4. A row stride of 0 lets libpng use the packed width.
  img.format = PNG_FORMAT_RGBA;
  out.Pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.Pixels.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Fail(msg);
  }
  return out;
}

// ---- JPEG ----

struct JpegError {
  // pub must stay the first member, because libjpeg hands back a jpeg_error_mgr pointer that
  // jpegErrorExit casts to JpegError.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default exit: it formats the message into the buffer and jumps back to the
// setjmp in readJPEGRaw.
extern "C" void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
// Warnings are dropped rather than printed.
extern "C" void jpegQuiet(j_common_ptr) {}

enum class JpegStatus { Ok, Failed, TooLarge };

// Only C objects live in this frame, since the library's error exit jumps
// out of it. *pixels is malloc'ed RGBA (nullptr for a header read).
JpegStatus readJPEGRaw(const unsigned char* data, unsigned long size, bool headerOnly, int* w, int* h,
                       unsigned char** pixels, char* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  *pixels = nullptr;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.output_message = jpegQuiet;
  err.message[0] = '\0';
  // setjmp returns nonzero only when jpegErrorExit jumps here. The handler copies the message and
  // frees both the decoder and any pixel buffer already allocated.
  if (setjmp(err.jump)) {
    std::strcpy(message, err.message);
    jpeg_destroy_decompress(&cinfo);
    std::free(*pixels);
    *pixels = nullptr;
    return JpegStatus::Failed;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  *w = static_cast<int>(cinfo.image_width);
  *h = static_cast<int>(cinfo.image_height);
  if (headerOnly) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::Ok;
  }
  // TooLarge also covers zero sizes; readJPEG turns either case into the matching message.
  if (*w <= 0 || *h <= 0 || static_cast<int64_t>(*w) * *h > kMaxDecodedPixels) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::TooLarge;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Ordinary images are decoded straight to four bytes per pixel through the libjpeg-turbo RGBA
  // output space. CMYK and YCCK images come out as four CMYK bytes and are converted below.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(*w) * 4;
  *pixels = static_cast<unsigned char*>(std::malloc(stride * static_cast<size_t>(*h)));
  if (!*pixels) {
    std::strcpy(message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::Failed;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    // Each scanline goes straight to its own row, stride * row bytes into the buffer.
    JSAMPROW row = *pixels + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (cmyk) {
    // Such files store inverted CMYK (as Adobe writes them).
    for (size_t i = 0; i < stride * static_cast<size_t>(*h); i += 4) {
      unsigned c = (*pixels)[i], m = (*pixels)[i + 1], y = (*pixels)[i + 2], k = (*pixels)[i + 3];
      (*pixels)[i] = static_cast<unsigned char>(c * k / 255);
      (*pixels)[i + 1] = static_cast<unsigned char>(m * k / 255);
      (*pixels)[i + 2] = static_cast<unsigned char>(y * k / 255);
      (*pixels)[i + 3] = 255;
    }
  }
  return JpegStatus::Ok;
}

Result<RGBAImage> readJPEG(std::string_view data, bool headerOnly) {
  int w = 0, h = 0;
  unsigned char* px = nullptr;
  char message[JMSG_LENGTH_MAX] = {0};
  // Copies the malloc'ed buffer into the vector and frees it.
  auto st = readJPEGRaw(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()),
                        headerOnly, &w, &h, &px, message);
  // An empty message becomes "invalid JPEG".
  if (st == JpegStatus::Failed) return Fail(std::string(message[0] ? message : "invalid JPEG"));
  if (st == JpegStatus::TooLarge) {
    // checkPixels is run again on the header size, so the error text matches the other readers:
    // invalid dimensions or too large.
    auto c = checkPixels(w, h);
    return Fail(c ? Error("image has invalid dimensions") : c.error());
  }
  RGBAImage out;
  out.Width = w;
  out.Height = h;
  if (px) {
    out.Pixels.assign(px, px + static_cast<size_t>(w) * h * 4);
    std::free(px);
  }
  return out;
}

// ---- GIF: the first frame on the logical screen ----

struct GifSource {
  // A read cursor over the input; offset never passes data.size().
  std::string_view data;
  size_t offset = 0;
};

extern "C" int gifRead(GifFileType* g, GifByteType* buf, int len) {
  auto* src = static_cast<GifSource*>(g->UserData);
  // Near the end of the data this returns fewer bytes than asked, and a negative len reads
  // nothing.
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), src->data.size() - src->offset);
  std::memcpy(buf, src->data.data() + src->offset, n);
  src->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  // Closes the decoder on every return after DGifOpen succeeds.
  GifFileType* g;
  ~GifCloser() {
    int e = 0;
    if (g) DGifCloseFile(g, &e);
  }
};

Error gifError(int code) {
  // GifErrorString can return null for an unknown code; "decode failed" is used then.
  const char* s = GifErrorString(code);
  return Error(fmt::format("gif: {}", s ? s : "decode failed"));
}

// Reports the logical screen size and decodes only the first image. Extension records before it
// are skipped, and the transparent index is taken from the last graphics control block seen.
Result<RGBAImage> readGIF(std::string_view data, bool headerOnly) {
  GifSource src{data};
  int code = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &code);
  if (!g) return Fail(gifError(code));
  GifCloser closer{g};
  RGBAImage out;
  out.Width = g->SWidth;
  out.Height = g->SHeight;
  if (headerOnly) return out;
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return Fail(gifError(g->Error));
    if (rt == TERMINATE_RECORD_TYPE) return Fail("gif: no image in file");
    if (rt == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &ext, &block) == GIF_ERROR) return Fail(gifError(g->Error));
      // block[0] is the sub-block length; a graphics control block needs at least four data bytes.
      if (ext == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read to reach the next record.
      while (block)
        if (DGifGetExtensionNext(g, &block) == GIF_ERROR) return Fail(gifError(g->Error));
      continue;
    }
    if (rt == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(g) == GIF_ERROR) return Fail(gifError(g->Error));
  const GifImageDesc& d = g->Image;
  // A zero screen size falls back to the frame's extent, e.g. Left 10 and Width 20 give a width of
  // 30.
  if (out.Width <= 0 || out.Height <= 0) {
    out.Width = d.Left + d.Width;
    out.Height = d.Top + d.Height;
  }
  if (auto st = checkPixels(out.Width, out.Height); !st) return Fail(st.error());
  if (auto st = checkPixels(d.Width, d.Height); !st) return Fail(st.error());
  // A local colour table takes precedence over the global one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map) return Fail("gif: no colour table");
  // The zero-filled buffer leaves pixels outside the frame, and transparent ones, as transparent
  // black.
  out.Pixels.assign(static_cast<size_t>(out.Width) * out.Height * 4, 0);
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  auto put = [&](int row) {
    int y = d.Top + row;
    if (y < 0 || y >= out.Height) return;
    for (int i = 0; i < d.Width; ++i) {
      int x = d.Left + i;
      int c = line[static_cast<size_t>(i)];
      // Pixels outside the screen, transparent ones, and indexes beyond the colour table are
      // skipped.
      if (x < 0 || x >= out.Width || c == transparent || c >= map->ColorCount) continue;
      uint8_t* p = &out.Pixels[(static_cast<size_t>(y) * out.Width + x) * 4];
      p[0] = map->Colors[c].Red;
      p[1] = map->Colors[c].Green;
      p[2] = map->Colors[c].Blue;
      p[3] = 255;
    }
  };
  if (d.Interlace) {
    // Interlaced rows arrive in four passes. For a height of 10, the order is 0, 8, then 4, then
    // 2, 6, then 1, 3, 5, 7, 9, so put receives the true row number.
    static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = start[pass]; row < d.Height; row += step[pass]) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return Fail(gifError(g->Error));
        put(row);
      }
  } else {
    for (int row = 0; row < d.Height; ++row) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return Fail(gifError(g->Error));
      put(row);
    }
  }
  return out;
}

// ---- WebP ----

Result<RGBAImage> readWebP(std::string_view data, bool headerOnly) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(p, data.size(), &f) != VP8_STATUS_OK) return Fail("webp: invalid header");
  RGBAImage out;
  out.Width = f.width;
  out.Height = f.height;
  if (headerOnly) return out;
  if (f.has_animation) return Fail("webp: animated pictures are not supported");
  if (auto st = checkPixels(out.Width, out.Height); !st) return Fail(st.error());
  const size_t stride = static_cast<size_t>(out.Width) * 4;
  out.Pixels.resize(stride * out.Height);
  // Decodes straight into Pixels with a stride of width * 4.
  if (!WebPDecodeRGBAInto(p, data.size(), out.Pixels.data(), out.Pixels.size(), static_cast<int>(stride)))
    return Fail("webp: decode failed");
  return out;
}

Result<RGBAImage> read(std::string_view data, bool headerOnly) {
  auto f = formatOf(data);
  if (f == "png") return readPNG(data, headerOnly);
  if (f == "jpeg") return readJPEG(data, headerOnly);
  if (f == "gif") return readGIF(data, headerOnly);
  if (f == "webp") return readWebP(data, headerOnly);
  return Fail("image: unknown format");
}

// The stb write callback appends each chunk to the std::string passed as ctx.
extern "C" void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

Result<ImageInfo> readImageInfo(std::string_view data) {
  auto img = read(data, true);
  if (!img) return Fail(img.error());
  // The format name comes from a second call to formatOf on the same bytes.
  return ImageInfo{std::string(formatOf(data)), img->Width, img->Height};
}

Result<RGBAImage> decodeImage(std::string_view data) { return read(data, false); }

// Pixels must hold exactly width * height * 4 bytes. Rows are read with a width * 4 stride, and
// the PNG bytes are collected in out.
Result<std::string> encodePNG(const RGBAImage& img) {
  if (img.Width <= 0 || img.Height <= 0 || img.Pixels.size() != static_cast<size_t>(img.Width) * img.Height * 4)
    return Fail("image has invalid dimensions");
  std::string out;
  if (!stbi_write_png_to_func(appendBytes, &out, img.Width, img.Height, 4, img.Pixels.data(), img.Width * 4))
    return Fail("encode png failed");
  return out;
}

}  // namespace qelm::imaging
