// The first bytes of a picture a streamer imports as a counter's
// background: the size is read from the header alone, never past the
// bytes given, and a size read is always a drawable one.
#include "services/counter/assets.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  std::string copy(fuzz::AsText(data, size));
  auto px = counter::pictureSize(copy);
  if (!px) return 0;
  fuzz::Check(px->Width > 0 && px->Height > 0, "a picture size that is not positive");
  fuzz::Check(px->Width <= (int64_t(1) << 32) && px->Height <= (int64_t(1) << 32), "a picture size past its field");
  return 0;
}
