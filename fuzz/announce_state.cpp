// announce-state.json as the announcement loop reads it at start: any text
// reads (a damaged member costing only itself), the log holds at most 40
// entries, and what is written reads back the same.
#include "services/announce/state.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  announce::StateFile s = announce::ParseState(fuzz::AsText(data, size));
  fuzz::Check(s.Log.size() <= announce::kLogSize, "announce-state.json keeps more than 40 log entries");
  std::string once = EncodeJSONFile(ordered_json(s));
  announce::StateFile back = announce::ParseState(once);
  fuzz::Check(EncodeJSONFile(ordered_json(back)) == once, "announce-state.json changes on its way through the file");
  return 0;
}
