// The gateway link's messages as the bus reads them: the envelope, then the
// data of each event kind, encoded again as the overlays get it. The REST
// answers of the gateway (session, rewards) are read from the same bytes.
#include "core/chat/gateway.h"
#include "core/chat/media.h"
#include "core/json.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  using namespace qelm::chat;
  std::string_view text = fuzz::AsText(data, size);
  if (auto env = DecodeGatewayEnvelope(text)) {
    const json& d = env->Data;
    if (auto in = GatewayMessageFromJSON(d)) {
      (void)SortEmotes(in->Text, in->Emotes);
      (void)EncodeJSON(json(*in));
    }
    if (auto ev = OverlayEventFromJSON(d)) (void)EncodeJSON(json(*ev));
    if (auto mod = OverlayModFromJSON(d)) (void)EncodeJSON(json(*mod));
    if (auto r = OverlayRewardFromJSON(d)) (void)EncodeJSON(json(*r));
  }
  if (auto answer = ParseJSON(text)) {
    if (auto s = ReadAs<GatewaySession>(*answer)) (void)EncodeJSON(json(*s));
    (void)ReadAs<GatewayRewardsResponse>(*answer);
  }
  return 0;
}
