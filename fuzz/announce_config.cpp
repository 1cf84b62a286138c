// announce.json as the announcement service reads it: decode over zero
// values and normalise, then check. Normalising is a fixed point, the
// plan's streams can be computed for any plan that reads, and settings
// that pass the checks (the only ones a save writes) read back the same
// from what is written.
#include "services/announce/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  const Time now = ParseRFC3339("2025-03-14T12:00:00Z").value();
  auto cfg = announce::parseConfig(fuzz::AsText(data, size), now);
  if (!cfg) return 0;
  std::string once = ordered_json(*cfg).dump();
  announce::FileConfig again = *cfg;
  announce::normalize(again, now);
  fuzz::Check(ordered_json(again).dump() == once, "announce.json normalises differently a second time");
  (void)cfg->Schedule.Occurrences(now, now + std::chrono::hours(24 * 15));
  (void)cfg->Schedule.Next(now);
  if (!announce::validate(*cfg)) return 0;
  auto back = announce::parseConfig(EncodeJSONFile(ordered_json(*cfg)), now);
  fuzz::Check(back.has_value(), "written announce.json does not read");
  fuzz::Check(ordered_json(*back).dump() == once, "announce.json changes on its way through the file");
  return 0;
}
