// chat.json as the chat plugin reads it: parse and read, then write back;
// what was read must read again unchanged from what is written.
#include "services/chat/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  auto cfg = chatsvc::ParseFileConfig(fuzz::AsText(data, size));
  if (!cfg) return 0;
  std::string text = EncodeJSONFile(chatsvc::ToJSON(*cfg));
  auto back = chatsvc::ParseFileConfig(text);
  fuzz::Check(back.has_value(), "written chat.json does not read");
  fuzz::Check(EncodeJSONFile(chatsvc::ToJSON(*back)) == text, "chat.json changes on its way through the file");
  return 0;
}
