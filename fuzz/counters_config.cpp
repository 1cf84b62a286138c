// counters.json as the counters plugin reads it: decode over zero values
// and normalise, then check. Every page keeps a drawable size; settings
// that pass the checks (the only ones a save writes) normalise to
// themselves and read again the same from what is written.
#include "services/counter/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  auto cfg = counter::parseConfig(fuzz::AsText(data, size));
  if (!cfg) return 0;
  for (const auto& c : cfg->Counters) {
    auto size2 = counter::canvasSize(c);
    fuzz::Check(size2.Width >= 50 && size2.Height >= 50, "a counter page smaller than 50 pixels");
  }
  if (!cfg->validate()) return 0;
  counter::FileConfig again = *cfg;
  again.normalize();
  fuzz::Check(again == *cfg, "valid counters.json normalises differently a second time");
  std::string text = EncodeJSONFile(ordered_json(*cfg));
  auto back = counter::parseConfig(text);
  fuzz::Check(back.has_value(), "written counters.json does not read");
  fuzz::Check(*back == *cfg, "counters.json changes on its way through the file");
  return 0;
}
