// dade.json as the dade plugin reads it: decode over the defaults and
// clean up, then check. Settings that pass the checks (the only ones a save
// writes) clean up to themselves and read again the same from what is
// written; the view never carries a key.
#include "services/dade/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  auto cfg = dade::parseConfig(fuzz::AsText(data, size));
  if (!cfg) return 0;
  fuzz::Check(cfg->References.size() <= 12, "more than twelve references");
  fuzz::Check(cfg->Safety.MaxQueue >= 1 && cfg->Safety.MaxQueue <= 100, "queue size out of range");
  fuzz::Check(cfg->SD.Size % 8 == 0 && cfg->SD.Size >= 256 && cfg->SD.Size <= 2048, "picture side out of range");
  dade::View view = dade::viewOf(*cfg);
  fuzz::Check(view.Config.Keys == dade::Keys{}, "the view carries a key");
  if (!dade::validate(*cfg)) return 0;
  dade::FileConfig again = *cfg;
  dade::normalize(again);
  fuzz::Check(again == *cfg, "valid dade.json cleans up differently a second time");
  auto back = dade::parseConfig(EncodeJSONFile(dade::ConfigJSON(*cfg)));
  fuzz::Check(back.has_value(), "written dade.json does not read");
  fuzz::Check(*back == *cfg, "dade.json changes on its way through the file");
  return 0;
}
