#pragma once
// Pictures in memory: reading the size and format of a PNG, JPEG, GIF
// or WebP file, decoding it to straight-alpha RGBA, and encoding RGBA as
// PNG. Decoding goes through the system's codec libraries (the files come
// from users); stb only scales and encodes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qelm::imaging {

// Decoded pictures above this many pixels are refused: a small compressed
// file can claim a size whose pixels would not fit in memory.
inline constexpr int64_t kMaxDecodedPixels = 50'000'000;

struct ImageInfo {
  std::string Format;  // "png", "jpeg", "gif" or "webp"
  int Width = 0, Height = 0;
};

// Row-major RGBA, 4 bytes a pixel, alpha not premultiplied.
struct RGBAImage {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;
  const uint8_t* At(int x, int y) const { return &Pixels[(static_cast<size_t>(y) * Width + x) * 4]; }
};

// The format and size from the file's header alone.
Result<ImageInfo> readImageInfo(std::string_view data);
// The whole picture (a GIF's first frame on its logical screen).
Result<RGBAImage> decodeImage(std::string_view data);
// PNG with the encoder's default settings.
Result<std::string> encodePNG(const RGBAImage& img);

}  // namespace qelm::imaging
