// Font files a streamer uploads (and those found on the computer): the
// family names read from their name tables, one per font of a collection.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fonts/fonts.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  static const std::string path = [] {
    char tmpl[] = "/tmp/qelm-fuzz-font-XXXXXX";
    int fd = mkstemp(tmpl);
    fuzz::Check(fd >= 0, "make the font file");
    ::close(fd);
    return std::string(tmpl);
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const std::string& family : fonts::familiesOf(path)) {
    fuzz::Check(!family.empty(), "an empty family name");
    (void)fonts::slug(family);
    (void)fonts::CleanFamily(family);
  }
  return 0;
}
