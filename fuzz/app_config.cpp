// app.json as the program reads it at start-up: parse, read, apply the
// defaults, and write back. What was read must read again unchanged from
// what is written.
#include "config/app_config.h"
#include "core/json.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  auto parsed = ParseJSON(fuzz::AsText(data, size));
  if (!parsed) return 0;
  auto cfg = config::AppConfigFromJSON(*parsed);
  if (!cfg) return 0;
  cfg->ApplyDefaults();
  std::string text = EncodeJSONFile(config::ToJSON(*cfg));
  auto again = ParseJSON(text);
  fuzz::Check(again.has_value(), "written app.json does not parse");
  auto back = config::AppConfigFromJSON(*again);
  fuzz::Check(back.has_value(), "written app.json does not read");
  back->ApplyDefaults();
  fuzz::Check(*back == *cfg, "app.json changes on its way through the file");
  return 0;
}
