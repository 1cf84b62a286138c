// credits.json as the credits plugin reads it: decode over the starting
// values and normalise, then check. Whatever is read keeps its numbers in
// range; settings that pass the checks (the only ones a save writes)
// normalise to themselves and read again the same from what is written.
#include "services/credits/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  auto cfg = credits::parseConfig(fuzz::AsText(data, size));
  if (!cfg) return 0;
  const auto& l = cfg->Look;
  fuzz::Check(l.FontSize >= 12 && l.FontSize <= 160 && l.Columns >= 1 && l.Columns <= 4 && l.Speed >= 10 &&
                  l.PageSec >= 2,
              "a look out of range after normalisation");
  for (const auto& s : cfg->Sections)
    fuzz::Check(credits::validKind(s.Kind) && s.Limit >= 0 && s.Limit <= 500 && s.Min >= 0,
                "a section out of range after normalisation");
  if (!cfg->validate()) return 0;
  // A key that itself starts with "@" loses it on the next pass by the
  // rule of name keys; no viewer's name makes one.
  for (const auto& k : cfg->Excluded)
    if (k.starts_with('@')) return 0;
  credits::FileConfig again = *cfg;
  again.normalize();
  fuzz::Check(again == *cfg, "valid credits.json normalises differently a second time");
  std::string text = EncodeJSONFile(ordered_json(*cfg));
  auto back = credits::parseConfig(text);
  fuzz::Check(back.has_value(), "written credits.json does not read");
  fuzz::Check(*back == *cfg, "credits.json changes on its way through the file");
  return 0;
}
