// gacha.json as the gacha plugin reads it: parse and migrate, validate,
// then write back; what was read must read again the same from what is
// written.
#include "services/gacha/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  auto cfg = gacha::ParseConfig(fuzz::AsText(data, size));
  if (!cfg) return 0;
  auto valid = gacha::validateFileConfig(*cfg);
  if (!valid) return 0;
  ordered_json j = *valid;
  std::string text = EncodeJSONFile(j);
  auto back = gacha::ParseConfig(text);
  fuzz::Check(back.has_value(), "written gacha.json does not read");
  auto again = gacha::validateFileConfig(*back);
  fuzz::Check(again.has_value(), "written gacha.json does not validate");
  fuzz::Check(EncodeJSONFile(ordered_json(*again)) == text, "gacha.json changes on its way through the file");
  return 0;
}
