// The reply templates the streamer writes, filled with what chatters send:
// the first record is the template, the second a chat message, the third
// a command's argument text (which chat controls as well).
#include "core/chat/rules.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  using namespace qelm::chat;
  auto records = fuzz::Records(fuzz::AsText(data, size));
  std::string_view tmpl = records[0];
  std::string_view message = records.size() > 1 ? records[1] : "hello {user}";
  std::string_view args = records.size() > 2 ? records[2] : "one two";
  Vars v;
  v.User = "viewer";
  v.Channel = "streamer";
  v.Message = std::string(message);
  v.Amount = 150;
  v.Currency = "RUB";
  v = v.WithCommandArgs(args);
  std::string out = Render(tmpl, v);
  if (tmpl.find('{') == std::string_view::npos) fuzz::Check(out == tmpl, "a template without placeholders changed");
  (void)ParseCommand(message);
  (void)NormalizeCommandName(args);
  (void)CanonicalKind(message);
  return 0;
}
