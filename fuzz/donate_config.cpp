// donate.json as the donation alerts plugin reads it: load from the file,
// then save and load again; what was read must read back the same.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "services/donate/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qelm-fuzz-donate-XXXXXX";
    fuzz::Check(mkdtemp(tmpl) != nullptr, "make the settings folder");
    return std::string(tmpl);
  }();
  const std::string path = dir + "/donate.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cfg = donate::loadConfig(path);
  if (!cfg) return 0;
  const std::string text = EncodeJSONFile(donate::ToJSON(*cfg));
  fuzz::Check(donate::saveConfig(path, *cfg).has_value(), "donate.json does not save");
  auto back = donate::loadConfig(path);
  fuzz::Check(back.has_value(), "saved donate.json does not load");
  fuzz::Check(EncodeJSONFile(donate::ToJSON(*back)) == text, "donate.json changes on its way through the file");
  return 0;
}
