// achievements.json as the achievements plugin reads it: decode over the
// defaults and normalise, then for settings that pass the save's checks,
// write them and read them again; what was saved must come back the same
// and still pass.
#include "services/achievements/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  auto cfg = achievements::parseConfig(fuzz::AsText(data, size));
  if (!cfg) return 0;
  fuzz::Check(cfg->Achievements.size() >= achievements::Builtins().size(), "a built-in went missing");
  if (!achievements::validate(*cfg)) return 0;
  std::string text = EncodeJSONFile(ordered_json(*cfg));
  auto back = achievements::parseConfig(text);
  fuzz::Check(back.has_value(), "written achievements.json does not read");
  fuzz::Check(*back == *cfg, "achievements.json changes on its way through the file");
  fuzz::Check(achievements::validate(*back).has_value(), "written achievements.json does not validate");
  return 0;
}
